#pragma once
// Feature combinations whose product of distinct counts comes close to a row count: the groupings
// that could turn one table into another of that many rows.
#include <cstdint>
#include <span>
#include <vector>

namespace ovix::relation_guess {

struct Matches {
  // Features of every matching combination, as positions into the counts, one combination after
  // another; depths[i] positions belong to the i-th combination.
  std::vector<int64_t> positions;
  std::vector<int64_t> depths;
  // Product of the distinct counts of every matching combination.
  std::vector<int64_t> products;
};

// Every combination of 1 to max_depth different positions, depth by depth and within a depth in
// lexicographic order of positions, is tested once and none is kept but the matches: a combination
// matches when other_rows lies within [p - d, p + d] for its product p and d = |p - margin * p|.
// A product beyond the 64-bit range matches nothing. Counts must not be negative.
Matches find_matching_combinations(std::span<const int64_t> counts, int64_t max_depth, int64_t other_rows,
                                   double margin);

}  // namespace ovix::relation_guess
