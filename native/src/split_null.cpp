#include "ovix/split_null.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "ovix/measures.hpp"
#include "ovix/random.hpp"
#include "ovix/scratch.hpp"

namespace ovix::split_null {
namespace {

// Above this variance a cell's count is drawn from the normal law: its rounding error is then far
// below a row, while the exact walk from the mode would cost about a standard deviation of steps.
constexpr double exact_variance_limit = 400.0;

double log_choose(double n, double k) { return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1); }

// The pooled rows up to which a split keeps a table of log factorials: it makes the exact count's three
// binomial coefficients look-ups where they were nine lgamma calls, most of a small cell's draw.
constexpr int64_t most_tabled_rows = int64_t{1} << 22;

// The bytes the runs of splits drawing at once keep for their cells' walks, together; past them, what is
// not kept yet is drawn as without them, to the same counts. Bounded per run, the segments judged side
// by side and the far levels' blocks drawn beside them kept as many times the bound as threads drew
// (30 at 16 MiB each); a run's share goes back, its pages to the system, as the run ends.
constexpr std::size_t most_kept_bytes = std::size_t{64} << 20;
std::atomic<std::size_t> kept_in_process{0};
using log_factorials = scratch_vector<double>;

// The log factorials of 0 to some count, one table for every run drawing at once that needs no more:
// its values depend on nothing else, and a table for millions of rows is tens of megabytes, which
// each of the runs judged side by side made and held. It goes once no run holds it.
std::shared_ptr<const log_factorials> log_factorials_up_to(int64_t total) {
  static std::mutex guard;
  static std::weak_ptr<const log_factorials> shared;
  const auto size = static_cast<std::size_t>(total) + 1;
  {
    std::lock_guard<std::mutex> hold(guard);
    if (auto table = shared.lock(); table && table->size() >= size) return table;
  }
  // Made outside the lock: a run that needs a table as small as its rows does not wait for a larger one.
  auto made = std::make_shared<log_factorials>(size);
  for (std::size_t n = 0; n < size; ++n) (*made)[n] = std::lgamma(static_cast<double>(n) + 1);
  std::lock_guard<std::mutex> hold(guard);
  if (auto table = shared.lock(); table && table->size() >= made->size()) return table;
  shared = made;
  return made;
}

// The probability the kept steps of a walk sum to: a uniform beyond them walks on from where they end.
constexpr double kept_mass = 1 - 1e-9;

class splitter {
 public:
  explicit splitter(uint64_t seed) : rng_(seed) {}
  ~splitter() { kept_in_process.fetch_sub(charged_, std::memory_order_relaxed); }
  splitter(const splitter&) = delete;
  splitter& operator=(const splitter&) = delete;

  // Tables the log factorials of 0 to `total`, each the very value lgamma gives, so the draws are the same.
  void table_up_to(int64_t total) {
    log_factorial_ = log_factorials_up_to(total);
    tabled_ = log_factorial_->size();
  }

  // Successes among `n` rows drawn without replacement from `total` rows of which `marked` are marked.
  int64_t hypergeometric(int64_t total, int64_t marked, int64_t n) {
    int64_t trivial = 0;
    if (settled(total, marked, n, trivial)) return trivial;
    const double spread = variance(total, marked, n);
    if (spread > exact_variance_limit) {
      const auto [low, high] = bounds(total, marked, n);
      const double share = static_cast<double>(marked) / static_cast<double>(total);
      const double x = std::nearbyint(static_cast<double>(n) * share + std::sqrt(spread) * normal());
      return std::clamp(static_cast<int64_t>(x), low, high);
    }
    // Inversion from the mode outwards, alternately down and up: about a standard deviation of steps.
    const walk_end from = at_mode(total, marked, n);
    const double u = rng_.open_unit() - from.p_down;
    return u <= 0 ? from.mode : walked_on(from, u);
  }

  // The same draw for cell `cell` of a split, whose rows left (`total`) are the same in every split: the
  // inversion's probabilities, which depend on the cell and `n` alone, are kept from the first split that
  // needed them, so a later one only subtracts them from its uniform, in the same order, to the same count.
  int64_t hypergeometric_kept(std::size_t cell, int64_t total, int64_t marked, int64_t n) {
    int64_t trivial = 0;
    if (settled(total, marked, n, trivial)) return trivial;
    // A count drawn from the normal law keeps nothing: its draw costs less than finding a kept walk.
    if (by_normal_law(total, marked, n)) return hypergeometric(total, marked, n);
    kept_cell& at = cells_[cell];
    if (n < at.first || n >= at.first + static_cast<int64_t>(at.heads.size())) {
      if (!widen(at, n)) return hypergeometric(total, marked, n);
    }
    head& walk = at.heads[static_cast<std::size_t>(n - at.first)];
    if (walk.kind == head::unset) {
      if (kept_in_process.load(std::memory_order_relaxed) >= most_kept_bytes) return hypergeometric(total, marked, n);
      walk = start_walk(total, marked, n);
      charge();
    }
    double u = rng_.open_unit() - walk.at_mode;
    if (u <= 0) return walk.mode;
    const step* kept = steps_.data() + walk.start;
    for (uint32_t k = 0; k < walk.length; ++k) {
      u -= kept[k].p;
      if (u <= 0) return kept[k].x;
    }
    return walked_on(ends_[walk.end], u);
  }

