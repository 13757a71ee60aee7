#pragma once
// Frame columns handed to the row kernels: float64 arrays, int64 arrays, lists of str or arrays of objects.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ovix/checksum.hpp"
#include "ovix/parallel.hpp"

namespace ovix::bind {
namespace nb = nanobind;

// UTF-8 views of the str items of a list; the list keeps them alive while the views are used.
inline std::vector<std::string_view> text_views(nb::list texts) {
  std::vector<std::string_view> views;
  views.reserve(nb::len(texts));
  for (nb::handle item : texts) {
    if (!PyUnicode_Check(item.ptr())) throw nb::type_error("texts must hold only str values");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
    if (data == nullptr) throw nb::python_error();
    views.emplace_back(data, static_cast<std::size_t>(size));
  }
  return views;
}

// A one-dimensional numpy array of objects, read where numpy keeps its pointers.
struct ObjectArray {
  const char* data = nullptr;
  std::ptrdiff_t stride = 0;
  std::size_t size = 0;
  PyObject* at(std::size_t i) const { return *reinterpret_cast<PyObject* const*>(data + static_cast<std::ptrdiff_t>(i) * stride); }
};

inline ObjectArray object_array(nb::handle array) {
  nb::dict layout = nb::borrow<nb::dict>(array.attr("__array_interface__"));
  nb::tuple shape = nb::borrow<nb::tuple>(layout["shape"]);
  if (nb::cast<std::string>(layout["typestr"]) != "|O" || shape.size() != 1)
    throw nb::type_error("arrays must be one-dimensional numpy arrays of objects");
  ObjectArray out;
  out.size = nb::cast<std::size_t>(shape[0]);
  out.data = reinterpret_cast<const char*>(nb::cast<std::uintptr_t>(nb::borrow<nb::tuple>(layout["data"])[0]));
  nb::handle strides = layout["strides"];
  out.stride = strides.is_none() ? static_cast<std::ptrdiff_t>(sizeof(PyObject*)) : nb::cast<std::ptrdiff_t>(strides[0]);
  return out;
}

// How many objects ahead a pass over scattered objects fetches their memory.
inline constexpr std::size_t kObjectsAhead = 16;

// Whether a value is a str (not of a subclass) whose characters can be read in place.
inline bool is_readable_str(PyObject* value) {
#if PY_VERSION_HEX < 0x030C0000
  return PyUnicode_CheckExact(value) && PyUnicode_IS_READY(value);
#else
  return PyUnicode_CheckExact(value);
#endif
}

// Copies every row's object of `source` to `rows` and returns, in row order, the rows whose object its
// block of rows has not met shortly before among those `kept(object)` accepts: a column read from a
// columnar file repeats one object per value, so the caller, holding the interpreter's lock, looks at
// few rows. The rows are scanned on every core while the caller holds the lock: no thread of the
// interpreter can change the array or its objects meanwhile, and the scan calls nothing of it.
template <typename Kept>
std::vector<std::size_t> copy_objects(const ObjectArray& source, PyObject** rows, const Kept& kept) {
  constexpr std::size_t kBlockRows = std::size_t{1} << 16;
  const std::size_t blocks = (source.size + kBlockRows - 1) / kBlockRows;
  std::vector<std::vector<std::size_t>> unmet(blocks);
  parallel::share_out(blocks, parallel::hardware_threads(), [&](std::size_t block) {
    std::array<PyObject*, 4096> recent{};
    const std::size_t end = std::min(source.size, (block + 1) * kBlockRows);
    for (std::size_t i = block * kBlockRows; i < end; ++i) {
      PyObject* value = rows[i] = source.at(i);
      PyObject*& seen = recent[(reinterpret_cast<std::uintptr_t>(value) >> 4) % recent.size()];
      if (seen == value) continue;
      unmet[block].push_back(i);
      if (kept(value)) seen = value;
    }
  });
  std::size_t total = 0;
  for (const std::vector<std::size_t>& part : unmet) total += part.size();
  std::vector<std::size_t> out;
  out.reserve(total);
  for (const std::vector<std::size_t>& part : unmet) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// References held to objects read without the lock, dropped with the lock held.
struct HeldObjects {
  std::vector<PyObject*> objects;
  ~HeldObjects() {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (i + kObjectsAhead < objects.size()) __builtin_prefetch(objects[i + kObjectsAhead], 1);
      Py_DECREF(objects[i]);
    }
  }
};

// Whether a value is a numpy array of objects (of any shape).
inline bool is_object_array(nb::handle item) {
  if (!nb::hasattr(item, "__array_interface__")) return false;
  nb::dict layout = nb::borrow<nb::dict>(item.attr("__array_interface__"));
  return nb::cast<std::string>(layout["typestr"]) == "|O";
}

// The columns as kernel views. The arrays and lists stay owned by the caller's list, which must
// outlive the views; the text views are kept here. Where object arrays are allowed, such a column
// is left to the caller: its handle is kept in `objects` (null for the other columns).
struct ColumnViews {
  std::vector<checksum::TextColumn> parts;
  std::vector<std::vector<std::string_view>> texts;
  std::vector<nb::handle> objects;
};

inline ColumnViews column_views(nb::list columns, bool objects_allowed = false) {
  using float_column = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  using integer_column = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  using Kind = checksum::TextColumn::Kind;
  ColumnViews out;
  out.parts.resize(nb::len(columns));
  out.texts.resize(out.parts.size());
  out.objects.resize(out.parts.size());
  std::size_t j = 0;
  for (nb::handle item : columns) {
    checksum::TextColumn& part = out.parts[j];
    float_column floats;
    integer_column integers;
    if (nb::try_cast(item, floats, false)) {
      part.kind = Kind::floating;
      part.floats = {floats.data(), floats.shape(0)};
    } else if (nb::try_cast(item, integers, false)) {
      part.kind = Kind::integer;
      part.integers = {integers.data(), integers.shape(0)};
    } else if (nb::isinstance<nb::list>(item)) {
      out.texts[j] = text_views(nb::borrow<nb::list>(item));
      part.kind = Kind::text;
      part.texts = out.texts[j];
    } else if (objects_allowed && is_object_array(item)) {
      out.objects[j] = item;
    } else {
      throw nb::type_error("columns must be float64 arrays, int64 arrays or lists of str");
    }
    ++j;
  }
  return out;
}

}  // namespace ovix::bind
