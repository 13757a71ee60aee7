#include "ovix/segment_splits.hpp"

#include <algorithm>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <string>

#include "ovix/interpolation.hpp"
#include "ovix/measures.hpp"
#include "ovix/measures_numeric.hpp"
#include "ovix/parallel.hpp"

namespace ovix::segment_splits {
namespace {

// How many parts a pass of `work` units is cut into: one per `per_part` units, at most one per core;
// `threads` (when not 0) fixes the number instead.
std::size_t part_count(std::size_t work, std::size_t per_part, std::size_t threads) {
  if (threads > 0) return threads;
  return std::clamp<std::size_t>(work / std::max<std::size_t>(per_part, 1), 1, parallel::hardware_threads());
}

// Threads kept for the passes over rows: starting a thread costs about as much as a part of a pass
// does, so they are started once per process and wait for parts between passes. One pass runs on them
// at a time; a pass that finds them busy (a sweep called from another thread) runs its parts itself.
class PartPool {
 public:
  static PartPool& shared() {
    // Kept for the life of the process (the threads block between passes); a forked child starts its own.
    static std::mutex made;
    static PartPool* pool = nullptr;
    std::lock_guard guard(made);
    if (pool == nullptr || pool->pid_ != ::getpid()) pool = new PartPool();
    return *pool;
  }

  // Runs job(part) for every part, on the waiting threads and the caller's.
  void run(std::size_t parts, const std::function<void(std::size_t)>& job) {
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock() || parts < 2) {
      for (std::size_t part = 0; part < parts; ++part) job(part);
      return;
    }
    start_workers(parts - 1);
    std::unique_lock lock(mutex_);
    job_ = &job;
    parts_ = parts;
    next_ = 0;
    finished_ = 0;
    ++generation_;
    wake_.notify_all();
    take_parts(lock);
    done_.wait(lock, [&] { return finished_ == parts_; });
    job_ = nullptr;
  }

 private:
  PartPool() : pid_(::getpid()) {}

  void start_workers(std::size_t wanted) {
    // A thread the system refuses leaves its parts to the threads that run and the caller.
    const std::size_t most = parallel::hardware_threads() - 1;
    while (workers_ < std::min(wanted, most) && parallel::start_detached([this] { work(); })) ++workers_;
  }

  // With the lock held: takes the parts no one has taken yet, one at a time.
  void take_parts(std::unique_lock<std::mutex>& lock) {
    while (job_ != nullptr && next_ < parts_) {
      const std::size_t part = next_++;
      const auto* job = job_;
      lock.unlock();
      (*job)(part);
      lock.lock();
      if (++finished_ == parts_) done_.notify_all();
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    uint64_t seen = generation_;
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      take_parts(lock);
    }
  }

  const pid_t pid_;
  std::mutex busy_, mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t parts_ = 0, next_ = 0, finished_ = 0, workers_ = 0;
  uint64_t generation_ = 0;
};

// Runs work(part) for every part over the shared threads; the first part's exception that any part
// throws is thrown again once every part has finished.
template <typename Work>
void run_parts(std::size_t parts, const Work& work) {
  if (parts <= 1) {
    if (parts == 1) work(std::size_t{0});
    return;
  }
  std::vector<std::exception_ptr> failed(parts);
  const std::function<void(std::size_t)> guarded = [&](std::size_t part) {
    try {
      work(part);
    } catch (...) {
      failed[part] = std::current_exception();
    }
  };
  PartPool::shared().run(parts, guarded);
  for (const auto& error : failed)
    if (error) std::rethrow_exception(error);
}

// The first of `n` items that part `part` of `parts` takes.
std::size_t part_start(std::size_t n, std::size_t part, std::size_t parts) { return n * part / parts; }

// Rows a part of a pass over rows takes at least: fewer cost more to start than they save.
constexpr std::size_t kRowsPerPart = std::size_t{1} << 15;
// Values times candidates that a part of a Kolmogorov-Smirnov sweep takes at least.
constexpr std::size_t kSweepPerPart = std::size_t{1} << 18;

// The order statistics at `positions` (ascending, distinct, below the number of values) of the values
// that are not NaN. Equal-width cells over the values' range locate each position's cell, and only the
// values of those cells are sorted: two passes over the data instead of a selection per position.
std::vector<double> order_statistics(std::span<const double> values, std::size_t m, double low, double high,
                                     const std::vector<std::size_t>& positions, std::size_t threads) {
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
  // Each part of the values counts and gathers on its own; the sums and the sorted runs do not depend
  // on how the values were cut.
  const std::size_t n = values.size(), parts = part_count(n, kRowsPerPart, threads);
  std::vector<std::vector<std::size_t>> part_cells(parts, std::vector<std::size_t>(cells, 0));
  run_parts(parts, [&](std::size_t part) {
    std::size_t* own = part_cells[part].data();
    for (std::size_t i = part_start(n, part, parts), end = part_start(n, part + 1, parts); i < end; ++i)
      if (!std::isnan(values[i])) ++own[cell_of(values[i])];
  });
  std::vector<std::size_t> first(cells + 1, 0);
  for (std::size_t c = 0; c < cells; ++c) {
    std::size_t count = 0;
    for (const auto& own : part_cells) count += own[c];
    first[c + 1] = first[c] + count;
  }
  std::vector<std::size_t> cell_of_position(positions.size());
  std::vector<int32_t> slot(cells, -1);
  std::size_t slots = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::size_t c = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), positions[i]) - first.begin()) - 1;
    cell_of_position[i] = c;
    if (slot[c] < 0) slot[c] = static_cast<int32_t>(slots++);
  }
  std::vector<std::vector<std::vector<double>>> part_wanted(parts, std::vector<std::vector<double>>(slots));
  run_parts(parts, [&](std::size_t part) {
    auto& wanted = part_wanted[part];
    for (std::size_t i = part_start(n, part, parts), end = part_start(n, part + 1, parts); i < end; ++i) {
      const double v = values[i];
      if (std::isnan(v)) continue;
      const int32_t s = slot[cell_of(v)];
      if (s >= 0) wanted[static_cast<std::size_t>(s)].push_back(v);
    }
  });
  std::vector<std::vector<double>> wanted(slots);
  for (std::size_t s = 0; s < slots; ++s) {
    for (const auto& own : part_wanted) wanted[s].insert(wanted[s].end(), own[s].begin(), own[s].end());
    std::sort(wanted[s].begin(), wanted[s].end());
  }
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::size_t c = cell_of_position[i];
    out[i] = wanted[static_cast<std::size_t>(slot[c])][positions[i] - first[c]];
  }
  return out;
}

std::vector<double> spanned_quantile_thresholds(std::span<const double> values, std::size_t m, double low, double high,
                                                std::span<const double> fractions, std::size_t threads);

// numpy.unique(numpy.quantile(present, fractions)) for the linear method.
std::vector<double> quantile_thresholds(std::span<const double> values, std::span<const double> fractions,
                                        std::size_t threads) {
  struct Span {
    std::size_t m = 0;
    double low = std::numeric_limits<double>::infinity(), high = -std::numeric_limits<double>::infinity();
  };
  const std::size_t n = values.size(), parts = part_count(n, kRowsPerPart, threads);
  std::vector<Span> spans(parts);
  run_parts(parts, [&](std::size_t part) {
    // Kept in locals and written once: the parts' spans share cache lines, and updating them in place
    // made every part wait on the others' writes.
    Span own;
    for (std::size_t i = part_start(n, part, parts), end = part_start(n, part + 1, parts); i < end; ++i) {
      const double v = values[i];
      if (std::isnan(v)) continue;
      ++own.m;
      own.low = std::min(own.low, v);
      own.high = std::max(own.high, v);
    }
    spans[part] = own;
  });
  std::size_t m = 0;
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (const Span& own : spans) {
    m += own.m;
    low = std::min(low, own.low);
    high = std::max(high, own.high);
  }
  return spanned_quantile_thresholds(values, m, low, high, fractions, threads);
}

