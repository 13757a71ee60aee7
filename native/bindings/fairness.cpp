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
  sub.def(
      "hellinger_null",
      [](const in_array<int32_t>& codes, int32_t n_categories, const in_array<int64_t>& sizes, int64_t num_samples,
         uint64_t seed) {
        auto c = as_span(codes);
        auto m = as_span(sizes);
        return to_numpy(
            without_gil([&] { return ovix::hellinger_null::null_distances(c, n_categories, m, num_samples, seed); }));
      },
      nb::arg("codes"), nb::arg("n_categories"), nb::arg("sizes"), nb::arg("num_samples"), nb::arg("seed"),
      "hellinger_null(codes, n_categories, sizes, num_samples, seed) -> float64 array of\n"
      "len(sizes) * num_samples Hellinger distances (row-major) between the population's category\n"
      "distribution and random subsets of each size, drawn without replacement from a generator\n"
      "seeded with `seed`.");
  sub.def(
      "masked_pearson",
      [](const in_array<double>& x, size_t n_features, const in_array<double>& y, const in_array<uint8_t>& masks,
         size_t n_masks) {
        auto xs = as_span(x);
        auto ys = as_span(y);
        auto ms = as_span(masks);
        return to_numpy(
            without_gil([&] { return ovix::masked_pearson::correlations(xs, n_features, ys, ms, n_masks); }));
      },
      nb::arg("x"), nb::arg("n_features"), nb::arg("y"), nb::arg("masks"), nb::arg("n_masks"),
      "masked_pearson(x, n_features, y, masks, n_masks) -> float64 array of n_masks * n_features\n"
      "Pearson correlations (row-major) of each column of the row-major x with y over the rows\n"
      "each mask selects; NaN where numpy's corrcoef gives NaN.");
}
