#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common.hpp"
#include "registry.hpp"

namespace nb = nanobind;

// Kernels throw std::invalid_argument (ovix::invalid_argument), which nanobind raises as ValueError.
NB_MODULE(_native, m) {
  m.doc() = "ovix_vantrel native core";
  m.attr("__version__") = std::string(ovix::core_version).c_str();

  auto domains = ovix::bind::domain_registry();
  // Registration order follows link order; sort so the module looks the same on every build.
  std::sort(domains.begin(), domains.end(),
            [](const auto& a, const auto& b) { return std::strcmp(a.first, b.first) < 0; });
  for (const auto& [name, init] : domains) {
    nb::module_ sub = m.def_submodule(name);
    init(sub);
  }
}
