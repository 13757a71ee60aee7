#include "ovix/segment_splits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "ovix/interpolation.hpp"
#include "ovix/measures.hpp"

namespace ovix::segment_splits {
namespace {

// The order statistics at `positions` (ascending, distinct, below the number of values) of the values
// that are not NaN. Equal-width cells over the values' range locate each position's cell, and only the
// values of those cells are sorted: two passes over the data instead of a selection per position.
std::vector<double> order_statistics(std::span<const double> values, std::size_t m, double low, double high,
                                     const std::vector<std::size_t>& positions) {
  std::vector<double> out(positions.size());
  constexpr std::size_t cells = 4096;
  if (m <= cells || !(high > low) || !std::isfinite(high - low)) {
    std::vector<double> present;
    present.reserve(m);
    for (const double v : values)
      if (!std::isnan(v)) present.push_back(v);
    std::sort(present.begin(), present.end());
    for (std::size_t i = 0; i < positions.size(); ++i) out[i] = present[positions[i]];
    return out;
  }
  // Monotone in the value, so the cells partition the sorted values into consecutive runs.
  const double scale = static_cast<double>(cells) / (high - low);
  auto cell_of = [&](double v) { return std::min(cells - 1, static_cast<std::size_t>((v - low) * scale)); };
  std::vector<std::size_t> first(cells + 1, 0);
  for (const double v : values)
    if (!std::isnan(v)) ++first[cell_of(v) + 1];
  for (std::size_t c = 0; c < cells; ++c) first[c + 1] += first[c];
  std::vector<std::size_t> cell_of_position(positions.size());
  std::vector<int32_t> slot(cells, -1);
  std::vector<std::vector<double>> wanted;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::size_t c = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), positions[i]) - first.begin()) - 1;
    cell_of_position[i] = c;
    if (slot[c] < 0) {
      slot[c] = static_cast<int32_t>(wanted.size());
      wanted.emplace_back();
      wanted.back().reserve(first[c + 1] - first[c]);
    }
  }
  for (const double v : values) {
    if (std::isnan(v)) continue;
    const int32_t s = slot[cell_of(v)];
    if (s >= 0) wanted[static_cast<std::size_t>(s)].push_back(v);
  }
  for (auto& run : wanted) std::sort(run.begin(), run.end());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::size_t c = cell_of_position[i];
    out[i] = wanted[static_cast<std::size_t>(slot[c])][positions[i] - first[c]];
  }
  return out;
}

