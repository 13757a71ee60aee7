// Sums of column products of a row-major table, each accumulated row by row in index order.
#include <cstddef>
#include <string>
#include <vector>

#include "ovix/measures.hpp"

// Each sum must round exactly as a sequential sum of separately rounded products does.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace ovix::measures {

std::vector<double> ordered_column_products(std::span<const double> table, std::size_t n_cols) {
  if (n_cols == 0) return {};
  if (table.size() % n_cols != 0)
    throw ovix::invalid_argument("ordered_column_products: the table's size " + std::to_string(table.size()) +
                                 " is not a multiple of its " + std::to_string(n_cols) + " columns");
  const std::size_t n_rows = table.size() / n_cols;
  std::vector<double> sums(n_cols * n_cols, 0.0);
  if (n_rows == 0) return sums;
  // Every pair's sum runs down the rows on its own, so a row updates all pairs at once; the first
  // row's product starts each sum, as a cumulative sum does.
  std::vector<double> acc(n_cols * (n_cols + 1) / 2);
  const double* row = table.data();
  std::size_t p = 0;
  for (std::size_t i = 0; i < n_cols; ++i)
    for (std::size_t j = i; j < n_cols; ++j) acc[p++] = row[i] * row[j];
  for (std::size_t r = 1; r < n_rows; ++r) {
    row = table.data() + r * n_cols;
    double* a = acc.data();
    for (std::size_t i = 0; i < n_cols; ++i) {
      const double x = row[i];
      const double* rest = row + i;
      const std::size_t m = n_cols - i;
      for (std::size_t j = 0; j < m; ++j) a[j] += x * rest[j];
      a += m;
    }
  }
  p = 0;
  for (std::size_t i = 0; i < n_cols; ++i)
    for (std::size_t j = i; j < n_cols; ++j) sums[i * n_cols + j] = sums[j * n_cols + i] = acc[p++];
  return sums;
}

}  // namespace ovix::measures
