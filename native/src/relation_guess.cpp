#include "ovix/relation_guess.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ovix/core.hpp"

namespace ovix::relation_guess {
namespace {

// -1 stands for a product beyond the 64-bit range.
inline int64_t times(int64_t product, int64_t count) {
  if (product < 0) return -1;
  if (count != 0 && product > std::numeric_limits<int64_t>::max() / count) return -1;
  return product * count;
}

inline bool within_margin(int64_t product, int64_t other_rows, double margin) {
  if (product < 0) return false;
  const double p = static_cast<double>(product);
  const double delta = std::fabs(p - margin * p);
  const double other = static_cast<double>(other_rows);
  return p - delta <= other && other <= p + delta;
}

}  // namespace

Matches find_matching_combinations(std::span<const int64_t> counts, int64_t max_depth, int64_t other_rows,
                                   double margin) {
  for (const int64_t count : counts)
    if (count < 0) throw invalid_argument("distinct counts cannot be negative");
  Matches out;
  const auto n = static_cast<int64_t>(counts.size());
  const int64_t deepest = std::min(max_depth, n);
  // One combination at a time: its positions and the running products of their prefixes.
  std::vector<int64_t> chosen;
  std::vector<int64_t> prefix;
  for (int64_t depth = 1; depth <= deepest; ++depth) {
    chosen.assign(static_cast<std::size_t>(depth), 0);
    prefix.assign(static_cast<std::size_t>(depth) + 1, 1);
    for (int64_t i = 0; i < depth; ++i) {
      chosen[static_cast<std::size_t>(i)] = i;
      prefix[static_cast<std::size_t>(i) + 1] = times(prefix[static_cast<std::size_t>(i)], counts[static_cast<std::size_t>(i)]);
    }
    while (true) {
      const int64_t product = prefix[static_cast<std::size_t>(depth)];
      if (within_margin(product, other_rows, margin)) {
        out.positions.insert(out.positions.end(), chosen.begin(), chosen.end());
        out.depths.push_back(depth);
        out.products.push_back(product);
      }
      // Next combination: the rightmost position that can still move moves by one, the rest follow it.
      int64_t i = depth - 1;
      while (i >= 0 && chosen[static_cast<std::size_t>(i)] == n - depth + i) --i;
      if (i < 0) break;
      ++chosen[static_cast<std::size_t>(i)];
      for (int64_t j = i; j < depth; ++j) {
        if (j > i) chosen[static_cast<std::size_t>(j)] = chosen[static_cast<std::size_t>(j) - 1] + 1;
        prefix[static_cast<std::size_t>(j) + 1] =
            times(prefix[static_cast<std::size_t>(j)], counts[static_cast<std::size_t>(chosen[static_cast<std::size_t>(j)])]);
      }
    }
  }
  return out;
}

}  // namespace ovix::relation_guess
