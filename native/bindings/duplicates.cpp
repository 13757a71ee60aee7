// Groups of equal rows over frame columns.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include <utility>

#include "columns.hpp"
#include "common.hpp"
#include "domains.hpp"
#include "ovix/duplicates.hpp"

namespace nb = nanobind;
using ovix::bind::out_array;
using ovix::bind::to_numpy;

namespace {

std::pair<out_array<int64_t>, out_array<int64_t>> group_rows(nb::list columns, std::size_t n_rows) {
  const ovix::bind::ColumnViews views = ovix::bind::column_views(columns);
  ovix::duplicates::Grouping grouping;
  {
    nb::gil_scoped_release release;
    grouping = ovix::duplicates::group_equal_rows(views.parts, n_rows);
  }
  return {to_numpy(std::move(grouping.group)), to_numpy(std::move(grouping.sizes))};
}

out_array<int64_t> distinct_counts(nb::list columns) {
  const ovix::bind::ColumnViews views = ovix::bind::column_views(columns);
  std::vector<int64_t> counts;
  {
    nb::gil_scoped_release release;
    counts = ovix::duplicates::count_distinct(views.parts);
  }
  return to_numpy(std::move(counts));
}

}  // namespace

void init_duplicates(nb::module_& sub) {
  sub.doc() = "Groups of equal rows";
  sub.def("group_rows", &group_rows, nb::arg("columns"), nb::arg("n_rows"),
          "(group of every row, size of every group) for rows compared on columns given as float64 arrays, "
          "int64 arrays or lists of str; groups are numbered by their first row, NaN equals NaN and -0.0 equals 0.0.");
  sub.def("distinct_counts", &distinct_counts, nb::arg("columns"),
          "Number of distinct values of every column (float64 arrays, int64 arrays or lists of str, each of "
          "its own length), values compared as group_rows compares them.");
}
