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
#include "domains.hpp"

namespace nb = nanobind;
using namespace ovix::bind;

namespace {

using doubles = in_array<double>;
using codes = in_array<int64_t>;
namespace m = ovix::measures;

}  // namespace

void init_measures(nb::module_& sub) {
  sub.doc() =
      "Kernels of the drift, association and outlier measures (1-d float64/int64 inputs; contiguous "
      "unless a kernel says it reads strided arrays).";

  sub.def(
      "psi",
      [](const doubles& expected, const doubles& actual) {
        return m::population_stability_index(as_span(expected), as_span(actual));
      },
      nb::arg("expected"), nb::arg("actual"),
      "Population stability index of two share vectors; exact zero shares count as 0.0001.");

  sub.def(
      "jensen_shannon",
      [](const doubles& p, const doubles& q) { return m::jensen_shannon_distance(as_span(p), as_span(q)); },
      nb::arg("p"), nb::arg("q"), "Jensen-Shannon distance (natural log) of two equally long vectors.");

  sub.def(
      "kl_divergence", [](const doubles& p, const doubles& q) { return m::kl_divergence(as_span(p), as_span(q)); },
      nb::arg("p"), nb::arg("q"), "Relative entropy of p from q, both scaled to sum to 1.");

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

  sub.def(
      "ks_statistic",
      [](const in_strided<double>& a, const in_strided<double>& b) {
        auto sa = as_strided(a);
        auto sb = as_strided(b);
        return without_gil([&] { return m::ks_2samp_statistic(sa, sb); });
      },
      nb::arg("a"), nb::arg("b"),
      "Two-sided two-sample Kolmogorov-Smirnov statistic of two 1-d float64 arrays, read in place "
      "(strided or not); NaN for an empty sample or a NaN value.");

  sub.def(
      "smirnov_sf",
      [](int64_t n, double x) { return without_gil([&] { return m::smirnov_sf(n, x); }); }, nb::arg("n"),
      nb::arg("x"), "One-sided Kolmogorov-Smirnov survival function P(D+_n >= x).");

  sub.def(
      "average_ranks",
      [](const doubles& values) {
        auto v = as_span(values);
        return to_numpy(without_gil([&] { return m::average_ranks(v); }));
      },
      nb::arg("values"), "1-based ranks, ties sharing their mean rank. NaN values are rejected.");

  sub.def(
      "pearson",
      [](const doubles& x, const doubles& y) {
        auto sx = as_span(x);
        auto sy = as_span(y);
        return without_gil([&] { return m::pearson(sx, sy); });
      },
      nb::arg("x"), nb::arg("y"), "Pearson's r; NaN for fewer than 2 pairs, a constant side or a NaN.");

  sub.def(
      "ordered_column_products",
      [](const doubles& table, std::size_t n_cols) {
        auto t = as_span(table);
        return to_numpy(without_gil([&] { return m::ordered_column_products(t, n_cols); }));
      },
      nb::arg("table"), nb::arg("n_cols"),
      "Sums over the rows of every product of two columns of a row-major table (given flat, with its\n"
      "column count), flat n_cols x n_cols; each sum runs row by row in index order, equal bit for bit to\n"
      "numpy.cumsum(table[:, i] * table[:, j])[-1].");

  sub.def(
      "spearman",
      [](const doubles& x, const doubles& y) {
        auto sx = as_span(x);
        auto sy = as_span(y);
        return without_gil([&] { return m::spearman(sx, sy); });
      },
      nb::arg("x"), nb::arg("y"), "Spearman's rho (Pearson's r of average ranks); NaN as for pearson.");

  sub.def(
      "rank_biserial",
      [](const doubles& values, const codes& group_codes, int64_t n_groups) {
        auto v = as_span(values);
        auto c = as_span(group_codes);
        return without_gil([&] { return m::rank_biserial(v, c, n_groups); });
      },
      nb::arg("values"), nb::arg("codes"), nb::arg("n_groups"),
      "Signed rank-biserial coefficient of largest magnitude over the pairs of groups (earliest wins ties).");

  sub.def(
      "kruskal_h",
      [](const doubles& values, const codes& group_codes, int64_t n_groups) {
        auto v = as_span(values);
        auto c = as_span(group_codes);
        return without_gil([&] { return m::kruskal_h(v, c, n_groups); });
      },
      nb::arg("values"), nb::arg("codes"), nb::arg("n_groups"),
      "Kruskal-Wallis H with tie correction; rows with a negative code are skipped.");

  sub.def(
      "contingency_table",
      [](const codes& x_codes, const codes& y_codes, int64_t n_x, int64_t n_y) {
        auto x = as_span(x_codes);
        auto y = as_span(y_codes);
        return to_numpy(without_gil([&] { return m::contingency_table(x, y, n_x, n_y); }));
      },
      nb::arg("x_codes"), nb::arg("y_codes"), nb::arg("n_x"), nb::arg("n_y"),
      "Row-major n_x by n_y counts of code pairs; pairs with a negative code are skipped.");

  sub.def(
      "cramers_v",
      [](const doubles& table, int64_t rows, int64_t cols) { return m::cramers_v(as_span(table), rows, cols); },
      nb::arg("table"), nb::arg("rows"), nb::arg("cols"),
      "Cramer's V of a row-major table of counts, without corrections.");

  sub.def(
      "cramers_v_codes",
      [](const codes& x_codes, const codes& y_codes, int64_t n_x, int64_t n_y) {
        auto x = as_span(x_codes);
        auto y = as_span(y_codes);
        return without_gil([&] { return m::cramers_v_codes(x, y, n_x, n_y); });
      },
      nb::arg("x_codes"), nb::arg("y_codes"), nb::arg("n_x"), nb::arg("n_y"),
      "Cramer's V of two coded columns; NaN when fewer than 2 categories of a side remain.");

  sub.def(
      "zscore",
      [](const doubles& values) {
        auto v = as_span(values);
        return to_numpy(without_gil([&] { return m::zscore_scores(v); }));
      },
      nb::arg("values"), "|x - mean| / std per value; 0 for NaN values and for a zero spread.");

  sub.def(
      "mad",
      [](const doubles& values) {
        auto v = as_span(values);
        return to_numpy(without_gil([&] { return m::mad_scores(v); }));
      },
      nb::arg("values"), "|x - median| / median absolute deviation per value; 0 for NaN values.");

  sub.def(
      "iqr",
      [](const doubles& values) {
        auto v = as_span(values);
        return to_numpy(without_gil([&] { return m::iqr_scores(v); }));
      },
      nb::arg("values"), "Distance outside [q1, q3] in units of q3 - q1 per value; NaN for NaN values.");
}
