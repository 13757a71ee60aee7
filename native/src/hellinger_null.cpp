/*
 * Simulates how far random subsets of a coded column stray from the column's own category shares,
 * as Hellinger distances. The codes are tallied once; then, for each requested size, subsets are
 * drawn without replacement, tallied and compared with those shares. The result holds one row per
 * size, in the order given, with one entry per draw.
 */
#include "ovix/hellinger_null.hpp"
#include "ovix/random.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ovix::hellinger_null {
using random::generator;
using random::splitmix64;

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
    // Empty codes admit no size, so the NaN shares that 0 / 0 gives below are never used.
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
    // The seed is mixed with the size's position and the order restarts below, so altering one
    // size leaves the other rows unchanged.
    uint64_t stream = seed ^ (0xD1B54A32D192ED03ull * (s + 1));
    generator rng(splitmix64(stream));
    std::iota(order.begin(), order.end(), 0u);
    const double inv_m = 1.0 / static_cast<double>(m);
    double* row = out.data() + s * samples;
    for (std::size_t i = 0; i < samples; ++i) {
      std::fill(counts.begin(), counts.end(), 0);
      for (std::size_t j = 0; j < draw; ++j) {
        // Places before j are already drawn; picking from j on takes no element twice.
        const std::size_t r = j + static_cast<std::size_t>(rng.below(n - j));
        std::swap(order[j], order[r]);
        ++counts[static_cast<std::size_t>(codes[order[j]])];
      }
      double sum = 0.0;
      for (std::size_t c = 0; c < k; ++c) {
        // With 10 codes and size 8, the 2 left out are drawn and their counts subtracted.
        const int64_t in_subset = complement ? population[c] - counts[c] : counts[c];
        const double diff = root_p[c] - std::sqrt(static_cast<double>(in_subset) * inv_m);
        sum += diff * diff;
      }
      // The factor keeps distances within 0 to 1: shares 0.5 and 0.5 against a subset all in one
      // category give sqrt(0.5858) x 0.7071, about 0.541.
      row[i] = std::sqrt(sum) * inv_sqrt2;
    }
  }
  return out;
}

}  // namespace ovix::hellinger_null