// numpy.unique(numpy.quantile(...)) at `fractions` of `m` present values whose order statistics at
// given positions `stats_at(positions)` reads.
template <typename Stats>
std::vector<double> lerped_quantiles(std::size_t m, std::span<const double> fractions, const Stats& stats_at) {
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
  const std::vector<double> stats = stats_at(positions);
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

// quantile_thresholds of values of which the `m` that are not NaN span [low, high].
std::vector<double> spanned_quantile_thresholds(std::span<const double> values, std::size_t m, double low, double high,
                                                std::span<const double> fractions, std::size_t threads) {
  return lerped_quantiles(m, fractions, [&](const std::vector<std::size_t>& positions) {
    return order_statistics(values, m, low, high, positions, threads);
  });
}

// The group of a value among ascending thresholds: the band (t[g-1], t[g]] it lies in, -1 when missing.
class Bands {
 public:
  explicit Bands(const std::vector<double>& thresholds) : t_(thresholds.data()), k_(thresholds.size()) {
    if (k_ == 0) return;
    // Equal-width cells over the thresholds' span: a value's cell says how many thresholds lie in
    // earlier cells (all of them below the value), and only those of its own cell are compared.
    low_ = thresholds.front();
    high_ = thresholds.back();
    scale_ = high_ > low_ && std::isfinite(high_ - low_) ? static_cast<double>(cells) / (high_ - low_) : 0.0;
    before_.assign(cells + 3, 0);  // thresholds in cells below each cell
    for (const double t : thresholds) ++before_[cell_of(t) + 1];
    for (std::size_t c = 0; c + 1 < before_.size(); ++c) before_[c + 1] += before_[c];
  }

  int32_t operator()(double v) const {
    if (std::isnan(v)) return -1;
    if (k_ == 0) return 0;
    std::size_t g = before_[cell_of(v)];
    while (g < k_ && t_[g] < v) ++g;
    return static_cast<int32_t>(g);
  }

 private:
  static constexpr std::size_t cells = 1024;
  std::size_t cell_of(double v) const {
    if (!(v > low_)) return 0;
    if (!(v < high_)) return cells + 1;
    return 1 + std::min(cells - 1, static_cast<std::size_t>((v - low_) * scale_));
  }
  const double* t_;
  std::size_t k_;
  double low_ = 0.0, high_ = 0.0, scale_ = 0.0;
  std::vector<std::size_t> before_;
};

// The group of a category code: the code itself, or n_categories for any other value (missing, or a
// category the base rows lack).
struct Codes {
  int64_t n_categories;
  int32_t operator()(double c) const {
    return (c >= 0.0 && c < static_cast<double>(n_categories)) ? static_cast<int32_t>(c)
                                                                : static_cast<int32_t>(n_categories);
  }
};

template <typename Locate>
std::vector<int32_t> groups_of(std::span<const double> values, Locate locate, std::size_t threads) {
  const std::size_t n = values.size(), parts = part_count(n, kRowsPerPart, threads);
  std::vector<int32_t> group(n);
  run_parts(parts, [&](std::size_t part) {
    for (std::size_t i = part_start(n, part, parts), end = part_start(n, part + 1, parts); i < end; ++i)
      group[i] = locate(values[i]);
  });
  return group;
}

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

// The values of one sample in rank order with the group of each, and per group its size and range.
struct RankedSample {
  std::span<const double> sorted;  // the sample's values (missing ones left out), ascending
  std::vector<int32_t> group;      // group of the value at each rank; -1: in no side
  std::vector<int64_t> size;       // values per group
  std::vector<double> low, high;   // smallest and largest value per group
  int64_t grouped = 0;             // values in some group
};

RankedSample rank_sample(std::span<const double> sorted, std::span<const int64_t> order,
                         const std::vector<int32_t>& row_group, std::size_t n_groups, std::size_t threads) {
  if (sorted.size() != order.size()) throw invalid_argument("sorted values and their rows must have equal lengths");
  const std::size_t n = order.size();
  RankedSample s;
  s.sorted = sorted;
  s.group.resize(n);
  // Each part of the ranks summarises its own groups; a group's smallest value is the one of the first
  // part that holds it, its largest the one of the last.
  const std::size_t parts = std::min(part_count(n, std::max(kRowsPerPart, 4 * n_groups), threads),
                                     std::max<std::size_t>(n, 1));
  std::vector<RankedSample> part_groups(parts);
  run_parts(parts, [&](std::size_t part) {
    RankedSample& own = part_groups[part];
    own.size.assign(n_groups, 0);
    own.low.assign(n_groups, std::numeric_limits<double>::infinity());
    own.high.assign(n_groups, -std::numeric_limits<double>::infinity());
    for (std::size_t r = part_start(n, part, parts), end = part_start(n, part + 1, parts); r < end; ++r) {
      const int64_t row = order[r];
      if (row < 0 || static_cast<std::size_t>(row) >= row_group.size()) throw invalid_argument("row out of range");
      if (r > 0 && !(sorted[r - 1] <= sorted[r])) throw invalid_argument("sorted values must not decrease");
      const int32_t g = row_group[static_cast<std::size_t>(row)];
      s.group[r] = g;
      if (g < 0) continue;
      if (own.size[g]++ == 0) own.low[g] = sorted[r];
      own.high[g] = sorted[r];
      ++own.grouped;
    }
  });
  s.size = std::move(part_groups[0].size);
  s.low = std::move(part_groups[0].low);
  s.high = std::move(part_groups[0].high);
  s.grouped = part_groups[0].grouped;
  for (std::size_t part = 1; part < parts; ++part) {
    const RankedSample& own = part_groups[part];
    for (std::size_t g = 0; g < n_groups; ++g) {
      if (own.size[g] == 0) continue;
      if (s.size[g] == 0) s.low[g] = own.low[g];
      s.high[g] = own.high[g];
      s.size[g] += own.size[g];
    }
    s.grouped += own.grouped;
  }
  return s;
}

// Sizes and value ranges of the groups a side is made of.
struct SideSummary {
  int64_t size = 0;
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
};

template <typename InSide>
SideSummary summarise(const RankedSample& s, std::size_t n_groups, InSide in_side) {
  SideSummary out;
  for (std::size_t g = 0; g < n_groups; ++g) {
    if (!in_side(g) || s.size[g] == 0) continue;
    out.size += s.size[g];
    out.low = std::min(out.low, s.low[g]);
    out.high = std::max(out.high, s.high[g]);
  }
  return out;
}

// Scores with no side scored yet: one per side, or with both measures the psi of every side followed
// by the Jensen-Shannon distance of every side.
void no_scores(SideScores& out, std::size_t n_sides, BinnedMeasure measure) {
  out.scores.assign(measure == BinnedMeasure::both ? 2 * n_sides : n_sides, std::numeric_limits<double>::quiet_NaN());
  out.present.assign(n_sides, 0);
}

void score_side(SideScores& out, std::size_t side, BinnedMeasure measure, const std::vector<double>& base,
                const std::vector<double>& comp) {
  if (measure != BinnedMeasure::jensen_shannon) out.scores[side] = measures::population_stability_index(base, comp);
  if (measure == BinnedMeasure::jensen_shannon) out.scores[side] = measures::jensen_shannon_distance(base, comp);
  if (measure == BinnedMeasure::both) out.scores[out.present.size() + side] = measures::jensen_shannon_distance(base, comp);
  out.present[side] = 1;
}

// Counts, per group, of the values ranked below a position: a Fenwick tree over the groups, filled
// while the ranks are swept in order, so every side's count below an edge is read at its rank.

class GroupCounts {
 public:
  explicit GroupCounts(std::size_t n_groups) : tree_(n_groups + 1, 0), single_(n_groups, 0) {}
  void add(std::size_t g) {
    ++single_[g];
    ++total_;
    for (std::size_t i = g + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
  }
  int64_t first(std::size_t n) const {  // values in groups 0 .. n-1
    int64_t sum = 0;
    for (std::size_t i = n; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
  }
  int64_t single(std::size_t g) const { return single_[g]; }
  int64_t total() const { return total_; }

 private:
  std::vector<int64_t> tree_, single_;
  int64_t total_ = 0;
};

// The extremes over the ranks of a run of sides' differences of their distribution functions,
// a / n1 - b / n2 (a, b the side's base and comparison values so far): ranked in the integers
// n2 * a - n1 * b, with the measure's own double taken at every point that reaches an extreme.
struct SideExtremes {
  std::vector<int64_t> n1, n2, high, low, now;  // now: the integer at the last point
  std::vector<double> high_value, low_value;

  void resize(std::size_t m) {
    n1.assign(m, 0);
    n2.assign(m, 0);
    now.assign(m, 0);
    high.assign(m, 0);
    low.assign(m, 0);
    high_value.assign(m, -std::numeric_limits<double>::infinity());
    low_value.assign(m, std::numeric_limits<double>::infinity());
  }
  double difference(std::size_t j, int64_t a, int64_t b) const {
    return static_cast<double>(a) / static_cast<double>(n1[j]) - static_cast<double>(b) / static_cast<double>(n2[j]);
  }
  [[gnu::noinline]] void reach_high(std::size_t j, int64_t v, int64_t a, int64_t b) {
    const double diff = difference(j, a, b);
    if (v > high[j]) {
      high[j] = v;
      high_value[j] = diff;
    } else {
      high_value[j] = std::max(high_value[j], diff);
    }
  }
  [[gnu::noinline]] void reach_low(std::size_t j, int64_t v, int64_t a, int64_t b) {
    const double diff = difference(j, a, b);
    if (v < low[j]) {
      low[j] = v;
      low_value[j] = diff;
    } else {
      low_value[j] = std::min(low_value[j], diff);
    }
  }
  // Either way; the first point compared sets both extremes.
  void reach(std::size_t j, int64_t a, int64_t b, bool first_point) {
    const int64_t v = n2[j] * a - n1[j] * b;
    now[j] = v;
    if (first_point) {
      high[j] = low[j] = v;
      high_value[j] = low_value[j] = difference(j, a, b);
      return;
    }
    if (v >= high[j]) reach_high(j, v, a, b);
    if (v <= low[j]) reach_low(j, v, a, b);
  }
  // The extremes of points that follow these: the larger (smaller) integer wins, and on equal ones
  // the measure's doubles are compared, as one sweep over both runs of points would have done.
  void take_in(const SideExtremes& later) {
    for (std::size_t j = 0; j < high.size(); ++j) {
      if (later.high[j] > high[j]) {
        high[j] = later.high[j];
        high_value[j] = later.high_value[j];
      } else if (later.high[j] == high[j]) {
        high_value[j] = std::max(high_value[j], later.high_value[j]);
      }
      if (later.low[j] < low[j]) {
        low[j] = later.low[j];
        low_value[j] = later.low_value[j];
      } else if (later.low[j] == low[j]) {
        low_value[j] = std::min(low_value[j], later.low_value[j]);
      }
    }
  }
  // One more value on the side since the last point (a, b: its values so far): a base value moves the
  // integer up by n2, a comparison value down by n1.
  template <bool kRaise>
  void moved(std::size_t j, int64_t a, int64_t b) {
    if constexpr (kRaise) {
      const int64_t v = now[j] += n2[j];
      if (v >= high[j]) reach_high(j, v, a, b);
    } else {
      const int64_t v = now[j] -= n1[j];
      if (v <= low[j]) reach_low(j, v, a, b);
    }
  }
};

}  // namespace

Partition split_candidates(std::span<const double> base_split, int64_t n_categories, std::span<const double> fractions,
                           std::span<const double> thresholds, std::size_t threads) {
  Partition p;
  if (n_categories < 0) throw invalid_argument("n_categories must not be negative");
  if (n_categories > std::numeric_limits<int32_t>::max() - 1) throw invalid_argument("too many categories");
  if (n_categories > 0) {
    p.categorical = true;
    p.n_candidates = static_cast<std::size_t>(n_categories);
    p.n_groups = p.n_candidates + 1;
    return p;
  }
  if (!thresholds.empty()) {
    p.thresholds.assign(thresholds.begin(), thresholds.end());
    for (std::size_t i = 1; i < p.thresholds.size(); ++i)
      if (!(p.thresholds[i - 1] < p.thresholds[i])) throw invalid_argument("thresholds must increase strictly");
  } else {
    p.thresholds = quantile_thresholds(base_split, fractions, threads);
  }
  p.n_candidates = p.thresholds.size();
  p.n_groups = p.n_candidates + 1;
  return p;
}

Partition make_partition(std::span<const double> base_split, std::span<const double> comp_split, int64_t n_categories,
                         std::span<const double> fractions, std::span<const double> thresholds, std::size_t threads) {
  Partition p = split_candidates(base_split, n_categories, fractions, thresholds, threads);
  if (p.categorical) {
    const Codes codes{n_categories};
    p.base_group = groups_of(base_split, codes, threads);
    p.comp_group = groups_of(comp_split, codes, threads);
  } else {
    const Bands bands(p.thresholds);
    p.base_group = groups_of(base_split, bands, threads);
    p.comp_group = groups_of(comp_split, bands, threads);
  }
  return p;
}

std::vector<int64_t> side_rows(const Partition& p, std::span<const int32_t> group, std::size_t threads) {
  const std::size_t n = group.size(), parts = part_count(n, kRowsPerPart, threads);
  std::vector<std::vector<int64_t>> part_groups(parts);
  run_parts(parts, [&](std::size_t part) {
    std::vector<int64_t> own(p.n_groups, 0);
    for (std::size_t i = part_start(n, part, parts), end = part_start(n, part + 1, parts); i < end; ++i)
      if (group[i] >= 0) ++own[static_cast<std::size_t>(group[i])];
    part_groups[part] = std::move(own);
  });
  std::vector<int64_t> per_group(p.n_groups, 0);
  for (const auto& own : part_groups)
    for (std::size_t g = 0; g < p.n_groups; ++g) per_group[g] += own[g];
  return sides_of_groups(p, per_group);
}

std::vector<int64_t> sides_of_groups(const Partition& p, std::span<const int64_t> per_group) {
  int64_t total = 0;
  for (const int64_t rows : per_group) total += rows;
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

SideScores psi_sweep(const Partition& p, std::span<const double> base_sorted, std::span<const int64_t> base_order,
                     std::span<const double> comp_sorted, std::span<const int64_t> comp_order, int64_t number_of_bins,
                     std::span<const double> edges, BinnedMeasure measure) {
  if (number_of_bins < 0) throw invalid_argument("number_of_bins must not be negative");
  for (std::size_t i = 1; i < edges.size(); ++i)
    if (!(edges[i - 1] <= edges[i])) throw invalid_argument("edges must not decrease");
  const std::size_t n_sides = 2 * p.n_candidates;
  const RankedSample samples[2] = {rank_sample(base_sorted, base_order, p.base_group, p.n_groups, 0),
                                   rank_sample(comp_sorted, comp_order, p.comp_group, p.n_groups, 0)};
  SideScores out;
  out.rows = side_rows(p, p.base_group);
  no_scores(out, n_sides, measure);

  // Which groups make up side `side` (2k: left of candidate k, 2k + 1: its right).
  auto in_side = [&](std::size_t side, std::size_t g) {
    const std::size_t k = side / 2;
    const bool left = side % 2 == 0;
    if (p.categorical) return left ? g == k : g != k;
    return left ? g <= k : g > k;
  };

  // Every side's bin edges follow from its size and range alone, so they are fixed before counting.
  std::vector<std::vector<double>> side_edges(n_sides);
  std::vector<SideSummary> summaries[2];
  for (int t = 0; t < 2; ++t) summaries[t].resize(n_sides);
  for (std::size_t side = 0; side < n_sides; ++side) {
    for (int t = 0; t < 2; ++t)
      summaries[t][side] = summarise(samples[t], p.n_groups, [&](std::size_t g) { return in_side(side, g); });
    const SideSummary& b = summaries[0][side];
    const SideSummary& c = summaries[1][side];
    if (b.size == 0 || c.size == 0) continue;  // the measure has no score without values on both sides
    if (!edges.empty()) {
      side_edges[side].assign(edges.begin(), edges.end());
    } else {
      const auto total = static_cast<std::size_t>(b.size + c.size);
      const std::size_t bins = number_of_bins > 0 ? static_cast<std::size_t>(number_of_bins) : default_number_of_bins(total);
      side_edges[side] = equal_width_edges(bins, std::min(b.low, c.low), std::max(b.high, c.high));
    }
  }

  // counts[t][side][j]: values of sample t on `side` below edge j (at most the last edge for the last).
  std::vector<std::vector<int64_t>> counts[2];
  for (int t = 0; t < 2; ++t) {
    counts[t].resize(n_sides);
    struct Query {
      std::size_t rank, side, edge;
    };
    std::vector<Query> queries;
    const RankedSample& s = samples[t];
    for (std::size_t side = 0; side < n_sides; ++side) {
      const auto& e = side_edges[side];
      if (e.size() < 2) continue;
      counts[t][side].assign(e.size(), 0);
      for (std::size_t j = 0; j < e.size(); ++j) {
        const bool last = j + 1 == e.size();
        const auto at = last ? std::upper_bound(s.sorted.begin(), s.sorted.end(), e[j])
                             : std::lower_bound(s.sorted.begin(), s.sorted.end(), e[j]);
        queries.push_back({static_cast<std::size_t>(at - s.sorted.begin()), side, j});
      }
    }
    std::sort(queries.begin(), queries.end(), [](const Query& a, const Query& b) { return a.rank < b.rank; });
    GroupCounts seen(p.n_groups);
    std::size_t r = 0;
    for (const Query& q : queries) {
      for (; r < q.rank; ++r)
        if (s.group[r] >= 0) seen.add(static_cast<std::size_t>(s.group[r]));
      const std::size_t k = q.side / 2;
      const bool left = q.side % 2 == 0;
      int64_t below;
      if (p.categorical) {
        below = left ? seen.single(k) : seen.total() - seen.single(k);
      } else {
        below = left ? seen.first(k + 1) : seen.total() - seen.first(k + 1);
      }
      counts[t][q.side][q.edge] = below;
    }
  }

  for (std::size_t side = 0; side < n_sides; ++side) {
    const auto& e = side_edges[side];
    if (e.size() < 2) continue;
    std::vector<double> shares[2];
    for (int t = 0; t < 2; ++t) {
      // numpy's histogram: bins half-open, the last one closed; values outside the edges in no bin.
      const auto& c = counts[t][side];
      const double n = static_cast<double>(summaries[t][side].size);
      shares[t].resize(e.size() - 1);
      for (std::size_t j = 0; j + 1 < e.size(); ++j) shares[t][j] = static_cast<double>(c[j + 1] - c[j]) / n;
    }
    score_side(out, side, measure, shares[0], shares[1]);
  }
  return out;
}

MergedSamples merge_samples(std::span<const double> base_sorted, std::span<const int64_t> base_order,
                            std::span<const double> comp_sorted, std::span<const int64_t> comp_order,
                            std::size_t threads) {
  if (base_sorted.size() != base_order.size() || comp_sorted.size() != comp_order.size())
    throw invalid_argument("sorted values and their rows must have equal lengths");
  const std::size_t nb = base_sorted.size(), nc = comp_sorted.size(), n_all = nb + nc;
  for (const auto& [sorted, order] : {std::pair{base_sorted, base_order}, std::pair{comp_sorted, comp_order}}) {
    const std::size_t n = sorted.size(), parts = std::min(part_count(n, kRowsPerPart, threads), std::max<std::size_t>(n, 1));
    run_parts(parts, [&](std::size_t part) {
      for (std::size_t r = part_start(n, part, parts), end = part_start(n, part + 1, parts); r < end; ++r) {
        if (order[r] < 0) throw invalid_argument("row out of range");
        if (r > 0 && !(sorted[r - 1] <= sorted[r])) throw invalid_argument("sorted values must not decrease");
      }
    });
  }
  MergedSamples out;
  out.row.resize(n_all);
  out.run_end.assign(n_all, 1);
  const double* base_values = base_sorted.data();
  const double* comp_values = comp_sorted.data();
  // How many base values the first r merged values hold (a base value goes before an equal
  // comparison value), by bisection: each part of the merged values starts there on its own.
  auto base_before = [&](std::size_t r) {
    std::size_t low = r > nc ? r - nc : 0, high = std::min(r, nb);
    while (low < high) {
      const std::size_t i = low + (high - low) / 2;
      if (base_values[i] <= comp_values[r - i - 1]) {
        low = i + 1;
      } else {
        high = i;
      }
    }
    return low;
  };
  const std::size_t parts = std::min(part_count(n_all, kRowsPerPart, threads), std::max<std::size_t>(n_all, 1));
  run_parts(parts, [&](std::size_t part) {
    const std::size_t first = part_start(n_all, part, parts), last = part_start(n_all, part + 1, parts);
    std::size_t i = base_before(first), j = first - i;
    auto next_is_base = [&] { return j >= nc || (i < nb && base_values[i] <= comp_values[j]); };
    double previous = 0.0;
    for (std::size_t r = first; r < last; ++r) {
      const bool take_base = next_is_base();
      const double value = take_base ? base_values[i] : comp_values[j];
      out.row[r] = take_base ? base_order[i] : -1 - comp_order[j];
      i += take_base ? 1 : 0;
      j += take_base ? 0 : 1;
      if (r > first) out.run_end[r - 1] = previous == value ? 0 : 1;
      previous = value;
    }
    if (first < last && last < n_all)
      out.run_end[last - 1] = previous == (next_is_base() ? base_values[i] : comp_values[j]) ? 0 : 1;
  });
  return out;
}

KsSides ks_sweep(const Partition& p, std::span<const double> base_sorted, std::span<const int64_t> base_order,
                 std::span<const double> comp_sorted, std::span<const int64_t> comp_order, int64_t min_side_rows,
                 std::size_t threads) {
  const MergedSamples merged = merge_samples(base_sorted, base_order, comp_sorted, comp_order, threads);
  return ks_sweep(p, merged.row, merged.run_end, min_side_rows, threads);
}

KsSides ks_sweep(const Partition& p, std::span<const int64_t> merged_rows, std::span<const uint8_t> merged_run_end,
                 int64_t min_side_rows, std::size_t threads) {
  if (merged_rows.size() != merged_run_end.size())
    throw invalid_argument("merged rows and their run ends must have equal lengths");
  const std::size_t n_sides = 2 * p.n_candidates;
  const std::size_t n_groups = p.n_groups;
  KsSides out;
  out.rows = side_rows(p, p.base_group);
  out.statistic.assign(n_sides, std::numeric_limits<double>::quiet_NaN());
  out.base_size.assign(n_sides, 0);
  out.comp_size.assign(n_sides, 0);

  // The group and sample of each merged value, and whether the next value differs (the points where
  // the distribution functions are compared); every part of the merged values counts its own values
  // per sample and group: in_part[(w * 2 + t) * n_groups + g].
  const std::size_t n_all = merged_rows.size();
  std::vector<int32_t> group(n_all);
  std::vector<uint8_t> from_comp(n_all);
  const std::span<const uint8_t> run_end = merged_run_end;
  const std::size_t n_values = n_all;
  const std::size_t m = p.n_candidates;
  const std::size_t parts = std::clamp<std::size_t>(part_count(n_values * std::max<std::size_t>(m, 1), kSweepPerPart, threads),
                                                    1, std::max<std::size_t>(n_values, 1));
  // Each part starts where a run of one value starts.
  std::vector<std::size_t> start(parts + 1, n_values);
  start[0] = 0;
  for (std::size_t w = 1; w < parts; ++w) {
    std::size_t r = std::max(start[w - 1], part_start(n_values, w, parts));
    while (r > 0 && r < n_values && !run_end[r - 1]) ++r;
    start[w] = r;
  }
  std::vector<int64_t> in_part(parts * 2 * n_groups, 0);
  run_parts(parts, [&](std::size_t w) {
    int64_t* own = in_part.data() + w * 2 * n_groups;
    for (std::size_t r = start[w]; r < start[w + 1]; ++r) {
      const int64_t row = merged_rows[r];
      const bool comp = row < 0;
      const auto at = static_cast<std::size_t>(comp ? -1 - row : row);
      const std::vector<int32_t>& groups = comp ? p.comp_group : p.base_group;
      if (at >= groups.size()) throw invalid_argument("row out of range");
      const int32_t g = groups[at];
      group[r] = g;
      from_comp[r] = comp ? 1 : 0;
      if (g >= 0) ++own[(comp ? n_groups : 0) + static_cast<std::size_t>(g)];
    }
  });
  struct SampleGroups {
    std::vector<int64_t> size;
    int64_t grouped = 0;
  };
  SampleGroups samples[2];
  for (int t = 0; t < 2; ++t) {
    samples[t].size.assign(n_groups, 0);
    for (std::size_t w = 0; w < parts; ++w)
      for (std::size_t g = 0; g < n_groups; ++g) samples[t].size[g] += in_part[(w * 2 + t) * n_groups + g];
    for (std::size_t g = 0; g < n_groups; ++g) samples[t].grouped += samples[t].size[g];
  }

  std::vector<int64_t> cumulative[2];  // values of each sample in groups 0 .. g-1
  for (int t = 0; t < 2; ++t) {
    cumulative[t].assign(p.n_groups + 1, 0);
    for (std::size_t g = 0; g < p.n_groups; ++g) cumulative[t][g + 1] = cumulative[t][g] + samples[t].size[g];
  }
  // Per side (2k: left of candidate k, 2k + 1: right): its sizes, and whether it has a statistic.
  std::vector<int64_t> side_size[2];
  std::vector<uint8_t> scored(n_sides, 0);
  side_size[0].assign(n_sides, 0);
  side_size[1].assign(n_sides, 0);
  bool exact_in_integers = true;
  for (std::size_t k = 0; k < p.n_candidates; ++k) {
    const std::size_t left_side = 2 * k;
    // A candidate with a side of fewer base rows than the tree scores has no score at all.
    const bool large_enough = std::min(out.rows[left_side], out.rows[left_side + 1]) >= min_side_rows;
    for (int t = 0; t < 2; ++t) {
      const int64_t left = p.categorical ? samples[t].size[k] : cumulative[t][k + 1];
      side_size[t][left_side] = left;
      side_size[t][left_side + 1] = samples[t].grouped - left;
    }
    for (int s = 0; s < 2; ++s) {
      const std::size_t side = left_side + s;
      const int64_t n1 = side_size[0][side], n2 = side_size[1][side];
      out.base_size[side] = n1;
      out.comp_size[side] = n2;
      // The sizes count the present score values alone, as the measure tests them.
      scored[side] = large_enough && n1 > 0 && n2 > 0;
      if (n1 > 0 && n2 > 0 && n1 > (int64_t{1} << 44) / n2) exact_in_integers = false;
    }
  }

  auto finish = [&](std::size_t side, double high, double low) {
    // The two-sided choice of the measure between the largest rise and the deepest fall.
    const double fall = std::clamp(-low, 0.0, 1.0);
    out.statistic[side] = fall > high ? fall : high;
  };
  if (m == 0) return out;

  if (!exact_in_integers) {
    // Samples too large for the integers to rank the differences: each candidate walks the merged
    // values on its own, in doubles, the candidates shared out over the cores in consecutive runs.
    auto walk = [&](std::size_t k) {
      const std::size_t left_side = 2 * k;
      if (!scored[left_side] && !scored[left_side + 1]) return;
      double n1[2], n2[2];
      for (int s = 0; s < 2; ++s) {
        n1[s] = static_cast<double>(side_size[0][left_side + s]);
        n2[s] = static_cast<double>(side_size[1][left_side + s]);
      }
      int64_t seen[2][2] = {{0, 0}, {0, 0}};  // [sample][side]
      double high[2] = {-INFINITY, -INFINITY}, low[2] = {INFINITY, INFINITY};
      const auto kk = static_cast<int32_t>(k);
      for (std::size_t r = 0; r < n_values; ++r) {
        const int32_t g = group[r];
        if (g >= 0) {
          const int side = p.categorical ? (g == kk ? 0 : 1) : (g <= kk ? 0 : 1);
          ++seen[from_comp[r]][side];
        }
        if (!run_end[r]) continue;
        for (int s = 0; s < 2; ++s) {
          if (!scored[left_side + s]) continue;
          const double diff = static_cast<double>(seen[0][s]) / n1[s] - static_cast<double>(seen[1][s]) / n2[s];
          high[s] = std::max(high[s], diff);
          low[s] = std::min(low[s], diff);
        }
      }
      for (int s = 0; s < 2; ++s)
        if (scored[left_side + s]) finish(left_side + s, high[s], low[s]);
    };
    const std::size_t walks = std::min(m, part_count(n_values * m, kSweepPerPart, threads));
    run_parts(walks, [&](std::size_t part) {
      for (std::size_t k = part_start(m, part, walks), end = part_start(m, part + 1, walks); k < end; ++k) walk(k);
    });
    return out;
  }

  // Every part sweeps every candidate over its own values from the counts before it; the extremes of
  // the parts are then taken together in their order.
  struct PartExtremes {
    SideExtremes sides[2];  // [side]
    bool started = false;   // whether the part compared at least one point
  };
  std::vector<PartExtremes> extremes(parts);

  // The sweep: every candidate's sides follow the merged values together. A side's difference of the
  // distribution functions, a / n1 - b / n2 (a, b its base and comparison values so far), ranks as
  // the integer n2 * a - n1 * b does: two differences apart are at least 1 / (n1 n2) apart, far more
  // than the rounding of either, so the extremes are found in integers and the measure's own double
  // is taken at the points that reach them (all of them, as equal integers may round apart).
  auto sweep = [&](std::size_t w) {
    std::vector<int64_t> left_count[2] = {std::vector<int64_t>(m, 0), std::vector<int64_t>(m, 0)};
    int64_t seen[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
      std::vector<int64_t> before(n_groups, 0);
      for (std::size_t earlier = 0; earlier < w; ++earlier)
        for (std::size_t g = 0; g < n_groups; ++g) before[g] += in_part[(earlier * 2 + t) * n_groups + g];
      int64_t running = 0;
      for (std::size_t g = 0; g < n_groups; ++g) {
        running += before[g];
        if (g < m) left_count[t][g] = p.categorical ? before[g] : running;
      }
      seen[t] = running;
    }
    SideExtremes* sides = extremes[w].sides;
    for (int s = 0; s < 2; ++s) {
      sides[s].resize(m);
      for (std::size_t j = 0; j < m; ++j) {
        sides[s].n1[j] = side_size[0][2 * j + s];
        sides[s].n2[j] = side_size[1][2 * j + s];
      }
    }
    auto reach_all = [&](bool first_point) {
      for (std::size_t j = 0; j < m; ++j) {
        const int64_t a = left_count[0][j], b = left_count[1][j];
        sides[0].reach(j, a, b, first_point);
        sides[1].reach(j, seen[0] - a, seen[1] - b, first_point);
      }
    };
    // A run of one value moves only the side that the value joins, one way: a base value raises it,
    // a comparison value lowers it; its counts go up as it is compared.
    auto one_value = [&]<bool kRaise>(std::size_t g) {
      int64_t* counts = left_count[kRaise ? 0 : 1].data();
      const int64_t* base = left_count[0].data();
      const int64_t* comp = left_count[1].data();
      if (p.categorical) {
        for (std::size_t j = 0; j < m; ++j) {
          if (j == g) {
            ++counts[j];
            sides[0].moved<kRaise>(j, base[j], comp[j]);
          } else {
            sides[1].moved<kRaise>(j, seen[0] - base[j], seen[1] - comp[j]);
          }
        }
        return;
      }
      const std::size_t from = std::min(m, g);
      for (std::size_t j = 0; j < from; ++j) sides[1].moved<kRaise>(j, seen[0] - base[j], seen[1] - comp[j]);
      for (std::size_t j = from; j < m; ++j) {
        ++counts[j];
        sides[0].moved<kRaise>(j, base[j], comp[j]);
      }
    };
    bool started = false, pending = false;
    for (std::size_t r = start[w]; r < start[w + 1]; ++r) {
      const int32_t g = group[r];
      const int t = from_comp[r];
      if (g >= 0) ++seen[t];
      if (g >= 0 && started && run_end[r] && (r == 0 || run_end[r - 1])) {
        if (t == 0) {
          one_value.template operator()<true>(static_cast<std::size_t>(g));
        } else {
          one_value.template operator()<false>(static_cast<std::size_t>(g));
        }
        continue;
      }
      if (g >= 0) {
        pending = true;
        auto& counts = left_count[t];
        if (p.categorical) {
          const auto gu = static_cast<std::size_t>(g);
          if (gu < m) ++counts[gu];
        } else {
          for (std::size_t k = static_cast<std::size_t>(g); k < m; ++k) ++counts[k];
        }
      }
      if (!run_end[r] || !pending) continue;
      reach_all(!started);
      started = true;
      pending = false;
    }
    extremes[w].started = started;
  };
  run_parts(parts, sweep);

  SideExtremes* merged = nullptr;
  for (PartExtremes& part : extremes) {
    if (!part.started) continue;
    if (merged == nullptr) {
      merged = part.sides;
    } else {
      for (int s = 0; s < 2; ++s) merged[s].take_in(part.sides[s]);
    }
  }
  if (merged == nullptr) return out;
  for (std::size_t j = 0; j < m; ++j)
    for (int s = 0; s < 2; ++s)
      if (scored[2 * j + s]) finish(2 * j + s, merged[s].high_value[j], merged[s].low_value[j]);
  return out;
}

std::vector<int32_t> bin_codes(std::span<const double> values, std::span<const double> edges) {
  if (edges.empty()) throw invalid_argument("bin codes need at least one edge");
  for (std::size_t i = 1; i < edges.size(); ++i)
    if (!(edges[i - 1] <= edges[i])) throw invalid_argument("edges must not decrease");
  const auto bins = static_cast<int32_t>(edges.size() - 1);
  const double first = edges.front(), last = edges.back();
  std::vector<int32_t> codes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (std::isnan(v)) {
      codes[i] = -1;
    } else if (v < first || v > last || bins == 0) {
      codes[i] = bins;
    } else if (v == last) {
      codes[i] = bins - 1;  // the last bin is closed
    } else {
      codes[i] = static_cast<int32_t>(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin()) - 1;
    }
  }
  return codes;
}

SideScores binned_psi_sweep(const Partition& p, std::span<const double> base_split, std::span<const int32_t> base_bins,
                            std::span<const double> comp_split, std::span<const int32_t> comp_bins, int64_t bins,
                            BinnedMeasure measure, std::size_t threads) {
  if (bins < 0) throw invalid_argument("the number of bins must not be negative");
  if (base_split.size() != base_bins.size() || comp_split.size() != comp_bins.size())
    throw invalid_argument("split values and bin codes must have equal lengths");
  // table[t][g * width + 1 + code]: rows of sample t in group g by bin code (-1: no value, bins: outside
  // the edges); one pass over each sample, nothing kept per row.
  const auto width = static_cast<std::size_t>(bins) + 2;
  std::vector<int64_t> table[2];
  // Each part of the rows counts into a table of its own; the sums are the same however the rows are cut.
  auto count = [&](std::vector<int64_t>& out, std::span<const double> split, std::span<const int32_t> codes,
                   auto locate) {
    const std::size_t cells = p.n_groups * width, n = split.size();
    const std::size_t parts = std::min(part_count(n, std::max(kRowsPerPart, cells), threads), std::max<std::size_t>(n, 1));
    std::vector<std::vector<int64_t>> tables(parts);
    run_parts(parts, [&](std::size_t part) {
      std::vector<int64_t>& own = tables[part];
      own.assign(cells, 0);
      for (std::size_t i = part_start(n, part, parts), end = part_start(n, part + 1, parts); i < end; ++i) {
        const int32_t g = locate(split[i]);
        if (g < 0) continue;
        const int32_t c = codes[i];
        if (c < -1 || c > bins) throw invalid_argument("bin code out of range");
        ++own[static_cast<std::size_t>(g) * width + static_cast<std::size_t>(c + 1)];
      }
    });
    out = std::move(tables[0]);
    for (std::size_t part = 1; part < parts; ++part)
      for (std::size_t j = 0; j < cells; ++j) out[j] += tables[part][j];
  };
  if (p.categorical) {
    const Codes codes{static_cast<int64_t>(p.n_candidates)};
    count(table[0], base_split, base_bins, codes);
    count(table[1], comp_split, comp_bins, codes);
  } else {
    const Bands bands(p.thresholds);
    count(table[0], base_split, base_bins, bands);
    count(table[1], comp_split, comp_bins, bands);
  }
  // Each side's counts by bin code: a group's own for a category's left side, the groups up to the
  // candidate's for a threshold's; the right side is every group but those.
  const std::size_t n_sides = 2 * p.n_candidates;
  std::vector<int64_t> total[2], running[2];
  for (int t = 0; t < 2; ++t) {
    total[t].assign(width, 0);
    running[t].assign(width, 0);
    for (std::size_t g = 0; g < p.n_groups; ++g)
      for (std::size_t j = 0; j < width; ++j) total[t][j] += table[t][g * width + j];
  }
  SideScores out;
  out.rows.assign(n_sides, 0);
  no_scores(out, n_sides, measure);
  std::vector<int64_t> side[2];
  std::vector<double> shares[2];
  for (std::size_t k = 0; k < p.n_candidates; ++k) {
    for (int t = 0; t < 2; ++t) {
      const int64_t* own = table[t].data() + k * width;
      for (std::size_t j = 0; j < width; ++j) running[t][j] = p.categorical ? own[j] : running[t][j] + own[j];
    }
    for (std::size_t s = 0; s < 2; ++s) {
      const std::size_t at = 2 * k + s;
      int64_t sizes[2] = {0, 0};
      for (int t = 0; t < 2; ++t) {
        side[t].resize(width);
        for (std::size_t j = 0; j < width; ++j) side[t][j] = s == 0 ? running[t][j] : total[t][j] - running[t][j];
        for (std::size_t j = 1; j < width; ++j) sizes[t] += side[t][j];
      }
      out.rows[at] = sizes[0] + side[0][0];
      // The measure has no score without values on both sides, nor without a bin.
      if (sizes[0] == 0 || sizes[1] == 0 || bins == 0) continue;
      for (int t = 0; t < 2; ++t) {
        shares[t].resize(static_cast<std::size_t>(bins));
        for (std::size_t j = 0; j < shares[t].size(); ++j)
          shares[t][j] = static_cast<double>(side[t][j + 1]) / static_cast<double>(sizes[t]);
      }
      score_side(out, at, measure, shares[0], shares[1]);
    }
  }
  return out;
}

namespace {

// Rows and first row (position in the sample) of each category in each group of one sample.
struct CategoryTable {
  std::vector<int64_t> count, first;  // [g * width + c]
};

constexpr int64_t never_seen = std::numeric_limits<int64_t>::max();

template <typename Locate>
CategoryTable category_table(std::span<const double> split, std::span<const int32_t> codes, std::size_t n_groups,
                             std::size_t width, Locate locate, std::size_t threads) {
  if (split.size() != codes.size()) throw invalid_argument("split values and category codes must have equal lengths");
  // Each part of the rows counts into a table of its own: the sums and the first rows (the smallest)
  // are the same however the rows are cut.
  const std::size_t cells = n_groups * width, n = split.size();
  const std::size_t parts = std::min(part_count(n, std::max(kRowsPerPart, 2 * cells), threads), std::max<std::size_t>(n, 1));
  std::vector<CategoryTable> tables(parts);
  run_parts(parts, [&](std::size_t part) {
    CategoryTable& t = tables[part];
    t.count.assign(cells, 0);
    t.first.assign(cells, never_seen);
    for (std::size_t i = part_start(n, part, parts), end = part_start(n, part + 1, parts); i < end; ++i) {
      const int32_t g = locate(split[i]);
      if (g < 0) continue;
      const int32_t c = codes[i];
      if (c < 0 || static_cast<std::size_t>(c) >= width) throw invalid_argument("category code out of range");
      const std::size_t at = static_cast<std::size_t>(g) * width + static_cast<std::size_t>(c);
      if (t.count[at]++ == 0) t.first[at] = static_cast<int64_t>(i);
    }
  });
  CategoryTable out = std::move(tables[0]);
  for (std::size_t part = 1; part < parts; ++part)
    for (std::size_t j = 0; j < cells; ++j) {
      out.count[j] += tables[part].count[j];
      out.first[j] = std::min(out.first[j], tables[part].first[j]);
    }
  return out;
}

// Per category, the first row over the groups before each group (prefix) or from it on (suffix).
std::vector<int64_t> first_rows_before(const CategoryTable& t, std::size_t n_groups, std::size_t width) {
  std::vector<int64_t> out((n_groups + 1) * width, never_seen);
  for (std::size_t g = 0; g < n_groups; ++g)
    for (std::size_t c = 0; c < width; ++c)
      out[(g + 1) * width + c] = std::min(out[g * width + c], t.first[g * width + c]);
  return out;
}

std::vector<int64_t> first_rows_from(const CategoryTable& t, std::size_t n_groups, std::size_t width) {
  std::vector<int64_t> out((n_groups + 1) * width, never_seen);
  for (std::size_t g = n_groups; g-- > 0;)
    for (std::size_t c = 0; c < width; ++c)
      out[g * width + c] = std::min(out[(g + 1) * width + c], t.first[g * width + c]);
  return out;
}

}  // namespace

SideScores category_psi_sweep(const Partition& p, std::span<const double> base_split, std::span<const int32_t> base_codes,
                              std::span<const double> comp_split, std::span<const int32_t> comp_codes,
                              int64_t n_categories, BinnedMeasure measure, std::size_t threads) {
  if (n_categories < 0) throw invalid_argument("the number of categories must not be negative");
  const auto categories = static_cast<std::size_t>(n_categories);
  const std::size_t width = categories + 1;  // the last code: a missing value
  const std::size_t groups = p.n_groups;
  CategoryTable table[2];
  if (p.categorical) {
    const Codes codes{static_cast<int64_t>(p.n_candidates)};
    table[0] = category_table(base_split, base_codes, groups, width, codes, threads);
    table[1] = category_table(comp_split, comp_codes, groups, width, codes, threads);
  } else {
    const Bands bands(p.thresholds);
    table[0] = category_table(base_split, base_codes, groups, width, bands, threads);
    table[1] = category_table(comp_split, comp_codes, groups, width, bands, threads);
  }
  std::vector<int64_t> before[2], from[2], total[2];
  for (int t = 0; t < 2; ++t) {
    before[t] = first_rows_before(table[t], groups, width);
    from[t] = first_rows_from(table[t], groups, width);
    total[t].assign(width, 0);
    for (std::size_t g = 0; g < groups; ++g)
      for (std::size_t c = 0; c < width; ++c) total[t][c] += table[t].count[g * width + c];
  }
  const std::size_t n_sides = 2 * p.n_candidates;
  SideScores out;
  out.rows.assign(n_sides, 0);
  no_scores(out, n_sides, measure);
  std::vector<int64_t> left_count[2];
  for (int t = 0; t < 2; ++t) left_count[t].assign(width, 0);
  std::vector<int64_t> count[2], first[2];
  std::vector<std::pair<int64_t, std::size_t>> order;
  std::vector<double> shares[2];
  for (std::size_t k = 0; k < p.n_candidates; ++k) {
    for (int t = 0; t < 2; ++t) {
      const int64_t* own = table[t].count.data() + k * width;
      for (std::size_t c = 0; c < width; ++c) left_count[t][c] = p.categorical ? own[c] : left_count[t][c] + own[c];
    }
    for (std::size_t s = 0; s < 2; ++s) {
      const std::size_t at = 2 * k + s;
      int64_t sizes[2] = {0, 0};
      for (int t = 0; t < 2; ++t) {
        count[t].resize(width);
        first[t].resize(width);
        for (std::size_t c = 0; c < width; ++c) {
          count[t][c] = s == 0 ? left_count[t][c] : total[t][c] - left_count[t][c];
          sizes[t] += count[t][c];
          if (p.categorical) {
            first[t][c] = s == 0 ? table[t].first[k * width + c]
                                 : std::min(before[t][k * width + c], from[t][(k + 1) * width + c]);
          } else {
            first[t][c] = s == 0 ? before[t][(k + 1) * width + c] : from[t][(k + 1) * width + c];
          }
        }
      }
      out.rows[at] = sizes[0];
      // The measure reads the values present, as on numbers: a side's missing values are rows of it but
      // no category, and it has no score without present values on both sides.
      const int64_t present[2] = {sizes[0] - count[0][categories], sizes[1] - count[1][categories]};
      if (present[0] == 0 || present[1] == 0) continue;
      // The measure lists a side's categories in the order they first appear in its base values, then
      // in its comparison values: its sums run in that order.
      order.clear();
      for (std::size_t c = 0; c < categories; ++c) {
        if (count[0][c] > 0) {
          order.emplace_back(first[0][c], c);
        } else if (count[1][c] > 0) {
          order.emplace_back(static_cast<int64_t>(base_split.size()) + first[1][c], c);
        }
      }
      std::sort(order.begin(), order.end());
      for (int t = 0; t < 2; ++t) {
        shares[t].resize(order.size());
        for (std::size_t j = 0; j < order.size(); ++j)
          shares[t][j] = static_cast<double>(count[t][order[j].second]) / static_cast<double>(present[t]);
      }
      score_side(out, at, measure, shares[0], shares[1]);
    }
  }
  return out;
}

std::vector<int64_t> side_class_counts(const Partition& p, std::span<const int32_t> group,
                                       std::span<const int64_t> classes, int64_t n_classes, std::size_t threads) {
  if (classes.size() != group.size()) throw invalid_argument("class codes and split values must have equal lengths");
  if (n_classes < 0) throw invalid_argument("n_classes must not be negative");
  const auto m = static_cast<std::size_t>(n_classes);
  const std::size_t n = group.size(), parts = part_count(n, kRowsPerPart, threads);
  std::vector<std::vector<int64_t>> part_cells(parts);
  run_parts(parts, [&](std::size_t part) {
    std::vector<int64_t> own(p.n_groups * m, 0);
    for (std::size_t i = part_start(n, part, parts), end = part_start(n, part + 1, parts); i < end; ++i) {
      const int32_t g = group[i];
      const int64_t c = classes[i];
      if (g < 0 || c < 0 || c >= n_classes) continue;
      ++own[static_cast<std::size_t>(g) * m + static_cast<std::size_t>(c)];
    }
    part_cells[part] = std::move(own);
  });
  std::vector<int64_t> per_group(p.n_groups * m, 0);
  for (const auto& own : part_cells)
    for (std::size_t cell = 0; cell < own.size(); ++cell) per_group[cell] += own[cell];
  return class_sides_of_groups(p, per_group, m);
}

std::vector<int64_t> class_sides_of_groups(const Partition& p, std::span<const int64_t> per_group, std::size_t m) {
  std::vector<int64_t> total(m, 0);
  for (std::size_t g = 0; g < p.n_groups; ++g)
    for (std::size_t c = 0; c < m; ++c) total[c] += per_group[g * m + c];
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

// The share an empty class counts with in the divergence, as the measure floors it.
constexpr double zero_share_floor = 0.0001;

double conditional_kl(std::span<const int64_t> base_table, std::span<const int64_t> comp_table, std::size_t n_target,
                      std::size_t n_feature) {
  return conditional_distance(base_table, comp_table, n_target, n_feature, ConditionalMeasure::kl);
}

double conditional_distance(std::span<const int64_t> base_table, std::span<const int64_t> comp_table,
                            std::size_t n_target, std::size_t n_feature, ConditionalMeasure measure) {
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
    for (std::size_t t = 0; t < n_target; ++t) {
      out[t] = static_cast<double>(table[t * n_feature + f]) / static_cast<double>(n) / share;
      // as the divergence counts an empty class
      if (out[t] == 0.0 && measure == ConditionalMeasure::kl) out[t] = zero_share_floor;
    }
    return out;
  };
  std::vector<double> positions;
  if (measure == ConditionalMeasure::earth_mover) {
    positions.resize(n_target);
    for (std::size_t t = 0; t < n_target; ++t) positions[t] = static_cast<double>(t);
  }
  auto distance = [&](const std::vector<double>& p, const std::vector<double>& q) {
    switch (measure) {
      case ConditionalMeasure::jensen_shannon:
        return measures::jensen_shannon_distance(p, q);
      case ConditionalMeasure::earth_mover:
        return measures::wasserstein_distance(positions, positions, p, q);
      default:
        return measures::kl_divergence(p, q);
    }
  };
  double running = 0.0;
  for (std::size_t f = 0; f < n_feature; ++f) {
    if (base_per_feature[f] == 0 || comp_per_feature[f] == 0) continue;  // a NaN column on one side
    const double d = distance(column(base_table, base_n, base_per_feature[f], f),
                              column(comp_table, comp_n, comp_per_feature[f], f));
    running = (f == 0 || !(running > d)) ? d : running;
  }
  return running;
}

namespace {

// Co-moments of (x, y) about fixed centres, with ranges and a missing-value mark, mergeable.
struct Moments {
  int64_t n = 0;
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  double x_low = std::numeric_limits<double>::infinity(), x_high = -std::numeric_limits<double>::infinity();
  double y_low = std::numeric_limits<double>::infinity(), y_high = -std::numeric_limits<double>::infinity();
  bool missing = false;

  void add(double x, double y, double cx, double cy) {
    ++n;
    if (std::isnan(x) || std::isnan(y)) {
      missing = true;
      return;
    }
    const double dx = x - cx, dy = y - cy;
    sx += dx;
    sy += dy;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
    x_low = std::min(x_low, x);
    x_high = std::max(x_high, x);
    y_low = std::min(y_low, y);
    y_high = std::max(y_high, y);
  }
  void merge(const Moments& o) {
    n += o.n;
    sx += o.sx;
    sy += o.sy;
    sxx += o.sxx;
    syy += o.syy;
    sxy += o.sxy;
    x_low = std::min(x_low, o.x_low);
    x_high = std::max(x_high, o.x_high);
    y_low = std::min(y_low, o.y_low);
    y_high = std::max(y_high, o.y_high);
    missing = missing || o.missing;
  }
  double r() const {
    if (n < 2 || missing || !(x_low < x_high) || !(y_low < y_high)) return std::numeric_limits<double>::quiet_NaN();
    const double count = static_cast<double>(n);
    const double vx = sxx - sx * sx / count, vy = syy - sy * sy / count, cov = sxy - sx * sy / count;
    return std::clamp(cov / std::sqrt(vx) / std::sqrt(vy), -1.0, 1.0);
  }
};

}  // namespace

std::vector<double> side_correlations(const Partition& p, std::span<const int32_t> group, std::span<const double> x,
                                      std::span<const double> y, std::span<const int64_t> classes, int64_t n_classes) {
  if (x.size() != group.size() || y.size() != group.size() || classes.size() != group.size())
    throw invalid_argument("x, y, classes and split values must have equal lengths");
  if (n_classes < 0) throw invalid_argument("n_classes must not be negative");
  const auto m = static_cast<std::size_t>(n_classes);
  // r does not change with the scale of either variable: one whose squares overflow (near 1e300) or vanish
  // (near 1e-300) is brought near 1 by a power of two, which scales every sum exactly; the rest are read as
  // they are.
  std::vector<double> x_scaled, y_scaled;
  x = measures::detail::unit_scaled(x, x_scaled);
  y = measures::detail::unit_scaled(y, y_scaled);
  // Centring on the node's means keeps the co-moments of large values accurate.
  double cx = 0, cy = 0;
  std::size_t counted = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i]) || std::isnan(y[i])) continue;
    cx += x[i];
    cy += y[i];
    ++counted;
  }
  if (counted > 0) {
    cx /= static_cast<double>(counted);
    cy /= static_cast<double>(counted);
  }
  std::vector<Moments> per_group(p.n_groups * m);
  for (std::size_t i = 0; i < group.size(); ++i) {
    const int32_t g = group[i];
    const int64_t c = classes[i];
    if (g < 0 || c < 0 || c >= n_classes) continue;
    per_group[static_cast<std::size_t>(g) * m + static_cast<std::size_t>(c)].add(x[i], y[i], cx, cy);
  }
  std::vector<double> out(2 * p.n_candidates * m, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t c = 0; c < m; ++c) {
    auto side = [&](std::size_t from, std::size_t to, std::size_t skip) {
      Moments total;
      for (std::size_t g = from; g < to; ++g)
        if (g != skip) total.merge(per_group[g * m + c]);
      return total;
    };
    for (std::size_t k = 0; k < p.n_candidates; ++k) {
      const Moments left = p.categorical ? side(k, k + 1, p.n_groups) : side(0, k + 1, p.n_groups);
      const Moments right = p.categorical ? side(0, p.n_groups, k) : side(k + 1, p.n_groups, p.n_groups);
      out[(2 * k) * m + c] = left.r();
      out[(2 * k + 1) * m + c] = right.r();
    }
  }
  return out;
}