  // Keeps the walks of `cells` cells from now on.
  void keep_walks(std::size_t cells) { cells_.assign(cells, kept_cell{}); }

  // One split: the first side's count of every cell.
  void split(std::span<const int64_t> pooled, int64_t total, int64_t n_first, int64_t* first) {
    int64_t rows_left = total, draw_left = n_first;
    for (std::size_t c = 0; c < pooled.size(); ++c) {
      const int64_t x = cells_.empty() ? hypergeometric(rows_left, pooled[c], draw_left)
                                      : hypergeometric_kept(c, rows_left, pooled[c], draw_left);
      first[c] = x;
      rows_left -= pooled[c];
      draw_left -= x;
    }
  }

 private:
  // The inversion of `hypergeometric`, from the mode outwards, alternately down and up, step for step: a
  // cell's probability at its mode and those the walk subtracts after it, kept until they sum to nearly
  // one, and where the walk stands after them, from which a rare uniform left over goes on as it would.
  struct step {
    double p;
    int64_t x;
  };
  struct walk_end {
    int64_t total, marked, n, low, high, mode, down, up;
    double p_down, p_up;
  };
  struct head {
    enum kind_t : uint8_t { unset, kept } kind = unset;
    int64_t mode = 0;
    double at_mode = 0;
    uint32_t start = 0, length = 0, end = 0;
  };

  // A cell's walks by `n`, from `first` on.
  struct kept_cell {
    int64_t first = 0;
    scratch_vector<head> heads;
  };

  static bool settled(int64_t total, int64_t marked, int64_t n, int64_t& x) {
    if (n == 0 || marked == 0) return x = 0, true;
    if (marked == total) return x = n, true;
    if (n == total) return x = marked, true;
    const auto [low, high] = bounds(total, marked, n);
    if (low == high) return x = low, true;
    return false;
  }

  static std::pair<int64_t, int64_t> bounds(int64_t total, int64_t marked, int64_t n) {
    return {std::max<int64_t>(0, n - (total - marked)), std::min(n, marked)};
  }

  static double variance(int64_t total, int64_t marked, int64_t n) {
    const double N = static_cast<double>(total), K = static_cast<double>(marked), m = static_cast<double>(n);
    const double share = K / N;
    return m * share * (1 - share) * (N - m) / (N - 1);
  }

  static bool by_normal_law(int64_t total, int64_t marked, int64_t n) {
    return variance(total, marked, n) > exact_variance_limit;
  }

  // Where the inversion starts: at the most likely count, with its probability on either side.
  [[gnu::always_inline]] walk_end at_mode(int64_t total, int64_t marked, int64_t n) const {
    const auto [low, high] = bounds(total, marked, n);
    const double N = static_cast<double>(total), K = static_cast<double>(marked), m = static_cast<double>(n);
    int64_t mode = static_cast<int64_t>(std::floor((m + 1) * (K + 1) / (N + 2)));
    mode = std::clamp(mode, low, high);
    const double p = std::exp(choose(marked, mode) + choose(total - marked, n - mode) - choose(total, n));
    return walk_end{total, marked, n, low, high, mode, mode, mode, p, p};
  }

  head start_walk(int64_t total, int64_t marked, int64_t n) {
    walk_end end = at_mode(total, marked, n);
    head walk;
    walk.kind = head::kept;
    walk.mode = end.mode;
    walk.at_mode = end.p_down;
    walk.start = static_cast<uint32_t>(steps_.size());
    double mass = walk.at_mode;
    while (mass < kept_mass && stepped(end, [&](double p, int64_t x) {
      steps_.push_back(step{p, x});
      mass += p;
      return false;
    })) {
    }
    walk.length = static_cast<uint32_t>(steps_.size() - walk.start);
    walk.end = static_cast<uint32_t>(ends_.size());
    ends_.push_back(end);
    return walk;
  }

