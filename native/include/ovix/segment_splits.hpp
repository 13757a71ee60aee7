#pragma once
// Split search of the segment trees over frames: for one node and one split column, every candidate
// split is scored on both sides in one sweep. The node's rows are cut once into groups (the bands
// between consecutive quantile thresholds, or the categories), per-group summaries are built once,
// and each candidate's sides are unions of groups.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ovix/core.hpp"
#include "ovix/strided.hpp"

namespace ovix::segment_splits {

// How a node's rows fall into groups for one split column.
//  - continuous (n_categories == 0): the candidates are the distinct linear quantiles (numpy's default
//    method) of the base rows' values at `fractions`, or `thresholds` when given; group g holds the
//    values in (t[g-1], t[g]], the last group those above every threshold; a missing value is in no
//    group. Candidate k's left side is groups 0..k, its right side groups k+1..K.
//  - categorical (n_categories > 0): the values are category codes 0..n-1; any other value (missing,
//    or a category the base rows lack) is in group n. Candidate c's left side is group c, its right
//    side every other group.
struct Partition {
  bool categorical = false;
  std::vector<double> thresholds;
  std::size_t n_candidates = 0;
  std::size_t n_groups = 0;
  std::vector<int32_t> base_group;  // per base row; -1: in no side
  std::vector<int32_t> comp_group;  // per comparison row
};

// The passes over a node's rows below are cut over the cores when the node is large enough to pay for
// the threads; `threads` (when not 0) fixes how many parts they are cut into. Whatever the cut, every
// count and every double comes out the same.

// The candidates of one split column (thresholds and group count) without the rows' groups.
Partition split_candidates(std::span<const double> base_split, int64_t n_categories, std::span<const double> fractions,
                           std::span<const double> thresholds, std::size_t threads = 0);

Partition make_partition(std::span<const double> base_split, std::span<const double> comp_split, int64_t n_categories,
                         std::span<const double> fractions, std::span<const double> thresholds,
                         std::size_t threads = 0);

// Rows per side: out[2k] rows on the left of candidate k, out[2k+1] on its right.
std::vector<int64_t> side_rows(const Partition& p, std::span<const int32_t> group, std::size_t threads = 0);
// side_rows from the rows of each group.
std::vector<int64_t> sides_of_groups(const Partition& p, std::span<const int64_t> per_group);

struct SideScores {
  std::vector<int64_t> rows;     // 2 per candidate: base rows left, right
  std::vector<double> scores;    // 2 per candidate
  std::vector<uint8_t> present;  // 2 per candidate: 0 where the side has no score
};

// Population stability index of the score values of the base rows against those of the comparison
// rows on each side, binned as the measure bins two raw samples: `edges` when given, else
// `number_of_bins` (0: the default count for the side's size) equal-width bins from the side's
// smallest to its largest value. Each sample comes as its values without the missing ones, ascending
// (`*_sorted`), and the row of each (`*_order`). A side without a base or a comparison value has none.
// The measures of two binned samples the psi sweeps can take: the population stability index, or the
// Jensen-Shannon distance of the same shares, or both (the scores then hold the psi of every side
// followed by the Jensen-Shannon distance of every side).
enum class BinnedMeasure : int64_t { psi = 0, jensen_shannon = 1, both = 2 };

SideScores psi_sweep(const Partition& p, std::span<const double> base_sorted, std::span<const int64_t> base_order,
                     std::span<const double> comp_sorted, std::span<const int64_t> comp_order, int64_t number_of_bins,
                     std::span<const double> edges, BinnedMeasure measure = BinnedMeasure::psi);

// The bin of each value among `edges` (ascending), as the measure bins a sample with given edges:
// bins half-open, the last one closed; -1 for a missing value, edges.size() - 1 (past the last bin)
// for a value outside the edges.
std::vector<int32_t> bin_codes(std::span<const double> values, std::span<const double> edges);

// psi_sweep with given edges, from each row's split value and the bin code of its score value
// (`bin_codes`, `bins` bins): the same sides and scores, counted per group and bin in one pass over
// each sample instead of from the samples sorted. The partition needs no groups of its own.
SideScores binned_psi_sweep(const Partition& p, std::span<const double> base_split, std::span<const int32_t> base_bins,
                            std::span<const double> comp_split, std::span<const int32_t> comp_bins, int64_t bins,
                            BinnedMeasure measure = BinnedMeasure::psi, std::size_t threads = 0);

// psi_sweep for a categorical score column, from each row's split value and the code of its score
// category (0 .. n_categories - 1, n_categories for a missing value): each side's shares of its
// categories, listed as the measure lists them for two raw samples (in the order they first appear in
// the side's base rows, then in its comparison rows; a category on neither sample of the side is not
// listed), so that the sums run in the measure's order. Missing values count among a side's rows, not
// its shares: the measure reads the values present.
SideScores category_psi_sweep(const Partition& p, std::span<const double> base_split, std::span<const int32_t> base_codes,
                              std::span<const double> comp_split, std::span<const int32_t> comp_codes,
                              int64_t n_categories, BinnedMeasure measure = BinnedMeasure::psi,
                              std::size_t threads = 0);

struct KsSides {
  std::vector<int64_t> rows;        // 2 per candidate: base rows left, right
  std::vector<double> statistic;    // 2 per candidate; NaN where the side has no statistic
  std::vector<int64_t> base_size;   // 2 per candidate: base values on the side
  std::vector<int64_t> comp_size;   // 2 per candidate: comparison values on the side
};

// Two-sided two-sample Kolmogorov-Smirnov statistic of the score values of the base rows against
// those of the comparison rows on each side, as the measure computes it on two raw samples (the
// empirical distribution functions compared after every copy of each value), missing score values left
// out. The samples come as for psi_sweep. A side without a present base or comparison value has NaN; so
// have both sides of a candidate with a side of fewer than `min_side_rows` base rows, which is not walked.
KsSides ks_sweep(const Partition& p, std::span<const double> base_sorted, std::span<const int64_t> base_order,
                 std::span<const double> comp_sorted, std::span<const int64_t> comp_order, int64_t min_side_rows = 0,
                 std::size_t threads = 0);

// The values of two samples (each as for psi_sweep) merged in value order, a base value before an equal
// comparison value: per merged value its row (a base row as it is, comparison row c as -1 - c), and
// whether the next merged value differs (1 for the last). The same for every split column of a node.
struct MergedSamples {
  std::vector<int64_t> row;
  std::vector<uint8_t> run_end;
};

MergedSamples merge_samples(std::span<const double> base_sorted, std::span<const int64_t> base_order,
                            std::span<const double> comp_sorted, std::span<const int64_t> comp_order,
                            std::size_t threads = 0);

// ks_sweep from the node's samples merged once (merge_samples).
KsSides ks_sweep(const Partition& p, std::span<const int64_t> merged_rows, std::span<const uint8_t> merged_run_end,
                 int64_t min_side_rows = 0, std::size_t threads = 0);

// Rows of each class on each side: out[(2k + side) * n_classes + class]; a class code outside
// 0..n_classes-1 counts in no class.
std::vector<int64_t> side_class_counts(const Partition& p, std::span<const int32_t> group,
                                       std::span<const int64_t> classes, int64_t n_classes, std::size_t threads = 0);
// side_class_counts from the rows of each group and class: per_group[g * n_classes + class].
std::vector<int64_t> class_sides_of_groups(const Partition& p, std::span<const int64_t> per_group, std::size_t n_classes);

// Concept drift of one side from its two class tables (target class t x feature class f, row-major):
// the largest distance over the feature classes present on both sides between the target's
// conditional shares, columns of a class absent from either side skipped, 0.0 when the first column
// is skipped. The distance is the Kullback-Leibler divergence of the comparison from the base column,
// an empty class counting with a share of 0.0001 on either side.
double conditional_kl(std::span<const int64_t> base_table, std::span<const int64_t> comp_table, std::size_t n_target,
                      std::size_t n_feature);

// The distances conditional_distance can take between two columns of conditional shares: the
// Kullback-Leibler divergence (an empty class floored as above), the Jensen-Shannon distance
// (natural logarithm) and the earth mover's distance over the classes' positions 0, 1, ...
enum class ConditionalMeasure : int64_t { kl = 0, jensen_shannon = 1, earth_mover = 2 };

// conditional_kl with the given distance in place of the divergence.
double conditional_distance(std::span<const int64_t> base_table, std::span<const int64_t> comp_table,
                            std::size_t n_target, std::size_t n_feature, ConditionalMeasure measure);

// Pearson's r of x and y among the rows of each class on each side: out[(2k + side) * n_classes + c],
// NaN where a side's class has fewer than 2 rows, a missing value, or a constant x or y. A class
// code outside 0..n_classes-1 counts in no class.
std::vector<double> side_correlations(const Partition& p, std::span<const int32_t> group, std::span<const double> x,
                                      std::span<const double> y, std::span<const int64_t> classes, int64_t n_classes);

// The class sweep of one continuous column over a node's rows, at the quantiles of its values.
struct ClassSweep {
  std::vector<double> thresholds;
  std::vector<int64_t> rows;    // 2 per candidate: rows left, right
  std::vector<int64_t> counts;  // (2k + side) * n_classes + class
  bool spread = false;          // whether the node's values hold two distinct numbers (missing ones left out)
};

// The class sweeps of several continuous columns of one node: each column's values and each row's class
// are read at the node's rows (`rows`, positions into every column and into `classes`), the candidates
// are the distinct quantiles at `fractions`, and the columns are shared out over up to `workers`
// threads. Each column's sweep is the one make_partition, side_rows and side_class_counts give for the
// node's values, however many threads run.
//
// A column may come with its present values sorted (`sorted[j]`: the rows of the whole column's present
// values in ascending order of value, and those values; empty when not given): a node holding a third
// of the rows or more then reads its values in order by walking the sorted column, instead of ordering
// them itself; the sweep is the same.
struct SortedColumn {
  std::span<const int32_t> order;
  std::span<const double> values;
};

template <typename Row>
std::vector<ClassSweep> node_class_sweeps(std::span<const strided_span<const double>> columns,
                                          std::span<const Row> rows, std::span<const int64_t> classes,
                                          int64_t n_classes, std::span<const double> fractions, std::size_t workers,
                                          std::span<const SortedColumn> sorted = {});

// The median split of several continuous columns of one node too small for a quantile grid: each
// column's values and each row's class are read at the node's rows, as node_class_sweeps reads them.
// `median` is numpy.median of the node's present values; unless the values are not spread or the
// median is their largest value (where the caller picks another threshold), `rows` holds the rows at
// most the median and above it, and `counts` (side * n_classes + class) the rows of each class there.
struct MedianSplit {
  bool spread = false;  // whether the node's values hold two distinct numbers (missing ones left out)
  bool at_maximum = false;
  double median = 0.0;
  std::vector<int64_t> rows;
  std::vector<int64_t> counts;
};

template <typename Row>
std::vector<MedianSplit> node_median_splits(std::span<const strided_span<const double>> columns,
                                            std::span<const Row> rows, std::span<const int64_t> classes,
                                            int64_t n_classes, std::size_t workers);

// The rows of a node (ascending positions into `column`) on each side of a threshold: those whose value
// is at most `value`, and those above it; a missing value is on neither side.
template <typename Row>
std::pair<std::vector<Row>, std::vector<Row>> threshold_split_rows(strided_span<const double> column,
                                                                   std::span<const Row> rows, double value);

// The rows at `positions` (each below `length`) out of `length` as numpy.packbits packs a boolean mask:
// row r in bit 7 - r % 8 of byte r / 8.
template <typename Row>
std::vector<uint8_t> packed_rows(std::span<const Row> positions, std::size_t length);

// Rows and rows per class of each code among a node's rows (`rows`, positions into `codes` and
// `classes`): rows[code] for codes 0..n_codes-1, rows[n_codes] for every other code (missing);
// classes[code * n_classes + class] likewise, a class outside 0..n_classes-1 counted in no class.
struct CodeClassCounts {
  std::vector<int64_t> rows;
  std::vector<int64_t> classes;
};

template <typename Row>
CodeClassCounts node_code_class_counts(std::span<const int32_t> codes, std::span<const Row> rows,
                                       std::span<const int64_t> classes, int64_t n_codes, int64_t n_classes);

}  // namespace ovix::segment_splits
