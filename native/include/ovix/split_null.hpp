#pragma once
// What random splits of pooled rows give: the null distribution of a divergence between two binned
// samples, drawn from their pooled bin counts alone, so that a histogram already counted (by any
// back-end) is all it needs and its cost does not grow with the rows.
#include <cstdint>
#include <span>
#include <vector>

#include "ovix/core.hpp"

namespace ovix::split_null {

// The divergences the null can be drawn for, on the shares of each group's cells.
enum class Divergence : int64_t { psi = 0, jensen_shannon = 1, kl_divergence = 2, earth_mover = 3 };

// One random split of the rows behind `pooled` (a count per cell): the first side's count of each cell
// when `n_first` of the rows are drawn without replacement, the rest going to the second side. Cells
// are drawn one after the other from the conditional (hypergeometric) law, exactly while a cell's
// variance is small and by the normal law, rounded, where it is large.
//
// `draws` splits, row-major (draws x cells).
std::vector<int64_t> split_counts(std::span<const int64_t> pooled, int64_t n_first, int64_t draws, uint64_t seed);

// The divergence of each of `draws` random splits (split_counts with the same seed): per group of
// cells (`groups` gives each cell's group, 0 .. G-1, the cells of a group contiguous and in bin order),
// the divergence between the two sides' shares of the group's cells, and its largest over the groups
// that hold rows on both sides (NaN where none does). An empty `groups` makes all cells one group.
// psi and kl_divergence count an empty cell with the share 0.0001, as the measures do.
std::vector<double> null_divergences(std::span<const int64_t> pooled, std::span<const int64_t> groups,
                                     int64_t n_first, int64_t divergence, int64_t draws, uint64_t seed);

}  // namespace ovix::split_null
