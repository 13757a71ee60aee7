// Dataset checksums: MD5 digests of row texts summed modulo 2^128.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "common.hpp"
#include "ovix/checksum.hpp"
#include "ovix/float_text.hpp"
#include "domains.hpp"

namespace nb = nanobind;

namespace {

// The texts of a column of objects as the interpreter writes them (str of each value, a lone
// surrogate escaped), read by the row threads without the interpreter's lock. The objects are held
// here, so the caller's array may change meanwhile. Texts, None, booleans and floats are read in
// place; any other value has its text formed beforehand, with the lock. A str subclass, whose str
// may differ from its characters, is read as its characters only in a column of nothing but str
// values when own_texts is set.
class ObjectTexts final : public ovix::checksum::TextWriter {
 public:
  ObjectTexts(nb::handle array, bool own_texts) {
    // One pass over the objects both holds them and finds the values that cannot be read in place:
    // reaching each object's memory is what the pass spends its time on, so it is never made twice.
    const ovix::bind::ObjectArray source = ovix::bind::object_array(array);
    // Room for every row reserved, not touched: only what is held is written.
    held_.objects.reserve(source.size);
    rows_ = std::make_unique_for_overwrite<PyObject*[]>(source.size);
    size_ = source.size;
    // A str met again soon after (a column read from a columnar file repeats one object per value) is
    // held once and not reached again.
    bool all_text = true;
    std::vector<std::size_t> others, subclassed;
    std::size_t unsettled = 0;
    const auto take = [&](bool at_once) {
      held_.release();
      all_text = true;
      others.clear();
      subclassed.clear();
      ovix::bind::copy_objects(source, rows_.get(), ovix::bind::is_readable_str, [&](const std::vector<std::size_t>& unmet) {
        for (std::size_t k = 0; k < unmet.size(); ++k) {
          // Objects lie anywhere in memory: the ones some steps ahead are fetched while this one is read.
          if (k + ovix::bind::kObjectsAhead < unmet.size()) __builtin_prefetch(rows_[unmet[k + ovix::bind::kObjectsAhead]], 1);
          const std::size_t i = unmet[k];
          PyObject* value = rows_[i];
          Py_INCREF(value);
          held_.objects.push_back(value);
          const bool text = PyUnicode_Check(value);
          all_text = all_text && text;
          if (read_in_place(value, false)) continue;
          (text && read_in_place(value, true) ? subclassed : others).push_back(i);
        }
        return true;
      }, at_once, unsettled);
    };
    // Taken again with the lock held throughout when another thread changed the array meanwhile.
    ovix::bind::touch_pages(rows_.get(), size_);
    const bool at_once = ovix::bind::take_at_once();
    take(at_once);
    if (unsettled > 0 && !ovix::bind::same_objects(source, rows_.get(), unsettled)) take(true);
    if (!(all_text && own_texts)) {  // their texts are formed in row order, as before
      const std::size_t n_others = others.size();
      others.insert(others.end(), subclassed.begin(), subclassed.end());
      std::inplace_merge(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(n_others), others.end());
    }
    ovix::checksum::RowText scratch;
    for (std::size_t i : others) {
      nb::object text = nb::steal(PyObject_Str(rows_[i]));
      if (!text.is_valid()) throw nb::python_error();
      if (slots_.empty()) slots_.assign(source.size, -1);
      slots_[i] = static_cast<int64_t>(formed_.size());
      scratch.clear();
      append_text(scratch, text.ptr());
      formed_.emplace_back(scratch.view());
    }
  }

  std::size_t size() const override { return size_; }

  void append(ovix::checksum::RowText& out, std::size_t row) const override {
    if (!slots_.empty() && slots_[row] >= 0) {
      out += formed_[static_cast<std::size_t>(slots_[row])];
      return;
    }
    PyObject* value = rows_[row];
    if (value == Py_None) {
      out += "None";
    } else if (value == Py_True) {
      out += "True";
    } else if (value == Py_False) {
      out += "False";
    } else if (PyFloat_CheckExact(value)) {
      ovix::checksum::append_python_float(out, PyFloat_AS_DOUBLE(value));
    } else {
      append_text(out, value);
    }
  }

 private:
  // Only fields that never change in an object's life are read there.
  static bool read_in_place(PyObject* value, bool all_text) {
    if (value == Py_None || value == Py_True || value == Py_False || PyFloat_CheckExact(value)) return true;
    if (!PyUnicode_Check(value) || !(all_text || PyUnicode_CheckExact(value))) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (!PyUnicode_IS_READY(value)) return false;
#endif
    return true;
  }

