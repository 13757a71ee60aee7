// Python face of the histogram kernels: ovix_vantrel._native.histogram.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <span>
#include <utility>
#include <vector>

#include "common.hpp"
#include "ovix/histogram.hpp"
#include "ovix/side_values.hpp"
#include "domains.hpp"

namespace nb = nanobind;
using namespace ovix::bind;

namespace {

using optional_values = std::optional<in_array<double>>;
using optional_strided = std::optional<in_strided<double>>;

// Turns an omitted array into zero further values, so the kernels need no separate case for None.
// The span borrows the array's memory, so the optional must outlive it.
std::span<const double> span_or_empty(const optional_values& values) {
  return values ? as_span(*values) : std::span<const double>{};
}

// The same rule for arrays read in place with a step between their elements, which a plain
// contiguous span cannot describe.
ovix::strided_span<const double> strided_or_empty(const optional_strided& values) {
  return values ? as_strided(*values) : ovix::strided_span<const double>{};
}

// finite_summary's overload for a column of one kind (float64 with the documentation).
template <typename T>
void define_finite_summary(nb::module_& sub, const char* doc = "") {
  // Each instantiation adds an overload under the same Python name. The doc defaults to empty so
  // that the text is given once, with the float64 overload.
  sub.def(
      "finite_summary",
      [](const in_strided<T>& values, std::int64_t most_distinct) {
        // The view is made before the lock is let go; the kernel then works on the view and a
        // number, and the tuple is built once it has returned.
        auto v = as_strided(values);
        const auto s = without_gil([&] { return ovix::histogram::finite_summary_of<T>(v, most_distinct); });
        // Python receives these by position, so their order is part of the interface.
        return std::make_tuple(s.count, s.min, s.max, s.whole, s.distinct);
      },
      nb::arg("values"), nb::arg("most_distinct"), doc);
}

// value_range's overload for samples of another kind than float64, both of that kind.
template <typename T>
void define_value_range(nb::module_& sub) {
  // Both arrays share T, so a float32 array paired with an int64 one matches none of these
  // overloads exactly and is left to nanobind's converting pass.
  sub.def(
      "value_range",
      [](const in_strided<T>& values, const std::optional<in_strided<T>>& more_values) {
        auto v = as_strided(values);
        // None becomes an empty view, which leaves the range to the first array alone.
        auto m = more_values ? as_strided(*more_values) : ovix::strided_span<const T>{};
        auto range = without_gil([&] { return ovix::histogram::combined_range_of<T>(v, m); });
        return std::make_pair(range.min, range.max);
      },
      nb::arg("values"), nb::arg("more_values") = nb::none());
}

}  // namespace

