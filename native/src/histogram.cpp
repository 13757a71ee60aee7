#include "ovix/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

// The percentile interpolation must round exactly like numpy's, so no fused multiply-add.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace ovix::histogram {
namespace {

bool has_nan(std::span<const double> values) {
  // Summing comparisons keeps the loop branch-free so it vectorises.
  std::size_t nans = 0;
  for (double v : values) nans += static_cast<std::size_t>(v != v);
  return nans != 0;
}

// Places the elements at every index of `wanted` (sorted, unique, inside [0, size)) where a
// full sort would put them, splitting on the middle index so the work is O(n log k).
void select_many(double* data, std::size_t size, std::span<const std::size_t> wanted, std::size_t offset) {
  if (wanted.empty() || size == 0) return;
  const std::size_t mid = wanted.size() / 2;
  const std::size_t k = wanted[mid] - offset;
  std::nth_element(data, data + k, data + size);
  select_many(data, k, wanted.first(mid), offset);
  select_many(data + k + 1, size - k - 1, wanted.subspan(mid + 1), offset + k + 1);
}

// numpy's _lerp: the two branches keep the result exact at both ends of the interval.
double lerp(double a, double b, double t) {
  const double diff = b - a;
  if (t >= 0.5) return b - diff * (1.0 - t);
  return a + diff * t;
}

}  // namespace

value_range combined_range(std::span<const double> values, std::span<const double> more_values) {
  if (values.empty() && more_values.empty()) {
    throw invalid_argument("values: expected at least one value to take the range of");
  }
  double lo = INFINITY;
  double hi = -INFINITY;
  bool nan = false;
  for (auto part : {values, more_values}) {
    for (double v : part) {
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
      nan |= v != v;
    }
  }
  if (nan) return {NAN, NAN};
  return {lo, hi};
}

std::vector<double> combined_percentiles(std::span<const double> values,
                                         std::span<const double> more_values,
                                         std::span<const double> percents) {
  const std::size_t n = values.size() + more_values.size();
  if (n == 0) throw invalid_argument("values: expected at least one value to take percentiles of");
  for (double p : percents) {
    if (!(p >= 0.0 && p <= 100.0)) throw invalid_argument("percents: expected values in the range [0, 100]");
  }
  std::vector<double> result(percents.size(), NAN);
  if (has_nan(values) || has_nan(more_values)) return result;

  struct position {
    std::size_t previous;
    std::size_t next;
    double gamma;
  };
  std::vector<position> positions;
  positions.reserve(percents.size());
  std::vector<std::size_t> wanted;
  wanted.reserve(2 * percents.size());
  const double last = static_cast<double>(n - 1);
  for (double p : percents) {
    const double virtual_index = last * (p / 100.0);
    if (virtual_index >= last) {
      // numpy takes the last element on both sides and measures gamma from index -1.
      positions.push_back({n - 1, n - 1, virtual_index + 1.0});
      wanted.push_back(n - 1);
      continue;
    }
    const double floor_index = std::floor(virtual_index);
    const auto previous = static_cast<std::size_t>(floor_index);
    positions.push_back({previous, previous + 1, virtual_index - floor_index});
    wanted.push_back(previous);
    wanted.push_back(previous + 1);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  std::vector<double> data;
  data.reserve(n);
  data.insert(data.end(), values.begin(), values.end());
  data.insert(data.end(), more_values.begin(), more_values.end());
  select_many(data.data(), data.size(), wanted, 0);

  for (std::size_t i = 0; i < positions.size(); ++i) {
    const auto& pos = positions[i];
    result[i] = lerp(data[pos.previous], data[pos.next], pos.gamma);
  }
  return result;
}

std::vector<int64_t> bin_counts(std::span<const double> values, std::span<const double> edges) {
  if (edges.empty()) throw invalid_argument("edges: expected at least one bin edge");
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (std::isnan(edges[i])) throw invalid_argument("edges: expected numbers, got NaN");
    if (i > 0 && edges[i - 1] > edges[i]) throw invalid_argument("edges: expected bin edges that increase monotonically");
  }
  const std::size_t bins = edges.size() - 1;
  std::vector<int64_t> counts(bins, 0);
  if (bins == 0) return counts;

  const double first = edges.front();
  const double last_edge = edges.back();
  const double* const edge_data = edges.data();
  const std::size_t edge_count = edges.size();
  for (double v : values) {
    if (!(v >= first && v <= last_edge)) continue;  // also drops NaN
    // Branch-free upper bound: number of edges <= v, which is >= 1 here.
    const double* base = edge_data;
    std::size_t len = edge_count;
    while (len > 1) {
      const std::size_t half = len / 2;
      base = base[half] <= v ? base + half : base;
      len -= half;
    }
    const std::size_t at_or_below = static_cast<std::size_t>(base - edge_data) + (*base <= v ? 1 : 0);
    // v == e_K lands past the last bin; the last bin is closed on the right.
    const std::size_t bin = std::min(at_or_below - 1, bins - 1);
    ++counts[bin];
  }
  return counts;
}

std::vector<int64_t> code_counts(std::span<const int64_t> codes, int64_t n_codes) {
  if (n_codes < 0) throw invalid_argument("n_codes: expected a non-negative number of codes");
  std::vector<int64_t> counts(static_cast<std::size_t>(n_codes), 0);
  for (int64_t code : codes) {
    if (code < 0 || code >= n_codes) {
      throw invalid_argument("codes: expected codes in [0, " + std::to_string(n_codes) + "), got " + std::to_string(code));
    }
    ++counts[static_cast<std::size_t>(code)];
  }
  return counts;
}

}  // namespace ovix::histogram
