#include "ovix/side_values.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ovix::side_values {
namespace {

// NaN after every number, as NumPy sorts and searches: a strict weak order even with NaN present.
bool before(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

void check_in_order(std::span<const double> values) {
  for (std::size_t k = 1; k < values.size(); ++k) {
    if (before(values[k], values[k - 1])) throw invalid_argument("values: expected values in increasing order, NaN last");
  }
}

// Sorts one side's values with its NaNs moved to the end; returns where the NaNs start.
std::size_t sort_numbers_first(double* begin, double* end) {
  double* numbers_end = std::partition(begin, end, [](double v) { return !std::isnan(v); });
  std::sort(begin, numbers_end);
  return static_cast<std::size_t>(numbers_end - begin);
}

struct merged_column {
  std::vector<double> values;
  std::vector<int64_t> first;
  std::vector<int64_t> second;
};

// The distinct values of two sorted sides with the count of each, as a stable sort of the two runs one
// after the other gives them: equal numbers (== , so -0.0 with 0.0) are one entry, named by the first
// side's value where it has one; every NaN is an entry of its own, the first side's before the second's.
merged_column merge_sides(const double* a, std::size_t a_numbers, std::size_t a_size, const double* b,
                          std::size_t b_numbers, std::size_t b_size) {
  merged_column out;
  out.values.reserve(a_size + b_size);
  out.first.reserve(a_size + b_size);
  out.second.reserve(a_size + b_size);
  std::size_t i = 0, j = 0;
  while (i < a_numbers || j < b_numbers) {
    const double v = (j >= b_numbers || (i < a_numbers && !(b[j] < a[i]))) ? a[i] : b[j];
    int64_t from_a = 0, from_b = 0;
    while (i < a_numbers && a[i] == v) ++i, ++from_a;
    while (j < b_numbers && b[j] == v) ++j, ++from_b;
    out.values.push_back(v);
    out.first.push_back(from_a);
    out.second.push_back(from_b);
  }
  for (std::size_t k = a_numbers; k < a_size; ++k) {
    out.values.push_back(a[k]);
    out.first.push_back(1);
    out.second.push_back(0);
  }
  for (std::size_t k = b_numbers; k < b_size; ++k) {
    out.values.push_back(b[k]);
    out.first.push_back(0);
    out.second.push_back(1);
  }
  return out;
}

// Runs work(c) for every c in [0, count), largest first, on a few threads: each column is sorted and
// merged alone, and a few columns hold most of the values.
template <typename Work>
void for_each_column(std::span<const std::size_t> order, std::size_t total, Work&& work) {
  constexpr std::size_t min_values_per_thread = std::size_t{1} << 16;
  const std::size_t hardware = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t threads =
      std::min<std::size_t>({hardware, 8, order.size(), std::max<std::size_t>(1, total / min_values_per_thread)});
  if (threads <= 1) {
    for (std::size_t c : order) work(c);
    return;
  }
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t k = next++; k < order.size(); k = next++) work(order[k]);
  };
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
}

}  // namespace

column_value_counts value_counts_by_column(std::span<const int32_t> groups, std::span<const double> values,
                                           int64_t columns) {
  if (columns < 0) throw invalid_argument("columns: expected a non-negative number of columns");
  if (groups.size() != values.size()) throw invalid_argument("groups and values: expected one group per value");
  const std::size_t n_groups = 2 * static_cast<std::size_t>(columns);
  // Counting sort by group: every side's values side by side, in the order they came.
  std::vector<std::size_t> offsets(n_groups + 1, 0);
  for (int32_t g : groups) {
    if (g < 0) continue;
    if (static_cast<std::size_t>(g) >= n_groups) {
      throw invalid_argument("groups: expected groups below " + std::to_string(n_groups) + ", got " + std::to_string(g));
    }
    ++offsets[static_cast<std::size_t>(g) + 1];
  }
  for (std::size_t g = 0; g < n_groups; ++g) offsets[g + 1] += offsets[g];
  std::vector<double> sorted(offsets[n_groups]);
  {
    std::vector<std::size_t> at(offsets.begin(), offsets.end() - 1);
    for (std::size_t k = 0; k < groups.size(); ++k) {
      if (groups[k] >= 0) sorted[at[static_cast<std::size_t>(groups[k])]++] = values[k];
    }
  }
  std::vector<std::size_t> order(static_cast<std::size_t>(columns));
  for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
  const auto size_of = [&](std::size_t c) { return offsets[2 * c + 2] - offsets[2 * c]; };
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return size_of(x) > size_of(y); });
  std::vector<merged_column> merged(order.size());
  for_each_column(order, sorted.size(), [&](std::size_t c) {
    double* a = sorted.data() + offsets[2 * c];
    double* b = sorted.data() + offsets[2 * c + 1];
    double* end = sorted.data() + offsets[2 * c + 2];
    const std::size_t a_numbers = sort_numbers_first(a, b);
    const std::size_t b_numbers = sort_numbers_first(b, end);
    merged[c] = merge_sides(a, a_numbers, static_cast<std::size_t>(b - a), b, b_numbers,
                            static_cast<std::size_t>(end - b));
  });
  column_value_counts out;
  out.starts.assign(1, 0);
  std::size_t total = 0;
  for (const auto& column : merged) total += column.values.size();
  out.values.reserve(total);
  out.first.reserve(total);
  out.second.reserve(total);
  for (auto& column : merged) {
    out.values.insert(out.values.end(), column.values.begin(), column.values.end());
    out.first.insert(out.first.end(), column.first.begin(), column.first.end());
    out.second.insert(out.second.end(), column.second.begin(), column.second.end());
    out.starts.push_back(static_cast<int64_t>(out.values.size()));
    column = merged_column{};
  }
  return out;
}

