#pragma once
// Pearson correlations of every feature column with one other variable, inside many row
// subsets at once: the association table of the leakage checks (segments x features).
#include <cstdint>
#include <span>
#include <vector>

#include "ovix/core.hpp"

namespace ovix::masked_pearson {

// `x`: n_rows x n_features doubles, row-major; `y`: n_rows doubles; `masks`: n_masks rows of
// n_rows bytes (non-zero = member), row-major. Result: n_masks x n_features correlations,
// row-major. A subset with fewer than two rows or a constant side gives NaN, a NaN input
// propagates, and values are clipped to [-1, 1], as numpy's corrcoef does. A variable near 1e300 or
// 1e-300 is scaled by a power of two first, so its r is that of the same values at an ordinary scale.
std::vector<double> correlations(std::span<const double> x, std::size_t n_features, std::span<const double> y,
                                 std::span<const uint8_t> masks, std::size_t n_masks);

}  // namespace ovix::masked_pearson
