#pragma once
// Groups of equal rows over a set of columns, found in one hashing pass and one grouping pass.
#include <cstdint>
#include <span>
#include <vector>

#include "ovix/checksum.hpp"

namespace ovix::duplicates {

// Rows are compared on the columns' values, not on their texts: floats compare numerically with
// every NaN equal to every other and -0.0 equal to 0.0, integers by value, texts byte for byte.
// A missing value is therefore a value like any other and groups with the other missing values.
using Column = checksum::TextColumn;

struct Grouping {
  // Group number of every row; groups are numbered 0, 1, ... in the order of their first row.
  std::vector<int64_t> group;
  // Number of rows of every group.
  std::vector<int64_t> sizes;
};

// Every column must hold n_rows values; at least one column is required.
Grouping group_equal_rows(std::span<const Column> columns, std::size_t n_rows);

// Number of distinct values of every column, values compared as for grouping (a missing value is one
// value of its own). Columns are counted independently, several at a time, each over its own length.
std::vector<int64_t> count_distinct(std::span<const Column> columns);

}  // namespace ovix::duplicates
