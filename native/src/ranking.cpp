#include "ovix/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace ovix::ranking {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Rows grouped by user, each group in row order (a stable counting sort).
void group_rows(std::span<const int64_t> user_codes, int64_t n_users, std::vector<int64_t>& offsets,
                std::vector<int64_t>& rows) {
  if (n_users < 0) throw invalid_argument("n_users must not be negative");
  offsets.assign(static_cast<size_t>(n_users) + 1, 0);
  for (int64_t code : user_codes) {
    if (code < 0 || code >= n_users) throw invalid_argument("user code " + std::to_string(code) + " out of range");
    ++offsets[static_cast<size_t>(code) + 1];
  }
  for (size_t u = 0; u < static_cast<size_t>(n_users); ++u) offsets[u + 1] += offsets[u];
  std::vector<int64_t> next(offsets.begin(), offsets.end() - 1);
  rows.resize(user_codes.size());
  for (size_t i = 0; i < user_codes.size(); ++i) rows[static_cast<size_t>(next[user_codes[i]]++)] = static_cast<int64_t>(i);
}

// Puts the first m rows by descending value (NaN after every number, equal values in row order) at
// the front, in order. Rows arrive in increasing row order, so the row index settles ties exactly as
// a stable sort would, and a partial sort is enough.
void top_descending(std::span<int64_t> rows, std::span<const double> values, size_t m) {
  auto before = [&values](int64_t a, int64_t b) {
    const double va = values[static_cast<size_t>(a)], vb = values[static_cast<size_t>(b)];
    const bool na = std::isnan(va), nb = std::isnan(vb);
    if (na != nb) return nb;
    if (!na && va != vb) return va > vb;
    return a < b;
  };
  m = std::min(m, rows.size());
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(m), rows.end(), before);
}



void check_same_length(size_t a, size_t b) {
  if (a != b) throw invalid_argument("user codes and scores must have the same length");
}

}  // namespace

top_k_lists top_k(std::span<const int64_t> user_codes, std::span<const double> scores, int64_t n_users, int64_t k) {
  check_same_length(user_codes.size(), scores.size());
  std::vector<int64_t> offsets, rows;
  group_rows(user_codes, n_users, offsets, rows);
  top_k_lists out;
  out.offsets.assign(offsets.size(), 0);
  const int64_t keep = std::max<int64_t>(k, 0);
  for (size_t u = 0; u + 1 < offsets.size(); ++u) {
    std::span<int64_t> group(rows.data() + offsets[u], static_cast<size_t>(offsets[u + 1] - offsets[u]));
    const size_t m = std::min<size_t>(group.size(), static_cast<size_t>(keep));
    top_descending(group, scores, m);
    out.rows.insert(out.rows.end(), group.begin(), group.begin() + static_cast<std::ptrdiff_t>(m));
    out.offsets[u + 1] = static_cast<int64_t>(out.rows.size());
  }
  return out;
}

