/*
 * Builds the _native extension module: it sets the module's own attributes, then creates one
 * submodule per domain and passes it to that domain's init function, which fills it with bindings.
 * The init functions run one after another during import, so an exception in one of them makes the
 * whole import fail.
 */
#include <nanobind/nanobind.h>

#include <string>

#include "common.hpp"
#include "domains.hpp"
#include "ovix/parallel.hpp"

namespace nb = nanobind;

// Kernels throw std::invalid_argument (ovix::invalid_argument), which nanobind raises as ValueError.
NB_MODULE(_native, m) {
  m.doc() = "ovix_vantrel native core";
  // The std::string supplies a null-terminated text and lives until the end of the statement,
  // after the attribute has been set.
  m.attr("__version__") = std::string(ovix::core_version).c_str();
  m.def("cores", &ovix::parallel::hardware_threads,
        "The cores the kernels share their work out over: those this process may run on.");

  // The name becomes the submodule's Python name, so a new domain needs a line below as well as
  // its init function.
  auto add = [&m](const char* name, void (*init)(nb::module_&)) {
    nb::module_ sub = m.def_submodule(name);
    init(sub);
  };
  add("checksum", init_checksum);
  add("class_counts", init_class_counts);
  add("column_counts", init_column_counts);
  add("condition", init_condition);
  add("duplicates", init_duplicates);
  add("fairness", init_fairness);
  add("histogram", init_histogram);
  add("json_outline", init_json_outline);
  add("measures", init_measures);
  add("profile", init_profile);
  add("protected_counts", init_protected_counts);
  add("ranking", init_ranking);
  add("relation_guess", init_relation_guess);
  add("segment_splits", init_segment_splits);
  add("splits", init_splits);
  add("states", init_states);
  add("text_checks", init_text_checks);
  add("trace", init_trace);
  add("value_types", init_value_types);
}