namespace {

template <typename Row>
void check_node_columns(std::span<const strided_span<const double>> columns, std::span<const Row> rows,
                        std::size_t table_rows, int64_t n_classes) {
  for (const Row row : rows)
    if (row < 0 || static_cast<std::size_t>(row) >= table_rows) throw invalid_argument("rows must lie within classes");
  for (const auto& column : columns)
    if (column.size() != table_rows) throw invalid_argument("every column must have as many values as classes");
  if (n_classes < 0) throw invalid_argument("n_classes must not be negative");
}

// Marks of a node's rows over the whole table for a walk of a sorted column: a row's class, kNoClass for
// a row of the node without one, kOutside for a row not in the node.
constexpr uint8_t kOutside = 0xFF, kNoClass = 0xFE;

// The sweep of one sorted column over the node whose rows `marks` marks (`n` of them): the node's values
// are taken in ascending order from the walk, so their order statistics are read directly and each
// value's band follows the last one's.
ClassSweep sorted_class_sweep(const SortedColumn& sorted, const std::vector<uint8_t>& marks, std::size_t n,
                              std::size_t k, std::span<const double> fractions) {
  std::vector<double> values(n + 1);
  std::vector<uint8_t> value_classes(n + 1);
  std::size_t m = 0;
  for (std::size_t i = 0; i < sorted.order.size(); ++i) {
    const int32_t row = sorted.order[i];
    if (row < 0 || static_cast<std::size_t>(row) >= marks.size()) throw invalid_argument("sorted rows must lie within classes");
    const uint8_t mark = marks[static_cast<std::size_t>(row)];
    // Written whatever the mark; kept only for the node's rows (no branch to mispredict).
    values[m] = sorted.values[i];
    value_classes[m] = mark;
    m += mark != kOutside;
    if (m > n) throw invalid_argument("sorted rows must be distinct");
  }
  ClassSweep found;
  found.spread = m > 0 && values[0] < values[m - 1];
  Partition p;
  p.thresholds = lerped_quantiles(m, fractions, [&](const std::vector<std::size_t>& positions) {
    std::vector<double> stats;
    stats.reserve(positions.size());
    for (const std::size_t position : positions) stats.push_back(values[position]);
    return stats;
  });
  p.n_candidates = p.thresholds.size();
  p.n_groups = p.n_candidates + 1;
  std::vector<int64_t> group_rows(p.n_groups, 0), group_classes(p.n_groups * k, 0);
  std::size_t g = 0;
  for (std::size_t i = 0; i < m; ++i) {
    // The band (t[g-1], t[g]] of an ascending value is never below the last one's.
    while (g < p.n_candidates && p.thresholds[g] < values[i]) ++g;
    ++group_rows[g];
    if (value_classes[i] != kNoClass) ++group_classes[g * k + value_classes[i]];
  }
  found.rows = sides_of_groups(p, group_rows);
  found.counts = class_sides_of_groups(p, group_classes, k);
  found.thresholds = std::move(p.thresholds);
  return found;
}

}  // namespace

