// Groups of equal rows over frame columns.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "common.hpp"
#include "domains.hpp"
#include "ovix/duplicates.hpp"

namespace nb = nanobind;
using ovix::bind::HeldObjects;
using ovix::bind::object_array;
using ovix::bind::ObjectArray;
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

out_array<int64_t> distinct_counts_up_to(nb::list columns, int64_t limit) {
  const ovix::bind::ColumnViews views = ovix::bind::column_views(columns);
  std::vector<int64_t> counts;
  {
    nb::gil_scoped_release release;
    counts = ovix::duplicates::count_distinct_up_to(views.parts, limit);
  }
  return to_numpy(std::move(counts));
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

// What a value reads as without the interpreter's lock: a str of ASCII characters is a view of its
// own characters, None and a float NaN are missing; false for anything else, which is read with the
// lock. Only fields that never change in an object's life are read, and the caller's arrays keep the
// objects alive.
bool read_without_lock(PyObject* value, std::string_view& text) {
  if (PyUnicode_Check(value) && PyUnicode_IS_COMPACT_ASCII(value)) {
    text = std::string_view(static_cast<const char*>(PyUnicode_DATA(value)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)));
    return true;
  }
  if (value == Py_None || (Py_IS_TYPE(value, &PyFloat_Type) && std::isnan(PyFloat_AS_DOUBLE(value)))) {
    text = std::string_view();
    return true;
  }
  return false;
}

// The same with the lock held, for the values read_without_lock leaves: false for a value that is
// neither a str, None nor a float NaN.
bool read_with_lock(PyObject* value, std::string_view& text) {
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) throw nb::python_error();
    text = std::string_view(data, static_cast<std::size_t>(size));
    return true;
  }
  if (value == Py_None || (PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value)))) {
    text = std::string_view();
    return true;
  }
  return false;
}

// Codes of the texts of the arrays taken one after the other, or None at the first value that is
// neither a str, None nor a float NaN. The values are read and coded a chunk at a time without the
// lock, which is taken only for texts beyond ASCII (their UTF-8 form) and values of other kinds, so
// columns coded on other threads run meanwhile.
nb::object text_codes(nb::list arrays) {
  std::vector<ObjectArray> sources;
  std::size_t total = 0;
  for (nb::handle array : arrays) {
    sources.push_back(object_array(array));
    total += sources.back().size;
  }
  std::vector<int64_t> codes(total);
  ovix::duplicates::TextCoder coder;
  HeldObjects leaders;
  constexpr std::size_t chunk = std::size_t{1} << 15;
  std::vector<std::string_view> views(chunk);
  std::vector<std::size_t> left;
  std::size_t offset = 0;
  for (const ObjectArray& source : sources) {
    for (std::size_t start = 0; start < source.size; start += chunk) {
      const std::size_t n = std::min(chunk, source.size - start);
      std::span<const std::string_view> chunk_views(views.data(), n);
      std::span<int64_t> chunk_codes(codes.data() + offset + start, n);
      const int64_t next_group = static_cast<int64_t>(coder.groups());
      left.clear();
      {
        nb::gil_scoped_release release;
        for (std::size_t i = 0; i < n; ++i)
          if (!read_without_lock(source.at(start + i), views[i])) left.push_back(i);
        if (left.empty()) coder.add(chunk_views, chunk_codes);
      }
      if (!left.empty()) {
        for (std::size_t i : left)
          if (!read_with_lock(source.at(start + i), views[i])) return nb::none();
        nb::gil_scoped_release release;
        coder.add(chunk_views, chunk_codes);
      }
      // A group's first text is the one the coder compares later texts with: its object is kept.
      int64_t group = next_group;
      for (std::size_t i = 0; i < n; ++i) {
        if (chunk_codes[i] == group) {
          PyObject* leader = source.at(start + i);
          Py_INCREF(leader);
          leaders.objects.push_back(leader);
          ++group;
        }
      }
    }
    offset += source.size;
  }
  std::vector<int64_t> sizes = coder.sizes();
  return nb::make_tuple(to_numpy(std::move(codes)), to_numpy(std::move(sizes)));
}

}  // namespace

void init_duplicates(nb::module_& sub) {
  sub.doc() = "Groups of equal rows";
  sub.def("group_rows", &group_rows, nb::arg("columns"), nb::arg("n_rows"),
          "(group of every row, size of every group) for rows compared on columns given as float64 arrays, "
          "int64 arrays or lists of str; groups are numbered by their first row, NaN equals NaN and -0.0 equals 0.0.");
  sub.def("text_codes", &text_codes, nb::arg("arrays"),
          "(code of every value, count of every code) over one-dimensional numpy arrays of objects taken one "
          "after the other: texts numbered in the order they first appear, -1 for None and float NaN; None "
          "when a value is of any other kind.");
  sub.def("distinct_counts_up_to", &distinct_counts_up_to, nb::arg("columns"), nb::arg("limit"),
          "distinct_counts of every column, each stopped at limit (at least 1): min(distinct values, limit).");
  sub.def("distinct_counts", &distinct_counts, nb::arg("columns"),
          "Number of distinct values of every column (float64 arrays, int64 arrays or lists of str, each of "
          "its own length), values compared as group_rows compares them.");
}
