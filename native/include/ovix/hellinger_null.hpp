#pragma once
// Permutation null of the Hellinger distance between a categorical population and random
// subsets of it: the significance test of the exploratory segment search, for many candidate
// segments of one column in one call.
#include <cstdint>
#include <span>
#include <vector>

#include "ovix/core.hpp"

namespace ovix::hellinger_null {

// For each subset size m in `sizes`, `num_samples` distances between the category distribution
// of `codes` (values 0 .. n_categories - 1) and that of an m-element subset drawn without
// replacement. Row-major result: sizes.size() rows of num_samples doubles. Each size draws from
// its own stream derived from `seed` and its position, so results do not depend on thread
// scheduling. Throws on a code out of range or a size outside 1 .. codes.size().
std::vector<double> null_distances(std::span<const int32_t> codes, int32_t n_categories,
                                   std::span<const int64_t> sizes, int64_t num_samples, uint64_t seed);

}  // namespace ovix::hellinger_null