template <typename Row>
std::vector<ClassSweep> node_class_sweeps(std::span<const strided_span<const double>> columns,
                                          std::span<const Row> rows, std::span<const int64_t> classes,
                                          int64_t n_classes, std::span<const double> fractions, std::size_t workers,
                                          std::span<const SortedColumn> sorted) {
  const std::size_t n = rows.size();
  check_node_columns(columns, rows, classes.size(), n_classes);
  if (!sorted.empty() && sorted.size() != columns.size()) throw invalid_argument("sorted columns must match the columns");
  std::vector<int64_t> node_classes(n);
  for (std::size_t i = 0; i < n; ++i) node_classes[i] = classes[static_cast<std::size_t>(rows[i])];
  // A walk of a sorted column reads every present value of the column: it pays where the node holds a
  // third of the rows or more, and a class must fit a mark.
  const bool walk = !sorted.empty() && 3 * n >= classes.size() && n_classes < kNoClass;
  std::vector<uint8_t> marks;
  if (walk) {
    marks.assign(classes.size(), kOutside);
    for (std::size_t i = 0; i < n; ++i) {
      const int64_t c = node_classes[i];
      marks[static_cast<std::size_t>(rows[i])] = c >= 0 && c < n_classes ? static_cast<uint8_t>(c) : kNoClass;
    }
  }
  std::vector<ClassSweep> out(columns.size());
  parallel::share_out(columns.size(), std::max<std::size_t>(workers, 1), [&](std::size_t j) {
    if (walk && !sorted[j].order.empty()) {
      if (sorted[j].order.size() != sorted[j].values.size()) throw invalid_argument("sorted rows and values must have equal lengths");
      out[j] = sorted_class_sweep(sorted[j], marks, n, static_cast<std::size_t>(n_classes), fractions);
      return;
    }
    const strided_span<const double> column = columns[j];
    std::vector<double> values(n);
    std::size_t m = 0;
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = column[static_cast<std::size_t>(rows[i])];
      values[i] = v;
      if (std::isnan(v)) continue;
      ++m;
      low = std::min(low, v);
      high = std::max(high, v);
    }
    ClassSweep& found = out[j];
    found.spread = low < high;
    // One column per thread: its passes run on this thread alone, and the bands' rows and classes are
    // counted in one pass without keeping each row's band.
    Partition p;
    p.thresholds = spanned_quantile_thresholds(values, m, low, high, fractions, 1);
    p.n_candidates = p.thresholds.size();
    p.n_groups = p.n_candidates + 1;
    const Bands bands(p.thresholds);
    const auto k = static_cast<std::size_t>(n_classes);
    std::vector<int64_t> group_rows(p.n_groups, 0), group_classes(p.n_groups * k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const int32_t g = bands(values[i]);
      if (g < 0) continue;
      ++group_rows[static_cast<std::size_t>(g)];
      const int64_t c = node_classes[i];
      if (c >= 0 && c < n_classes) ++group_classes[static_cast<std::size_t>(g) * k + static_cast<std::size_t>(c)];
    }
    found.rows = sides_of_groups(p, group_rows);
    found.counts = class_sides_of_groups(p, group_classes, k);
    found.thresholds = std::move(p.thresholds);
  });
  return out;
}

