// Runtime types of a column's values in one pass: each value gets the code of its type, codes
// numbered by first appearance. Only the type pointer of each object is read, so the pass is
// a plain loop over the sequence with the GIL held (the objects belong to the interpreter).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "common.hpp"
#include "domains.hpp"

namespace nb = nanobind;

namespace {

std::pair<ovix::bind::out_array<int32_t>, nb::list> value_type_codes(nb::handle values) {
  PyObject* fast = PySequence_Fast(values.ptr(), "the values must be a sequence");
  if (fast == nullptr) throw nb::python_error();
  nb::object owner = nb::steal(fast);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  PyObject** items = PySequence_Fast_ITEMS(fast);
  std::vector<int32_t> codes(static_cast<std::size_t>(n));
  std::vector<PyTypeObject*> seen;
  nb::list types;
  // Columns rarely hold more than a handful of types: a linear look-up beats hashing here.
  PyTypeObject* last = nullptr;
  int32_t last_code = -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTypeObject* type = Py_TYPE(items[i]);
    if (type != last) {
      last_code = -1;
      for (std::size_t k = 0; k < seen.size(); ++k) {
        if (seen[k] == type) {
          last_code = static_cast<int32_t>(k);
          break;
        }
      }
      if (last_code < 0) {
        last_code = static_cast<int32_t>(seen.size());
        seen.push_back(type);
        types.append(nb::handle(reinterpret_cast<PyObject*>(type)));
      }
      last = type;
    }
    codes[static_cast<std::size_t>(i)] = last_code;
  }
  return {ovix::bind::to_numpy(std::move(codes)), std::move(types)};
}

// The distinct runtime types of a contiguous array of objects, in order of first appearance: what
// a column's checks need to know before they read any value, without a list of its cells.
nb::list object_types(nb::handle values) {
  std::size_t n = 0;
  PyObject* const* cells = ovix::bind::object_cells(values, n);
  std::vector<PyTypeObject*> seen;
  nb::list types;
  PyTypeObject* last = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyTypeObject* type = Py_TYPE(cells[i]);
    if (type == last) continue;
    last = type;
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) continue;
    seen.push_back(type);
    types.append(nb::handle(reinterpret_cast<PyObject*>(type)));
  }
  return types;
}

// Takes the cells of `source` at the positions `order` into `target`, a fresh array of objects as
// long as `order` (both one-dimensional and contiguous), with their references counted. The counts
// are raised in one pass along the source, each object by the number of times it is taken, rather
// than object by object in the order taken: rows cut at random would otherwise reach every object
// at random, a cache miss each, and a column of text holds a million of them.
void gather_objects(nb::handle source, nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> order,
                    nb::handle target) {
  std::size_t sources = 0;
  std::size_t targets = 0;
  PyObject* const* from = ovix::bind::object_cells(source, sources);
  PyObject** to = const_cast<PyObject**>(ovix::bind::object_cells(target, targets));
  const std::size_t n = order.shape(0);
  if (n != targets) throw nb::value_error("the target must hold one cell per position");
  if (!nb::cast<bool>(target.attr("flags").attr("writeable"))) throw nb::value_error("the target must be writeable");
  const int64_t* positions = order.data();
  std::vector<std::size_t> taken(sources, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t position = positions[i];
    if (position < 0 || static_cast<std::size_t>(position) >= sources) throw nb::index_error("row position out of range");
    ++taken[static_cast<std::size_t>(position)];
  }
  for (std::size_t j = 0; j < sources; ++j) {
    for (std::size_t k = 0; k < taken[j]; ++k) Py_INCREF(from[j]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* old = to[i];
    to[i] = from[static_cast<std::size_t>(positions[i])];
    Py_XDECREF(old);
  }
}

}  // namespace

void init_value_types(nb::module_& sub) {
  sub.def("value_type_codes", &value_type_codes, nb::arg("values"),
          "Per value the code of its runtime type, and the types in order of first appearance.");
  sub.def("gather_objects", &gather_objects, nb::arg("source"), nb::arg("order"), nb::arg("target"),
          "Writes the cells of source at the positions order into target, their references counted.");
  sub.def("object_types", &object_types, nb::arg("values"),
          "The distinct runtime types of a contiguous one-dimensional array of objects, in order of first appearance.");
}
