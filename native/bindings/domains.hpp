/*
 * Declares the entry points through which separately compiled binding sources register their
 * functions on a Python submodule. A source such as condition.cpp includes this header and defines
 * its own entry point; a definition with another parameter type would be a different overload and
 * leave the declared one undefined at link time.
 */
#pragma once
// The init function of each domain's binding file; each fills the submodule it is given.
#include <nanobind/nanobind.h>

void init_checksum(nanobind::module_& sub);
void init_class_counts(nanobind::module_& sub);
void init_column_counts(nanobind::module_& sub);
void init_condition(nanobind::module_& sub);
void init_duplicates(nanobind::module_& sub);
void init_fairness(nanobind::module_& sub);
void init_histogram(nanobind::module_& sub);
void init_json_outline(nanobind::module_& sub);
void init_measures(nanobind::module_& sub);
void init_protected_counts(nanobind::module_& sub);
void init_ranking(nanobind::module_& sub);
void init_relation_guess(nanobind::module_& sub);
void init_segment_splits(nanobind::module_& sub);
void init_splits(nanobind::module_& sub);
void init_states(nanobind::module_& sub);
void init_text_checks(nanobind::module_& sub);
void init_profile(nanobind::module_& sub);
void init_trace(nanobind::module_& sub);
void init_value_types(nanobind::module_& sub);
