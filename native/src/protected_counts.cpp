#include "ovix/protected_counts.hpp"

#include <array>

namespace ovix::protected_counts {

std::vector<int64_t> cell_counts(std::span<const uint8_t> cells, std::span<const uint8_t> masks, int64_t n_subsets) {
  if (n_subsets < 0) throw invalid_argument("n_subsets: expected a count that is not negative");
  const std::size_t n = cells.size();
  const auto subsets = static_cast<std::size_t>(n_subsets);
  if (masks.size() != subsets * n) throw invalid_argument("masks: expected one byte per row for every subset");
  std::vector<int64_t> counts(subsets * 5, 0);
  for (std::size_t s = 0; s < subsets; ++s) {
    const uint8_t* mask = masks.data() + s * n;
    // Counts of the 16 flag patterns, folded into the four cells once the subset is read. Four
    // tables take turns so that consecutive rows of the same pattern do not wait on each other.
    std::array<std::array<int64_t, 16>, 4> tables{};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      tables[0][cells[i] & 15u] += mask[i] != 0;
      tables[1][cells[i + 1] & 15u] += mask[i + 1] != 0;
      tables[2][cells[i + 2] & 15u] += mask[i + 2] != 0;
      tables[3][cells[i + 3] & 15u] += mask[i + 3] != 0;
    }
    for (; i < n; ++i) tables[0][cells[i] & 15u] += mask[i] != 0;
    std::array<int64_t, 16> by_pattern{};
    int64_t members = 0;
    for (unsigned pattern = 0; pattern < 16; ++pattern) {
      by_pattern[pattern] = tables[0][pattern] + tables[1][pattern] + tables[2][pattern] + tables[3][pattern];
      members += by_pattern[pattern];
    }
    int64_t* out = counts.data() + s * 5;
    out[0] = members;
    for (unsigned pattern = 1; pattern < 16; ++pattern) {
      if (pattern & priv_pos) out[1] += by_pattern[pattern];
      if (pattern & priv_neg) out[2] += by_pattern[pattern];
      if (pattern & unpriv_pos) out[3] += by_pattern[pattern];
      if (pattern & unpriv_neg) out[4] += by_pattern[pattern];
    }
  }
  return counts;
}

}  // namespace ovix::protected_counts
