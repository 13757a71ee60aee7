#pragma once
// Histogram kernels: bin counts over explicit edges, percentile edges, and category counts.
// Semantics follow NumPy: `histogram` with an array of edges, `percentile` with linear
// interpolation, so results can be compared value for value with the NumPy path.
#include <cstdint>
#include <span>
#include <vector>

#include "ovix/core.hpp"
#include "ovix/strided.hpp"

namespace ovix::histogram {

struct value_range {
  double min;
  double max;
};

// Smallest and largest value over `values` followed by `more_values`. A NaN anywhere makes
// both bounds NaN, as numpy's min/max do. Throws when both spans are empty.
value_range combined_range(strided_span<const double> values, strided_span<const double> more_values = {});

// combined_range of a column of whole numbers or single-precision floats, each value read as the
// double it converts to: the range of the column converted to float64, without the converted copy.
// Instantiated for double, float, int64_t and int32_t.
template <typename T>
value_range combined_range_of(strided_span<const T> values, strided_span<const T> more_values = {});

// Percentiles (0..100) of `values` followed by `more_values`, with numpy's default linear
// interpolation, bit for bit. A NaN in the data makes every percentile NaN. Throws on empty
// data or a percentile outside [0, 100].
std::vector<double> combined_percentiles(std::span<const double> values,
                                         std::span<const double> more_values,
                                         std::span<const double> percents);

// Quantiles at levels in [0, 1] (numpy's quantile with linear interpolation, bit for bit: the
// levels are used as given, not through a percent). Throws on empty data or a level outside [0, 1].
std::vector<double> quantiles(std::span<const double> values, std::span<const double> levels);

// Bin number of every value against non-decreasing edges, bins closed on the right: the count of
// edges strictly below the value (numpy's digitize with right=True); NaN values give NaN.
std::vector<double> bin_numbers_right(strided_span<const double> values, std::span<const double> edges);

// Counts per bin over non-decreasing edges e_0..e_K (K bins): bins are half-open [e_i, e_i+1)
// except the last, which also takes e_K; closed on the right instead (`right`), they are
// (e_i, e_i+1] except the first, which also takes e_0. Values outside [e_0, e_K] and NaN are not
// counted. Throws when edges are empty, contain NaN or decrease.
std::vector<int64_t> bin_counts(strided_span<const double> values, std::span<const double> edges, bool right = false);

// bin_counts of a column read value by value as the doubles it converts to (the counts of the
// column converted to float64, without the converted copy). Instantiated for double, float, int64_t
// and int32_t.
template <typename T>
std::vector<int64_t> bin_counts_of(strided_span<const T> values, std::span<const double> edges, bool right = false);

// What binning a column for its summary needs to know first, from one pass over its values: how
// many are finite, their smallest and largest, whether every one is a whole number and, while
// they are, how many distinct values they take (counted up to most_distinct + 1; 0.0 and -0.0 are
// one value). min and max are NaN when no value is finite.
struct finite_summary_result {
  std::int64_t count;
  double min;
  double max;
  bool whole;
  std::int64_t distinct;
};
finite_summary_result finite_summary(strided_span<const double> values, std::int64_t most_distinct);

// finite_summary of a column of whole numbers or single-precision floats, each value read as the
// double it converts to. Instantiated for double, float, int64_t and int32_t.
template <typename T>
finite_summary_result finite_summary_of(strided_span<const T> values, std::int64_t most_distinct);

// The values that are not NaN, in order, as one contiguous vector: a sample ready for binning,
// read once whatever its stride.
std::vector<double> without_nan(strided_span<const double> values);

// Contiguous copies of equally long columns, one after the other in `out` (column j's n values at
// [j * n, (j + 1) * n)). Several columns of one row-major 2-d array share cache lines: copying them
// a block of rows at a time loads each line once for all of them, where copying one column at a
// time loads every line of the array for every column. Throws when the lengths differ or `out`
// does not hold exactly the columns' values.
void gather_columns(std::span<const strided_span<const double>> columns, std::span<double> out);

// Standard deviation (no degrees-of-freedom correction) of `values` followed by `more_values`, NaN
// values left out, bit for bit as the frame library's std(ddof=0) of the concatenated column: numpy's
// summation (pairwise within blocks of 8192 terms, the blocks added in order) for the mean and for
// the squared deviations. NaN when no value is left. The concatenation is never built. Values whose
// magnitudes would overflow those sums or lose their squares below the doubles (near 1e300 or
// 1e-300) are summed scaled by a power of two, so their spread is still the finite, non-zero one.
double combined_std(std::span<const double> values, std::span<const double> more_values);

// combined_std of columns of whole numbers or single-precision floats, each value read as the double
// it converts to: the deviation of the columns converted to float64, without the converted copies.
// Instantiated for double, float, int64_t and int32_t.
template <typename T>
double combined_std_of(std::span<const T> values, std::span<const T> more_values);

// Number of occurrences of each code 0..n_codes-1. Throws on a code outside that range.
std::vector<int64_t> code_counts(std::span<const int64_t> codes, int64_t n_codes);

// Each distinct whole number of two samples, in the order of its first appearance in `first` and then
// in `second` (as the frame library's factorize numbers the two samples joined), with its count in
// each sample.
struct sample_counts {
  std::vector<int64_t> first;
  std::vector<int64_t> second;
};
sample_counts whole_number_counts(std::span<const int64_t> first, std::span<const int64_t> second);

}  // namespace ovix::histogram
