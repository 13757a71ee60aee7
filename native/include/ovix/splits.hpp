#pragma once
// Candidate splits of one tree node over one column: thresholds, side counts and side histograms,
// each in one pass over the node's rows instead of one condition evaluation per candidate.
#include <cstdint>
#include <span>
#include <vector>

#include "ovix/core.hpp"

namespace ovix::splits {

struct ContinuousCandidates {
  std::vector<double> thresholds;  // ascending, distinct
  std::vector<int64_t> at_most;    // node rows with value <= threshold, per threshold
  int64_t valid = 0;               // node rows with a value (not NaN)
  int64_t missing = 0;             // node rows without one
  bool identical = false;          // one distinct value over the node's rows (missing counts as a value)
  bool median_is_max = false;      // median mode only: the median equals the largest value
};

// The node's rows are those with mask[i] != 0. With fractions, the thresholds are the node's quantiles
// at those fractions (numpy's linear method after pandas' percent round trip); with none, the median.
// No thresholds when the node has no value or a single distinct one.
ContinuousCandidates continuous_candidates(std::span<const double> values, std::span<const uint8_t> mask,
                                           std::span<const double> fractions, bool median);

// Histogram of `by` over numpy-histogram bins `edges` for the node's rows in each threshold band:
// row k counts rows with thresholds[k-1] < value <= thresholds[k], the last row those above every
// threshold. Rows whose split value or `by` value is NaN, or whose `by` value is outside the edges,
// are not counted. Result is row-major, (thresholds.size() + 1) x (edges.size() - 1).
std::vector<int64_t> band_histograms(std::span<const double> values, std::span<const uint8_t> mask,
                                     std::span<const double> thresholds, std::span<const double> by,
                                     std::span<const double> edges);

}  // namespace ovix::splits
