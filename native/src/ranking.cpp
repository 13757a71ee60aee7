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

// Descending by value, NaN after every number; stable_sort keeps row order among equals.
void sort_descending(std::span<int64_t> rows, std::span<const double> values) {
  std::stable_sort(rows.begin(), rows.end(), [&values](int64_t a, int64_t b) {
    const double va = values[static_cast<size_t>(a)], vb = values[static_cast<size_t>(b)];
    if (std::isnan(va)) return false;
    if (std::isnan(vb)) return true;
    return va > vb;
  });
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
    sort_descending(group, scores);
    const size_t m = std::min<size_t>(group.size(), static_cast<size_t>(keep));
    out.rows.insert(out.rows.end(), group.begin(), group.begin() + static_cast<std::ptrdiff_t>(m));
    out.offsets[u + 1] = static_cast<int64_t>(out.rows.size());
  }
  return out;
}

ranking_scores ranking_at_k(std::span<const int64_t> user_codes, std::span<const double> predicted,
                            std::span<const double> labels, int64_t n_users, int64_t k, double threshold) {
  check_same_length(user_codes.size(), predicted.size());
  check_same_length(user_codes.size(), labels.size());
  std::vector<int64_t> offsets, rows;
  group_rows(user_codes, n_users, offsets, rows);
  const size_t users = static_cast<size_t>(n_users);
  ranking_scores out{std::vector<double>(users), std::vector<double>(users), std::vector<double>(users)};
  const size_t keep = static_cast<size_t>(std::max<int64_t>(k, 0));
  std::vector<int64_t> ideal;
  for (size_t u = 0; u < users; ++u) {
    std::span<int64_t> group(rows.data() + offsets[u], static_cast<size_t>(offsets[u + 1] - offsets[u]));
    ideal.assign(group.begin(), group.end());  // row order, before the sort by prediction
    sort_descending(group, predicted);
    const size_t m = std::min(group.size(), keep);
    double correct = 0.0, precision_sum = 0.0, recall_sum = 0.0, relevant = 0.0, dcg = 0.0;
    for (size_t pos = 0; pos < m; ++pos) {
      const double p = predicted[static_cast<size_t>(group[pos])], l = labels[static_cast<size_t>(group[pos])];
      const bool label_relevant = l >= threshold;
      if (p >= threshold && label_relevant) correct += 1.0;
      if (label_relevant) {
        relevant += 1.0;
        precision_sum += correct / static_cast<double>(pos + 1);
        recall_sum += correct;
      }
      if (!std::isnan(l)) dcg += l / std::log2(static_cast<double>(pos) + 2.0);
    }
    out.average_precision[u] = relevant > 0 ? precision_sum / relevant : nan;
    out.average_recall[u] = relevant > 0 ? recall_sum / relevant / relevant : nan;
    sort_descending(ideal, labels);
    double idcg = 0.0;
    for (size_t pos = 0; pos < std::min(ideal.size(), keep); ++pos) {
      const double l = labels[static_cast<size_t>(ideal[pos])];
      if (!std::isnan(l)) idcg += l / std::log2(static_cast<double>(pos) + 2.0);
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
