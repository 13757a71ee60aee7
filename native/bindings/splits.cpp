// Candidate splits of a tree node: thresholds with side counts, and side histograms, per column.
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include "common.hpp"
#include "domains.hpp"
#include "ovix/splits.hpp"

namespace nb = nanobind;
using namespace ovix::bind;

namespace {

// Hands NumPy columns to the split kernels and returns their results to Python as arrays and plain
// numbers. Both wrappers run the kernel with the GIL released, then build Python objects once it
// is held again.
std::tuple<out_array<double>, out_array<int64_t>, int64_t, int64_t, bool, bool> continuous_candidates(
    const in_array<double>& values, const in_array<uint8_t>& mask, const in_array<double>& fractions, bool median) {
  ovix::splits::ContinuousCandidates found;
  {
    // The inner block ends before the return, so the GIL is back, even if the kernel throws, when
    // arrays are made.
    nb::gil_scoped_release release;
    found = ovix::splits::continuous_candidates(as_span(values), as_span(mask), as_span(fractions), median);
  }
  // Python sees positions only: swapping the two counts or the two flags would still compile.
  return {to_numpy(std::move(found.thresholds)), to_numpy(std::move(found.at_most)), found.valid, found.missing,
          found.identical, found.median_is_max};
}

// Counts come back row by row: with 2 thresholds and 4 bins there are 12, and band 1, bin 2 sits
// at 1 * 4 + 2 = 6.
out_array<int64_t> band_histograms(const in_array<double>& values, const in_array<uint8_t>& mask,
                                   const in_array<double>& thresholds, const in_array<double>& by,
                                   const in_array<double>& edges) {
  std::vector<int64_t> counts;
  {
    nb::gil_scoped_release release;
    counts = ovix::splits::band_histograms(as_span(values), as_span(mask), as_span(thresholds), as_span(by),
                                           as_span(edges));
  }
  return to_numpy(std::move(counts));
}

}  // namespace

void init_splits(nb::module_& sub) {
  sub.doc() = "Candidate splits of a tree node over one column";
  sub.def("continuous_candidates", &continuous_candidates, nb::arg("values"), nb::arg("mask"), nb::arg("fractions"),
          nb::arg("median"),
          "(thresholds, rows at most each threshold, rows with a value, rows without, identical, median is max).");
  sub.def("band_histograms", &band_histograms, nb::arg("values"), nb::arg("mask"), nb::arg("thresholds"),
          nb::arg("by"), nb::arg("edges"), "Row-major (thresholds + 1) x bins counts of `by` per threshold band.");
}