template std::vector<ClassSweep> node_class_sweeps<int32_t>(std::span<const strided_span<const double>>,
                                                            std::span<const int32_t>, std::span<const int64_t>,
                                                            int64_t, std::span<const double>, std::size_t,
                                                            std::span<const SortedColumn>);
template std::vector<ClassSweep> node_class_sweeps<int64_t>(std::span<const strided_span<const double>>,
                                                            std::span<const int64_t>, std::span<const int64_t>,
                                                            int64_t, std::span<const double>, std::size_t,
                                                            std::span<const SortedColumn>);


template <typename Row>
std::vector<MedianSplit> node_median_splits(std::span<const strided_span<const double>> columns,
                                            std::span<const Row> rows, std::span<const int64_t> classes,
                                            int64_t n_classes, std::size_t workers) {
  const std::size_t n = rows.size();
  check_node_columns(columns, rows, classes.size(), n_classes);
  const auto k = static_cast<std::size_t>(n_classes);
  // The node's rows lie scattered over the table, so each read of a whole column or of the classes at
  // them is a cache miss: the classes are read once for every column, and each column once, into
  // arrays in the node's row order that the passes after walk in sequence.
  std::vector<int64_t> node_classes(n);
  for (std::size_t i = 0; i < n; ++i) node_classes[i] = classes[static_cast<std::size_t>(rows[i])];
  std::vector<MedianSplit> out(columns.size());
  parallel::share_out(columns.size(), std::max<std::size_t>(workers, 1), [&](std::size_t j) {
    const strided_span<const double> column = columns[j];
    std::vector<double> values(n), present;
    present.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double v = column[static_cast<std::size_t>(rows[i])];
      values[i] = v;
      if (!std::isnan(v)) present.push_back(v);
    }
    MedianSplit& found = out[j];
    const std::size_t m = present.size();
    if (m == 0) return;
    const auto [low, high] = std::minmax_element(present.begin(), present.end());
    found.spread = *low < *high;
    if (!found.spread) return;
    const double largest = *high;
    // As numpy.median: the middle value, or the mean of the two middle values, summed from +0.0
    // (so that a median of negative zeros reads +0.0, as numpy's mean gives it).
    const std::size_t middle = m / 2;
    std::nth_element(present.begin(), present.begin() + static_cast<std::ptrdiff_t>(middle), present.end());
    const double upper = present[middle];
    if (m % 2 == 1) {
      found.median = (0.0 + upper) / 1.0;
    } else {
      const double lower = *std::max_element(present.begin(), present.begin() + static_cast<std::ptrdiff_t>(middle));
      found.median = ((0.0 + lower) + upper) / 2.0;
      // Two middle values near the largest double overflow their sum: their mean is that of the halves,
      // the same double as the mean of the values brought near 1 by a power of two, scaled back.
      if (!std::isfinite(found.median) && std::isfinite(lower) && std::isfinite(upper))
        found.median = 0.5 * lower + 0.5 * upper;
    }
    found.at_maximum = found.median == largest;
    if (found.at_maximum) return;
    found.rows.assign(2, 0);
    found.counts.assign(2 * k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const double v = values[i];
      if (std::isnan(v)) continue;
      const std::size_t side = v <= found.median ? 0 : 1;
      ++found.rows[side];
      const int64_t c = node_classes[i];
      if (c >= 0 && c < n_classes) ++found.counts[side * k + static_cast<std::size_t>(c)];
    }
  });
  return out;
}