  static void append_text(ovix::checksum::RowText& out, PyObject* text) {
    const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    if (PyUnicode_IS_ASCII(text)) {
      out.append(static_cast<const char*>(PyUnicode_DATA(text)), length);
      return;
    }
    ovix::checksum::append_utf8(out, PyUnicode_DATA(text), length, static_cast<int>(PyUnicode_KIND(text)));
  }

  std::unique_ptr<PyObject*[]> rows_;  // each row's object, one of those held
  std::size_t size_ = 0;
  ovix::bind::HeldObjects held_;
  std::vector<int64_t> slots_;
  std::vector<std::string> formed_;
};

// A category column given as its codes and its categories: each row is written as its category's
// text, as ObjectTexts writes that object, and a missing value (code -1) as the float NaN that the
// column's values hold for it. The texts are formed once per category, not once per row.
class CodedTexts final : public ovix::checksum::TextWriter {
 public:
  CodedTexts(nb::handle codes, nb::handle categories, bool own_texts) : categories_(categories, own_texts) {
    if (!read_codes<int8_t>(codes) && !read_codes<int16_t>(codes) && !read_codes<int32_t>(codes) &&
        !read_codes<int64_t>(codes))
      throw nb::type_error("category codes must be a one-dimensional array of 8, 16, 32 or 64-bit integers");
    codes_ = nb::borrow(codes);
  }

  std::size_t size() const override { return size_; }

  void append(ovix::checksum::RowText& out, std::size_t row) const override {
    int64_t code = 0;
    switch (width_) {
      case 1: code = static_cast<const int8_t*>(data_)[row]; break;
      case 2: code = static_cast<const int16_t*>(data_)[row]; break;
      case 4: code = static_cast<const int32_t*>(data_)[row]; break;
      default: code = static_cast<const int64_t*>(data_)[row]; break;
    }
    if (code < 0 || static_cast<std::size_t>(code) >= categories_.size()) {
      ovix::checksum::append_python_float(out, std::numeric_limits<double>::quiet_NaN());
      return;
    }
    categories_.append(out, static_cast<std::size_t>(code));
  }

 private:
  template <typename T>
  bool read_codes(nb::handle codes) {
    nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu> array;
    if (!nb::try_cast(codes, array, false)) return false;
    data_ = array.data();
    size_ = array.shape(0);
    width_ = sizeof(T);
    return true;
  }

  ObjectTexts categories_;
  nb::object codes_;  // keeps the codes' memory alive
  const void* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t width_ = 8;
};

// Columns are float64 arrays, int64 arrays, lists of str (texts formed by the caller),
// one-dimensional arrays of objects (each value written as its str; see ObjectTexts for own_texts) or
// (codes, categories) pairs of a category column (see CodedTexts).
std::pair<uint64_t, uint64_t> md5_sum_columns(nb::list columns, std::size_t n_rows, bool own_texts) {
  // A coded column stands in the views as an empty list of texts: its writer writes it.
  nb::list plain;
  std::vector<std::unique_ptr<CodedTexts>> coded(nb::len(columns));
  std::size_t position = 0;
  for (nb::handle item : columns) {
    if (nb::isinstance<nb::tuple>(item) && nb::len(item) == 2) {
      nb::tuple pair = nb::borrow<nb::tuple>(item);
      coded[position] = std::make_unique<CodedTexts>(pair[0], pair[1], own_texts);
      plain.append(nb::list());
    } else {
      plain.append(item);
    }
    ++position;
  }
  const ovix::bind::ColumnViews views = ovix::bind::column_views(plain, true);
  std::vector<std::unique_ptr<ObjectTexts>> objects;
  std::vector<const ovix::checksum::TextWriter*> writers(views.parts.size(), nullptr);
  for (std::size_t j = 0; j < views.objects.size(); ++j) {
    if (coded[j]) {
      writers[j] = coded[j].get();
      continue;
    }
    if (!views.objects[j].is_valid()) continue;
    objects.push_back(std::make_unique<ObjectTexts>(views.objects[j], own_texts));
    writers[j] = objects.back().get();
  }
  ovix::checksum::U128 total;
  {
    nb::gil_scoped_release release;
    total = ovix::checksum::md5_sum_column_rows(views.parts, writers, n_rows);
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
  char text[ovix::float_text::kPythonFloatRoom];
  return {text, ovix::float_text::write_python_float(text, value)};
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
  sub.def("md5_sum_columns", &md5_sum_columns, nb::arg("columns"), nb::arg("n_rows"), nb::arg("own_texts") = true,
          "md5_sum of rows joined by '|' from columns given as float64 arrays (written as reprs), int64 arrays, "
          "lists of ready texts or one-dimensional arrays of objects (each value written as its str, except that "
          "with own_texts a column of nothing but str values is read as their characters).");
  sub.def("float_text", &python_float_text, nb::arg("value"), "The text the native formation writes for a float.");
}
