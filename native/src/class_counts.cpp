/*
 * Turns numbers into equal-frequency bin codes and counts pairs of class codes in a table. Edges
 * come from evenly spaced quantiles of a reference sample, and each value is then placed among
 * them by binary search. The table works on codes its caller supplies and uses neither binning
 * function.
 */
#include "ovix/class_counts.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "ovix/interpolation.hpp"

namespace ovix::counts {

// Returns the lower edge of each bin, so the first is the minimum and the maximum gets no closing
// edge: 1, 2, 3, 4 in two bins give 1 and 2.5.
std::vector<double> equal_frequency_edges(std::span<const double> all_values, int64_t n_bins) {
  if (n_bins < 1) throw invalid_argument("number_of_bins must be at least 1, got " + std::to_string(n_bins));
  if (all_values.empty()) throw invalid_argument("all_values must hold at least one value");
  std::vector<double> sorted(all_values.begin(), all_values.end());
  std::sort(sorted.begin(), sorted.end());
  const auto m = static_cast<int64_t>(sorted.size());
  std::vector<double> edges(static_cast<std::size_t>(n_bins));
  for (int64_t i = 0; i < n_bins; ++i) {
    const double level = static_cast<double>(i) / static_cast<double>(n_bins);
    const double virtual_index = static_cast<double>(m - 1) * level;
    const double below = std::floor(virtual_index);
    int64_t previous = static_cast<int64_t>(below);
    int64_t next = previous + 1;
    // With a single value, next would be 1, past the end of sorted.
    if (virtual_index >= static_cast<double>(m - 1)) previous = next = m - 1;
    const double low = sorted[static_cast<std::size_t>(previous)];
    const double high = sorted[static_cast<std::size_t>(next)];
    const double weight = virtual_index - below;
    // numpy's interpolation next to an infinity gives NaN (inf - inf). An edge strictly between
    // a value and an infinity parts them as an edge between that value and a huge finite one
    // would: the values from the upper of the two on lie at or above it.
    double edge = numpy_lerp(low, high, weight);
    if (std::isinf(low) || std::isinf(high)) edge = (low == high || weight == 0.0) ? low : high;
    edges[static_cast<std::size_t>(i)] = edge;
  }
  return edges;
}

std::vector<int64_t> equal_frequency_bins(std::span<const double> values, std::span<const double> all_values,
                                          int64_t n_bins) {
  const std::vector<double> edges = equal_frequency_edges(all_values, n_bins);
  // The binary search below needs ascending edges; the negated test also fails when either edge is
  // NaN.
  for (std::size_t i = 1; i < edges.size(); ++i)
    if (!(edges[i - 1] <= edges[i])) throw invalid_argument("all_values must not hold NaN");
  std::vector<int64_t> bins(values.size());
  // Counts the edges at or below the value: with edges 1 and 2.5, 0.5 gives 0, 1 gives 1 and 9
  // gives 2. A NaN value gets n_bins.
  for (std::size_t i = 0; i < values.size(); ++i)
    bins[i] = std::upper_bound(edges.begin(), edges.end(), values[i]) - edges.begin();
  return bins;
}

std::vector<int64_t> contingency(std::span<const int64_t> row_codes, std::span<const int64_t> col_codes,
                                 int64_t n_rows, int64_t n_cols) {
  if (row_codes.size() != col_codes.size()) throw invalid_argument("row_codes and col_codes must have equal lengths");
  if (n_rows < 0 || n_cols < 0) throw invalid_argument("table dimensions must not be negative");
  std::vector<int64_t> counts(static_cast<std::size_t>(n_rows * n_cols), 0);
  for (std::size_t i = 0; i < row_codes.size(); ++i) {
    const int64_t r = row_codes[i], c = col_codes[i];
    // Checked per axis, since with three columns the pair (0, 3) would otherwise count in cell (1,
    // 0).
    if (r < 0 || r >= n_rows || c < 0 || c >= n_cols) throw invalid_argument("class code outside the table");
    ++counts[static_cast<std::size_t>(r * n_cols + c)];
  }
  return counts;
}

}  // namespace ovix::counts
