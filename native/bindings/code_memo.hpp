#pragma once
// What a hook remembers per code object, in a map keyed by the code object: the map holds a
// reference to every code object it keys, so an address is never reused for another code while
// its entry lives.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <unordered_map>
#include <utility>

template <typename Facts>
using code_map = std::unordered_map<PyObject*, Facts>;

// The entry of `code`, made by `make(code)` the first time the code is seen.
template <typename Facts, typename Make>
Facts& code_entry(code_map<Facts>& codes, PyCodeObject* code, Make&& make) {
  PyObject* key = reinterpret_cast<PyObject*>(code);
  auto found = codes.find(key);
  if (found != codes.end()) return found->second;
  Facts facts = make(code);
  Py_INCREF(key);
  return codes.emplace(key, std::move(facts)).first->second;
}

// Whether the dict `names` has the code's name as a key; a failed lookup raises.
inline bool names_the_code(nanobind::handle names, PyCodeObject* code) {
  int contains = PyDict_Contains(names.ptr(), code->co_name);
  if (contains < 0) throw nanobind::python_error();
  return contains == 1;
}

// Empties the map and drops its references; the map is swapped out first, so that a code object
// freed on the way cannot reach a half-cleared map.
template <typename Facts>
void release_codes(code_map<Facts>& codes) {
  code_map<Facts> released;
  released.swap(codes);
  for (auto& entry : released) Py_DECREF(entry.first);
}
