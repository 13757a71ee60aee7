// Split search of the segment trees over frames: one call scores every candidate of one column.
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cmath>

#include "common.hpp"
#include "domains.hpp"
#include "ovix/segment_splits.hpp"

namespace nb = nanobind;
using namespace ovix::bind;
namespace ss = ovix::segment_splits;

namespace {

using doubles = in_array<double>;
using longs = in_array<int64_t>;
using ints = in_array<int32_t>;

// 0: as many threads as the work pays for; otherwise exactly that many parts (the results are the same).
std::size_t thread_count(int64_t threads) {
  // Checked before the cast, since a negative number would wrap into a huge unsigned count of
  // parts.
  if (threads < 0) throw ovix::invalid_argument("threads must not be negative");
  return static_cast<std::size_t>(threads);
}

// The cast makes no check of its own, so the range test here has to agree with the enumerators of
// BinnedMeasure, and a new measure needs both changed.
ss::BinnedMeasure binned_measure(int64_t measure) {
  if (measure < 0 || measure > 2) throw ovix::invalid_argument("measure must be 0 (psi), 1 (jensen_shannon) or 2 (both)");
  return static_cast<ss::BinnedMeasure>(measure);
}

// Scores each candidate split of one column by the drift of a score column between base and
// comparison rows. The split columns are in row order, while the score values arrive sorted, each
// with an order array that names the row it came from.
std::tuple<out_array<double>, out_array<int64_t>, out_array<double>, out_array<uint8_t>> psi_sweep(
    const doubles& base_split, const doubles& base_sorted, const longs& base_order, const doubles& comp_split,
    const doubles& comp_sorted, const longs& comp_order, int64_t n_categories, const doubles& fractions,
    const doubles& thresholds, int64_t number_of_bins, const doubles& edges, int64_t measure) {
  // Converted before the lock is released, so a bad code fails before any work is done.
  const ss::BinnedMeasure binned = binned_measure(measure);
  ss::Partition p;
  ss::SideScores found;
  {
    nb::gil_scoped_release release;
    // The partition comes first because the sweep reads from it which rows fall on which side of
    // each candidate.
    p = ss::make_partition(as_span(base_split), as_span(comp_split), n_categories, as_span(fractions),
                           as_span(thresholds));
    found = ss::psi_sweep(p, as_span(base_sorted), as_span(base_order), as_span(comp_sorted), as_span(comp_order),
                          number_of_bins, as_span(edges), binned);
  }
  // The thresholds come from the partition and the other arrays from the sweep. Candidate i owns
  // thresholds[i] and the sides 2i (left) and 2i + 1 (right), so candidate 3 has entries 6 and 7.
  // With measure 2 the scores are twice as long: given 4 candidates, side 5 has its psi at 5 and
  // its Jensen-Shannon distance at 13.
  return {to_numpy(std::move(p.thresholds)), to_numpy(std::move(found.rows)), to_numpy(std::move(found.scores)),
          to_numpy(std::move(found.present))};
}

using KsFound = std::tuple<out_array<double>, out_array<int64_t>, out_array<double>, out_array<int64_t>, out_array<int64_t>>;

// The Kolmogorov-Smirnov sweep of one split column over the node's merged samples (with the GIL released).
KsFound swept_ks(const doubles& base_split, const doubles& comp_split, std::span<const int64_t> merged_rows,
                 std::span<const uint8_t> merged_run_end, int64_t n_categories, const doubles& fractions,
                 const doubles& thresholds, int64_t min_side_rows, std::size_t parts) {
  // Must be entered with the lock released, as both callers do. The spans of merged rows are only
  // borrowed, so the caller keeps their storage alive until this returns.
  ss::Partition p = ss::make_partition(as_span(base_split), as_span(comp_split), n_categories, as_span(fractions),
                                       as_span(thresholds), parts);
  ss::KsSides found = ss::ks_sweep(p, merged_rows, merged_run_end, min_side_rows, parts);
  // Taken back only to build the arrays. It is declared last and so destroyed first: the result is
  // complete by then, and what is freed afterwards without the lock is plain C++ memory.
  nb::gil_scoped_acquire acquire;
  return {to_numpy(std::move(p.thresholds)), to_numpy(std::move(found.rows)), to_numpy(std::move(found.statistic)),
          to_numpy(std::move(found.base_size)), to_numpy(std::move(found.comp_size))};
}

// Merges the two samples and sweeps in one call. For several split columns of the same node,
// merge_ranked followed by merged_ks_sweep does the merge once instead of once per column.
KsFound ks_sweep(const doubles& base_split, const doubles& base_sorted, const longs& base_order, const doubles& comp_split,
                 const doubles& comp_sorted, const longs& comp_order, int64_t n_categories, const doubles& fractions,
                 const doubles& thresholds, int64_t min_side_rows, int64_t threads) {
  const std::size_t parts = thread_count(threads);
  // Stays released to the end of the function. The result of swept_ks is constructed directly in
  // the caller's place, so no Python object is moved or dropped here without the lock.
  nb::gil_scoped_release release;
  // Has to be a named local: swept_ks reads its two vectors through spans until it returns.
  const ss::MergedSamples merged =
      ss::merge_samples(as_span(base_sorted), as_span(base_order), as_span(comp_sorted), as_span(comp_order), parts);
  return swept_ks(base_split, comp_split, merged.row, merged.run_end, n_categories, fractions, thresholds,
                  min_side_rows, parts);
}

// The merge depends on the score values and not on a split column, which is why it can be reused.
// Base rows are stored as they are and comparison row r as -1 - r, so that row 0 can be told from
// base row 0: comparison row 4 becomes -5, and -1 - (-5) gives 4 back. Base values 1, 2 and
// comparison values 2, 3, each in row order, merge to the rows 0, 1, -1, -2.
std::tuple<out_array<int64_t>, out_array<uint8_t>> merge_ranked(const doubles& base_sorted, const longs& base_order,
                                                                const doubles& comp_sorted, const longs& comp_order,
                                                                int64_t threads) {
  const std::size_t parts = thread_count(threads);
  ss::MergedSamples merged;
  {
    nb::gil_scoped_release release;
    merged = ss::merge_samples(as_span(base_sorted), as_span(base_order), as_span(comp_sorted), as_span(comp_order), parts);
  }
  return {to_numpy(std::move(merged.row)), to_numpy(std::move(merged.run_end))};
}

// The merged arrays must come from the same node as the split columns, because the row numbers in
// them index base_split and comp_split. The run ends matter as much as the rows: the two
// distribution functions may be compared only after the last of a run of equal values, or ties
// would add a false gap.
KsFound merged_ks_sweep(const doubles& base_split, const doubles& comp_split, const longs& merged_rows,
                        const in_array<uint8_t>& merged_run_end, int64_t n_categories, const doubles& fractions,
                        const doubles& thresholds, int64_t min_side_rows, int64_t threads) {
  const std::size_t parts = thread_count(threads);
  nb::gil_scoped_release release;
  return swept_ks(base_split, comp_split, as_span(merged_rows), as_span(merged_run_end), n_categories, fractions,
                  thresholds, min_side_rows, parts);
}

using SweepFound = std::tuple<out_array<double>, out_array<int64_t>, out_array<double>, out_array<uint8_t>>;
using ValueSweep = ss::SideScores (*)(const ss::Partition&, std::span<const double>, std::span<const int32_t>,
                                      std::span<const double>, std::span<const int32_t>, int64_t, ss::BinnedMeasure,
                                      std::size_t);

// The psi-family sweeps differ only in what each row's value is (a bin or a category code) and how many.
SweepFound value_sweep(ValueSweep sweep, const doubles& base_split, const ints& base_values, const doubles& comp_split,
                       const ints& comp_values, int64_t n_categories, const doubles& fractions,
                       const doubles& thresholds, int64_t values, int64_t measure, int64_t threads) {
  // Both codes are checked while the lock is still held, before the candidates are computed.
  const ss::BinnedMeasure binned = binned_measure(measure);
  const std::size_t parts = thread_count(threads);
  ss::Partition p;
  ss::SideScores found;
  {
    nb::gil_scoped_release release;
    // Only the base rows decide the candidate thresholds here; the comparison split values go to
    // the sweep alone, which places them on the sides itself.
    p = ss::split_candidates(as_span(base_split), n_categories, as_span(fractions), as_span(thresholds), parts);
    // The sweep is a plain function pointer, so a further measure on coded values only needs a
    // kernel with the ValueSweep signature. The argument named values is the number of distinct
    // bins or categories, not a column.
    found = sweep(p, as_span(base_split), as_span(base_values), as_span(comp_split), as_span(comp_values), values,
                  binned, parts);
  }
  return {to_numpy(std::move(p.thresholds)), to_numpy(std::move(found.rows)), to_numpy(std::move(found.scores)),
          to_numpy(std::move(found.present))};
}

// Takes the codes that bin_codes makes, so the edges are applied once and the codes serve many
// split columns. With 11 edges there are 10 bins, coded 0 to 9; a missing value is -1 and a value
// outside the edges is 10.
SweepFound binned_psi_sweep(const doubles& base_split, const ints& base_bins, const doubles& comp_split,
                            const ints& comp_bins, int64_t n_categories, const doubles& fractions,
                            const doubles& thresholds, int64_t bins, int64_t measure, int64_t threads) {
  return value_sweep(&ss::binned_psi_sweep, base_split, base_bins, comp_split, comp_bins, n_categories, fractions,
                     thresholds, bins, measure, threads);
}

// The code equal to categories marks a missing value: with 5 categories the codes are 0 to 4, and
// 5 means missing. This differs from the bin codes, where missing is -1, so the two kinds of
// column are not interchangeable.
SweepFound category_psi_sweep(const doubles& base_split, const ints& base_codes, const doubles& comp_split,
                              const ints& comp_codes, int64_t n_categories, const doubles& fractions,
                              const doubles& thresholds, int64_t categories, int64_t measure, int64_t threads) {
  return value_sweep(&ss::category_psi_sweep, base_split, base_codes, comp_split, comp_codes, n_categories, fractions,
                     thresholds, categories, measure, threads);
}

// Counts the classes on both sides of each candidate for a single data set, from which the caller
// can work out an impurity.
std::tuple<out_array<double>, out_array<int64_t>, out_array<int64_t>> class_sweep(
    const doubles& split, const longs& classes, int64_t n_classes, int64_t n_categories, const doubles& fractions,
    const doubles& thresholds) {
  ss::Partition p;
  std::vector<int64_t> rows, counts;
  {
    nb::gil_scoped_release release;
    // There is no comparison sample, so its split values are an empty span and only base_group is
    // read below.
    p = ss::make_partition(as_span(split), {}, n_categories, as_span(fractions), as_span(thresholds));
    rows = ss::side_rows(p, p.base_group);
    // The count of a class on a side stands at side * n_classes + class. With 3 classes, the right
    // side of candidate 1 is side 3, and its class 2 is at entry 11.
    counts = ss::side_class_counts(p, p.base_group, as_span(classes), n_classes);
  }
  return {to_numpy(std::move(p.thresholds)), to_numpy(std::move(rows)), to_numpy(std::move(counts))};
}

using ClassSwept = std::tuple<out_array<double>, out_array<int64_t>, out_array<int64_t>, bool>;

// The spans refer to the memory of the arrays, so the columns must outlive them. Their order is
// kept, as later steps match columns by index. Strided views allow a column that is a slice of a
// row-major table.
std::vector<ovix::strided_span<const double>> strided_spans(const std::vector<in_strided<double>>& columns) {
  std::vector<ovix::strided_span<const double>> spans;
  spans.reserve(columns.size());
  for (const auto& column : columns) spans.push_back(as_strided(column));
  return spans;
}

template <typename Row>
std::vector<ClassSwept> sorted_node_class_sweeps(const std::vector<in_strided<double>>& columns,
                                                 const std::vector<ints>& orders, const std::vector<doubles>& sorted_values,
                                                 const in_array<Row>& rows, const longs& classes, int64_t n_classes,
                                                 const doubles& fractions, int64_t workers) {
  // Zero is refused here, unlike the threads argument of the other sweeps, where it leaves the
  // choice to the kernel.
  if (workers < 1) throw ovix::invalid_argument("workers must be positive");
  // An empty orders means that no sorted values are given; otherwise entry j of both lists belongs
  // to column j. The check also keeps the pairing loop below from reading past the end of
  // sorted_values.
  if (!orders.empty() && (orders.size() != columns.size() || sorted_values.size() != columns.size()))
    throw ovix::invalid_argument("orders and sorted_values must have one entry per column");
  // The views are made while the lock is held, so the worker threads handle only plain spans and
  // no Python objects.
  const auto spans = strided_spans(columns);
  std::vector<ss::SortedColumn> sorted;
  sorted.reserve(orders.size());
  // These are views as well, so the order and value arrays are not duplicated for the node.
  for (std::size_t j = 0; j < orders.size(); ++j) sorted.push_back({as_span(orders[j]), as_span(sorted_values[j])});
  std::vector<ss::ClassSweep> found;
  {
    nb::gil_scoped_release release;
    // The row positions are common to all columns and to classes, so one rows array describes the
    // node. The sorted columns are an aid to speed only and do not change the sweeps.
    found = ss::node_class_sweeps<Row>(spans, as_span(rows), as_span(classes), n_classes, as_span(fractions),
                                       static_cast<std::size_t>(workers), sorted);
  }
  std::vector<ClassSwept> out;
  out.reserve(found.size());
  // The results stay in column order, whatever order the workers finished in, because the caller
  // has only the index to tell them apart. spread is a plain flag telling whether the column can
  // be split in this node.
  for (auto& column : found)
    out.emplace_back(to_numpy(std::move(column.thresholds)), to_numpy(std::move(column.rows)),
                     to_numpy(std::move(column.counts)), column.spread);
  return out;
}

// The same sweep without sorted columns: the two empty lists pass the length check of
// sorted_node_class_sweeps and leave its pairing loop with nothing to do.
template <typename Row>
std::vector<ClassSwept> node_class_sweeps(const std::vector<in_strided<double>>& columns, const in_array<Row>& rows,
                                          const longs& classes, int64_t n_classes, const doubles& fractions,
                                          int64_t workers) {
  return sorted_node_class_sweeps<Row>(columns, {}, {}, rows, classes, n_classes, fractions, workers);
}

// Splits a node's rows once a threshold has been chosen, keeping the row type so that the parts
// can be passed on as the rows of the child nodes. The parts can be shorter than rows together:
// for values 1, NaN, 5 in rows 0, 1, 2 and threshold 1, the left part is row 0, the right part is
// row 2, and row 1 is dropped.
template <typename Row>
std::tuple<out_array<Row>, out_array<Row>> threshold_split_rows(const in_strided<double>& column, const in_array<Row>& rows,
                                                                double value) {
  const auto span = as_strided(column);
  std::pair<std::vector<Row>, std::vector<Row>> found;
  {
    nb::gil_scoped_release release;
    found = ss::threshold_split_rows<Row>(span, as_span(rows), value);
  }
  return {to_numpy(std::move(found.first)), to_numpy(std::move(found.second))};
}

// Eight rows share a byte, the first in its highest bit, and the last byte is filled up with
// zeros. Positions 0 and 9 with length 10 give the two bytes 128 and 64.
template <typename Row>
out_array<uint8_t> packed_rows(const in_array<Row>& positions, int64_t length) {
  // Tested while still signed: after the cast a negative length would ask for an enormous mask.
  if (length < 0) throw ovix::invalid_argument("length must not be negative");
  std::vector<uint8_t> bits;
  {
    nb::gil_scoped_release release;
    bits = ss::packed_rows<Row>(as_span(positions), static_cast<std::size_t>(length));
  }
  return to_numpy(std::move(bits));
}

using MedianSplitFound = std::tuple<bool, bool, double, out_array<int64_t>, out_array<int64_t>>;

// Tries one split per column, at the median, where the class sweeps try several quantiles. A
// median equal to the largest value leaves no row above it: 1, 5, 5 has median 5 and cannot be
// split there, while 1, 2, 9 splits into two rows and one.
template <typename Row>
std::vector<MedianSplitFound> node_median_splits(const std::vector<in_strided<double>>& columns,
                                                 const in_array<Row>& rows, const longs& classes, int64_t n_classes,
                                                 int64_t workers) {
  if (workers < 1) throw ovix::invalid_argument("workers must be positive");
  const auto spans = strided_spans(columns);
  std::vector<ss::MedianSplit> found;
  {
    nb::gil_scoped_release release;
    found = ss::node_median_splits<Row>(spans, as_span(rows), as_span(classes), n_classes,
                                        static_cast<std::size_t>(workers));
  }
  std::vector<MedianSplitFound> out;
  out.reserve(found.size());
  // Columns that cannot be split still get an entry, with empty counts, so that entry j keeps
  // belonging to column j. Test the two flags before indexing the counts.
  for (auto& column : found)
    out.emplace_back(column.spread, column.at_maximum, column.median, to_numpy(std::move(column.rows)),
                     to_numpy(std::move(column.counts)));
  return out;
}

// Class counts per category of a coded column, for the rows of one node. The rows result has one
// entry more than n_codes: with 3 codes, a row coded -1 or 7 is counted in entry 3. With 2
// classes, code 2 and class 1 are counted at 2 * 2 + 1 = 5.
template <typename Row>
std::tuple<out_array<int64_t>, out_array<int64_t>> node_code_class_counts(const ints& codes, const in_array<Row>& rows,
                                                                          const longs& classes, int64_t n_codes,
                                                                          int64_t n_classes) {
  ss::CodeClassCounts found;
  {
    nb::gil_scoped_release release;
    found = ss::node_code_class_counts<Row>(as_span(codes), as_span(rows), as_span(classes), n_codes, n_classes);
  }
  return {to_numpy(std::move(found.rows)), to_numpy(std::move(found.classes))};
}

// Measures for each side how far the relation of target and feature differs between base and
// comparison rows. Each row carries one joint class that encodes both, so a side's counts form a
// flat table of n_target rows by n_feature columns.
std::tuple<out_array<double>, out_array<int64_t>, out_array<double>, out_array<uint8_t>> concept_sweep(
    const doubles& base_split, const longs& base_classes, const doubles& comp_split, const longs& comp_classes,
    int64_t n_target, int64_t n_feature, int64_t n_categories, const doubles& fractions, const doubles& thresholds,
    int64_t measure) {
  if (measure < 0 || measure > 2) throw ovix::invalid_argument("measure must be 0 (kl), 1 (jensen_shannon) or 2 (earth_mover)");
  ss::Partition p;
  std::vector<int64_t> rows;
  std::vector<double> scores;
  std::vector<uint8_t> present;
  {
    nb::gil_scoped_release release;
    // Each factor is tested by itself, as two negative numbers would give a positive product: -2
    // and -3 would pass as 6 cells. Throwing in this block is fine, because unwinding takes the
    // lock back before the error reaches Python.
    if (n_target < 0 || n_feature < 0) throw ovix::invalid_argument("class counts must not be negative");
    p = ss::make_partition(as_span(base_split), as_span(comp_split), n_categories, as_span(fractions),
                           as_span(thresholds));
    rows = ss::side_rows(p, p.base_group);
    // The joint class is t * n_feature + f: with 3 feature classes, target 1 and feature 2 make
    // class 5.
    const int64_t m = n_target * n_feature;
    // Both tables are counted under the same partition and with the same number of cells, so equal
    // offsets in base and comp mean the same side and cell.
    const auto base = ss::side_class_counts(p, p.base_group, as_span(base_classes), m);
    const auto comp = ss::side_class_counts(p, p.comp_group, as_span(comp_classes), m);
    // The defaults stand for a side without a score. The loop overwrites them only where both
    // samples have rows, so a skipped side keeps NaN and 0.
    scores.assign(2 * p.n_candidates, NAN);
    present.assign(2 * p.n_candidates, 0);
    const auto cells = static_cast<std::size_t>(m);
    for (std::size_t side = 0; side < 2 * p.n_candidates; ++side) {
      // Views of this side's block in each table. With 6 cells, side 3 covers entries 18 to 23.
      const std::span<const int64_t> b(base.data() + side * cells, cells), c(comp.data() + side * cells, cells);
      int64_t nb_rows = 0, nc_rows = 0;
      // The totals are taken over the table's cells, so they count the rows that the distance will
      // see.
      for (std::size_t i = 0; i < cells; ++i) {
        nb_rows += b[i];
        nc_rows += c[i];
      }
      if (nb_rows == 0 || nc_rows == 0) continue;  // a side without base or comparison rows has no score
      scores[side] = ss::conditional_distance(b, c, static_cast<std::size_t>(n_target),
                                              static_cast<std::size_t>(n_feature),
                                              static_cast<ss::ConditionalMeasure>(measure));
      // Kept apart from the score, so a caller need not take NaN as the sign of a side that was
      // skipped.
      present[side] = 1;
    }
  }
  // rows holds the base rows of each side only; the comparison rows influence the scores but are
  // not reported.
  return {to_numpy(std::move(p.thresholds)), to_numpy(std::move(rows)), to_numpy(std::move(scores)),
          to_numpy(std::move(present))};
}

// Scores a single pair of tables with the kernel that concept_sweep applies to each side, so a
// node and its candidate splits can be compared on one scale. Both tables use the flat layout t *
// n_feature + f and the same two sizes.
double conditional_distance(const longs& base_table, const longs& comp_table, int64_t n_target, int64_t n_feature,
                            int64_t measure) {
  if (measure < 0 || measure > 2) throw ovix::invalid_argument("measure must be 0 (kl), 1 (jensen_shannon) or 2 (earth_mover)");
  // The sizes become unsigned below, where a negative one would turn into a huge table dimension.
  if (n_target < 0 || n_feature < 0) throw ovix::invalid_argument("class counts must not be negative");
  // May stay released until the end, since the result is a plain double and no Python object is
  // created.
  nb::gil_scoped_release release;
  return ss::conditional_distance(as_span(base_table), as_span(comp_table), static_cast<std::size_t>(n_target),
                                  static_cast<std::size_t>(n_feature), static_cast<ss::ConditionalMeasure>(measure));
}

// Correlates x with y separately for each class on each side of each candidate. All of split, x, y
// and classes describe the same rows in the same order.
std::tuple<out_array<double>, out_array<int64_t>, out_array<double>> correlation_sweep(
    const doubles& split, const doubles& x, const doubles& y, const longs& classes, int64_t n_classes,
    int64_t n_categories, const doubles& fractions, const doubles& thresholds) {
  ss::Partition p;
  std::vector<int64_t> rows;
  std::vector<double> r;
  {
    nb::gil_scoped_release release;
    // A single sample again, so the comparison split is empty and base_group covers all the rows.
    p = ss::make_partition(as_span(split), {}, n_categories, as_span(fractions), as_span(thresholds));
    rows = ss::side_rows(p, p.base_group);
    // Uses the partition that gave the thresholds and the row counts, which keeps the three
    // results aligned by side.
    r = ss::side_correlations(p, p.base_group, as_span(x), as_span(y), as_span(classes), n_classes);
  }
  return {to_numpy(std::move(p.thresholds)), to_numpy(std::move(rows)), to_numpy(std::move(r))};
}

}  // namespace