template std::vector<MedianSplit> node_median_splits<int32_t>(std::span<const strided_span<const double>>,
                                                              std::span<const int32_t>, std::span<const int64_t>,
                                                              int64_t, std::size_t);
template std::vector<MedianSplit> node_median_splits<int64_t>(std::span<const strided_span<const double>>,
                                                              std::span<const int64_t>, std::span<const int64_t>,
                                                              int64_t, std::size_t);

template <typename Row>
std::pair<std::vector<Row>, std::vector<Row>> threshold_split_rows(strided_span<const double> column,
                                                                   std::span<const Row> rows, double value) {
  std::vector<Row> left, right;
  left.reserve(rows.size());
  right.reserve(rows.size());
  for (const Row row : rows) {
    if (row < 0 || static_cast<std::size_t>(row) >= column.size()) throw invalid_argument("rows must lie within the column");
    const double v = column[static_cast<std::size_t>(row)];
    if (v <= value) {
      left.push_back(row);
    } else if (v > value) {
      right.push_back(row);
    }
  }
  return {std::move(left), std::move(right)};
}

template std::pair<std::vector<int32_t>, std::vector<int32_t>> threshold_split_rows<int32_t>(
    strided_span<const double>, std::span<const int32_t>, double);
template std::pair<std::vector<int64_t>, std::vector<int64_t>> threshold_split_rows<int64_t>(
    strided_span<const double>, std::span<const int64_t>, double);

