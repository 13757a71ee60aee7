#pragma once
// Class counting for conditional probabilities: equal-frequency binning and contingency tables.
#include <cstdint>
#include <span>
#include <vector>

#include "ovix/core.hpp"

namespace ovix::counts {

// Edges at the levels 0, 1/n, ..., (n-1)/n of all_values, interpolated linearly between order
// statistics exactly as numpy's default quantile does. all_values must not be empty.
std::vector<double> equal_frequency_edges(std::span<const double> all_values, int64_t n_bins);

// Bin of every value against the edges of all_values: i where edge[i-1] <= v < edge[i], n_bins at or
// above the last edge (numpy's digitize with increasing edges).
std::vector<int64_t> equal_frequency_bins(std::span<const double> values, std::span<const double> all_values,
                                          int64_t n_bins);

// counts[r * n_cols + c] = number of positions i with row_codes[i] == r and col_codes[i] == c.
std::vector<int64_t> contingency(std::span<const int64_t> row_codes, std::span<const int64_t> col_codes,
                                 int64_t n_rows, int64_t n_cols);

}  // namespace ovix::counts
