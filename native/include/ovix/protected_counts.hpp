#pragma once
// The four protected-group cells (privileged or unprivileged, positive or negative outcome) of
// many row subsets at once, so the protected statistics count every segment in one pass.
#include <cstdint>
#include <span>
#include <vector>

#include "ovix/core.hpp"

namespace ovix::protected_counts {

// Bits of a row's cell flags; a row may carry several (a value listed in both groups).
inline constexpr uint8_t priv_pos = 1;
inline constexpr uint8_t priv_neg = 2;
inline constexpr uint8_t unpriv_pos = 4;
inline constexpr uint8_t unpriv_neg = 8;

// For each of the n_subsets subsets (masks: n_subsets rows of cells.size() bytes, row-major,
// non-zero = member) five counts, row-major: members, then members with each of the four bits
// in the order priv_pos, priv_neg, unpriv_pos, unpriv_neg. Throws when masks does not hold
// n_subsets * cells.size() bytes.
std::vector<int64_t> cell_counts(std::span<const uint8_t> cells, std::span<const uint8_t> masks, int64_t n_subsets);

}  // namespace ovix::protected_counts