template <typename Row>
std::vector<uint8_t> packed_rows(std::span<const Row> positions, std::size_t length) {
  std::vector<uint8_t> bits((length + 7) / 8, 0);
  for (const Row row : positions) {
    if (row < 0 || static_cast<std::size_t>(row) >= length) throw invalid_argument("positions must lie below length");
    const auto r = static_cast<std::size_t>(row);
    bits[r / 8] |= static_cast<uint8_t>(0x80u >> (r % 8));
  }
  return bits;
}

template std::vector<uint8_t> packed_rows<int32_t>(std::span<const int32_t>, std::size_t);
template std::vector<uint8_t> packed_rows<int64_t>(std::span<const int64_t>, std::size_t);

template <typename Row>
CodeClassCounts node_code_class_counts(std::span<const int32_t> codes, std::span<const Row> rows,
                                       std::span<const int64_t> classes, int64_t n_codes, int64_t n_classes) {
  if (codes.size() != classes.size()) throw invalid_argument("codes and classes must have equal lengths");
  if (n_codes < 0 || n_classes < 0) throw invalid_argument("n_codes and n_classes must not be negative");
  const auto groups = static_cast<std::size_t>(n_codes) + 1, k = static_cast<std::size_t>(n_classes);
  CodeClassCounts out{std::vector<int64_t>(groups, 0), std::vector<int64_t>(groups * k, 0)};
  for (const Row row : rows) {
    if (row < 0 || static_cast<std::size_t>(row) >= codes.size()) throw invalid_argument("rows must lie within codes");
    const int32_t code = codes[static_cast<std::size_t>(row)];
    const std::size_t g = code >= 0 && code < n_codes ? static_cast<std::size_t>(code) : groups - 1;
    ++out.rows[g];
    const int64_t c = classes[static_cast<std::size_t>(row)];
    if (c >= 0 && c < n_classes) ++out.classes[g * k + static_cast<std::size_t>(c)];
  }
  return out;
}

template CodeClassCounts node_code_class_counts<int32_t>(std::span<const int32_t>, std::span<const int32_t>,
                                                         std::span<const int64_t>, int64_t, int64_t);
template CodeClassCounts node_code_class_counts<int64_t>(std::span<const int32_t>, std::span<const int64_t>,
                                                         std::span<const int64_t>, int64_t, int64_t);

}  // namespace ovix::segment_splits
