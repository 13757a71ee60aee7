// Two-sample Kolmogorov-Smirnov statistic. Both samples are sorted through order-preserving
// 64-bit keys with an LSD radix sort (large samples) and then walked once together.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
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

}  // namespace ovix::measures