// Several entries build on one another: merge_ranked feeds merged_ks_sweep, bin_codes feeds
// binned_psi_sweep, and threshold_split_rows yields rows for the node sweeps. A change to the
// layout of one result has to be carried through to the function that reads it.
void init_segment_splits(nb::module_& sub) {
  sub.doc() = "Split search of the segment trees over frames: every candidate of one column in one sweep";
  sub.def("psi_sweep", &psi_sweep, nb::arg("base_split"), nb::arg("base_sorted"), nb::arg("base_order"),
          nb::arg("comp_split"), nb::arg("comp_sorted"), nb::arg("comp_order"), nb::arg("n_categories"),
          nb::arg("fractions"), nb::arg("thresholds"), nb::arg("number_of_bins"), nb::arg("edges"),
          nb::arg("measure") = 0,
          "(thresholds, base rows per side, psi per side, side has a score); sides interleaved left, right; "
          "measure 1 gives the Jensen-Shannon distance of the same shares instead, measure 2 both (the psi of "
          "every side, then the Jensen-Shannon distance of every side).");
  // The defaults turn off the minimum side size and leave the number of threads to the kernel. A
  // side that is too small takes its sibling with it: with min_side_rows 30, base sides of 100 and
  // 20 rows both get NaN.
  sub.def("ks_sweep", &ks_sweep, nb::arg("base_split"), nb::arg("base_sorted"), nb::arg("base_order"),
          nb::arg("comp_split"), nb::arg("comp_sorted"), nb::arg("comp_order"), nb::arg("n_categories"),
          nb::arg("fractions"), nb::arg("thresholds"), nb::arg("min_side_rows") = 0, nb::arg("threads") = 0,
          "(thresholds, base rows per side, Kolmogorov-Smirnov statistic per side (NaN: none, also for both sides "
          "of a candidate with a side of fewer than min_side_rows base rows), base values per side, comparison "
          "values per side); sides interleaved left, right. threads: 0 as many as the node pays for, else the "
          "number of parts the values are cut into (the same results).");
  // The row encoding and the order of ties are a contract with merged_ks_sweep, which gets these
  // two arrays back unchanged.
  sub.def("merge_ranked", &merge_ranked, nb::arg("base_sorted"), nb::arg("base_order"), nb::arg("comp_sorted"),
          nb::arg("comp_order"), nb::arg("threads") = 0,
          "(row of each merged value: a base row, or -1 - a comparison row; whether the next merged value differs): "
          "both ranked samples merged in value order, a base value before an equal comparison value.");
  sub.def("merged_ks_sweep", &merged_ks_sweep, nb::arg("base_split"), nb::arg("comp_split"), nb::arg("merged_rows"),
          nb::arg("merged_run_end"), nb::arg("n_categories"), nb::arg("fractions"), nb::arg("thresholds"),
          nb::arg("min_side_rows") = 0, nb::arg("threads") = 0,
          "ks_sweep from the node's samples merged once by merge_ranked: the same five arrays.");
  sub.def("bin_codes", &released<ss::bin_codes>::call, nb::arg("values"), nb::arg("edges"),
          "Bin of each value among ascending edges (the last bin closed): -1 missing, len(edges) - 1 outside.");
  // bins is the number of edges less one, in line with the codes of bin_codes.
  sub.def("binned_psi_sweep", &binned_psi_sweep, nb::arg("base_split"), nb::arg("base_bins"), nb::arg("comp_split"),
          nb::arg("comp_bins"), nb::arg("n_categories"), nb::arg("fractions"), nb::arg("thresholds"), nb::arg("bins"),
          nb::arg("measure") = 0, nb::arg("threads") = 0,
          "psi_sweep with given edges, from the bin codes of the score values: the same four arrays.");
  sub.def("category_psi_sweep", &category_psi_sweep, nb::arg("base_split"), nb::arg("base_codes"),
          nb::arg("comp_split"), nb::arg("comp_codes"), nb::arg("n_categories"), nb::arg("fractions"),
          nb::arg("thresholds"), nb::arg("categories"), nb::arg("measure") = 0, nb::arg("threads") = 0,
          "psi_sweep of a categorical score column from the code of each row's category (categories: a "
          "missing value, counted among the rows but not the shares), its categories in the measure's order "
          "on each side: the same four arrays.");
  sub.def("class_sweep", &class_sweep, nb::arg("split"), nb::arg("classes"), nb::arg("n_classes"),
          nb::arg("n_categories"), nb::arg("fractions"), nb::arg("thresholds"),
          "(thresholds, rows per side, rows per side and class); sides interleaved left, right.");
  // Kept in a variable because both overloads below show the same text.
  const char* node_sweeps_doc =
      "Per column, (thresholds, rows per side, rows per side and class, whether the node's values are spread) of "
      "class_sweep over the node's rows of the column at the quantiles at fractions; rows are positions into every "
      "column and into classes; the columns are shared out over up to workers threads.";
  // One Python name with two overloads, chosen by the integer type of rows. Overloads are first
  // tried without conversion, so an int64 array reaches the second one as it is. The other pairs
  // below work in the same way, and each needs both of its registrations kept alike.
  sub.def("node_class_sweeps", &node_class_sweeps<int32_t>, nb::arg("columns"), nb::arg("rows"), nb::arg("classes"),
          nb::arg("n_classes"), nb::arg("fractions"), nb::arg("workers") = 1, node_sweeps_doc);
  sub.def("node_class_sweeps", &node_class_sweeps<int64_t>, nb::arg("columns"), nb::arg("rows"), nb::arg("classes"),
          nb::arg("n_classes"), nb::arg("fractions"), nb::arg("workers") = 1, node_sweeps_doc);
  // The counts are documented as possibly empty, so callers have to look at the two flags first.
  const char* median_splits_doc =
      "Per column, (whether the node's values are spread, whether their median is their largest value, "
      "numpy.median of the node's present values, rows at most the median and above it, rows per side and "
      "class) over the node's rows; the two counts are empty unless the values are spread and the median is "
      "below their largest value. Rows are positions into every column and into classes; the columns are "
      "shared out over up to workers threads.";
  sub.def("node_median_splits", &node_median_splits<int32_t>, nb::arg("columns"), nb::arg("rows"), nb::arg("classes"),
          nb::arg("n_classes"), nb::arg("workers") = 1, median_splits_doc);
  sub.def("node_median_splits", &node_median_splits<int64_t>, nb::arg("columns"), nb::arg("rows"), nb::arg("classes"),
          nb::arg("n_classes"), nb::arg("workers") = 1, median_splits_doc);
  // The ascending order of the given rows is a precondition that the binding does not check.
  const char* split_rows_doc =
      "(rows whose value is at most value, rows whose value is above it) of the given ascending rows of the "
      "column; a missing value is on neither side.";
  sub.def("threshold_split_rows", &threshold_split_rows<int32_t>, nb::arg("column"), nb::arg("rows"), nb::arg("value"),
          split_rows_doc);
  sub.def("threshold_split_rows", &threshold_split_rows<int64_t>, nb::arg("column"), nb::arg("rows"), nb::arg("value"),
          split_rows_doc);
  const char* packed_rows_doc = "numpy.packbits of the boolean mask of length rows that is true at positions.";
  sub.def("packed_rows", &packed_rows<int32_t>, nb::arg("positions"), nb::arg("length"), packed_rows_doc);
  sub.def("packed_rows", &packed_rows<int64_t>, nb::arg("positions"), nb::arg("length"), packed_rows_doc);
  // The sorting is paid once per column and can then serve every node, as the orders name rows of
  // the whole column rather than of the node.
  const char* sorted_sweeps_doc =
      "node_class_sweeps with each column's present values sorted: orders[j] the rows of column j's present "
      "values in ascending order of value, sorted_values[j] those values (both empty where not given). A node "
      "of a third of the rows or more reads its values in order from them; the sweeps are the same.";
  sub.def("sorted_node_class_sweeps", &sorted_node_class_sweeps<int32_t>, nb::arg("columns"), nb::arg("orders"),
          nb::arg("sorted_values"), nb::arg("rows"), nb::arg("classes"), nb::arg("n_classes"), nb::arg("fractions"),
          nb::arg("workers") = 1, sorted_sweeps_doc);
  sub.def("sorted_node_class_sweeps", &sorted_node_class_sweeps<int64_t>, nb::arg("columns"), nb::arg("orders"),
          nb::arg("sorted_values"), nb::arg("rows"), nb::arg("classes"), nb::arg("n_classes"), nb::arg("fractions"),
          nb::arg("workers") = 1, sorted_sweeps_doc);
  // The extra entry lets missing or unknown codes be passed without filtering them out first. As
  // rows with a class out of range are left out of the class counts only, those may add up to less
  // than the rows of a code.
  const char* code_counts_doc =
      "(rows of each code, rows of each code and class) among the node's rows: codes 0..n_codes-1, then one "
      "entry for every other code; class counts code * n_classes + class, a class outside 0..n_classes-1 in none.";
  sub.def("node_code_class_counts", &node_code_class_counts<int32_t>, nb::arg("codes"), nb::arg("rows"),
          nb::arg("classes"), nb::arg("n_codes"), nb::arg("n_classes"), code_counts_doc);
  sub.def("node_code_class_counts", &node_code_class_counts<int64_t>, nb::arg("codes"), nb::arg("rows"),
          nb::arg("classes"), nb::arg("n_codes"), nb::arg("n_classes"), code_counts_doc);
  sub.def("correlation_sweep", &correlation_sweep, nb::arg("split"), nb::arg("x"), nb::arg("y"), nb::arg("classes"),
          nb::arg("n_classes"), nb::arg("n_categories"), nb::arg("fractions"), nb::arg("thresholds"),
          "(thresholds, rows per side, Pearson's r per side and class); sides interleaved left, right.");
  // Here measure 0 is Kullback-Leibler and 2 is earth mover's distance. The psi sweeps number
  // their measures differently, so a code must not be carried over from one family to the other.
  sub.def("conditional_distance", &conditional_distance, nb::arg("base_table"), nb::arg("comp_table"),
          nb::arg("n_target"), nb::arg("n_feature"), nb::arg("measure") = 0,
          "Concept drift of one segment from its two class tables (t * n_feature + f counts), measured as "
          "concept_sweep measures a side.");
  sub.def("concept_sweep", &concept_sweep, nb::arg("base_split"), nb::arg("base_classes"), nb::arg("comp_split"),
          nb::arg("comp_classes"), nb::arg("n_target"), nb::arg("n_feature"), nb::arg("n_categories"),
          nb::arg("fractions"), nb::arg("thresholds"), nb::arg("measure") = 0,
          "(thresholds, base rows per side, concept drift per side, side has a score); classes are t * n_feature + f; "
          "measure 0: Kullback-Leibler, 1: Jensen-Shannon, 2: earth mover's distance.");
}