void init_histogram(nb::module_& sub) {
  sub.doc() = "Histogram kernels with numpy's histogram and percentile semantics.";

  // For edges [0, 1, 2] and values [0, 1, 2, 3] the default gives [1, 2]: 1 opens the second bin,
  // 2 falls on its closed end and 3 is left out. With right=True the result is [2, 1], as 1 now
  // closes the first bin.
  sub.def("bin_counts", &released<ovix::histogram::bin_counts>::call,
          nb::arg("values"), nb::arg("edges"), nb::arg("right") = false,
          "bin_counts(values, edges, right=False) -> int64 array of len(edges) - 1 counts.\n\n"
          "Counts `values` (1-d float64, read in place even when strided) in the bins of `edges` "
          "(1-d contiguous float64,\n"
          "non-decreasing) exactly like numpy.histogram(values, bins=edges)[0]: every bin is\n"
          "[e_i, e_i+1) except the last, which is closed; values outside [e_0, e_K] and NaN are\n"
          "not counted. Equal adjacent edges make empty bins. With `right` the bins are closed on\n"
          "the right instead, (e_i, e_i+1], the first also taking e_0: the bins of pandas.cut with\n"
          "include_lowest. Raises ValueError when edges are empty, contain NaN or decrease.\n\n"
          "`values` may also be float32, int64 or int32, read in place as the float64 each value\n"
          "converts to; other kinds are converted to float64 first.");
  // nanobind tries overloads in the order they are defined, first without converting arguments and
  // then with conversion. The exact kinds below are thus found in the first pass, while any other
  // kind reaches the float64 overload first in the second. Keep float64 first.
  sub.def("bin_counts", &released<ovix::histogram::bin_counts_of<float>>::call, nb::arg("values"), nb::arg("edges"),
          nb::arg("right") = false);
  // An int64 beyond 2^53 is binned as its nearest float64: 9007199254740993 counts as
  // 9007199254740992.
  sub.def("bin_counts", &released<ovix::histogram::bin_counts_of<int64_t>>::call, nb::arg("values"),
          nb::arg("edges"), nb::arg("right") = false);
  sub.def("bin_counts", &released<ovix::histogram::bin_counts_of<int32_t>>::call, nb::arg("values"),
          nb::arg("edges"), nb::arg("right") = false);

  // For [1, 2, 2, NaN] and most_distinct 5 the result is (3, 1, 2, True, 2). With most_distinct 1
  // the distinct count is again 2, which then only means more than 1, because counting stops at
  // the limit plus one.
  define_finite_summary<double>(
      sub,
      "finite_summary(values, most_distinct) -> (count, min, max, whole, distinct).\n\n"
      "In one pass over `values` (1-d float64, read in place even when strided): the number of finite\n"
      "values, their smallest and largest (NaN when there is none), whether every finite value is a\n"
      "whole number and, when they all are, how many distinct values they take, counted up to\n"
      "most_distinct + 1 (0.0 and -0.0 count as one value; 0 when not all are whole). Raises\n"
      "ValueError when most_distinct is negative. `values` may also be float32, int64 or int32, read\n"
      "in place as the float64 each value converts to.");
  define_finite_summary<float>(sub);
  define_finite_summary<int64_t>(sub);
  define_finite_summary<int32_t>(sub);

  // For [1, 2, 4] and level 0.25 the position is 0.25 * 2 = 0.5, halfway between the first two
  // sorted values, so the result is 1.5.
  sub.def("quantiles", &released<ovix::histogram::quantiles>::call,
          nb::arg("values"), nb::arg("levels"),
          "quantiles(values, levels) -> float64 array, one per level.\n\n"
          "numpy.quantile(values, levels) with the default linear interpolation, bit for bit\n"
          "(`values` and `levels` 1-d contiguous float64, levels in [0, 1]). A NaN in the data makes\n"
          "every result NaN. Raises ValueError on empty data or a level outside [0, 1].");

  // For edges [1, 2, 3] the value 2 gives 1, since an equal edge is not counted, and 2.5 gives 2.
  // The numbers are floats because an integer array could not hold the NaN of a NaN value.
  sub.def("bin_numbers_right", &released<ovix::histogram::bin_numbers_right>::call,
          nb::arg("values"), nb::arg("edges"),
          "bin_numbers_right(values, edges) -> float64 array of bin numbers.\n\n"
          "numpy.digitize(values, edges, right=True) for non-decreasing edges (the count of edges\n"
          "strictly below each value), as floats; a NaN value gives NaN. `values` may be strided.\n"
          "Raises ValueError when edges contain NaN or decrease.");

  sub.def(
      "percentiles",
      [](const in_array<double>& values, const in_array<double>& percents, const optional_values& more_values) {
        auto v = as_span(values);
        auto p = as_span(percents);
        auto m = span_or_empty(more_values);
        // The kernel takes the further values second and the percents last, unlike the Python
        // signature. All three are spans of double, so a swap would still compile.
        return to_numpy(without_gil([&] { return ovix::histogram::combined_percentiles(v, m, p); }));
      },
      nb::arg("values"), nb::arg("percents"), nb::arg("more_values") = nb::none(),
      "percentiles(values, percents, more_values=None) -> float64 array, one per percent.\n\n"
      "The percentiles (0..100) of `values` followed by `more_values` (both 1-d contiguous\n"
      "float64; the concatenation is never built in Python), equal bit for bit to\n"
      "numpy.percentile(np.concatenate([values, more_values]), percents) with the default\n"
      "linear interpolation. A NaN in the data makes every result NaN, as in numpy. The inputs\n"
      "are not modified. Raises ValueError on empty data or a percent outside [0, 100].");

  sub.def(
      "value_range",
      [](const in_strided<double>& values, const optional_strided& more_values) {
        auto v = as_strided(values);
        auto m = strided_or_empty(more_values);
        // Only the range computation runs without the lock; the pair it yields is plain C++ data,
        // converted to Python after the lambda returns.
        auto range = without_gil([&] { return ovix::histogram::combined_range(v, m); });
        return std::make_pair(range.min, range.max);
      },
      nb::arg("values"), nb::arg("more_values") = nb::none(),
      "value_range(values, more_values=None) -> (min, max).\n\n"
      "Smallest and largest value of `values` followed by `more_values` (1-d float64, read\n"
      "in place even when strided). A NaN anywhere gives (nan, nan), like numpy's min and max. Raises ValueError\n"
      "when both are empty. Both of float32, int64 or int32 are read in place as the float64 each value\n"
      "converts to.");
  // Defined after the float64 overload for the same reason as with bin_counts: the first overload
  // takes the arrays that need converting.
  define_value_range<float>(sub);
  define_value_range<int64_t>(sub);
  define_value_range<int32_t>(sub);

  // Unlike in value_range, more_values has no default and must be passed. For [1, 2] and [3, NaN]
  // three values remain with mean 2, and the result is the square root of 2/3, about 0.816.
  sub.def("combined_std", &released<ovix::histogram::combined_std>::call,
          nb::arg("values"), nb::arg("more_values"),
          "combined_std(values, more_values) -> float.\n\n"
          "The standard deviation (ddof=0) of `values` followed by `more_values` (1-d contiguous float64),\n"
          "NaN values left out, equal bit for bit to pandas.concat of the two as float64 series and\n"
          "Series.std(ddof=0), without building the concatenation. NaN when no value is left. Both of\n"
          "float32, int64 or int32 are read as the float64 each value converts to, without converting them.");
  // One overload per element type, so both arrays must be of that type to match without
  // conversion.
  sub.def("combined_std", &released<ovix::histogram::combined_std_of<float>>::call, nb::arg("values"),
          nb::arg("more_values"));
  sub.def("combined_std", &released<ovix::histogram::combined_std_of<int64_t>>::call, nb::arg("values"),
          nb::arg("more_values"));
  sub.def("combined_std", &released<ovix::histogram::combined_std_of<int32_t>>::call, nb::arg("values"),
          nb::arg("more_values"));

  // The result is a new array even when nothing is dropped, and its length can be 0 when every
  // value is NaN.
  sub.def("without_nan", &released<ovix::histogram::without_nan>::call,
          nb::arg("values"),
          "without_nan(values) -> contiguous float64 array.\n\n"
          "The values of `values` (1-d float64, read in place even when strided) that are not NaN,\n"
          "in order: values[~numpy.isnan(values)] in one pass.");

  // Writes into the caller's array instead of returning one. Value r of column c lands at c * n +
  // r, so with columns of 4 values, row 1 of column 2 goes to 9.
  sub.def(
      "gather_columns",
      [](const std::vector<in_strided<double>>& columns,
         nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu> out) {
        // The views borrow from the arrays in `columns`, which stay alive for the whole call.
        std::vector<ovix::strided_span<const double>> views;
        views.reserve(columns.size());
        for (const auto& column : columns) views.push_back(as_strided(column));
        std::span<double> target(out.data(), out.shape(0));
        // The lock may stay released to the end of the lambda, because nothing is returned and no
        // Python object is made after the copy. Code added below that touches Python would need it
        // back first.
        nb::gil_scoped_release release;
        ovix::histogram::gather_columns(views, target);
      },
      nb::arg("columns"), nb::arg("out"),
      "gather_columns(columns, out) -> None.\n\n"
      "Copies the equally long 1-d float64 `columns` (read in place even when strided) one after the\n"
      "other into `out` (1-d contiguous float64 of len(columns) * n values): numpy.concatenate(columns,\n"
      "out=out) in one sweep over their rows, which reads a row-major 2-d array once for all of its\n"
      "columns. The caller allocates `out`, so numpy's allocator (and its huge pages) serve the copy.\n"
      "Raises ValueError when the lengths differ or `out` has another size.");

  // Codes [0, 2, 2] with n_codes 4 give [1, 0, 2, 0], so unused codes keep a zero.
  // pandas.factorize marks a missing value with -1 by default, which is outside the range and
  // raises; drop those codes before the call.
  sub.def("code_counts", &released<ovix::histogram::code_counts>::call,
          nb::arg("codes"), nb::arg("n_codes"),
          "code_counts(codes, n_codes) -> int64 array of n_codes counts.\n\n"
          "Occurrences of each category code 0..n_codes-1 in `codes` (1-d contiguous int64), as\n"
          "numpy.bincount(codes, minlength=n_codes) for codes in range. Use it with codes from\n"
          "pandas.factorize for category shares. Raises ValueError on a code outside the range.");

  // For first [5, 3, 5] and second [3, 7] the order is 5, 3, 7 and the counts are [2, 1, 0] and
  // [0, 1, 1]. The distinct values themselves are not returned, so entries can be matched to them
  // only through this order.
  sub.def(
      "whole_number_counts",
      [](const in_array<int64_t>& first, const in_array<int64_t>& second) {
        auto a = as_span(first);
        auto b = as_span(second);
        auto found = without_gil([&] { return ovix::histogram::whole_number_counts(a, b); });
        return std::make_pair(to_numpy(std::move(found.first)), to_numpy(std::move(found.second)));
      },
      nb::arg("first"), nb::arg("second"),
      "whole_number_counts(first, second) -> (int64 array, int64 array).\n\n"
      "Per distinct value of the 1-d contiguous int64 arrays `first` and `second`, in the order of its\n"
      "first appearance in first and then second (the categories pandas.factorize finds in the two\n"
      "joined), its count in `first` and its count in `second`.");

  // With columns 2, groups [0, 1, 1, -1, 2] and values [4, 4, 2, 9, 7], column 0 holds 2 and 4 and
  // column 1 holds 7, while 9 is dropped. The result is starts [0, 2, 3], values [2, 4, 7], first
  // [0, 1, 1] and second [1, 1, 0]; starts has one entry more than there are columns.
  sub.def(
      "value_counts_by_column",
      [](const in_array<int32_t>& groups, const in_array<double>& values, int64_t columns) {
        auto g = as_span(groups);
        auto v = as_span(values);
        auto found = without_gil([&] { return ovix::side_values::value_counts_by_column(g, v, columns); });
        return std::make_tuple(to_numpy(std::move(found.starts)), to_numpy(std::move(found.values)),
                               to_numpy(std::move(found.first)), to_numpy(std::move(found.second)));
      },
      nb::arg("groups"), nb::arg("values"), nb::arg("columns"),
      "value_counts_by_column(groups, values, columns) -> (starts, values, first, second).\n\n"
      "Per column c < columns, the distinct values of `values` (1-d contiguous float64) whose group\n"
      "(1-d contiguous int32, one per value) is 2 * c (side 0) or 2 * c + 1 (side 1), in increasing order,\n"
      "with the count of each side: column c's entries are [starts[c], starts[c + 1]). A negative group\n"
      "is left out. Equal to sorting each side and merging them stably: -0.0 and 0.0 are one value, and\n"
      "every NaN is an entry of its own at the end (side 0's first). Raises ValueError on a group at or\n"
      "past 2 * columns.");

  // The distance is the gap between the two cumulative shares multiplied by n_first * n_second,
  // which keeps it a whole number. With n_first 4, n_second 2, c0 3 and c1 1 it is |3 * 2 - 1 * 4|
  // = 2, that is (0.75 - 0.5) * 8. Only a strictly larger distance replaces `best`, so a tie keeps
  // the earlier point.
  sub.def(
      "settle",
      [](const in_array<double>& values, const in_array<int64_t>& first, const in_array<int64_t>& second,
         const in_array<double>& lows, const in_array<double>& highs, const in_array<int64_t>& before_first,
         const in_array<int64_t>& before_second, int64_t n_first, int64_t n_second, int64_t best) {
        auto v = as_span(values);
        auto f = as_span(first);
        auto s = as_span(second);
        auto l = as_span(lows);
        auto h = as_span(highs);
        auto bf = as_span(before_first);
        auto bs = as_span(before_second);
        // Several neighbouring arguments share a type, so exchanging the two sides here would
        // compile and give wrong counts without an error.
        auto r = without_gil([&] { return ovix::side_values::settle(v, f, s, l, h, bf, bs, n_first, n_second, best); });
        // c0 and c1 describe a point only when found is true; otherwise no point beat the `best`
        // passed in.
        return std::make_tuple(r.best, r.first, r.second, r.found);
      },
      nb::arg("values"), nb::arg("first"), nb::arg("second"), nb::arg("lows"), nb::arg("highs"),
      nb::arg("before_first"), nb::arg("before_second"), nb::arg("n_first"), nb::arg("n_second"), nb::arg("best"),
      "settle(values, first, second, lows, highs, before_first, before_second, n_first, n_second, best)\n"
      "-> (best, c0, c1, found).\n\n"
      "Walks each stretch [lows[i], highs[i]] of the non-decreasing `values` (NaN last; with the count\n"
      "of each side, int64) after before_first[i] and before_second[i] values, in order, and returns the\n"
      "first farthest cumulative point whose |c0 * n_second - c1 * n_first| exceeds `best` (found), or\n"
      "`best` unchanged. Raises ValueError on unequal lengths or values out of order.");

  // For edges [0, 1, 2], one cell [0.5, 1.5], values [0.2, 0.7, 1.2], first [1, 2, 3] and second
  // [4, 5, 6], the value 0.2 lies outside the cell and the result is [2, 3, 5, 6]. Bin b of side s
  // is at s * bins + b.
  sub.def("bin_cell_values", &released<ovix::side_values::bin_cell_values>::call,
          nb::arg("edges"), nb::arg("cell_lows"), nb::arg("cell_highs"), nb::arg("values"), nb::arg("first"),
          nb::arg("second"),
          "bin_cell_values(edges, cell_lows, cell_highs, values, first, second) -> int64 array of 2 * bins.\n\n"
          "The counts of each side (int64 `first`, `second`) of the non-decreasing `values` (NaN last)\n"
          "that lie in a cell [cell_lows[j], cell_highs[j]] (increasing, apart), in the bins of `edges` by\n"
          "numpy.histogram's rule: side 0's bins, then side 1's; empty for fewer than two edges. Raises\n"
          "ValueError on decreasing edges, unequal lengths or values out of order.");
}
