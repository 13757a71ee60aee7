// Python face of the fairness kernels: ovix_vantrel._native.fairness.
#include <nanobind/nanobind.h>

#include "common.hpp"
#include "domains.hpp"
#include "ovix/hellinger_null.hpp"
#include "ovix/masked_pearson.hpp"

namespace nb = nanobind;
using namespace ovix::bind;

void init_fairness(nb::module_& sub) {
  sub.doc() = "Permutation null of the Hellinger distance and masked Pearson correlations.";
  // The names label the kernel's parameters by position, so they must keep its order. With 3 sizes
  // and 100 samples the result has 300 values, and sample 5 of size 1 sits at 1 * 100 + 5 = 105.
  sub.def("hellinger_null", &released<ovix::hellinger_null::null_distances>::call,
          nb::arg("codes"), nb::arg("n_categories"), nb::arg("sizes"), nb::arg("num_samples"), nb::arg("seed"),
          "hellinger_null(codes, n_categories, sizes, num_samples, seed) -> float64 array of\n"
          "len(sizes) * num_samples Hellinger distances (row-major) between the population's category\n"
          "distribution and random subsets of each size, drawn without replacement from a generator\n"
          "seeded with `seed`.");
  // The result is flat, so the caller reshapes it: with 2 masks and 3 features it has 6 values,
  // and feature 2 under mask 1 is at 1 * 3 + 2 = 5.
  sub.def("masked_pearson", &released<ovix::masked_pearson::correlations>::call,
          nb::arg("x"), nb::arg("n_features"), nb::arg("y"), nb::arg("masks"), nb::arg("n_masks"),
          "masked_pearson(x, n_features, y, masks, n_masks) -> float64 array of n_masks * n_features\n"
          "Pearson correlations (row-major) of each column of the row-major x with y over the rows\n"
          "each mask selects; NaN where numpy's corrcoef gives NaN.");
}
