// Two-sample Kolmogorov-Smirnov statistic. Both samples are sorted through order-preserving
// 64-bit keys with an LSD radix sort (large samples) and then walked once together.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "ovix/measures.hpp"

namespace ovix::measures {
namespace {

constexpr int kDigitBits = 11;
constexpr int kPasses = 6;  // 6 * 11 >= 64
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr std::size_t kRadixThreshold = 2048;
constexpr std::size_t kParallelThreshold = 200000;

// Unsigned key whose order is the numeric order of the doubles; -0.0 and 0.0 share a key
// because they compare equal.
inline uint64_t order_key(double x) {
  if (x == 0.0) x = 0.0;
  const auto bits = std::bit_cast<uint64_t>(x);
  return (bits & 0x8000000000000000ULL) ? ~bits : (bits | 0x8000000000000000ULL);
}

std::vector<uint64_t> sorted_keys(std::span<const double> values) {
  const std::size_t n = values.size();
  std::vector<uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(values[i]);
  if (n < kRadixThreshold) {
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  std::vector<std::array<uint32_t, kBuckets>> counts(kPasses);
  for (auto& c : counts) c.fill(0);
  for (const uint64_t k : keys) {
    for (int p = 0; p < kPasses; ++p) ++counts[p][(k >> (p * kDigitBits)) & (kBuckets - 1)];
  }
  std::vector<uint64_t> scratch(n);
  uint64_t* src = keys.data();
  uint64_t* dst = scratch.data();
  for (int p = 0; p < kPasses; ++p) {
    auto& c = counts[p];
    // A digit shared by every key leaves the order unchanged: skip the pass.
    if (c[(src[0] >> (p * kDigitBits)) & (kBuckets - 1)] == n) continue;
    std::array<std::size_t, kBuckets> offset{};
    std::size_t running = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      offset[b] = running;
      running += c[b];
    }
    const int shift = p * kDigitBits;
    for (std::size_t i = 0; i < n; ++i) {
      const uint64_t k = src[i];
      dst[offset[(k >> shift) & (kBuckets - 1)]++] = k;
    }
    std::swap(src, dst);
  }
  if (src != keys.data()) keys.swap(scratch);
  return keys;
}

bool has_nan(std::span<const double> values) {
  for (const double v : values) {
    if (std::isnan(v)) return true;
  }
  return false;
}

}  // namespace

double ks_2samp_statistic(std::span<const double> a, std::span<const double> b) {
  if (a.empty() || b.empty() || has_nan(a) || has_nan(b)) return NAN;

  std::vector<uint64_t> ka;
  std::vector<uint64_t> kb;
  if (a.size() + b.size() >= kParallelThreshold) {
    std::thread worker([&] { kb = sorted_keys(b); });
    try {
      ka = sorted_keys(a);
    } catch (...) {
      worker.join();
      throw;
    }
    worker.join();
  } else {
    ka = sorted_keys(a);
    kb = sorted_keys(b);
  }

  // Evaluate F1 - F2 after all copies of each pooled value, exactly as i / n1 - j / n2.
  const std::size_t n1 = ka.size();
  const std::size_t n2 = kb.size();
  const double dn1 = static_cast<double>(n1);
  const double dn2 = static_cast<double>(n2);
  std::size_t i = 0;
  std::size_t j = 0;
  double max_diff = -INFINITY;
  double min_diff = INFINITY;
  while (i < n1 || j < n2) {
    uint64_t x;
    if (j >= n2 || (i < n1 && ka[i] <= kb[j])) {
      x = ka[i];
    } else {
      x = kb[j];
    }
    while (i < n1 && ka[i] == x) ++i;
    while (j < n2 && kb[j] == x) ++j;
    const double diff = static_cast<double>(i) / dn1 - static_cast<double>(j) / dn2;
    max_diff = std::max(max_diff, diff);
    min_diff = std::min(min_diff, diff);
  }
  const double min_side = std::clamp(-min_diff, 0.0, 1.0);
  return min_side > max_diff ? min_side : max_diff;
}

namespace {

constexpr double kLn2Pi = 1.8378770664093454836;

// log(k!) - log(sqrt(2 pi k) (k/e)^k): the error of Stirling's formula.
double stirling_error(double k) {
  if (k <= 15) {
    const long double kl = k;
    return static_cast<double>(std::lgamma(kl + 1) - (kl + 0.5L) * std::log(kl) + kl - 0.5L * kLn2Pi);
  }
  constexpr double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680, s4 = 1.0 / 1188;
  const double kk = k * k;
  return (s0 - (s1 - (s2 - (s3 - s4 / kk) / kk) / kk) / kk) / k;
}

// k log(k / m) + m - k for m = k + d, the deviance of k from m, in extended precision.
// It is passed the offset d rather than m: m is large and d small, and rounding m would
// cost the low bits of d. Near m a series avoids the cancellation of the two large terms.
long double deviance(long double k, long double d) {
  if (std::fabs(d) < 0.1L * (2 * k + d)) {
    const long double v = -d / (2 * k + d);
    long double s = d * d / (2 * k + d);
    long double ej = 2 * k * v;
    const long double v2 = v * v;
    for (int j = 1; j < 200; ++j) {
      ej *= v2;
      const long double next = s + ej / (2 * j + 1);
      if (next == s) return next;
      s = next;
    }
    return s;
  }
  return d - k * std::log1p(d / k);
}

}  // namespace

double smirnov_sf(int64_t n, double x) {
  if (n < 2 || !(x > 0.0) || !(x < 1.0)) throw ovix::invalid_argument("smirnov_sf: expected n >= 2 and 0 < x < 1");
  const double nd = static_cast<double>(n);
  // floor(n x) of the exact product, rounding a product a hair below an integer up to it.
  const double hi = nd * x;
  const double lo = std::fma(nd, x, -hi);
  double nx_floor = std::floor(hi);
  double alpha;
  if (nx_floor == hi) {
    if (lo < 0) {
      nx_floor -= 1;
      alpha = 1.0 + lo;
    } else {
      alpha = lo;
    }
  } else {
    alpha = (hi - nx_floor) + lo;
  }
  if (alpha == 1.0) nx_floor += 1;
  const int64_t last = n - static_cast<int64_t>(nx_floor) - 1;  // terms v = 0 .. last
  if (last < 0) return 0.0;

  // x P(D+ >= x) = x * sum_v C(n, v) p_v^(v-1) q_v^(n-v), p_v = x + v/n, q_v = 1 - p_v.
  // Each term is a binomial probability divided by p_v, evaluated through Stirling errors
  // and deviances (the saddle-point form), so no huge logarithms cancel; the sum is kept
  // in extended precision.
  const long double nx = static_cast<long double>(hi) + static_cast<long double>(lo);
  const double stirling_n = stirling_error(nd);
  long double sum = std::exp(static_cast<long double>(nd) * std::log1p(-static_cast<long double>(x))) / x;
  const long double eps = std::numeric_limits<double>::epsilon();
  const int64_t terms = last + 1;
  for (int64_t v = 1; v <= last; ++v) {
    const double k = static_cast<double>(v);
    const double rest = nd - k;
    const double np = static_cast<double>(nx + k);
    // The small pieces are fine in double; the two deviances carry the magnitude.
    const double small = stirling_n - stirling_error(k) - stirling_error(rest) -
                         0.5 * (kLn2Pi + std::log(k) + std::log1p(-k / nd)) - std::log(np / nd);
    const long double exponent_l = small - deviance(k, nx) - deviance(rest, -nx);
    const double exponent = static_cast<double>(exponent_l);
    const long double term = exponent > -700 ? static_cast<long double>(std::exp(exponent)) : std::exp(exponent_l);
    sum += term;
    // Past the bulk, the remaining terms cannot reach the last bit of the sum.
    if (term != 0) {
      if (4.0L * static_cast<long double>(terms - v) * term < eps * sum && v != terms - 1) break;
    } else if (v > n / 2) {
      break;
    }
  }
  const double probability = static_cast<double>(static_cast<long double>(x) * sum);
  return std::clamp(probability, 0.0, 1.0);
}

}  // namespace ovix::measures
