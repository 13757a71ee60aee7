// Feature combinations whose product of distinct counts comes close to a row count.
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include <tuple>

#include "common.hpp"
#include "domains.hpp"
#include "ovix/relation_guess.hpp"

namespace nb = nanobind;
using namespace ovix::bind;

namespace {

// Combinations differ in length, so their positions come back in one flat array, and depths tells
// how many of them belong to each combination.
std::tuple<out_array<int64_t>, out_array<int64_t>, out_array<int64_t>> matching_combinations(
    const in_array<int64_t>& counts, int64_t max_depth, int64_t other_rows, double margin) {
  ovix::relation_guess::Matches matches;
  {
    nb::gil_scoped_release release;
    // A margin close to 1 is the strict end. Counts 3 and 4 give p = 12; with margin 0.9 the
    // distance |12 - 10.8| is 1.2, so other_rows must lie within 10.8 to 13.2. A margin of 1
    // accepts only an exact match.
    matches = ovix::relation_guess::find_matching_combinations(as_span(counts), max_depth, other_rows, margin);
  }
  return {to_numpy(std::move(matches.positions)), to_numpy(std::move(matches.depths)),
          to_numpy(std::move(matches.products))};
}

}  // namespace

void init_relation_guess(nb::module_& sub) {
  sub.doc() = "Groupings whose number of groups comes close to a row count";
  sub.def("matching_combinations", &matching_combinations, nb::arg("counts"), nb::arg("max_depth"),
          nb::arg("other_rows"), nb::arg("margin"),
          "(positions, depths, products) of every combination of 1 to max_depth positions whose product of "
          "counts p has other_rows within [p - |p - margin p|, p + |p - margin p|], in combinations order.");
}
