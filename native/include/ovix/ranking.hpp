#pragma once
// Per-user ranking of recommendations: top-k lists, ranking quality at k and the mean pairwise
// cosine similarity within lists. Users are dense codes 0..n_users-1; rows keep their input order
// as the tie-break, so equal scores rank in the order the rows came.
#include <cstdint>
#include <span>
#include <vector>

#include "ovix/core.hpp"

namespace ovix::ranking {

struct top_k_lists {
  std::vector<int64_t> rows;     // row indices, user 0's list first, each list best score first
  std::vector<int64_t> offsets;  // n_users + 1 bounds into rows
};

// Each user's rows ordered by descending score (ties in row order, NaN scores last), the first k.
// A negative k gives empty lists.
top_k_lists top_k(std::span<const int64_t> user_codes, std::span<const double> scores, int64_t n_users, int64_t k);

struct ranking_scores {
  std::vector<double> average_precision;  // AP@k; NaN for a user without relevant label items
  std::vector<double> average_recall;     // recall@k: hits over relevant items; likewise NaN
  std::vector<double> ndcg;               // DCG / IDCG, NaN when both are 0
};

// Ranking quality of every user's top-k list by predicted score, over the predictions left-joined
// with the labels on (user, item): every prediction row stays, once per label row of its pair (in
// label order), with a NaN label when none matches. A score is relevant when it is at or above
// threshold (NaN never is), and a hit is a listed row whose predicted and label scores both are.
// AP@k sums the precision at each hit's position over min(relevant items, k); recall@k is the hits
// over the user's relevant items (distinct label items with a relevant score, listed or not).
// Gains are the raw label scores, missing ones adding nothing; the ideal list ranks all of the
// user's joined rows by label score. Users and items are dense codes shared by both sides.
ranking_scores ranking_at_k(std::span<const int64_t> pred_users, std::span<const int64_t> pred_items,
                            std::span<const double> predicted, std::span<const int64_t> label_users,
                            std::span<const int64_t> label_items, std::span<const double> labels, int64_t n_users,
                            int64_t k, double threshold);

// Mean cosine similarity over the distinct pairs of rows of each group; groups are the row ranges
// [offsets[g], offsets[g+1]) of a row-major n x n_features matrix. A zero row is similar to nothing
// (0); a group of fewer than two rows gives NaN.
std::vector<double> mean_pairwise_cosine(std::span<const double> features, int64_t n_features,
                                         std::span<const int64_t> offsets);

}  // namespace ovix::ranking
