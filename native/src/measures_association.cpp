// Rank statistics with ties and contingency association.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ovix/measures.hpp"
#include "ovix/measures_numeric.hpp"

namespace ovix::measures {
namespace {

using detail::pairwise_sum;

void require_same_length(std::size_t nx, std::size_t ny, const char* what) {
  if (nx != ny) {
    throw ovix::invalid_argument(std::string(what) + ": x and y must have the same length, got " +
                                 std::to_string(nx) + " and " + std::to_string(ny));
  }
}

bool any_nan(std::span<const double> v) {
  return std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
}

// An empty span counts as constant, and v[0] is then not read. NaN never equals itself, so a
// vector holding NaN is not constant; callers test any_nan first.
bool is_constant(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [&](double x) { return x == v[0]; });
}

double mean_of(std::span<const double> v) { return pairwise_sum(v) / static_cast<double>(v.size()); }

// Pearson's r of two NaN-free, non-constant vectors of equal length >= 2, with the
// divisions in numpy.corrcoef's order.
double pearson_unchecked(std::span<const double> x, std::span<const double> y) {
  const double mx = mean_of(x);
  const double my = mean_of(y);
  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double dx = x[i] - mx;
    const double dy = y[i] - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  // Dividing by one root at a time avoids the product sxx * syy, which could leave the range of a
  // double.
  const double r = sxy / std::sqrt(sxx) / std::sqrt(syy);
  return std::clamp(r, -1.0, 1.0);
}

// Only the upper bound is checked, because a negative code marks a missing value that the callers
// skip. With n_groups = 3, code 3 throws and code -1 passes.
void check_codes(std::span<const int64_t> codes, int64_t n_groups, const char* what) {
  for (const int64_t c : codes) {
    if (c >= n_groups) {
      throw ovix::invalid_argument(std::string(what) + ": code " + std::to_string(c) + " is outside 0.." +
                                   std::to_string(n_groups - 1));
    }
  }
}

// Values of each group (negative codes skipped), in row order.
std::vector<std::vector<double>> grouped(std::span<const double> values, std::span<const int64_t> codes,
                                         int64_t n_groups) {
  // Every group gets a vector, even one that no row refers to, so a group's code is its index and
  // empty groups must be handled by the caller.
  std::vector<std::vector<double>> groups(static_cast<std::size_t>(n_groups));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (codes[i] >= 0) groups[static_cast<std::size_t>(codes[i])].push_back(values[i]);
  }
  return groups;
}

// Mann-Whitney U of a against b (both sorted, NaN-free): pairs with a > b count 1, ties 1/2.
double mann_whitney_u(const std::vector<double>& a, const std::vector<double>& b) {
  // Both counters only move forward because a is sorted too, so the count takes linear time. For a
  // = {1, 2} and b = {1, 3}, the 1 ties once (0.5) and the 2 beats one value (1), giving U = 1.5.
  double u = 0.0;
  std::size_t below = 0;  // b values < current a
  std::size_t upto = 0;   // b values <= current a
  for (const double x : a) {
    while (below < b.size() && b[below] < x) ++below;
    // Values already known to be below x are also <= x, so upto starts from there instead of
    // walking them again.
    if (upto < below) upto = below;
    while (upto < b.size() && b[upto] <= x) ++upto;
    u += static_cast<double>(below) + 0.5 * static_cast<double>(upto - below);
  }
  return u;
}

// Row and column totals of a row-major rows-by-cols table, each summed in row-major order.
template <typename T>
std::pair<std::vector<T>, std::vector<T>> margins(std::span<const T> table, int64_t rows, int64_t cols) {
  std::vector<T> row_sum(static_cast<std::size_t>(rows), T{0});
  std::vector<T> col_sum(static_cast<std::size_t>(cols), T{0});
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      const T c = table[static_cast<std::size_t>(i * cols + j)];
      row_sum[static_cast<std::size_t>(i)] += c;
      col_sum[static_cast<std::size_t>(j)] += c;
    }
  }
  return {std::move(row_sum), std::move(col_sum)};
}

}  // namespace

// Sorts indices instead of values, so each rank can be written back to its input position. For
// {10, 20, 20, 5} the two 20s hold sorted positions 3 and 4 and share 3.5, giving {2, 3.5, 3.5,
// 1}.
std::vector<double> average_ranks(std::span<const double> values) {
  // NaN would break the strict ordering that std::sort requires of its comparison.
  if (any_nan(values)) throw ovix::invalid_argument("average_ranks: values must not contain NaN");
  const std::size_t n = values.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort need not be stable: equal values end up with the same rank whatever their order.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<double> ranks(n);
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = start + 1;
    while (end < n && values[order[end]] == values[order[start]]) ++end;
    // positions start+1 .. end share their mean rank
    const double rank = 0.5 * static_cast<double>(start + 1 + end);
    for (std::size_t k = start; k < end; ++k) ranks[order[k]] = rank;
    start = end;
  }
  return ranks;
}

