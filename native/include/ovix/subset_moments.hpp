#pragma once
// What the moment tests of a column against its parent read of it, in a few passes over its values:
// the mean, the power sums of the centred values, and the spread of each value's first-order effect on
// the mean, variance, skewness and kurtosis (its influence value).
#include <cstdint>
#include <span>
#include <vector>

namespace ovix::subset_moments {

// `values`: n doubles without missing ones. Result: 13 doubles, in order: the mean; the sums of
// (x - mean)^k for k = 1..4; the sums of the four influence values; their sums of squared deviations
// from their own means. With fewer than one value everything is NaN.
std::vector<double> column_sums(std::span<const double> values);

// The sums of (x - mean)^k, k = 1..4, over each of `draws` subsets of `values`: `rows` holds the
// subsets' positions, draws x (rows.size() / draws), row-major. Result: draws x 4, row-major.
// Throws std::invalid_argument for a position outside `values` or rows not a whole number of draws.
std::vector<double> drawn_power_sums(std::span<const double> values, double mean, std::span<const int64_t> rows,
                                     std::size_t draws);

}  // namespace ovix::subset_moments