// numpy.unique(numpy.quantile(present, fractions)) for the linear method.
std::vector<double> quantile_thresholds(std::span<const double> values, std::span<const double> fractions) {
  std::size_t m = 0;
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (const double v : values) {
    if (std::isnan(v)) continue;
    ++m;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  std::vector<double> out;
  if (m == 0 || fractions.empty()) return out;
  const double last = static_cast<double>(m - 1);
  std::vector<std::size_t> positions;
  for (const double f : fractions) {
    if (!(f >= 0.0 && f <= 1.0)) throw invalid_argument("quantile fractions must lie between 0 and 1");
    const auto below = static_cast<std::size_t>(std::floor(last * f));
    positions.push_back(std::min(below, m - 1));
    positions.push_back(std::min(below + 1, m - 1));
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  const std::vector<double> stats = order_statistics(values, m, low, high, positions);
  auto at = [&](std::size_t position) {
    return stats[static_cast<std::size_t>(std::lower_bound(positions.begin(), positions.end(), position) - positions.begin())];
  };
  for (const double f : fractions) {
    const double index = last * f;
    if (index >= last) {
      out.push_back(at(m - 1));
      continue;
    }
    const double below = std::floor(index);
    const auto previous = static_cast<std::size_t>(below);
    out.push_back(numpy_lerp(at(previous), at(previous + 1), index - below));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<int32_t> band_groups(std::span<const double> values, const std::vector<double>& thresholds) {
  std::vector<int32_t> group(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (std::isnan(v)) {
      group[i] = -1;
      continue;
    }
    // Branch-free lower bound: the number of thresholds below v.
    const double* base = thresholds.data();
    std::size_t len = thresholds.size();
    while (len > 1) {
      const std::size_t half = len / 2;
      base = base[half - 1] < v ? base + half : base;
      len -= half;
    }
    std::size_t below = static_cast<std::size_t>(base - thresholds.data());
    if (len == 1 && *base < v) ++below;
    group[i] = static_cast<int32_t>(below);
  }
  return group;
}

std::vector<int32_t> code_groups(std::span<const double> codes, int64_t n_categories) {
  std::vector<int32_t> group(codes.size());
  const auto other = static_cast<int32_t>(n_categories);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const double c = codes[i];
    group[i] = (c >= 0.0 && c < static_cast<double>(n_categories)) ? static_cast<int32_t>(c) : other;
  }
  return group;
}

// Score values of one sample bucketed by group, each bucket ascending (filled in score order), with
// each value's rank among all bucketed values.
struct Buckets {
  std::vector<double> values;      // bucket g is values[start[g] .. start[g + 1])
  std::vector<uint32_t> ranks;     // rank of each bucketed value in `sorted`
  std::vector<std::size_t> start;  // n_groups + 1 offsets
  std::vector<double> sorted;      // every bucketed value, ascending
};

Buckets bucket_scores(std::span<const double> score, std::span<const int64_t> order, std::span<const int32_t> group,
                      std::size_t n_groups) {
  if (score.size() != group.size() || order.size() != score.size())
    throw invalid_argument("score values, their order and the split values must have equal lengths");
  if (score.size() >= std::numeric_limits<uint32_t>::max()) throw invalid_argument("too many rows");
  Buckets b;
  b.start.assign(n_groups + 1, 0);
  std::size_t valid = 0;
  for (const int64_t i : order) {
    if (i < 0 || static_cast<std::size_t>(i) >= score.size()) throw invalid_argument("score order out of range");
    if (std::isnan(score[i])) break;  // missing scores come last
    ++valid;
    if (group[i] >= 0) ++b.start[group[i] + 1];
  }
  for (std::size_t g = 0; g < n_groups; ++g) b.start[g + 1] += b.start[g];
  b.values.resize(b.start[n_groups]);
  b.ranks.resize(b.start[n_groups]);
  b.sorted.reserve(b.start[n_groups]);
  std::vector<std::size_t> fill(b.start.begin(), b.start.end() - 1);
  for (std::size_t r = 0; r < valid; ++r) {
    const int64_t i = order[r];
    if (group[i] < 0) continue;
    const std::size_t at = fill[group[i]]++;
    b.values[at] = score[i];
    b.ranks[at] = static_cast<uint32_t>(b.sorted.size());
    b.sorted.push_back(score[i]);
  }
  return b;
}

std::size_t rank_of(const std::vector<double>& sorted, double e, bool inclusive) {
  return static_cast<std::size_t>(
      (inclusive ? std::upper_bound(sorted.begin(), sorted.end(), e) : std::lower_bound(sorted.begin(), sorted.end(), e)) -
      sorted.begin());
}

// Counts of inserted ranks below a rank, for sides that grow one group at a time.
class Fenwick {
 public:
  explicit Fenwick(std::size_t n) : tree_(n + 1, 0) {}
  void add(std::size_t rank) {
    for (std::size_t i = rank + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
  }
  std::size_t below(std::size_t rank) const {  // inserted ranks < rank
    std::size_t total = 0;
    for (std::size_t i = rank; i > 0; i -= i & (~i + 1)) total += tree_[i];
    return total;
  }

 private:
  std::vector<uint32_t> tree_;
};

// One side of a candidate: a range of groups [first, last) or, for categorical complements, every
// group but `excluded`.
struct Side {
  std::size_t first = 0, last = 0;
  bool complement = false;
  std::size_t excluded = 0;
};

std::pair<Side, Side> sides_of(const Partition& p, std::size_t k) {
  Side left, right;
  if (p.categorical) {
    left.first = k;
    left.last = k + 1;
    right.complement = true;
    right.excluded = k;
  } else {
    left.first = 0;
    left.last = k + 1;
    right.first = k + 1;
    right.last = p.n_groups;
  }
  return {left, right};
}

class SampleSide {
 public:
  SampleSide(const Buckets& b, const Side& s) : b_(b), s_(s) {}

  std::size_t size() const {
    if (s_.complement) return b_.sorted.size() - bucket_size(s_.excluded);
    return b_.start[s_.last] - b_.start[s_.first];
  }

  // Values below `e` (strictly) or at most `e`.
  std::size_t count(double e, bool inclusive) const {
    if (s_.complement) return rank_of(b_.sorted, e, inclusive) - bucket_rank(s_.excluded, e, inclusive);
    std::size_t total = 0;
    for (std::size_t g = s_.first; g < s_.last; ++g) total += bucket_rank(g, e, inclusive);
    return total;
  }

  void extend_range(double& low, double& high) const {
    auto take = [&](std::size_t g) {
      if (bucket_size(g) == 0) return;
      low = std::min(low, b_.values[b_.start[g]]);
      high = std::max(high, b_.values[b_.start[g + 1] - 1]);
    };
    if (s_.complement) {
      for (std::size_t g = 0; g + 1 < b_.start.size(); ++g)
        if (g != s_.excluded) take(g);
    } else {
      for (std::size_t g = s_.first; g < s_.last; ++g) take(g);
    }
  }

 private:
  static std::size_t rank(const double* data, std::size_t n, double e, bool inclusive) {
    return static_cast<std::size_t>((inclusive ? std::upper_bound(data, data + n, e) : std::lower_bound(data, data + n, e)) -
                                    data);
  }
  std::size_t bucket_size(std::size_t g) const { return b_.start[g + 1] - b_.start[g]; }
  std::size_t bucket_rank(std::size_t g, double e, bool inclusive) const {
    return rank(b_.values.data() + b_.start[g], bucket_size(g), e, inclusive);
  }

  const Buckets& b_;
  const Side& s_;
};

std::size_t default_number_of_bins(std::size_t total_values) {
  // Sturges' rule with a floor of 10 bins, rounded half to even as numpy rounds.
  const double bins = std::nearbyint(1.0 + 3.322 * std::log10(static_cast<double>(total_values)));
  return static_cast<std::size_t>(std::max(10.0, bins));
}

// The equal-width edges the measure derives from two samples spanning [low, high].
std::vector<double> equal_width_edges(std::size_t bins, double low, double high) {
  std::vector<double> edges(bins + 1);
  const double factor = (high - low) / 100.0;
  for (std::size_t k = 0; k <= bins; ++k) {
    const double grid = static_cast<double>(k) / static_cast<double>(bins) * 100.0;
    edges[k] = std::min(grid * factor + low, high);
  }
  edges[bins] = high;
  return edges;
}

// Each bin's share of the side's values, bins half-open but the last closed, as numpy's histogram.
template <typename Count>
std::vector<double> shares(const Count& count, const std::vector<double>& edges, std::size_t n) {
  const std::size_t bins = edges.size() - 1;
  std::vector<double> out(bins);
  std::size_t below = count(edges[0], false);
  for (std::size_t j = 0; j < bins; ++j) {
    const bool last = j + 1 == bins;
    const std::size_t upto = count(edges[j + 1], last);
    out[j] = static_cast<double>(upto - below) / static_cast<double>(n);
    below = last ? below : upto;
  }
  return out;
}

struct Range {
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  void take(const Range& other) {
    low = std::min(low, other.low);
    high = std::max(high, other.high);
  }
};

Range bucket_range(const Buckets& b, std::size_t g) {
  Range r;
  if (b.start[g + 1] > b.start[g]) {
    r.low = b.values[b.start[g]];
    r.high = b.values[b.start[g + 1] - 1];
  }
  return r;
}

// The measure on one side: `count_*(e, inclusive)` counts the side's values below (or at most) e.
template <typename CountBase, typename CountComp>
bool side_psi(const CountBase& count_base, std::size_t nb, const CountComp& count_comp, std::size_t nc, Range range,
              int64_t number_of_bins, const std::vector<double>& fixed, double& score) {
  if (nb == 0 || nc == 0) return false;
  std::vector<double> bin_edges = fixed;
  if (fixed.empty()) {
    const std::size_t bins =
        number_of_bins > 0 ? static_cast<std::size_t>(number_of_bins) : default_number_of_bins(nb + nc);
    bin_edges = equal_width_edges(bins, range.low, range.high);
  }
  if (bin_edges.size() < 2) return false;  // no bin: the measure has no shares to compare
  score = measures::population_stability_index(shares(count_base, bin_edges, nb), shares(count_comp, bin_edges, nc));
  return true;
}

}  // namespace

Partition make_partition(std::span<const double> base_split, std::span<const double> comp_split, int64_t n_categories,
                         std::span<const double> fractions, std::span<const double> thresholds) {
  Partition p;
  if (n_categories < 0) throw invalid_argument("n_categories must not be negative");
  if (n_categories > std::numeric_limits<int32_t>::max() - 1) throw invalid_argument("too many categories");
  if (n_categories > 0) {
    p.categorical = true;
    p.n_candidates = static_cast<std::size_t>(n_categories);
    p.n_groups = p.n_candidates + 1;
    p.base_group = code_groups(base_split, n_categories);
    p.comp_group = code_groups(comp_split, n_categories);
    return p;
  }
  if (!thresholds.empty()) {
    p.thresholds.assign(thresholds.begin(), thresholds.end());
    for (std::size_t i = 1; i < p.thresholds.size(); ++i)
      if (!(p.thresholds[i - 1] < p.thresholds[i])) throw invalid_argument("thresholds must increase strictly");
  } else {
    p.thresholds = quantile_thresholds(base_split, fractions);
  }
  p.n_candidates = p.thresholds.size();
  p.n_groups = p.n_candidates + 1;
  p.base_group = band_groups(base_split, p.thresholds);
  p.comp_group = band_groups(comp_split, p.thresholds);
  return p;
}

std::vector<int64_t> side_rows(const Partition& p, std::span<const int32_t> group) {
  std::vector<int64_t> per_group(p.n_groups, 0);
  int64_t total = 0;
  for (const int32_t g : group) {
    if (g < 0) continue;
    ++per_group[g];
    ++total;
  }
  std::vector<int64_t> out(2 * p.n_candidates);
  int64_t running = 0;
  for (std::size_t k = 0; k < p.n_candidates; ++k) {
    if (p.categorical) {
      out[2 * k] = per_group[k];
      out[2 * k + 1] = total - per_group[k];
    } else {
      running += per_group[k];
      out[2 * k] = running;
      out[2 * k + 1] = total - running;
    }
  }
  return out;
}

SideScores psi_sweep(const Partition& p, std::span<const double> base_score, std::span<const int64_t> base_order,
                     std::span<const double> comp_score, std::span<const int64_t> comp_order, int64_t number_of_bins,
                     std::span<const double> edges) {
  if (number_of_bins < 0) throw invalid_argument("number_of_bins must not be negative");
  for (std::size_t i = 1; i < edges.size(); ++i)
    if (!(edges[i - 1] <= edges[i])) throw invalid_argument("edges must not decrease");
  const Buckets base = bucket_scores(base_score, base_order, p.base_group, p.n_groups);
  const Buckets comp = bucket_scores(comp_score, comp_order, p.comp_group, p.n_groups);
  SideScores out;
  out.rows = side_rows(p, p.base_group);
  out.scores.assign(2 * p.n_candidates, std::numeric_limits<double>::quiet_NaN());
  out.present.assign(2 * p.n_candidates, 0);
  const std::vector<double> fixed(edges.begin(), edges.end());
  auto record = [&](std::size_t at, bool scored, double score) {
    if (!scored) return;
    out.scores[at] = score;
    out.present[at] = 1;
  };

  if (p.categorical) {
    for (std::size_t k = 0; k < p.n_candidates; ++k) {
      const auto [left, right] = sides_of(p, k);
      const Side* sides[2] = {&left, &right};
      for (int s = 0; s < 2; ++s) {
        const SampleSide b(base, *sides[s]), c(comp, *sides[s]);
        Range range;
        b.extend_range(range.low, range.high);
        c.extend_range(range.low, range.high);
        double score = 0.0;
        const bool scored = side_psi([&](double e, bool inc) { return b.count(e, inc); }, b.size(),
                                     [&](double e, bool inc) { return c.count(e, inc); }, c.size(), range,
                                     number_of_bins, fixed, score);
        record(2 * k + s, scored, score);
      }
    }
    return out;
  }

  // Threshold candidates: the left side of candidate k is the left side of k - 1 and group k, so the
  // values below an edge are counted from a Fenwick tree over the ranks inserted so far.
  std::vector<Range> base_suffix(p.n_groups + 1), comp_suffix(p.n_groups + 1);
  for (std::size_t g = p.n_groups; g-- > 0;) {
    base_suffix[g] = base_suffix[g + 1];
    base_suffix[g].take(bucket_range(base, g));
    comp_suffix[g] = comp_suffix[g + 1];
    comp_suffix[g].take(bucket_range(comp, g));
  }
  Fenwick base_tree(base.sorted.size()), comp_tree(comp.sorted.size());
  Range left_range;
  std::size_t base_left = 0, comp_left = 0;
  for (std::size_t k = 0; k < p.n_candidates; ++k) {
    for (std::size_t i = base.start[k]; i < base.start[k + 1]; ++i) base_tree.add(base.ranks[i]);
    for (std::size_t i = comp.start[k]; i < comp.start[k + 1]; ++i) comp_tree.add(comp.ranks[i]);
    base_left += base.start[k + 1] - base.start[k];
    comp_left += comp.start[k + 1] - comp.start[k];
    left_range.take(bucket_range(base, k));
    left_range.take(bucket_range(comp, k));

    double score = 0.0;
    bool scored = side_psi([&](double e, bool inc) { return base_tree.below(rank_of(base.sorted, e, inc)); }, base_left,
                           [&](double e, bool inc) { return comp_tree.below(rank_of(comp.sorted, e, inc)); }, comp_left,
                           left_range, number_of_bins, fixed, score);
    record(2 * k, scored, score);

    Range right_range = base_suffix[k + 1];
    right_range.take(comp_suffix[k + 1]);
    scored = side_psi(
        [&](double e, bool inc) {
          const std::size_t r = rank_of(base.sorted, e, inc);
          return r - base_tree.below(r);
        },
        base.sorted.size() - base_left,
        [&](double e, bool inc) {
          const std::size_t r = rank_of(comp.sorted, e, inc);
          return r - comp_tree.below(r);
        },
        comp.sorted.size() - comp_left, right_range, number_of_bins, fixed, score);
    record(2 * k + 1, scored, score);
  }
  return out;
}

std::vector<int64_t> side_class_counts(const Partition& p, std::span<const int32_t> group,
                                       std::span<const int64_t> classes, int64_t n_classes) {
  if (classes.size() != group.size()) throw invalid_argument("class codes and split values must have equal lengths");
  if (n_classes < 0) throw invalid_argument("n_classes must not be negative");
  const auto m = static_cast<std::size_t>(n_classes);
  std::vector<int64_t> per_group(p.n_groups * m, 0), total(m, 0);
  for (std::size_t i = 0; i < group.size(); ++i) {
    const int32_t g = group[i];
    const int64_t c = classes[i];
    if (g < 0 || c < 0 || c >= n_classes) continue;
    ++per_group[static_cast<std::size_t>(g) * m + static_cast<std::size_t>(c)];
    ++total[static_cast<std::size_t>(c)];
  }
  std::vector<int64_t> out(2 * p.n_candidates * m);
  std::vector<int64_t> running(m, 0);
  for (std::size_t k = 0; k < p.n_candidates; ++k) {
    int64_t* left = out.data() + 2 * k * m;
    int64_t* right = left + m;
    const int64_t* own = per_group.data() + k * m;
    for (std::size_t c = 0; c < m; ++c) {
      if (p.categorical) {
        left[c] = own[c];
      } else {
        running[c] += own[c];
        left[c] = running[c];
      }
      right[c] = total[c] - left[c];
    }
  }
  return out;
}

double conditional_kl(std::span<const int64_t> base_table, std::span<const int64_t> comp_table, std::size_t n_target,
                      std::size_t n_feature) {
  if (base_table.size() != n_target * n_feature || comp_table.size() != n_target * n_feature)
    throw invalid_argument("class tables must hold target classes x feature classes counts");
  auto totals = [&](std::span<const int64_t> table, std::vector<int64_t>& per_feature) {
    int64_t n = 0;
    per_feature.assign(n_feature, 0);
    for (std::size_t t = 0; t < n_target; ++t)
      for (std::size_t f = 0; f < n_feature; ++f) {
        per_feature[f] += table[t * n_feature + f];
        n += table[t * n_feature + f];
      }
    return n;
  };
  std::vector<int64_t> base_per_feature, comp_per_feature;
  const int64_t base_n = totals(base_table, base_per_feature);
  const int64_t comp_n = totals(comp_table, comp_per_feature);
  // The share of target class t among the rows of feature class f, as (count / rows) / (class / rows).
  auto column = [&](std::span<const int64_t> table, int64_t n, int64_t f_count, std::size_t f) {
    std::vector<double> out(n_target);
    const double share = static_cast<double>(f_count) / static_cast<double>(n);
    for (std::size_t t = 0; t < n_target; ++t)
      out[t] = static_cast<double>(table[t * n_feature + f]) / static_cast<double>(n) / share;
    return out;
  };
  double running = 0.0;
  for (std::size_t f = 0; f < n_feature; ++f) {
    if (base_per_feature[f] == 0 || comp_per_feature[f] == 0) continue;  // a NaN column on one side
    const double d = measures::kl_divergence(column(base_table, base_n, base_per_feature[f], f),
                                             column(comp_table, comp_n, comp_per_feature[f], f));
    running = (f == 0 || !(running > d)) ? d : running;
  }
  return running;
}

}  // namespace ovix::segment_splits