double pearson(std::span<const double> x, std::span<const double> y) {
  require_same_length(x.size(), y.size(), "pearson");
  // These exits establish the preconditions of pearson_unchecked, whose divisors would be zero for
  // a constant side.
  if (x.size() < 2 || any_nan(x) || any_nan(y) || is_constant(x) || is_constant(y)) return NAN;
  // r does not change with the scale of either variable, so one near 1e300 or 1e-300 is brought near 1.
  std::vector<double> x_storage, y_storage;
  return pearson_unchecked(detail::unit_scaled(x, x_storage), detail::unit_scaled(y, y_storage));
}

double spearman(std::span<const double> x, std::span<const double> y) {
  require_same_length(x.size(), y.size(), "spearman");
  if (x.size() < 2 || any_nan(x) || any_nan(y) || is_constant(x) || is_constant(y)) return NAN;
  const auto rx = average_ranks(x);
  const auto ry = average_ranks(y);
  // Values that are not constant have ranks that are not constant, so the preconditions hold.
  // Ranks lie between 1 and n, so they are not rescaled as in pearson.
  return pearson_unchecked(rx, ry);
}

// Compares every pair of groups and returns the coefficient of largest magnitude with its sign. It
// is positive when the group with the lower code tends to have the larger values: {3, 4} against
// {1, 2} gives U = 4 and 2 * 4 / 4 - 1 = 1.
double rank_biserial(std::span<const double> values, std::span<const int64_t> codes, int64_t n_groups) {
  require_same_length(codes.size(), values.size(), "rank_biserial");
  check_codes(codes, n_groups, "rank_biserial");
  if (n_groups < 2) return NAN;
  auto groups = grouped(values, codes, n_groups);
  std::vector<bool> has_nan(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // NaN affects only the pairs its group takes part in. Such a group is left unsorted, since its
    // pairs never reach mann_whitney_u.
    has_nan[g] = any_nan(groups[g]);
    if (!has_nan[g]) std::sort(groups[g].begin(), groups[g].end());
  }
  double best = NAN;
  bool first = true;
  for (std::size_t a = 0; a < groups.size(); ++a) {
    for (std::size_t b = a + 1; b < groups.size(); ++b) {
      double coefficient = NAN;
      // An empty group or one with NaN leaves the coefficient NaN; for an empty one, na * nb would
      // be zero.
      if (!has_nan[a] && !has_nan[b] && !groups[a].empty() && !groups[b].empty()) {
        const double na = static_cast<double>(groups[a].size());
        const double nb = static_cast<double>(groups[b].size());
        coefficient = 2.0 * mann_whitney_u(groups[a], groups[b]) / (na * nb) - 1.0;
      }
      // The first pair is taken without a comparison. Comparisons with NaN are false, so a NaN
      // first pair stays the result, while a later NaN never replaces a number. On equal
      // magnitudes the earlier pair is kept.
      if (first) {
        best = coefficient;
        first = false;
      } else if (std::fabs(coefficient) > std::fabs(best)) {
        best = coefficient;
      }
    }
  }
  return best;
}

// Ranks the kept values together and measures how far the groups' rank sums spread. For groups {1,
// 2} and {3, 4} the rank sums are 3 and 7, ssbn is 4.5 + 24.5 = 29, and h is 12 / 20 * 29 - 15 =
// 2.4.
double kruskal_h(std::span<const double> values, std::span<const int64_t> codes, int64_t n_groups) {
  require_same_length(codes.size(), values.size(), "kruskal_h");
  check_codes(codes, n_groups, "kruskal_h");
  std::vector<double> kept;
  std::vector<int64_t> kept_codes;
  kept.reserve(values.size());
  kept_codes.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Missing codes are dropped before ranking, so their values neither shift the other ranks nor
    // trigger the NaN exit.
    if (codes[i] < 0) continue;
    kept.push_back(values[i]);
    kept_codes.push_back(codes[i]);
  }
  // No value, a missing value or no spread at all: the statistic is undefined.
  if (kept.empty() || any_nan(kept) || is_constant(kept)) return NAN;

  const auto ranks = average_ranks(kept);
  std::vector<double> rank_sum(static_cast<std::size_t>(n_groups), 0.0);
  std::vector<double> group_size(static_cast<std::size_t>(n_groups), 0.0);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    rank_sum[static_cast<std::size_t>(kept_codes[i])] += ranks[i];
    group_size[static_cast<std::size_t>(kept_codes[i])] += 1.0;
  }
  const double total = static_cast<double>(kept.size());
  double ssbn = 0.0;
  for (std::size_t g = 0; g < rank_sum.size(); ++g) {
    // Groups without a kept value add nothing; dividing by their size would give 0 / 0.
    if (group_size[g] > 0) ssbn += rank_sum[g] * rank_sum[g] / group_size[g];
  }
  // Tie term: sum of t^3 - t over the runs of equal values.
  std::vector<double> sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  double tie_term = 0.0;
  for (std::size_t start = 0; start < sorted.size();) {
    std::size_t end = start + 1;
    while (end < sorted.size() && sorted[end] == sorted[start]) ++end;
    const double t = static_cast<double>(end - start);
    tie_term += t * t * t - t;
    start = end;
  }
  // The constant check above guarantees at least two values that are not all equal, so neither
  // this denominator nor ties is zero. For {1, 2, 2, 3} the tie term is 8 - 2 = 6 and ties is 1 -
  // 6 / 60 = 0.9.
  const double ties = 1.0 - tie_term / (total * total * total - total);
  const double h = 12.0 / (total * (total + 1.0)) * ssbn - 3.0 * (total + 1.0);
  return h / ties;
}

