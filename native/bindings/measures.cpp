// Python face of the measure kernels: ovix_vantrel._native.measures.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common.hpp"
#include "ovix/measures.hpp"
#include "ovix/measures_numeric.hpp"
#include "ovix/split_null.hpp"
#include "ovix/subset_moments.hpp"
#include "domains.hpp"

namespace nb = nanobind;
using namespace ovix::bind;

namespace {

using doubles = in_array<double>;
using codes = in_array<int64_t>;
namespace m = ovix::measures;

}  // namespace

// Called once from the module's init with an empty submodule to fill. The names given by nb::arg
// are what Python callers may pass as keywords, so renaming one breaks them even when the C++
// signature is unchanged.
void init_measures(nb::module_& sub) {
  sub.doc() =
      "Kernels of the drift, association and outlier measures (1-d float64/int64 inputs; contiguous "
      "unless a kernel says it reads strided arrays).";

  // The substitute for zero keeps the logarithm finite. An expected share of 0 against an actual
  // share of 0.1 adds (0.1 - 0.0001) * ln(0.1 / 0.0001), about 0.69.
  sub.def("psi", &released<m::population_stability_index>::call,
          nb::arg("expected"), nb::arg("actual"),
          "Population stability index of two share vectors; exact zero shares count as 0.0001.");

  sub.def("jensen_shannon", &released<m::jensen_shannon_distance>::call,
          nb::arg("p"), nb::arg("q"), "Jensen-Shannon distance (natural log) of two equally long vectors.");

  // The count of cell c in draw d stands at d * cells + c. With 4 cells, draw 2 fills entries 8 to
  // 11.
  sub.def("split_counts", &released<ovix::split_null::split_counts>::call,
          nb::arg("pooled"), nb::arg("n_first"), nb::arg("draws"), nb::arg("seed"),
          "split_counts(pooled, n_first, draws, seed) -> int64 array (draws x cells, row-major): the\n"
          "first side's count of each cell in random splits of the pooled rows, n_first rows drawn\n"
          "without replacement.");
  // The divergence is chosen by number, so the order of the codes in the text below is part of the
  // interface. With the same pooled counts, n_first, draws and seed, it scores the splits that
  // split_counts returns.
  sub.def("null_divergences", &released<ovix::split_null::null_divergences>::call,
          nb::arg("pooled"), nb::arg("groups"), nb::arg("n_first"), nb::arg("divergence"), nb::arg("draws"),
          nb::arg("seed"),
          "null_divergences(pooled, groups, n_first, divergence, draws, seed) -> float64 array: the\n"
          "divergence (0 psi, 1 jensen_shannon, 2 kl_divergence, 3 earth_mover) of each random split\n"
          "drawn as split_counts draws it, largest over the groups of cells.");

  // The 13 entries are 1 mean, 4 power sums, 4 influence sums and 4 sums of squared deviations, in
  // that order; callers read them by position.
  sub.def("subset_moment_sums", &released<ovix::subset_moments::column_sums>::call, nb::arg("values"),
          "subset_moment_sums(values) -> float64 array of 13: the mean; the sums of the centred values'\n"
          "powers 1..4; the sums of the influence values on the mean, variance, skewness and kurtosis;\n"
          "their sums of squared deviations from their means. NaN for no values.");

  // The sum for power k of draw d stands at d * 4 + k - 1, so the cubes of draw 2 are at entry 10.
  // The mean is an argument and the same for every draw, not the mean of the drawn rows.
  sub.def("drawn_power_sums", &released<ovix::subset_moments::drawn_power_sums>::call, nb::arg("values"),
          nb::arg("mean"), nb::arg("rows"), nb::arg("draws"),
          "drawn_power_sums(values, mean, rows, draws) -> float64 array (draws x 4, row-major): the sums of\n"
          "(x - mean)^k, k = 1..4, over each draw's positions (rows: draws x size, row-major, int64).");

  // Not symmetric: swapping p and q gives another value. For p = (0.5, 0.5) and q = (0.25, 0.75)
  // it is 0.5 ln 2 + 0.5 ln(2/3), about 0.144.
  sub.def("kl_divergence", &released<m::kl_divergence>::call,
          nb::arg("p"), nb::arg("q"), "Relative entropy of p from q, both scaled to sum to 1.");

  // Bound through a lambda because the weights are optional: the kernel takes plain spans, so a
  // None has to be turned into an empty one first. Each side is handled by itself, so one sample
  // may have weights and the other none.
  sub.def(
      "wasserstein",
      [](const doubles& u_values, const doubles& v_values, const std::optional<doubles>& u_weights,
         const std::optional<doubles>& v_weights) {
        auto uw = u_weights ? as_span(*u_weights) : std::span<const double>{};
        auto vw = v_weights ? as_span(*v_weights) : std::span<const double>{};
        return m::wasserstein_distance(as_span(u_values), as_span(v_values), uw, vw);
      },
      nb::arg("u_values"), nb::arg("v_values"), nb::arg("u_weights") = nb::none(),
      nb::arg("v_weights") = nb::none(), "First Wasserstein distance of two weighted samples of values.");

  // float64 first: a sample that matches no overload as it is (a list, mixed kinds) is converted to it.
  sub.def("ks_statistic", &released<m::ks_2samp_statistic>::call,
          nb::arg("a"), nb::arg("b"),
          "Two-sided two-sample Kolmogorov-Smirnov statistic of two 1-d arrays of one kind (float64, "
          "float32, int64 or int32), read in place (strided or not), each value as the float64 it "
          "converts to; NaN for an empty sample or a NaN value. Samples of other or unlike kinds are "
          "converted to float64.");
  // These three overloads let a pair of float32, int64 or int32 arrays be read in place. They must
  // stay after the float64 one: the first overload that accepts a converted sample wins, and
  // float32 in that place would drop digits.
  sub.def("ks_statistic", &released<m::ks_2samp_statistic_of<float>>::call, nb::arg("a"), nb::arg("b"));
  sub.def("ks_statistic", &released<m::ks_2samp_statistic_of<int64_t>>::call, nb::arg("a"), nb::arg("b"));
  sub.def("ks_statistic", &released<m::ks_2samp_statistic_of<int32_t>>::call, nb::arg("a"), nb::arg("b"));

  sub.def("smirnov_sf", &released<m::smirnov_sf>::call, nb::arg("n"), nb::arg("x"),
          "One-sided Kolmogorov-Smirnov survival function P(D+_n >= x).");

  sub.def("durbin_matrix_sf", &released<m::durbin_matrix_sf>::call, nb::arg("corner"), nb::arg("exponent"),
          nb::arg("n"), "1 - cdf of Durbin's matrix method from its scaled matrix-power entry; NaN on overflow.");

  // The batch form below adds the max_exact_size limit; this one has no limit argument. In both,
  // NaN means that the exact method gave no answer, so a caller has to test for it before
  // comparing with a significance level.
  sub.def("ks_exact_pvalue", &released<m::ks_exact_pvalue>::call, nb::arg("n1"), nb::arg("n2"), nb::arg("statistic"),
          "Exact two-sided two-sample Kolmogorov-Smirnov p-value (ks_2samp's exact method); NaN where it fails.");
  sub.def("ks_exact_pvalues", &released<m::ks_exact_pvalues>::call, nb::arg("statistics"), nb::arg("n1"),
          nb::arg("n2"), nb::arg("max_exact_size"),
          "ks_exact_pvalue of each statistic and sizes; NaN where it fails or a size is above max_exact_size.");

  // The values 10, 20, 20, 30 get the ranks 1, 2.5, 2.5, 4.
  sub.def("average_ranks", &released<m::average_ranks>::call,
          nb::arg("values"), "1-based ranks, ties sharing their mean rank. NaN values are rejected.");

  sub.def("pearson", &released<m::pearson>::call,
          nb::arg("x"), nb::arg("y"), "Pearson's r; NaN for fewer than 2 pairs, a constant side or a NaN.");

  // Floating-point sums depend on the order of addition, so the row order is part of the result:
  // reordering or splitting the sum could change its last bits. The sum for columns i and j stands
  // at i * n_cols + j.
  sub.def("ordered_column_products", &released<m::ordered_column_products>::call,
          nb::arg("table"), nb::arg("n_cols"),
          "Sums over the rows of every product of two columns of a row-major table (given flat, with its\n"
          "column count), flat n_cols x n_cols; each sum runs row by row in index order, equal bit for bit to\n"
          "numpy.cumsum(table[:, i] * table[:, j])[-1].");

  // Only the order of the values counts: x = 1, 2, 3 and y = 1, 10, 100 have equal ranks and give
  // 1, while Pearson's r of the raw values is below 1.
  sub.def("spearman", &released<m::spearman>::call,
          nb::arg("x"), nb::arg("y"), "Spearman's rho (Pearson's r of average ranks); NaN as for pearson.");

  // Magnitude decides and the sign is kept: of pairs scoring 0.5 and -0.8, the result is -0.8.
  sub.def("rank_biserial", &released<m::rank_biserial>::call,
          nb::arg("values"), nb::arg("codes"), nb::arg("n_groups"),
          "Signed rank-biserial coefficient of largest magnitude over the pairs of groups (earliest wins ties).");

  sub.def("kruskal_h", &released<m::kruskal_h>::call,
          nb::arg("values"), nb::arg("codes"), nb::arg("n_groups"),
          "Kruskal-Wallis H with tie correction; rows with a negative code are skipped.");

  // The pair (x, y) is counted at x * n_y + y. With n_y = 3, the pair (1, 2) goes to entry 5. The
  // flat result has the layout that cramers_v takes, with n_x as rows and n_y as cols.
  sub.def("contingency_table", &released<m::contingency_table>::call,
          nb::arg("x_codes"), nb::arg("y_codes"), nb::arg("n_x"), nb::arg("n_y"),
          "Row-major n_x by n_y counts of code pairs; pairs with a negative code are skipped.");

  sub.def("cramers_v", &released<m::cramers_v>::call,
          nb::arg("table"), nb::arg("rows"), nb::arg("cols"),
          "Cramer's V of a row-major table of counts, without corrections.");

  sub.def("cramers_v_codes", &released<m::cramers_v_codes>::call,
          nb::arg("x_codes"), nb::arg("y_codes"), nb::arg("n_x"), nb::arg("n_y"),
          "Cramer's V of two coded columns; NaN when fewer than 2 categories of a side remain.");

  // A power of two changes only the exponent of a value, so scaling by it adds no rounding in the
  // normal range. The square of 1e200 would overflow a float64, which is the case the scaling
  // avoids.
  sub.def("unit_scale_exponent", &m::detail::unit_scale_exponent, nb::arg("largest"),
          "The power of two that brings a sample's largest finite magnitude near 1 where the squares of such "
          "values overflow or vanish, else 0; the kernels of spreads and correlations scale by it.");

  sub.def("zscore", &released<m::zscore_scores>::call,
          nb::arg("values"), "|x - mean| / std per value; 0 for NaN values and for a zero spread.");

  // For 1, 2, 9 the median is 2 and the deviations are 1, 0, 7, whose median is 1, so the scores
  // are 1, 0 and 7.
  sub.def("mad", &released<m::mad_scores>::call,
          nb::arg("values"), "|x - median| / median absolute deviation per value; 0 for NaN values.");

  // With q1 = 10 and q3 = 20, the value 35 scores 1.5 and any value from 10 to 20 scores 0. A NaN
  // stays NaN here, while zscore and mad turn it into 0.
  sub.def("iqr", &released<m::iqr_scores>::call,
          nb::arg("values"), "Distance outside [q1, q3] in units of q3 - q1 per value; NaN for NaN values.");
}
