#include "ovix/side_values.hpp"

#include "ovix/order_keys.hpp"
#include "ovix/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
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
  const auto numbers = static_cast<std::size_t>(numbers_end - begin);
  const auto keys = order_keys::sorted_keys(std::span<const double>(begin, numbers));
  for (std::size_t k = 0; k < numbers; ++k) begin[k] = order_keys::key_value(keys[k]);
  return numbers;
}

// The distinct values of two sorted sides with the count of each, as a stable sort of the two runs one
// after the other gives them: equal numbers are one entry (the sort has made every -0.0 a 0.0); every
// NaN is an entry of its own, the first side's before the second's.
// Returns the number of entries; writes them where `values` is given (and room for them).
std::size_t merge_sides(const double* a, std::size_t a_numbers, std::size_t a_size, const double* b,
                        std::size_t b_numbers, std::size_t b_size, double* values, int64_t* first, int64_t* second) {
  std::size_t i = 0, j = 0, entries = 0;
  while (i < a_numbers || j < b_numbers) {
    const double v = (j >= b_numbers || (i < a_numbers && !(b[j] < a[i]))) ? a[i] : b[j];
    int64_t from_a = 0, from_b = 0;
    while (i < a_numbers && a[i] == v) ++i, ++from_a;
    while (j < b_numbers && b[j] == v) ++j, ++from_b;
    if (values) values[entries] = v, first[entries] = from_a, second[entries] = from_b;
    ++entries;
  }
  if (values) {
    for (std::size_t k = a_numbers; k < a_size; ++k, ++entries) values[entries] = a[k], first[entries] = 1, second[entries] = 0;
    for (std::size_t k = b_numbers; k < b_size; ++k, ++entries) values[entries] = b[k], first[entries] = 0, second[entries] = 1;
    return entries;
  }
  return entries + (a_size - a_numbers) + (b_size - b_numbers);
}

// Runs work(c) for every c in [0, count), largest first, on a few threads: each column is sorted and
// merged alone, and a few columns hold most of the values.
template <typename Work>
void for_each_column(std::span<const std::size_t> order, std::size_t total, Work&& work) {
  constexpr std::size_t min_values_per_thread = std::size_t{1} << 16;
  const std::size_t threads = std::min<std::size_t>(
      {parallel::hardware_threads(), 8, order.size(), std::max<std::size_t>(1, total / min_values_per_thread)});
  parallel::share_out(order.size(), threads, [&](std::size_t k) { work(order[k]); });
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
  uninitialized_vector<double> sorted(offsets[n_groups]);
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
  // Each column sorted and its entries counted, then written straight into the result: a copy of
  // millions of entries, and the pages it touches, cost as much as the sorting.
  std::vector<std::size_t> numbers(n_groups, 0), entries(order.size(), 0);
  for_each_column(order, sorted.size(), [&](std::size_t c) {
    double* a = sorted.data() + offsets[2 * c];
    double* b = sorted.data() + offsets[2 * c + 1];
    double* end = sorted.data() + offsets[2 * c + 2];
    numbers[2 * c] = sort_numbers_first(a, b);
    numbers[2 * c + 1] = sort_numbers_first(b, end);
    entries[c] = merge_sides(a, numbers[2 * c], static_cast<std::size_t>(b - a), b, numbers[2 * c + 1],
                             static_cast<std::size_t>(end - b), nullptr, nullptr, nullptr);
  });
  column_value_counts out;
  out.starts.assign(order.size() + 1, 0);
  for (std::size_t c = 0; c < order.size(); ++c) out.starts[c + 1] = out.starts[c] + static_cast<int64_t>(entries[c]);
  const auto total = static_cast<std::size_t>(out.starts.back());
  out.values.resize(total);
  out.first.resize(total);
  out.second.resize(total);
  for_each_column(order, sorted.size(), [&](std::size_t c) {
    const double* a = sorted.data() + offsets[2 * c];
    const double* b = sorted.data() + offsets[2 * c + 1];
    const double* end = sorted.data() + offsets[2 * c + 2];
    const auto at = static_cast<std::size_t>(out.starts[c]);
    merge_sides(a, numbers[2 * c], static_cast<std::size_t>(b - a), b, numbers[2 * c + 1],
                static_cast<std::size_t>(end - b), out.values.data() + at, out.first.data() + at,
                out.second.data() + at);
  });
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
  for (std::size_t k = 1; k < edges.size(); ++k) {
    if (!(edges[k - 1] <= edges[k])) throw invalid_argument("edges: expected non-decreasing numbers");
  }
  if (cell_highs.size() != cell_lows.size()) throw invalid_argument("cell_lows and cell_highs: expected one of each per cell");
  if (first.size() != values.size() || second.size() != values.size()) {
    throw invalid_argument("first and second: expected a count of each side per value");
  }
  check_in_order(values);
  // A single edge (or none) makes no bin.
  const std::size_t bins = edges.empty() ? 0 : edges.size() - 1;
  std::vector<int64_t> counts(2 * bins, 0);
  if (!bins) return counts;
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
