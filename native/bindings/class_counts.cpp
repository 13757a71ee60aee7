// Class counting of the conditional target probabilities.
#include <nanobind/nanobind.h>

#include "common.hpp"
#include "ovix/class_counts.hpp"
#include "domains.hpp"

namespace nb = nanobind;
using namespace ovix::bind;

namespace {

out_array<int64_t> equal_frequency_bins(const in_array<double>& values, const in_array<double>& all_values,
                                        int64_t n_bins) {
  std::vector<int64_t> bins;
  {
    // The kernel works on spans over the argument arrays and plain C++ values, so other Python
    // threads can run meanwhile. The block ends before to_numpy, which creates Python objects and
    // needs the lock back.
    nb::gil_scoped_release release;
    bins = ovix::counts::equal_frequency_bins(as_span(values), as_span(all_values), n_bins);
  }
  return to_numpy(std::move(bins));
}

// The table comes back as one flat array that the caller reshapes: with n_cols = 3, the pair (1,
// 2) is counted at index 1 * 3 + 2 = 5.
out_array<int64_t> contingency(const in_array<int64_t>& row_codes, const in_array<int64_t>& col_codes, int64_t n_rows,
                               int64_t n_cols) {
  std::vector<int64_t> counts;
  {
    nb::gil_scoped_release release;
    counts = ovix::counts::contingency(as_span(row_codes), as_span(col_codes), n_rows, n_cols);
  }
  // The vector is moved, not copied: its buffer lives until numpy drops the array.
  return to_numpy(std::move(counts));
}

}  // namespace

void init_class_counts(nb::module_& sub) {
  sub.doc() = "Equal-frequency binning and contingency counts";
  sub.def("equal_frequency_bins", &equal_frequency_bins, nb::arg("values"), nb::arg("all_values"), nb::arg("n_bins"));
  sub.def("contingency", &contingency, nb::arg("row_codes"), nb::arg("col_codes"), nb::arg("n_rows"),
          nb::arg("n_cols"), "Row-major flat table of code-pair counts.");
}