std::vector<int64_t> contingency_table(std::span<const int64_t> x_codes, std::span<const int64_t> y_codes,
                                       int64_t n_x, int64_t n_y) {
  require_same_length(x_codes.size(), y_codes.size(), "contingency_table");
  if (n_x < 0 || n_y < 0) throw ovix::invalid_argument("contingency_table: category counts must be >= 0");
  check_codes(x_codes, n_x, "contingency_table");
  check_codes(y_codes, n_y, "contingency_table");
  std::vector<int64_t> table(static_cast<std::size_t>(n_x * n_y), 0);
  for (std::size_t i = 0; i < x_codes.size(); ++i) {
    // A row counts only when both codes are present, so the table total can be smaller than the
    // input length.
    if (x_codes[i] < 0 || y_codes[i] < 0) continue;
    // Cells are row-major with x as the row: with n_y = 3, codes x = 1 and y = 2 land in cell 5.
    ++table[static_cast<std::size_t>(x_codes[i] * n_y + y_codes[i])];
  }
  return table;
}

double cramers_v(std::span<const double> table, int64_t rows, int64_t cols) {
  // Negative dimensions are rejected first, as two of them would multiply to a positive size.
  if (rows < 0 || cols < 0 || static_cast<std::size_t>(rows * cols) != table.size()) {
    throw ovix::invalid_argument("cramers_v: table size does not match rows x cols");
  }
  const auto [row_sum, col_sum] = margins(table, rows, cols);
  const double n = std::accumulate(col_sum.begin(), col_sum.end(), 0.0);
  double chi2 = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      // A row or column that sums to zero has expected = 0, and its 0 / 0 turns the whole result
      // into NaN. cramers_v_codes removes such rows and columns before calling.
      const double expected = row_sum[static_cast<std::size_t>(i)] * col_sum[static_cast<std::size_t>(j)] / n;
      const double d = table[static_cast<std::size_t>(i * cols + j)] - expected;
      chi2 += d * d / expected;
    }
  }
  const double phi = chi2 / n;
  // The smaller dimension less one is the largest value phi can reach. For the 2 x 2 table {10, 0,
  // 0, 10} every expected count is 5, chi2 is 20, phi is 1 and so is the result.
  const double v = phi / static_cast<double>(std::min(rows - 1, cols - 1));
  return std::sqrt(v);
}

double cramers_v_codes(std::span<const int64_t> x_codes, std::span<const int64_t> y_codes, int64_t n_x,
                       int64_t n_y) {
  const auto counts = contingency_table(x_codes, y_codes, n_x, n_y);
  // Categories seen only next to a missing value have no cell: drop their rows/columns.
  const auto [row_total, col_total] = margins(std::span<const int64_t>(counts), n_x, n_y);
  std::vector<int64_t> rows;
  std::vector<int64_t> cols;
  for (int64_t i = 0; i < n_x; ++i) {
    if (row_total[static_cast<std::size_t>(i)] > 0) rows.push_back(i);
  }
  for (int64_t j = 0; j < n_y; ++j) {
    if (col_total[static_cast<std::size_t>(j)] > 0) cols.push_back(j);
  }
  // With a single row or column left, cramers_v would divide by zero.
  if (rows.size() < 2 || cols.size() < 2) return NAN;
  std::vector<double> table;
  table.reserve(rows.size() * cols.size());
  for (const int64_t i : rows) {
    // The index uses n_y, the width of the full table, while the compacted table is filled row by
    // row with cols.size() entries each.
    for (const int64_t j : cols) table.push_back(static_cast<double>(counts[static_cast<std::size_t>(i * n_y + j)]));
  }
  return cramers_v(table, static_cast<int64_t>(rows.size()), static_cast<int64_t>(cols.size()));
}

}  // namespace ovix::measures
