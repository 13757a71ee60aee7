#include "ovix/hellinger_null.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ovix::hellinger_null {
namespace {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// xoshiro256**: small, fast and with a period far beyond any number of draws made here.
class generator {
 public:
  explicit generator(uint64_t seed) {
    for (auto& word : s_) word = splitmix64(seed);
  }
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, bound) without modulo bias (Lemire's multiply-and-reject).
  uint64_t below(uint64_t bound) {
    __uint128_t product = static_cast<__uint128_t>(next()) * bound;
    auto low = static_cast<uint64_t>(product);
    if (low < bound) {
      const uint64_t threshold = (0 - bound) % bound;
      while (low < threshold) {
        product = static_cast<__uint128_t>(next()) * bound;
        low = static_cast<uint64_t>(product);
      }
    }
    return static_cast<uint64_t>(product >> 64);
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4]{};
};

}  // namespace

std::vector<double> null_distances(std::span<const int32_t> codes, int32_t n_categories,
                                   std::span<const int64_t> sizes, int64_t num_samples, uint64_t seed) {
  if (n_categories < 1) throw invalid_argument("n_categories: expected at least one category");
  if (num_samples < 0) throw invalid_argument("num_samples: expected a count that is not negative");
  const std::size_t n = codes.size();
  const auto k = static_cast<std::size_t>(n_categories);
  std::vector<int64_t> population(k, 0);
  for (int32_t code : codes) {
    if (code < 0 || code >= n_categories) throw invalid_argument("codes: expected values in 0 .. n_categories - 1");
    ++population[static_cast<std::size_t>(code)];
  }
  for (int64_t m : sizes) {
    if (m < 1 || static_cast<std::size_t>(m) > n) throw invalid_argument("sizes: expected subset sizes in 1 .. len(codes)");
  }
  std::vector<double> root_p(k);
  for (std::size_t c = 0; c < k; ++c) root_p[c] = std::sqrt(static_cast<double>(population[c]) / static_cast<double>(n));

  const auto samples = static_cast<std::size_t>(num_samples);
  std::vector<double> out(sizes.size() * samples);
  // The permutation is never reset: a partial Fisher-Yates shuffle of any permutation still
  // yields a uniformly drawn subset, so each draw costs only the subset's length.
  std::vector<uint32_t> order(n);
  std::vector<int64_t> counts(k);
  constexpr double inv_sqrt2 = 0.70710678118654752440;
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    const auto m = static_cast<std::size_t>(sizes[s]);
    // Drawing the smaller side (the subset or its complement) halves the work for large subsets.
    const bool complement = m > n / 2;
    const std::size_t draw = complement ? n - m : m;
    uint64_t stream = seed ^ (0xD1B54A32D192ED03ull * (s + 1));
    generator rng(splitmix64(stream));
    std::iota(order.begin(), order.end(), 0u);
    const double inv_m = 1.0 / static_cast<double>(m);
    double* row = out.data() + s * samples;
    for (std::size_t i = 0; i < samples; ++i) {
      std::fill(counts.begin(), counts.end(), 0);
      for (std::size_t j = 0; j < draw; ++j) {
        const std::size_t r = j + static_cast<std::size_t>(rng.below(n - j));
        std::swap(order[j], order[r]);
        ++counts[static_cast<std::size_t>(codes[order[j]])];
      }
      double sum = 0.0;
      for (std::size_t c = 0; c < k; ++c) {
        const int64_t in_subset = complement ? population[c] - counts[c] : counts[c];
        const double diff = root_p[c] - std::sqrt(static_cast<double>(in_subset) * inv_m);
        sum += diff * diff;
      }
      row[i] = std::sqrt(sum) * inv_sqrt2;
    }
  }
  return out;
}

}  // namespace ovix::hellinger_null
