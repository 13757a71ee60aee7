// Per-column counts of the data-quality scans.
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include <tuple>

#include "common.hpp"
#include "domains.hpp"
#include "ovix/column_counts.hpp"

namespace nb = nanobind;
using ovix::bind::as_span;
using ovix::bind::in_array;

void init_column_counts(nb::module_& sub) {
  sub.doc() = "Missing, zero and z-score outlier counts of float64 columns";
  sub.def(
      "profile",
      [](const in_array<double>& values) {
        ovix::column_counts::Profile p;
        {
          nb::gil_scoped_release release;
          p = ovix::column_counts::profile(as_span(values));
        }
        // Only the spread is returned, not the mean, so a caller going on to zscore_outliers must
        // get the mean elsewhere.
        return std::make_tuple(p.missing, p.zeros, p.spread);
      },
      nb::arg("values"),
      "(NaN count, zero count, population standard deviation of the non-NaN values) in one pass.");
  // The comparison is strict: with mean 10, spread 2 and threshold 3, the value 17 scores 3.5 and
  // counts, while 16 scores exactly 3 and does not.
  sub.def(
      "zscore_outliers",
      [](const in_array<double>& values, double mean, double spread, double threshold) {
        // The guard lasts until the lambda returns, so the count becomes a Python int only after
        // the lock is held again.
        nb::gil_scoped_release release;
        return ovix::column_counts::zscore_outliers(as_span(values), mean, spread, threshold);
      },
      nb::arg("values"), nb::arg("mean"), nb::arg("spread"), nb::arg("threshold"),
      "Number of values with |(value - mean) / spread| > threshold; NaN never counts.");
}
