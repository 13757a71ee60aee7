// Per-user ranking of recommendations and within-list similarity.
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include "common.hpp"
#include "domains.hpp"
#include "ovix/ranking.hpp"

namespace nb = nanobind;
using namespace ovix::bind;

namespace {

using matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// The lists of all users come back in one flat array of row positions, with offsets marking where
// the lists are cut, because a user with fewer than k rows has a shorter list.
std::tuple<out_array<int64_t>, out_array<int64_t>> top_k(const in_array<int64_t>& user_codes,
                                                         const in_array<double>& scores, int64_t n_users, int64_t k) {
  // Declared outside the block so that the result outlives it: the kernel fills plain vectors
  // without the lock, and the NumPy arrays are made once the lock is held again.
  ovix::ranking::top_k_lists lists;
  {
    nb::gil_scoped_release release;
    lists = ovix::ranking::top_k(as_span(user_codes), as_span(scores), n_users, k);
  }
  return {to_numpy(std::move(lists.rows)), to_numpy(std::move(lists.offsets))};
}

// Predictions and labels are two separate tables of users, items and values, which may differ in
// length; the kernel joins them itself. The user codes of both must follow one numbering, as
// n_users covers the two.
std::tuple<out_array<double>, out_array<double>, out_array<double>> ranking_at_k(
    const in_array<int64_t>& pred_users, const in_array<int64_t>& pred_items, const in_array<double>& predicted,
    const in_array<int64_t>& label_users, const in_array<int64_t>& label_items, const in_array<double>& labels,
    int64_t n_users, int64_t k, double threshold) {
  ovix::ranking::ranking_scores scores;
  {
    nb::gil_scoped_release release;
    scores = ovix::ranking::ranking_at_k(as_span(pred_users), as_span(pred_items), as_span(predicted),
                                         as_span(label_users), as_span(label_items), as_span(labels), n_users, k,
                                         threshold);
  }
  // The order of the three arrays is the order Python unpacks them in.
  return {to_numpy(std::move(scores.average_precision)), to_numpy(std::move(scores.average_recall)),
          to_numpy(std::move(scores.ndcg))};
}

// Each group is a run of consecutive rows of features cut by offsets, so the rows of one list must
// stand together.
out_array<double> mean_pairwise_cosine(const matrix& features, const in_array<int64_t>& offsets) {
  std::vector<double> values;
  {
    nb::gil_scoped_release release;
    // The matrix type admits only C-contiguous input, which makes this flat view valid: row i
    // starts at i * columns. A 3 by 4 matrix gives 12 values, with row 2 starting at 8. The column
    // count goes along because the span has lost the shape.
    std::span<const double> flat(features.data(), features.shape(0) * features.shape(1));
    values = ovix::ranking::mean_pairwise_cosine(flat, static_cast<int64_t>(features.shape(1)), as_span(offsets));
  }
  return to_numpy(std::move(values));
}

}  // namespace

void init_ranking(nb::module_& sub) {
  sub.doc() = "Per-user top-k lists, ranking quality at k and within-list cosine similarity";
  sub.def("top_k", &top_k, nb::arg("user_codes"), nb::arg("scores"), nb::arg("n_users"), nb::arg("k"),
          "(rows, offsets): each user's k best-scored rows, ties in row order, NaN scores last.");
  sub.def("ranking_at_k", &ranking_at_k, nb::arg("pred_users"), nb::arg("pred_items"), nb::arg("predicted"),
          nb::arg("label_users"), nb::arg("label_items"), nb::arg("labels"), nb::arg("n_users"), nb::arg("k"),
          nb::arg("threshold"),
          "(average precision, average recall, ndcg) per user over the top-k list of the predictions "
          "left-joined with the labels on (user, item).");
  sub.def("mean_pairwise_cosine", &mean_pairwise_cosine, nb::arg("features"), nb::arg("offsets"),
          "Mean cosine similarity over distinct row pairs of each row group.");
}