  // One round of the walk, a step down and a step up where each side has one left, each step's
  // probability and count handed to `taken` until it returns true; false where no step was left.
  template <class Taken>
  static bool stepped(walk_end& w, Taken&& taken) {
    if (w.down <= w.low && w.up >= w.high) return false;
    const double N = static_cast<double>(w.total), K = static_cast<double>(w.marked), m = static_cast<double>(w.n);
    if (w.down > w.low) {
      const double x = static_cast<double>(w.down);
      w.p_down *= x * (N - K - m + x) / ((K - x + 1) * (m - x + 1));
      --w.down;
      if (taken(w.p_down, w.down)) return true;
    }
    if (w.up < w.high) {
      const double x = static_cast<double>(w.up);
      w.p_up *= (K - x) * (m - x) / ((x + 1) * (N - K - m + x + 1));
      ++w.up;
      if (taken(w.p_up, w.up)) return true;
    }
    return true;
  }

  // The walk on from where `w` stands (its mode, or past a walk's kept steps), for what is left of a
  // uniform: on a copy, so a kept end stays.
  // Inlined, as `at_mode` is: the exact draw of every small cell of every split runs through both, and
  // calls there cost it a few percent.
  [[gnu::always_inline]] static int64_t walked_on(walk_end w, double u) {
    int64_t x = w.mode;
    bool done = false;
    while (!done && stepped(w, [&](double p, int64_t at) {
      u -= p;
      if (u <= 0) x = at, done = true;
      return done;
    })) {
    }
    return x;  // the count where u ran out, or what rounding leaves of u: the most likely count
  }

  // As reserved, not as used: a buffer grown by doubling holds up to twice what it uses.
  std::size_t kept_bytes() const {
    return steps_.capacity() * sizeof(step) + ends_.capacity() * sizeof(walk_end) + slots_ * sizeof(head);
  }

  // Makes room for `n` in a cell's walks, by half again as many as it holds at least, so a cell's few
  // likely counts are found after a few widenings; false where that would pass the bytes kept.
  bool widen(kept_cell& at, int64_t n) {
    const int64_t size = static_cast<int64_t>(at.heads.size());
    int64_t first = at.heads.empty() ? n : std::min(at.first, n);
    int64_t end = at.heads.empty() ? n + 1 : std::max(at.first + size, n + 1);
    const int64_t more = size / 2;
    if (n < at.first) first = std::max<int64_t>(0, std::min(first, at.first - more));
    if (!at.heads.empty() && n >= at.first + size) end = std::max(end, at.first + size + more);
    const std::size_t added = static_cast<std::size_t>(end - first - size);
    if (kept_in_process.load(std::memory_order_relaxed) + added * sizeof(head) > most_kept_bytes) return false;
    scratch_vector<head> wider(static_cast<std::size_t>(end - first));
    std::copy(at.heads.begin(), at.heads.end(), wider.begin() + (at.heads.empty() ? 0 : at.first - first));
    at.first = first;
    at.heads = std::move(wider);
    slots_ += added;
    charge();
    return true;
  }

  // Brings what the process counts as kept up to what this run keeps now.
  void charge() {
    const std::size_t now = kept_bytes();
    if (now > charged_) kept_in_process.fetch_add(now - charged_, std::memory_order_relaxed);
    charged_ = std::max(charged_, now);
  }

  // Standard normal by the polar method; the second value of each pair is kept for the next call.
  double normal() {
    if (spare_) {
      spare_ = false;
      return kept_;
    }
    double a, b, s;
    do {
      a = 2 * rng_.open_unit() - 1;
      b = 2 * rng_.open_unit() - 1;
      s = a * a + b * b;
    } while (s >= 1 || s == 0);
    const double scale = std::sqrt(-2 * std::log(s) / s);
    kept_ = b * scale;
    spare_ = true;
    return a * scale;
  }

  double choose(int64_t n, int64_t k) const {
    if (static_cast<std::size_t>(n) < tabled_) {
      const double* table = log_factorial_->data();
      const auto at = [table](int64_t i) { return table[static_cast<std::size_t>(i)]; };
      return at(n) - at(k) - at(n - k);
    }
    return log_choose(static_cast<double>(n), static_cast<double>(k));
  }

  random::generator rng_;
  std::shared_ptr<const log_factorials> log_factorial_;
  std::size_t tabled_ = 0;
  std::vector<kept_cell> cells_;
  scratch_vector<step> steps_;
  scratch_vector<walk_end> ends_;
  std::size_t slots_ = 0;
  std::size_t charged_ = 0;
  bool spare_ = false;
  double kept_ = 0;
};

// A table costs one lgamma a pooled row; it pays where the draws ask for more than that.
bool worth_a_table(int64_t total, int64_t draws, std::size_t cells) {
  return total <= most_tabled_rows && total <= draws * static_cast<int64_t>(cells);
}

// Keeping walks pays where a cell's few likely `n` come back in many splits.
constexpr int64_t least_draws_kept = 1000;

int64_t checked_total(std::span<const int64_t> pooled, int64_t n_first, int64_t draws) {
  if (draws < 0) throw invalid_argument("draws: expected a count that is not negative");
  int64_t total = 0;
  for (int64_t count : pooled) {
    if (count < 0) throw invalid_argument("pooled: expected counts that are not negative");
    total += count;
  }
  if (n_first < 0 || n_first > total)
    throw invalid_argument("n_first: expected a size from 0 to the pooled rows (" + std::to_string(total) + ")");
  return total;
}

// The divergence of one split's shares, in buffers kept for every split: a split's groups are often a
// few cells each, where allocating the measures' own buffers cost most of their time.
class divergences {
 public:
  explicit divergences(std::size_t cells) : scratch_(cells), floored_p_(cells), floored_q_(cells) {}

