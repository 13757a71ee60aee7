// Groups of equal rows over frame columns.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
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

// The text a value is coded by, as a new reference: the value itself for a str, a str of the same
// characters for an instance of a subclass; null for None and a float NaN (a missing value), and
// `refused` set for any other value.
PyObject* coded_text(PyObject* value, bool& refused) {
  if (PyUnicode_CheckExact(value)) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(value) < 0) throw nb::python_error();
#endif
    Py_INCREF(value);
    return value;
  }
  if (PyUnicode_Check(value)) {
    PyObject* text = PyUnicode_FromObject(value);
    if (text == nullptr) throw nb::python_error();
    return text;
  }
  refused = !(value == Py_None || (PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value))));
  return nullptr;
}

// The characters of a str read in place: its kind, length and data never change in its life, and
// the interpreter keeps a str in its narrowest kind, so equal texts have equal units.
ovix::duplicates::TextUnits text_units(PyObject* text) {
  if (text == nullptr) return {};
  return {PyUnicode_DATA(text), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)), static_cast<int>(PyUnicode_KIND(text))};
}

// Codes of the texts of the arrays taken one after the other, or None when a value is neither a str,
// None nor a float NaN, or a text holds a lone surrogate. With the lock held, each row's object is
// taken and a reference held to its text, once for a text object met again soon after, so that the
// arrays may change meanwhile; the lock is released between blocks of rows, and the rows are taken again
// at once should another thread change them meanwhile. The texts are then read and coded on the cores
// without the lock.
nb::object text_codes(nb::list arrays) {
  const ovix::bind::CoreShare share;
  std::vector<ObjectArray> sources;
  std::size_t total = 0;
  for (nb::handle array : arrays) {
    sources.push_back(object_array(array));
    total += sources.back().size;
  }
  // One slot a row, which holds the row's object until its code is written over it: a long column's
  // rows and codes then map and clear their pages once, not twice.
  static_assert(sizeof(PyObject*) == sizeof(int64_t) && alignof(PyObject*) == alignof(int64_t));
  auto texts = std::make_unique_for_overwrite<PyObject*[]>(total);
  HeldObjects held;
  held.objects.reserve(total);
  std::vector<PyObject*> wide;  // texts of characters beyond one byte, the only ones a surrogate can be in
  // Rows whose text is not their object (a str subclass's characters, null for a missing value), set
  // once every row is known to be taken from one state of the arrays.
  std::vector<std::pair<std::size_t, PyObject*>> coded;
  // The rows before this one were copied before the lock was last let go, so may be the arrays' no more.
  std::size_t unsettled_end = 0;
  const auto take = [&](bool at_once) {
    held.release();
    wide.clear();
    coded.clear();
    unsettled_end = 0;
    std::size_t offset = 0;
    for (const ObjectArray& source : sources) {
      PyObject** rows = texts.get() + offset;
      std::size_t unsettled = 0;
      const bool whole = ovix::bind::copy_objects(source, rows, ovix::bind::is_readable_str, [&](const std::vector<std::size_t>& unmet) {
        for (std::size_t k = 0; k < unmet.size(); ++k) {
          // Objects lie anywhere in memory: the ones some steps ahead are fetched while this one is read.
          if (k + ovix::bind::kObjectsAhead < unmet.size()) __builtin_prefetch(rows[unmet[k + ovix::bind::kObjectsAhead]], 1);
          bool refused = false;
          PyObject* value = rows[unmet[k]];
          PyObject* text = coded_text(value, refused);
          if (refused) return false;
          if (text != value) coded.emplace_back(offset + unmet[k], text);
          if (text == nullptr) continue;
          held.objects.push_back(text);
          if (PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND) wide.push_back(text);
        }
        return true;
      }, at_once, unsettled);
      if (!whole) return false;
      if (unsettled > 0) unsettled_end = offset + unsettled;
      offset += source.size;
    }
    return true;
  };
  // Taken again with the lock held throughout when another thread changed an array meanwhile.
  ovix::bind::touch_pages(texts.get(), total, share.threads());
  const bool at_once = ovix::bind::take_at_once();
  if (!take(at_once)) return nb::none();
  bool unchanged = true;
  for (std::size_t j = 0, offset = 0; j < sources.size() && offset < unsettled_end && unchanged; offset += sources[j++].size)
    unchanged = ovix::bind::same_objects(sources[j], texts.get() + offset, std::min(sources[j].size, unsettled_end - offset));
  if (!unchanged && !take(true)) return nb::none();
  for (const auto& [row, text] : coded) texts[row] = text;
  const std::span<int64_t> codes(reinterpret_cast<int64_t*>(texts.get()), total);
  std::vector<int64_t> sizes;
  bool encodable = true;
  {
    nb::gil_scoped_release release;
    sizes = ovix::duplicates::code_texts(codes, [&](std::size_t first, std::span<ovix::duplicates::TextUnits> units) {
      for (std::size_t i = 0; i < units.size(); ++i) units[i] = text_units(texts[first + i]);
    }, share.threads());
    encodable = std::none_of(wide.begin(), wide.end(),
                             [](PyObject* text) { return ovix::duplicates::holds_lone_surrogate(text_units(text)); });
  }
  if (!encodable) return nb::none();
  nb::capsule owner(texts.get(), [](void* slots) noexcept { delete[] static_cast<PyObject**>(slots); });
  texts.release();  // the capsule owns the slots now
  return nb::make_tuple(out_array<int64_t>(codes.data(), {total}, owner), to_numpy(std::move(sizes)));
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
          "when a value is of any other kind or a text holds a lone surrogate.");
  sub.def("distinct_counts_up_to", &distinct_counts_up_to, nb::arg("columns"), nb::arg("limit"),
          "distinct_counts of every column, each stopped at limit (at least 1): min(distinct values, limit).");
  sub.def("distinct_counts", &distinct_counts, nb::arg("columns"),
          "Number of distinct values of every column (float64 arrays, int64 arrays or lists of str, each of "
          "its own length), values compared as group_rows compares them.");
}
