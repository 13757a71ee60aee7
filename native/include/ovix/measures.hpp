#pragma once
// Statistical measures over plain spans: divergences of share vectors, the two-sample
// Kolmogorov-Smirnov statistic, rank statistics with ties, contingency association and
// the per-value outlier scores. Semantics follow the SciPy/NumPy definitions the library
// documents (jensenshannon, entropy, wasserstein_distance, ks_2samp, rankdata, kruskal,
// mannwhitneyu, corrcoef), so results can be compared value for value.
#include <cstdint>
#include <span>
#include <vector>

#include "ovix/core.hpp"
#include "ovix/strided.hpp"

namespace ovix::measures {

// ---- divergences of share vectors ----------------------------------------------------

// Sum over bins of (e - a) * ln(e / a), an exact zero share replaced by 0.0001 first.
// `actual` must be at least as long as `expected`; extra entries are ignored.
double population_stability_index(std::span<const double> expected, std::span<const double> actual);

// Jensen-Shannon distance (natural log) of the two vectors, each scaled to sum to 1.
// Throws when the lengths differ.
double jensen_shannon_distance(std::span<const double> p, std::span<const double> q);

// Relative entropy sum p * ln(p / q) of the vectors scaled to sum to 1; inf where p > 0 = q.
// Throws when the lengths differ.
double kl_divergence(std::span<const double> p, std::span<const double> q);

// Buffers the divergences above work in (their `_in` forms), for a caller that measures many share
// vectors of at most `cells` entries: with them a call allocates nothing, and its value is the same to
// the bit.
struct divergence_scratch {
  explicit divergence_scratch(std::size_t cells) : left(cells), right(cells), left_terms(cells), right_terms(cells) {}
  std::vector<double> left, right, left_terms, right_terms;
};
double population_stability_index_in(std::span<const double> expected, std::span<const double> actual,
                                     divergence_scratch& scratch);
double jensen_shannon_distance_in(std::span<const double> p, std::span<const double> q, divergence_scratch& scratch);
double kl_divergence_in(std::span<const double> p, std::span<const double> q, divergence_scratch& scratch);

// wasserstein_distance of two weightings of the same positions 0, 1, 2, ..., to the bit, without sorting
// or allocating. Both spans have the same length and positive sums.
double position_wasserstein_distance(std::span<const double> u_weights, std::span<const double> v_weights);

// First Wasserstein distance between two weighted samples of values. Empty weights mean
// equal weights. Throws on empty values, mismatched weight lengths, negative weights or
// weights that do not sum to a positive finite value.
double wasserstein_distance(std::span<const double> u_values, std::span<const double> v_values,
                            std::span<const double> u_weights, std::span<const double> v_weights);

// ---- two-sample Kolmogorov-Smirnov ----------------------------------------------------

// Two-sided statistic D = max |F1 - F2| over the pooled values, with the empirical CDFs
// evaluated after all ties at a value. NaN when a sample is empty or holds a NaN. The samples
// are read in place, strided or not.
double ks_2samp_statistic(strided_span<const double> a, strided_span<const double> b);

// ks_2samp_statistic of two samples of whole numbers or single-precision floats, each value read as
// the double it converts to: the statistic of the samples converted to float64, without the converted
// copies. Instantiated for double, float, int64_t and int32_t.
template <typename T>
double ks_2samp_statistic_of(strided_span<const T> a, strided_span<const T> b);

// One-sided survival function P(D+_n >= x) of the one-sample statistic, by the
// Birnbaum-Tingey sum in extended precision (the two-sided tail is about twice this).
// Throws unless n >= 2 and 0 < x < 1.
double smirnov_sf(int64_t n, double x);

// The two-sided one-sample survival function 1 - cdf by Durbin's matrix method, given the method's
// matrix-power entry `corner` and its binary scale `exponent` (cdf = corner 2^exponent n! / n^n):
// the factor n!/n^n is applied one step at a time with the reference rescalings by 2^128, in double
// and, from the first rescaling on, in extended precision. NaN where a step overflows.
double durbin_matrix_sf(double corner, int64_t exponent, int64_t n);

// Exact two-sided p-value of a two-sample statistic of samples of sizes n1 and n2 by the lattice-path
// count SciPy's ks_2samp uses for its exact method (the statistic snapped onto its lattice of
// k / lcm(n1, n2) first). NaN where that count fails (a result outside [0, 1]), where a size is not
// positive or the statistic is NaN: the caller then takes the asymptotic distribution.
double ks_exact_pvalue(int64_t n1, int64_t n2, double statistic);

// ks_exact_pvalue of each (statistic, n1, n2); NaN also where a size is above `max_exact_size`.
std::vector<double> ks_exact_pvalues(std::span<const double> statistics, std::span<const int64_t> n1,
                                     std::span<const int64_t> n2, int64_t max_exact_size);

// ---- ranks and association --------------------------------------------------------------

// Average ranks (1-based, ties share the mean of their positions). NaN values are not
// allowed: callers decide what a missing value means before ranking.
std::vector<double> average_ranks(std::span<const double> values);

// Pearson's r; NaN for fewer than two pairs, a constant side or a NaN anywhere. A variable near 1e300 or
// 1e-300 is scaled by a power of two first, so its r is that of the same values at an ordinary scale.
double pearson(std::span<const double> x, std::span<const double> y);

// For a row-major table of n_cols columns: the sum over the rows of column i times column j, for
// every pair, as an n_cols x n_cols row-major matrix. Each sum starts with the first row's product
// and adds the next rows' products in order, each product rounded on its own, so it equals the last
// entry of numpy's cumulative sum of that product column, bit for bit.
std::vector<double> ordered_column_products(std::span<const double> table, std::size_t n_cols);

// Spearman's rho: Pearson's r of the average ranks; NaN as for pearson.
double spearman(std::span<const double> x, std::span<const double> y);

// Signed rank-biserial coefficient 2U/(nA nB) - 1 of each pair of groups (a < b in code
// order), returning the one of largest absolute value, the earliest pair winning ties.
// Codes are 0..n_groups-1, negative codes are skipped. A group holding NaN makes its pairs
// NaN. NaN when there are fewer than two groups.
double rank_biserial(std::span<const double> values, std::span<const int64_t> codes, int64_t n_groups);

// Kruskal-Wallis H with the tie correction; rows with a negative code are skipped.
// NaN when a value is NaN or every value is identical.
double kruskal_h(std::span<const double> values, std::span<const int64_t> codes, int64_t n_groups);

// Counts of each (x code, y code) pair as a row-major n_x by n_y table; pairs with a
// negative code on either side are skipped.
std::vector<int64_t> contingency_table(std::span<const int64_t> x_codes, std::span<const int64_t> y_codes,
                                       int64_t n_x, int64_t n_y);

// Cramer's V of a row-major rows-by-cols table of counts, without corrections.
double cramers_v(std::span<const double> table, int64_t rows, int64_t cols);

// Cramer's V of two coded columns after dropping pairs with a missing code; NaN when fewer
// than two categories of either side remain.
double cramers_v_codes(std::span<const int64_t> x_codes, std::span<const int64_t> y_codes, int64_t n_x,
                       int64_t n_y);

// ---- outlier scores -----------------------------------------------------------------------

// |x - mean| / sample std over the non-missing values; 0 for missing values and for every
// value when the spread is zero or undefined.
std::vector<double> zscore_scores(std::span<const double> values);

// |x - median| / median absolute deviation; 0 for missing values; with a zero deviation,
// 0 at the median and inf elsewhere.
std::vector<double> mad_scores(std::span<const double> values);

// Distance outside [q1, q3] in units of q3 - q1, quartiles over the non-missing values;
// 0 inside the quartiles, NaN for missing values (and for all values when none is present).
std::vector<double> iqr_scores(std::span<const double> values);

}  // namespace ovix::measures