  double of(Divergence kind, std::span<const double> p, std::span<const double> q) {
    switch (kind) {
      case Divergence::psi:
        return measures::population_stability_index_in(p, q, scratch_);
      case Divergence::jensen_shannon:
        return measures::jensen_shannon_distance_in(p, q, scratch_);
      case Divergence::kl_divergence: {
        for (std::size_t i = 0; i < p.size(); ++i) {
          floored_p_[i] = p[i] == 0 ? 0.0001 : p[i];
          floored_q_[i] = q[i] == 0 ? 0.0001 : q[i];
        }
        return measures::kl_divergence_in(std::span<const double>(floored_p_).first(p.size()),
                                          std::span<const double>(floored_q_).first(q.size()), scratch_);
      }
      case Divergence::earth_mover:
        return measures::position_wasserstein_distance(p, q);
    }
    throw invalid_argument("divergence: expected 0 (psi), 1 (jensen_shannon), 2 (kl_divergence) or 3 (earth_mover)");
  }

 private:
  measures::divergence_scratch scratch_;
  std::vector<double> floored_p_, floored_q_;
};

}  // namespace

std::vector<int64_t> split_counts(std::span<const int64_t> pooled, int64_t n_first, int64_t draws, uint64_t seed) {
  const int64_t total = checked_total(pooled, n_first, draws);
  std::vector<int64_t> out(static_cast<std::size_t>(draws) * pooled.size());
  splitter draw(seed);
  if (worth_a_table(total, draws, pooled.size())) draw.table_up_to(total);
  if (draws >= least_draws_kept) draw.keep_walks(pooled.size());
  for (int64_t d = 0; d < draws; ++d) draw.split(pooled, total, n_first, out.data() + d * pooled.size());
  return out;
}

std::vector<double> null_divergences(std::span<const int64_t> pooled, std::span<const int64_t> groups,
                                     int64_t n_first, int64_t divergence, int64_t draws, uint64_t seed) {
  const int64_t total = checked_total(pooled, n_first, draws);
  if (divergence < 0 || divergence > 3)
    throw invalid_argument("divergence: expected 0 (psi), 1 (jensen_shannon), 2 (kl_divergence) or 3 (earth_mover)");
  const auto kind = static_cast<Divergence>(divergence);
  const std::size_t cells = pooled.size();
  if (!groups.empty() && groups.size() != cells) throw invalid_argument("groups: expected one group per cell");
  // Each group's first cell and its end.
  std::vector<std::size_t> starts{0};
  for (std::size_t c = 1; c < groups.size(); ++c) {
    if (groups[c] < groups[c - 1]) throw invalid_argument("groups: expected the cells of a group together, in order");
    if (groups[c] != groups[c - 1]) starts.push_back(c);
  }
  if (!groups.empty() && groups[0] < 0) throw invalid_argument("groups: expected groups from 0");
  starts.push_back(cells);
  std::vector<double> out(static_cast<std::size_t>(draws), std::nan(""));
  std::vector<int64_t> first(cells);
  std::vector<double> p(cells), q(cells);
  divergences measure(cells);
  splitter draw(seed);
  if (worth_a_table(total, draws, pooled.size())) draw.table_up_to(total);
  if (draws >= least_draws_kept) draw.keep_walks(pooled.size());
  for (int64_t d = 0; d < draws; ++d) {
    draw.split(pooled, total, n_first, first.data());
    double largest = std::nan("");
    for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
      const std::size_t begin = starts[g], end = starts[g + 1], width = end - begin;
      int64_t t1 = 0, t2 = 0;
      for (std::size_t c = begin; c < end; ++c) {
        t1 += first[c];
        t2 += pooled[c] - first[c];
      }
      if (t1 == 0 || t2 == 0) continue;
      for (std::size_t c = begin; c < end; ++c) {
        p[c - begin] = static_cast<double>(first[c]) / static_cast<double>(t1);
        q[c - begin] = static_cast<double>(pooled[c] - first[c]) / static_cast<double>(t2);
      }
      const double value = measure.of(kind, std::span<const double>(p).first(width), std::span<const double>(q).first(width));
      if (std::isnan(largest) || value > largest) largest = value;
    }
    out[static_cast<std::size_t>(d)] = largest;
  }
  return out;
}

}  // namespace ovix::split_null