reached settle(std::span<const double> values, std::span<const int64_t> first, std::span<const int64_t> second,
               std::span<const double> lows, std::span<const double> highs, std::span<const int64_t> before_first,
               std::span<const int64_t> before_second, int64_t n_first, int64_t n_second, int64_t best) {
  if (first.size() != values.size() || second.size() != values.size()) {
    throw invalid_argument("first and second: expected a count of each side per value");
  }
  const std::size_t stretches = lows.size();
  if (highs.size() != stretches || before_first.size() != stretches || before_second.size() != stretches) {
    throw invalid_argument("lows, highs and befores: expected one of each per stretch");
  }
  check_in_order(values);
  reached out{best, 0, 0, false};
  for (std::size_t s = 0; s < stretches; ++s) {
    const auto start = std::lower_bound(values.begin(), values.end(), lows[s], before) - values.begin();
    const auto stop = std::upper_bound(values.begin(), values.end(), highs[s], before) - values.begin();
    int64_t c0 = before_first[s], c1 = before_second[s];
    for (auto k = start; k < stop; ++k) {
      c0 += first[static_cast<std::size_t>(k)];
      c1 += second[static_cast<std::size_t>(k)];
      const int64_t distance = c0 * n_second - c1 * n_first;
      const int64_t magnitude = distance < 0 ? -distance : distance;
      if (magnitude > out.best) out = reached{magnitude, c0, c1, true};
    }
  }
  return out;
}

std::vector<int64_t> bin_cell_values(std::span<const double> edges, std::span<const double> cell_lows,
                                     std::span<const double> cell_highs, std::span<const double> values,
                                     std::span<const int64_t> first, std::span<const int64_t> second) {
  if (edges.size() < 2) throw invalid_argument("edges: expected at least two edges");
  for (std::size_t k = 1; k < edges.size(); ++k) {
    if (!(edges[k - 1] <= edges[k])) throw invalid_argument("edges: expected non-decreasing numbers");
  }
  if (cell_highs.size() != cell_lows.size()) throw invalid_argument("cell_lows and cell_highs: expected one of each per cell");
  if (first.size() != values.size() || second.size() != values.size()) {
    throw invalid_argument("first and second: expected a count of each side per value");
  }
  check_in_order(values);
  const std::size_t bins = edges.size() - 1;
  std::vector<int64_t> counts(2 * bins, 0);
  const double low = edges.front(), high = edges.back();
  // Both the values and the cells increase: one walk over each, the cell a value lies in never behind.
  std::size_t cell = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const double v = values[k];
    if (std::isnan(v)) break;
    while (cell < cell_lows.size() && cell_highs[cell] < v) ++cell;
    if (cell == cell_lows.size()) break;
    if (v < cell_lows[cell] || v < low || v > high) continue;
    // NumPy's rule: [e_i, e_i+1), the last bin closed.
    const std::size_t bin = std::min<std::size_t>(
        static_cast<std::size_t>(std::upper_bound(edges.begin() + 1, edges.end() - 1, v) - (edges.begin() + 1)),
        bins - 1);
    counts[bin] += first[k];
    counts[bins + bin] += second[k];
  }
  return counts;
}

}  // namespace ovix::side_values
