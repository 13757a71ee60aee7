#pragma once
// Per-column counts of the data-quality scans, each read in one pass over a float64 column.
#include <cstdint>
#include <span>

namespace ovix::column_counts {

struct Profile {
  int64_t missing = 0;  // NaN values
  int64_t zeros = 0;    // values equal to 0 (either sign)
  // Standard deviation of the non-missing values with their count as divisor, summed the way NumPy
  // sums (so it equals numpy.std of those values); NaN when there is none. Values whose plain sums
  // overflow or whose squares vanish (near 1e300 or 1e-300) are summed scaled by a power of two, so
  // the spread of values that differ is finite and above zero.
  double spread = 0.0;
};

Profile profile(std::span<const double> values);

// How many values lie strictly more than threshold spreads from the mean, each scored as
// |(value - mean) / spread|; NaN values never count.
int64_t zscore_outliers(std::span<const double> values, double mean, double spread, double threshold);

}  // namespace ovix::column_counts
