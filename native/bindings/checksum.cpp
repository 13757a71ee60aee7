// Dataset checksums: MD5 digests of row texts summed modulo 2^128.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <string_view>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "common.hpp"
#include "ovix/checksum.hpp"
#include "domains.hpp"

namespace nb = nanobind;

namespace {

// Columns are float64 arrays, int64 arrays or lists of str (texts formed by the caller).
std::pair<uint64_t, uint64_t> md5_sum_columns(nb::list columns, std::size_t n_rows) {
  const ovix::bind::ColumnViews views = ovix::bind::column_views(columns);
  ovix::checksum::U128 total;
  {
    nb::gil_scoped_release release;
    total = ovix::checksum::md5_sum_column_rows(views.parts, n_rows);
  }
  return {total.high, total.low};
}

// The texts stay owned by the list, which the caller keeps alive for the whole call.
std::pair<uint64_t, uint64_t> md5_sum(nb::list texts) {
  std::vector<std::string_view> views = ovix::bind::text_views(texts);
  ovix::checksum::U128 total;
  {
    nb::gil_scoped_release release;
    total = ovix::checksum::md5_sum(views);
  }
  return {total.high, total.low};
}

template <typename T>
std::pair<uint64_t, uint64_t> md5_sum_rows(const nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>& matrix) {
  const std::size_t rows = matrix.shape(0), cols = matrix.shape(1);
  std::span<const T> values(matrix.data(), rows * cols);
  ovix::checksum::U128 total;
  {
    nb::gil_scoped_release release;
    total = ovix::checksum::md5_sum_rows(values, cols);
  }
  return {total.high, total.low};
}

std::string python_float_text(double value) {
  std::string out;
  ovix::checksum::append_python_float(out, value);
  return out;
}

}  // namespace

void init_checksum(nb::module_& sub) {
  sub.doc() = "Row-text MD5 checksums";
  sub.def("md5_sum", &md5_sum, nb::arg("texts"),
          "(high, low) 64-bit halves of the sum of the UTF-8 MD5 digests of the texts, modulo 2**128.");
  sub.def("md5_sum_rows", &md5_sum_rows<double>, nb::arg("matrix"),
          "md5_sum of the rows of a C-contiguous float64 matrix, each row written as its values' reprs joined by '|'.");
  sub.def("md5_sum_rows", &md5_sum_rows<int64_t>, nb::arg("matrix"),
          "md5_sum of the rows of a C-contiguous int64 matrix, each row written as its values joined by '|'.");
  sub.def("md5_sum_columns", &md5_sum_columns, nb::arg("columns"), nb::arg("n_rows"),
          "md5_sum of rows joined by '|' from columns given as float64 arrays (written as reprs), int64 arrays "
          "or lists of ready texts.");
  sub.def("float_text", &python_float_text, nb::arg("value"), "The text the native formation writes for a float.");
}
