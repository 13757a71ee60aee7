#pragma once
// Each binding file registers its domain's init function at load time, so adding a domain
// never touches module.cpp. The registry is a function-local static to dodge init-order issues.
#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

namespace ovix::bind {

using domain_init = void (*)(nanobind::module_&);

inline std::vector<std::pair<const char*, domain_init>>& domain_registry() {
  static std::vector<std::pair<const char*, domain_init>> registry;
  return registry;
}

struct register_domain {
  register_domain(const char* name, domain_init init) { domain_registry().emplace_back(name, init); }
};

}  // namespace ovix::bind

// Usage in a binding file:  OVIX_DOMAIN(stats, init_stats)  with  void init_stats(nb::module_& sub)
// receiving the submodule ovix_vantrel._native.stats.
#define OVIX_DOMAIN(name, init_fn) \
  static ::ovix::bind::register_domain ovix_register_##name(#name, init_fn)
