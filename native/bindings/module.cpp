#include <nanobind/nanobind.h>

#include "common.hpp"

namespace nb = nanobind;

// One init function per domain; each lives in its own binding file and adds a submodule.
// Kernels throw std::invalid_argument (ovix::invalid_argument), which nanobind raises as ValueError.

NB_MODULE(_native, m) {
  m.doc() = "ovix_vantrel native core";
  m.attr("__version__") = std::string(ovix::core_version).c_str();
}
