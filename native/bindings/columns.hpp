#pragma once
// Frame columns handed to the row kernels: float64 arrays, int64 arrays or lists of str.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "ovix/checksum.hpp"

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

// The columns as kernel views. The arrays and lists stay owned by the caller's list, which must
// outlive the views; the text views are kept here.
struct ColumnViews {
  std::vector<checksum::TextColumn> parts;
  std::vector<std::vector<std::string_view>> texts;
};

inline ColumnViews column_views(nb::list columns) {
  using float_column = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  using integer_column = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  using Kind = checksum::TextColumn::Kind;
  ColumnViews out;
  out.parts.resize(nb::len(columns));
  out.texts.resize(out.parts.size());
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
    } else {
      throw nb::type_error("columns must be float64 arrays, int64 arrays or lists of str");
    }
    ++j;
  }
  return out;
}

}  // namespace ovix::bind
