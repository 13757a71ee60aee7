#pragma once
// Hooks the interpreter calls must not throw: their C++ and nanobind errors become a set Python error.
// Nothing here is noexcept and nothing catches everything: a thread that the interpreter ends while it
// finalizes (a daemon thread of the scanned script, with a hook or a traced frame on its stack) is
// unwound by the C library, and that unwinding must pass through these frames, not stop the process.
#include <nanobind/nanobind.h>

#include <exception>
#include <new>

// Runs `body` and turns a C++ or nanobind exception into a set Python error and -1.
template <typename Body>
int guarded(Body&& body) {
  try {
    return body();
  } catch (nanobind::python_error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return -1;
}