ranking_scores ranking_at_k(std::span<const int64_t> pred_users, std::span<const int64_t> pred_items,
                            std::span<const double> predicted, std::span<const int64_t> label_users,
                            std::span<const int64_t> label_items, std::span<const double> labels, int64_t n_users,
                            int64_t k, double threshold) {
  check_same_length(pred_users.size(), pred_items.size());
  check_same_length(pred_users.size(), predicted.size());
  check_same_length(label_users.size(), label_items.size());
  check_same_length(label_users.size(), labels.size());
  std::vector<int64_t> pred_offsets, pred_rows, label_offsets, label_rows;
  group_rows(pred_users, n_users, pred_offsets, pred_rows);
  group_rows(label_users, n_users, label_offsets, label_rows);
  const size_t users = static_cast<size_t>(n_users);
  ranking_scores out{std::vector<double>(users), std::vector<double>(users), std::vector<double>(users)};
  const size_t keep = static_cast<size_t>(std::max<int64_t>(k, 0));
  std::vector<double> discount;
  // One user's joined rows: predicted and label score, in join order; `order` and `ideal` index them.
  std::vector<double> joined_pred, joined_label;
  std::vector<int64_t> order, ideal, user_labels, joined_item, hit_items;
  for (size_t u = 0; u < users; ++u) {
    joined_pred.clear();
    joined_label.clear();
    joined_item.clear();
    hit_items.clear();
    // The user's label rows by item, each item's rows in label order, for the join.
    user_labels.assign(label_rows.begin() + label_offsets[u], label_rows.begin() + label_offsets[u + 1]);
    std::sort(user_labels.begin(), user_labels.end(), [&label_items](int64_t a, int64_t b) {
      const int64_t ia = label_items[static_cast<size_t>(a)], ib = label_items[static_cast<size_t>(b)];
      return ia != ib ? ia < ib : a < b;
    });
    // Relevant items of the user: the distinct label items with a score at or above the threshold.
    double relevant_items = 0.0;
    for (size_t i = 0; i < user_labels.size(); ++i) {
      const size_t r = static_cast<size_t>(user_labels[i]);
      if (!(labels[r] >= threshold)) continue;
      if (i > 0 && label_items[static_cast<size_t>(user_labels[i - 1])] == label_items[r] &&
          labels[static_cast<size_t>(user_labels[i - 1])] >= threshold)
        continue;  // the same item once more
      relevant_items += 1.0;
    }
    for (int64_t p = pred_offsets[u]; p < pred_offsets[u + 1]; ++p) {
      const size_t row = static_cast<size_t>(pred_rows[static_cast<size_t>(p)]);
      const int64_t item = pred_items[row];
      auto first = std::lower_bound(user_labels.begin(), user_labels.end(), item,
                                    [&label_items](int64_t r, int64_t value) { return label_items[static_cast<size_t>(r)] < value; });
      if (first == user_labels.end() || label_items[static_cast<size_t>(*first)] != item) {
        joined_pred.push_back(predicted[row]);
        joined_label.push_back(nan);
        joined_item.push_back(item);
      }
      for (; first != user_labels.end() && label_items[static_cast<size_t>(*first)] == item; ++first) {
        joined_pred.push_back(predicted[row]);
        joined_label.push_back(labels[static_cast<size_t>(*first)]);
        joined_item.push_back(item);
      }
    }
    const size_t size = joined_pred.size();
    const size_t m = std::min(size, keep);
    while (discount.size() < m) discount.push_back(1.0 / std::log2(static_cast<double>(discount.size()) + 2.0));
    order.resize(size);
    for (size_t i = 0; i < size; ++i) order[i] = static_cast<int64_t>(i);
    ideal = order;
    top_descending(order, joined_pred, m);
    double correct = 0.0, precision_sum = 0.0, dcg = 0.0;
    for (size_t pos = 0; pos < m; ++pos) {
      const double p = joined_pred[static_cast<size_t>(order[pos])], l = joined_label[static_cast<size_t>(order[pos])];
      const int64_t item = joined_item[static_cast<size_t>(order[pos])];
      // An item listed again (a repeated label or prediction row) is found only once.
      if (p >= threshold && l >= threshold && std::find(hit_items.begin(), hit_items.end(), item) == hit_items.end()) {
        hit_items.push_back(item);
        correct += 1.0;
        precision_sum += correct / static_cast<double>(pos + 1);
      }
      if (!std::isnan(l)) dcg += l * discount[pos];
    }
    // A user with relevant items but no hit in the list scores 0; one without relevant items has
    // nothing to find and drops out of the means.
    const double reachable = std::min(relevant_items, static_cast<double>(keep));
    out.average_precision[u] = relevant_items > 0 ? precision_sum / reachable : nan;
    out.average_recall[u] = relevant_items > 0 ? correct / relevant_items : nan;
    top_descending(ideal, joined_label, m);
    double idcg = 0.0;
    for (size_t pos = 0; pos < m; ++pos) {
      const double l = joined_label[static_cast<size_t>(ideal[pos])];
      if (!std::isnan(l)) idcg += l * discount[pos];
    }
    out.ndcg[u] = dcg / idcg;  // 0/0 is NaN and drops out of the mean
  }
  return out;
}

std::vector<double> mean_pairwise_cosine(std::span<const double> features, int64_t n_features,
                                         std::span<const int64_t> offsets) {
  if (n_features < 0) throw invalid_argument("n_features must not be negative");
  const size_t f = static_cast<size_t>(n_features);
  const size_t n_rows = f ? features.size() / f : 0;
  if (f && features.size() % f) throw invalid_argument("features is not a whole number of rows");
  if (offsets.empty()) return {};
  for (size_t g = 0; g + 1 < offsets.size(); ++g)
    if (offsets[g] < 0 || offsets[g] > offsets[g + 1] || static_cast<size_t>(offsets[g + 1]) > n_rows)
      throw invalid_argument("offsets must be increasing bounds within the rows");
  std::vector<double> inverse_norm(n_rows);
  for (size_t r = 0; r < n_rows; ++r) {
    double sq = 0.0;
    for (size_t j = 0; j < f; ++j) sq += features[r * f + j] * features[r * f + j];
    inverse_norm[r] = sq > 0.0 ? 1.0 / std::sqrt(sq) : 0.0;
  }
  std::vector<double> out(offsets.size() - 1);
  for (size_t g = 0; g + 1 < offsets.size(); ++g) {
    const size_t begin = static_cast<size_t>(offsets[g]), end = static_cast<size_t>(offsets[g + 1]);
    const size_t r = end - begin;
    if (r < 2) {
      out[g] = nan;
      continue;
    }
    double total = 0.0;
    for (size_t a = begin; a < end; ++a) {
      for (size_t b = a + 1; b < end; ++b) {
        double dot = 0.0;
        for (size_t j = 0; j < f; ++j) dot += features[a * f + j] * features[b * f + j];
        total += dot * inverse_norm[a] * inverse_norm[b];
      }
    }
    out[g] = 2.0 * total / (static_cast<double>(r) * static_cast<double>(r - 1));
  }
  return out;
}

}  // namespace ovix::ranking
