#pragma once
// Values of two sides (a reference and a comparison sample) as Spark brings them to the driver, ungrouped:
// per column the distinct values with the count of each side, the Kolmogorov-Smirnov search settled on
// them, and the values of chosen grid cells binned. Semantics follow the NumPy road they replace value for
// value: NaN sorts last and never equals itself, -0.0 equals 0.0.
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "ovix/core.hpp"

namespace ovix::side_values {

// A vector whose elements start unset: millions of them are written once, by several threads, and zeroing
// them first (on one thread) would cost as much as that.
template <typename T>
struct default_init_allocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = default_init_allocator<U>;
  };
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

template <typename T>
using uninitialized_vector = std::vector<T, default_init_allocator<T>>;

// Per column, its distinct values in increasing order with the count of each side: column c's entries
// are [starts[c], starts[c + 1]). A value's group is 2 * column + side; a negative group is left out.
struct column_value_counts {
  std::vector<int64_t> starts;
  uninitialized_vector<double> values;
  uninitialized_vector<int64_t> first;
  uninitialized_vector<int64_t> second;
};

// Throws when a group is at or past 2 * columns, or the spans differ in length.
column_value_counts value_counts_by_column(std::span<const int32_t> groups, std::span<const double> values,
                                           int64_t columns);

// The farthest scaled distance |c0 * n1 - c1 * n0| a search reaches walking its open stretches value by
// value, where it lies beyond `best`: stretch i holds the values from lows[i] to highs[i] (both
// included) after befores of each side. `values` never decrease (NaN last), with the counts of each side.
// The first farthest point wins; `found` is false when none lies beyond `best`.
struct reached {
  int64_t best;
  int64_t first;
  int64_t second;
  bool found;
};

reached settle(std::span<const double> values, std::span<const int64_t> first, std::span<const int64_t> second,
               std::span<const double> lows, std::span<const double> highs, std::span<const int64_t> before_first,
               std::span<const int64_t> before_second, int64_t n_first, int64_t n_second, int64_t best);

// The counts per side in the bins of `edges` (NumPy's histogram rule, the last bin closed) of the
// `values` (never decreasing, NaN last, with the counts of each side) that lie in one of the cells from
// cell_lows[j] to cell_highs[j] (both included; the cells in increasing order, apart from each other):
// 2 * bins counts, side 0's bins first (none for fewer than two edges). Throws when edges decrease.
std::vector<int64_t> bin_cell_values(std::span<const double> edges, std::span<const double> cell_lows,
                                     std::span<const double> cell_highs, std::span<const double> values,
                                     std::span<const int64_t> first, std::span<const int64_t> second);

}  // namespace ovix::side_values
