/*
 * Derives split thresholds for a numeric column and counts the rows that fall between them. One
 * entry point takes the median or interpolated quantiles of the present values as thresholds and
 * reports how many values lie at or below each; the other is given increasing thresholds and
 * builds a histogram of a second column for each band. Both place a value with lower_bound, so one
 * equal to a threshold belongs to the band below it. Rows with a zero mask byte take no part in
 * either.
 */
#include "ovix/splits.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "ovix/interpolation.hpp"

namespace ovix::splits {
namespace {

void check_lengths(std::span<const double> values, std::span<const uint8_t> mask) {
  if (values.size() != mask.size()) throw invalid_argument("values and mask must have equal lengths");
}

// Puts the order statistic of every wanted position in place, partitioning only around those
// positions: O(n log k) for k positions instead of a full sort.
void select_positions(double* first, double* last, const std::size_t* wanted_begin, const std::size_t* wanted_end,
                      std::size_t offset) {
  // offset is the index of first within the whole array, so wanted positions stay absolute through
  // the recursion. They must be sorted and distinct: a repeated one would fall outside the half it
  // is passed to.
  if (wanted_begin == wanted_end || last - first <= 1) return;
  const std::size_t* middle = wanted_begin + (wanted_end - wanted_begin) / 2;
  double* nth = first + (*middle - offset);
  std::nth_element(first, nth, last);
  select_positions(first, nth, wanted_begin, middle, offset);
  select_positions(nth + 1, last, middle + 1, wanted_end, *middle + 1);
}

void select_all(std::vector<double>& values, std::vector<std::size_t> positions) {
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  select_positions(values.data(), values.data() + values.size(), positions.data(), positions.data() + positions.size(), 0);
}

}  // namespace

ContinuousCandidates continuous_candidates(std::span<const double> values, std::span<const uint8_t> mask,
                                           std::span<const double> fractions, bool median) {
  check_lengths(values, mask);
  // Written as a negated range test so that NaN is rejected too.
  for (const double f : fractions)
    if (!(f >= 0.0 && f <= 1.0)) throw invalid_argument("quantile fractions must lie between 0 and 1");
  ContinuousCandidates out;
  std::vector<double> present;
  present.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!mask[i]) continue;
    if (std::isnan(values[i])) {
      ++out.missing;
    } else {
      present.push_back(values[i]);
    }
  }
  out.valid = static_cast<int64_t>(present.size());
  if (present.empty()) {
    // With nothing present, identical tells whether the selected rows were all NaN; thresholds and
    // at_most stay empty.
    out.identical = out.missing > 0;
    return out;
  }
  const auto [low, high] = std::minmax_element(present.begin(), present.end());
  // Copied before selecting, because select_all reorders present and high would then point at some
  // other value.
  const double largest = *high;
  out.identical = out.missing == 0 && *low == *high;
  if (out.identical) return out;

  const std::size_t m = present.size();
  if (median) {
    // Five values need position 2 alone; four need positions 1 and 2, which are averaged.
    select_all(present, m % 2 ? std::vector<std::size_t>{m / 2} : std::vector<std::size_t>{m / 2 - 1, m / 2});
    const double value = m % 2 ? present[m / 2] : (present[m / 2 - 1] + present[m / 2]) / 2.0;
    out.thresholds.push_back(value);
    out.median_is_max = value == largest;
  } else {
    std::vector<double> virtual_index(fractions.size());
    std::vector<std::size_t> positions;
    for (std::size_t k = 0; k < fractions.size(); ++k) {
      // pandas hands numpy percents, which numpy divides back: the fraction takes that round trip.
      const double fraction = (fractions[k] * 100.0) / 100.0;
      // Five values and fraction 0.375 give 4 * 0.375 = 1.5, halfway between sorted positions 1
      // and 2.
      virtual_index[k] = static_cast<double>(m - 1) * fraction;
      const auto previous = static_cast<std::size_t>(std::floor(virtual_index[k]));
      positions.push_back(std::min(previous, m - 1));
      positions.push_back(std::min(previous + 1, m - 1));
    }
    select_all(present, positions);
    for (std::size_t k = 0; k < fractions.size(); ++k) {
      const double below = std::floor(virtual_index[k]);
      std::size_t previous = static_cast<std::size_t>(below), next = previous + 1;
      // Fraction 1 lands on the last position, where previous + 1 would read past the end.
      if (virtual_index[k] >= static_cast<double>(m - 1)) previous = next = m - 1;
      out.thresholds.push_back(numpy_lerp(present[previous], present[next], virtual_index[k] - below));
    }
    // Fractions may come in any order and ties can repeat a threshold, while the lower_bound below
    // needs sorted ones. There can thus be fewer thresholds than fractions.
    std::sort(out.thresholds.begin(), out.thresholds.end());
    out.thresholds.erase(std::unique(out.thresholds.begin(), out.thresholds.end()), out.thresholds.end());
  }

  std::vector<int64_t> bands(out.thresholds.size() + 1, 0);
  for (const double v : present)
    ++bands[std::lower_bound(out.thresholds.begin(), out.thresholds.end(), v) - out.thresholds.begin()];
  out.at_most.resize(out.thresholds.size());
  int64_t running = 0;
  // Thresholds {2, 5} over values {1, 2, 3, 9} give bands {2, 1, 1} and at_most {2, 3}; the band
  // above the last threshold is left out.
  for (std::size_t k = 0; k < out.thresholds.size(); ++k) out.at_most[k] = running += bands[k];
  return out;
}

std::vector<int64_t> band_histograms(std::span<const double> values, std::span<const uint8_t> mask,
                                     std::span<const double> thresholds, std::span<const double> by,
                                     std::span<const double> edges) {
  check_lengths(values, mask);
  if (by.size() != values.size()) throw invalid_argument("values and by must have equal lengths");
  if (edges.size() < 2) throw invalid_argument("edges must hold at least two values");
  for (std::size_t i = 1; i < edges.size(); ++i)
    if (!(edges[i - 1] < edges[i])) throw invalid_argument("edges must increase strictly");
  for (std::size_t i = 1; i < thresholds.size(); ++i)
    if (!(thresholds[i - 1] < thresholds[i])) throw invalid_argument("thresholds must increase strictly");
  const std::size_t n_bins = edges.size() - 1;
  // Flat layout, one run of n_bins counts per band; without thresholds there is a single band.
  std::vector<int64_t> counts((thresholds.size() + 1) * n_bins, 0);
  const double first = edges.front(), last = edges.back();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i], b = by[i];
    // A NaN b fails both comparisons and is dropped. The lower bound also keeps the upper_bound
    // result at 1 or more, so subtracting 1 cannot wrap.
    if (!mask[i] || std::isnan(v) || !(b >= first && b <= last)) continue;
    const std::size_t band = std::lower_bound(thresholds.begin(), thresholds.end(), v) - thresholds.begin();
    // numpy's histogram: half-open bins, the last one closed.
    std::size_t bin = std::upper_bound(edges.begin(), edges.end(), b) - edges.begin() - 1;
    // With edges {0, 1, 2}, b = 1 goes to bin 1, and b = 2 first gets bin 2 and is moved back to
    // 1.
    if (bin == n_bins) bin = n_bins - 1;
    ++counts[band * n_bins + bin];
  }
  return counts;
}

}  // namespace ovix::splits
