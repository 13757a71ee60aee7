// Two-sample Kolmogorov-Smirnov statistic. Both samples are sorted through order-preserving
// 64-bit keys with an LSD radix sort (large samples) and then walked once together.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "ovix/histogram.hpp"
#include "ovix/measures.hpp"
#include "ovix/order_keys.hpp"
#include "ovix/parallel.hpp"
#include "ovix/scratch.hpp"

namespace ovix::measures {
namespace {

constexpr std::size_t kParallelThreshold = 200000;
constexpr std::size_t kBucketThreshold = 4096;
// Values of the open buckets gathered at a time by the bucketed statistic.
constexpr std::size_t kGroupValues = std::size_t{1} << 20;
// Values read to tell whether the bucketed statistic's buckets hold one value each.
constexpr std::size_t kProbeValues = std::size_t{1} << 16;
// Open values from which the bucketed statistic looks for buckets of one value each before gathering:
// a gathering buffer of a megabyte or more per sample measured at once costs more than that look.
constexpr std::size_t kDropFrom = kGroupValues / 8;

using parallel::share_out;

std::size_t cores() { return parallel::hardware_threads(); }

using sample = strided_span<const double>;
// A sample of any of the element types the statistic reads in place, each value as its double.
template <typename T>
using sample_of = strided_span<const T>;
using order_keys::sorted_keys_of;

// Running extremes of F1 - F2 over the evaluation points.
struct diff_extremes {
  double max = -INFINITY;
  double min = INFINITY;
  void add(double diff) {
    max = std::max(max, diff);
    min = std::min(min, diff);
  }
  // SciPy's two-sided choice between the largest rise and the deepest fall.
  double statistic() const {
    const double fall = std::clamp(-min, 0.0, 1.0);
    return fall > max ? fall : max;
  }
};

// Walks two sorted runs together and evaluates F1 - F2 after every copy of each value,
// as (base_i + i) / n1 - (base_j + j) / n2, the arithmetic SciPy uses.
template <typename T>
void walk_sorted(const T* a, std::size_t na, const T* b, std::size_t nb, std::size_t base_i, std::size_t base_j,
                 double n1, double n2, diff_extremes& extremes) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < na || j < nb) {
    const T x = (j >= nb || (i < na && a[i] <= b[j])) ? a[i] : b[j];
    while (i < na && a[i] == x) ++i;
    while (j < nb && b[j] == x) ++j;
    extremes.add(static_cast<double>(base_i + i) / n1 - static_cast<double>(base_j + j) / n2);
  }
}

template <typename T>
double sorted_statistic(sample_of<T> a, sample_of<T> b) {
  std::vector<uint64_t> ka;
  std::vector<uint64_t> kb;
  if (a.size() + b.size() >= kParallelThreshold) {
    share_out(2, 2, [&](std::size_t k) { (k == 0 ? ka : kb) = sorted_keys_of<T>(k == 0 ? a : b); });
  } else {
    ka = sorted_keys_of<T>(a);
    kb = sorted_keys_of<T>(b);
  }
  diff_extremes extremes;
  walk_sorted(ka.data(), ka.size(), kb.data(), kb.size(), 0, 0, static_cast<double>(a.size()),
              static_cast<double>(b.size()), extremes);
  return extremes.statistic();
}

// The bucket of a value: buckets of equal width from `low`, the last one open above.
struct bucket_map {
  double low, scale, last_bucket;
  std::size_t operator()(double x) const {
    const double position = (x - low) * scale;
    // Through a signed conversion: the unsigned one costs a compare and a branch per value.
    return static_cast<std::size_t>(static_cast<int64_t>(position < last_bucket ? position : last_bucket));
  }
};

struct open_bucket {
  std::size_t index, base_i, base_j;
};

// A bucket that holds one value only, however many copies of it either sample has, moves F1 - F2 at
// that value alone: its end point, evaluated already, is its only point. Whole numbers and other columns
// of few distinct values put each value in a bucket of its own and open nearly all of them; gathering
// those a group at a time would read both samples once per group to sort runs of equal values. One read
// of both samples finds them.
template <typename T>
[[gnu::noinline]] void drop_single_valued(sample_of<T> a, sample_of<T> b, std::size_t buckets, bucket_map bucket_of,
                                          std::vector<open_bucket>& open) {
  enum : uint8_t { kClosed, kUnseen, kOneValue, kSeveral };
  scratch_vector<uint8_t> state(buckets, kClosed);
  // Read only where the state says a value was seen.
  scratch_vector<double> first(buckets);
  for (const auto& bucket : open) state[bucket.index] = kUnseen;
  // What a value finds in its bucket: 0 nothing yet (or a closed bucket), 1 the value seen there before,
  // 2 another value.
  const auto look = [&](double x) -> int {
    const std::size_t k = bucket_of(x);
    const uint8_t seen = state[k];
    if (seen == kUnseen) {
      first[k] = x;
      state[k] = kOneValue;
      return 0;
    }
    if (seen == kOneValue && x == first[k]) return 1;
    if (seen == kOneValue) state[k] = kSeveral;
    return seen == kClosed ? 0 : 2;
  };
  // The first values tell whether buckets repeat their values at all: where they do not (measurements
  // of a continuous quantity) the pass would find nothing to drop and is not made.
  const std::size_t probed = std::min(a.size(), kProbeValues);
  std::size_t repeated = 0;
  std::size_t differing = 0;
  for_each_value(sample_of<T>(a.data(), probed, a.step()), [&](double x) {
    const int found = look(x);
    repeated += found == 1;
    differing += found == 2;
  });
  if (repeated <= differing) return;
  for_each_value(sample_of<T>(a.data() + static_cast<std::ptrdiff_t>(probed) * a.step(), a.size() - probed, a.step()),
                 look);
  for_each_value(b, look);
  std::erase_if(open, [&](const open_bucket& bucket) { return state[bucket.index] != kSeveral; });
}

// Large samples without a full sort: count both samples in fine value buckets (a bucket
// index never decreases with the value, and equal values share a bucket), evaluate
// F1 - F2 at every bucket end, and sort only the buckets whose inner points could still
// beat those extremes. Inside a bucket F1 - F2 moves at most by its counts / n.
template <typename T>
double bucketed_statistic(sample_of<T> a, sample_of<T> b, double low, double high) {
  const std::size_t total = a.size() + b.size();
  const std::size_t buckets = std::clamp<std::size_t>(total / 32, 1024, std::size_t{1} << 22);
  const bucket_map bucket_of{low, static_cast<double>(buckets) / (high - low), static_cast<double>(buckets - 1)};
  scratch_vector<uint32_t> count_a(buckets, 0);
  scratch_vector<uint32_t> count_b(buckets, 0);
  for_each_value(a, [&](double x) { ++count_a[bucket_of(x)]; });
  for_each_value(b, [&](double x) { ++count_b[bucket_of(x)]; });

  const double n1 = static_cast<double>(a.size());
  const double n2 = static_cast<double>(b.size());
  diff_extremes extremes;
  std::size_t i = 0;
  std::size_t j = 0;
  for (std::size_t k = 0; k < buckets; ++k) {
    if ((count_a[k] | count_b[k]) == 0) continue;
    i += count_a[k];
    j += count_b[k];
    extremes.add(static_cast<double>(i) / n1 - static_cast<double>(j) / n2);
  }

  // A bucket holding one sample only moves F1 - F2 one way, so its end point is its
  // extreme; a mixed bucket is sorted when its bounds reach the extremes found so far
  // (with a margin far above rounding, so no bucket is wrongly skipped).
  constexpr double margin = 1e-9;
  std::vector<open_bucket> open;
  i = 0;
  j = 0;
  for (std::size_t k = 0; k < buckets; ++k) {
    if (count_a[k] > 0 && count_b[k] > 0) {
      const double start = static_cast<double>(i) / n1 - static_cast<double>(j) / n2;
      if (start + count_a[k] / n1 > extremes.max - margin || start - count_b[k] / n2 < extremes.min + margin) {
        open.push_back({k, i, j});
      }
    }
    i += count_a[k];
    j += count_b[k];
  }
  if (open.empty()) return extremes.statistic();
  std::size_t open_values = 0;
  for (const auto& bucket : open) open_values += count_a[bucket.index] + count_b[bucket.index];
  // Worth a read of both samples once the open buckets' values would fill a buffer of some size: whole
  // numbers open a bucket per value, which the read then closes instead of gathering them.
  if (open_values > kDropFrom) {
    drop_single_valued(a, b, buckets, bucket_of, open);
    if (open.empty()) return extremes.statistic();
  }

  // The open buckets' values are gathered, sorted and walked a group of buckets at a time (of about
  // kGroupValues values): samples alike enough to open every bucket then need a bounded buffer, not a
  // copy of both, which matters when many columns are measured at once. A bucket is sorted on its own;
  // buckets follow the order of their values, so the walk is the one over both samples sorted whole.
  // One cursor per bucket and a last one, for values outside the group, that never moves; only the open
  // buckets' are set and read, so the pages of the others are never touched.
  scratch_vector<std::size_t> cursor_a(buckets + 1);
  scratch_vector<std::size_t> cursor_b(buckets + 1);
  scratch_vector<uint8_t> in_group(buckets, 0);
  scratch_vector<double> group_a;
  scratch_vector<double> group_b;
  std::size_t first = 0;
  while (first < open.size()) {
    std::size_t last = first;
    std::size_t size_a = 0;
    std::size_t size_b = 0;
    while (last < open.size()) {
      const std::size_t k = open[last].index;
      if (last > first && size_a + size_b + count_a[k] + count_b[k] > kGroupValues) break;
      cursor_a[k] = size_a;
      cursor_b[k] = size_b;
      size_a += count_a[k];
      size_b += count_b[k];
      ++last;
    }
    for (std::size_t g = first; g < last; ++g) in_group[open[g].index] = 1;
    // The values outside the group all go to one spare slot past its end: a gathering without a
    // branch on the bucket, whose outcome is a coin toss when open and closed buckets alternate
    // or the group holds half the values.
    cursor_a[buckets] = size_a;
    cursor_b[buckets] = size_b;
    group_a.resize(size_a + 1);
    group_b.resize(size_b + 1);
    const auto gather = [&](sample_of<T> values, scratch_vector<double>& group, scratch_vector<std::size_t>& cursor) {
      double* const out = group.data();
      for_each_value(values, [&](double x) {
        const std::size_t k = bucket_of(x);
        const std::size_t taken = in_group[k];
        const std::size_t slot = taken ? k : buckets;
        out[cursor[slot]] = x == 0.0 ? 0.0 : x;
        cursor[slot] += taken;
      });
    };
    gather(a, group_a, cursor_a);
    gather(b, group_b, cursor_b);
    for (std::size_t g = first; g < last; ++g) in_group[open[g].index] = 0;
    for (std::size_t g = first; g < last; ++g) {
      const auto& bucket = open[g];
      const std::size_t na = count_a[bucket.index];
      const std::size_t nb = count_b[bucket.index];
      // After the gathering each cursor stands at the end of its bucket's run.
      double* run_a = group_a.data() + cursor_a[bucket.index] - na;
      double* run_b = group_b.data() + cursor_b[bucket.index] - nb;
      std::sort(run_a, run_a + na);
      std::sort(run_b, run_b + nb);
      walk_sorted(run_a, na, run_b, nb, bucket.base_i, bucket.base_j, n1, n2, extremes);
    }
    first = last;
  }
  return extremes.statistic();
}

// The statistic reads each sample three times or more. Every read of a strided column (one
// column of a row-major 2-d array) loads every cache line of that array, so a strided sample
// is gathered once into a contiguous buffer first: the one copy this sample gets.
template <typename T>
sample_of<T> gathered(sample_of<T> values, scratch_vector<T>& buffer) {
  if (values.contiguous()) return values;
  buffer.assign(values.begin(), values.end());
  return std::span<const T>(buffer);
}

// Whether both samples hold the same values in the same order (a column that did not change
// between the two datasets): the two distribution functions are then one, D = 0, and the sort
// that would show it is skipped. Samples that differ usually do so in their first values. Both
// are contiguous (gathered).
template <typename T>
bool same_values(sample_of<T> a_values, sample_of<T> b_values) {
  if (a_values.size() != b_values.size()) return false;
  const T* a = a_values.data();
  const T* b = b_values.data();
  constexpr std::size_t block = 1024;
  const std::size_t n = a_values.size();
  for (std::size_t start = 0; start < n; start += block) {
    const std::size_t end = std::min(n, start + block);
    std::size_t differ = 0;
    // NaN differs from itself, so a sample holding NaN goes on to the NaN answer.
    for (std::size_t i = start; i < end; ++i) differ += static_cast<std::size_t>(!(a[i] == b[i]));
    if (differ != 0) return false;
  }
  return true;
}

}  // namespace

double ks_2samp_statistic(strided_span<const double> a_view, strided_span<const double> b_view) {
  return ks_2samp_statistic_of<double>(a_view, b_view);
}

template <typename T>
double ks_2samp_statistic_of(strided_span<const T> a_view, strided_span<const T> b_view) {
  if (a_view.empty() || b_view.empty()) return NAN;
  scratch_vector<T> a_buffer;
  scratch_vector<T> b_buffer;
  const auto a = gathered<T>(a_view, a_buffer);
  const auto b = gathered<T>(b_view, b_buffer);
  if (same_values<T>(a, b)) return 0.0;
  // NaN bounds when a sample holds NaN.
  const auto [low, high] = histogram::combined_range_of<T>(a, b);
  if (low != low) return NAN;
  if (low == high) return 0.0;
  // Buckets need a finite, representable spread and counts that fit 32 bits.
  const double spread = high - low;
  const bool bucketable = a.size() + b.size() >= kBucketThreshold && std::isfinite(spread) &&
                          std::isfinite(static_cast<double>(std::size_t{1} << 22) / spread) &&
                          a.size() < UINT32_MAX && b.size() < UINT32_MAX;
  return bucketable ? bucketed_statistic<T>(a, b, low, high) : sorted_statistic<T>(a, b);
}

template double ks_2samp_statistic_of<double>(strided_span<const double>, strided_span<const double>);
template double ks_2samp_statistic_of<float>(strided_span<const float>, strided_span<const float>);
template double ks_2samp_statistic_of<int64_t>(strided_span<const int64_t>, strided_span<const int64_t>);
template double ks_2samp_statistic_of<int32_t>(strided_span<const int32_t>, strided_span<const int32_t>);

namespace {

constexpr double kLn2Pi = 1.8378770664093454836;

// log(k!) - log(sqrt(2 pi k) (k/e)^k): the error of Stirling's formula.
double stirling_error(double k) {
  if (k <= 15) {
    const long double kl = k;
    return static_cast<double>(std::lgamma(kl + 1) - (kl + 0.5L) * std::log(kl) + kl - 0.5L * kLn2Pi);
  }
  constexpr double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680, s4 = 1.0 / 1188;
  const double kk = k * k;
  return (s0 - (s1 - (s2 - (s3 - s4 / kk) / kk) / kk) / kk) / k;
}

// k log(k / m) + m - k for m = k + d, the deviance of k from m, in extended precision.
// It is passed the offset d rather than m: m is large and d small, and rounding m would
// cost the low bits of d. Near m a series avoids the cancellation of the two large terms.
long double deviance(long double k, long double d) {
  if (std::fabs(d) < 0.1L * (2 * k + d)) {
    const long double v = -d / (2 * k + d);
    long double s = d * d / (2 * k + d);
    long double ej = 2 * k * v;
    const long double v2 = v * v;
    for (int j = 1; j < 200; ++j) {
      ej *= v2;
      const long double next = s + ej / (2 * j + 1);
      if (next == s) return next;
      s = next;
    }
    return s;
  }
  return d - k * std::log1p(d / k);
}

// The terms of the one-sided tail's sum, walked out from the peak one by one: each term is a
// function of its index alone, so long walks have them evaluated ahead on a few other cores, in runs
// of indices ordered by their distance from the peak, and read back in the walk's own order (the sum
// is the same to the bit, whichever thread evaluated a term). Evaluation ahead stops on each side
// once the walk has left it.
//
// A small x spreads the terms over most indices (hundreds of thousands at n = 10^6), and a scan takes
// a p-value for every feature at once: the terms evaluated ahead are kept in a ring of a few runs per
// side that the walk frees as it passes them, not in a buffer of every term. A helper that finds both
// rings full waits for the walk, which never waits for a helper.
template <typename Term>
class tail_terms {
 public:
  tail_terms(int64_t peak, int64_t last, const Term& term) : peak_(peak), term_(term) {
    if (last < kParallelTerms || cores() < 2) return;
    below_.runs = (peak + kRun - 1) / kRun;
    above_.runs = (last - peak + kRun - 1) / kRun;
    above_.last = last;
    for (side* s : {&below_, &above_}) s->values = std::make_unique_for_overwrite<long double[]>(kWindow * kRun);
    // A walk of a few thousand terms takes a millisecond or two: more threads than a few cost more to
    // start, and on a busy machine to schedule, than they take off it.
    const std::size_t helpers = std::min<std::size_t>(cores() - 1, 3);
    for (std::size_t w = 0; w < helpers && threads_.start([this] { evaluate(); }); ++w) {
    }
    active_ = threads_.size() > 0;
  }
  tail_terms(const tail_terms&) = delete;
  tail_terms& operator=(const tail_terms&) = delete;
  ~tail_terms() {
    below_.stopped.store(true, std::memory_order_relaxed);
    above_.stopped.store(true, std::memory_order_relaxed);
    moved();
    threads_.join();
  }

  // A term not evaluated ahead yet is evaluated here: the walk never waits for a core it may not get.
  long double at(int64_t v) {
    if (!active_) return term_(v);
    side& s = v <= peak_ ? below_ : above_;
    const int64_t distance = v <= peak_ ? peak_ - v : v - peak_ - 1;
    const int64_t run = distance / kRun;
    if (run > s.walked) {
      // The runs behind this one are read: their slots may take runs further out.
      s.walked = run;
      s.passed.store(run, std::memory_order_release);
      moved();
    }
    const std::size_t slot = static_cast<std::size_t>(run % kWindow);
    if (s.ready[slot].load(std::memory_order_acquire) != run + 1) return term_(v);
    return s.values[slot * kRun + static_cast<std::size_t>(distance % kRun)];
  }
  void stop_below() {
    below_.stopped.store(true, std::memory_order_relaxed);
    moved();
  }

 private:
  static constexpr int64_t kRun = 256;
  static constexpr int64_t kParallelTerms = 4096;
  // Runs a side's ring holds: the walk reads a run evaluated ahead in a fraction of the time a helper
  // takes to evaluate it, so the helpers are seldom more than a run or two ahead of it.
  static constexpr int64_t kWindow = 32;

  // Below the peak run k holds peak - k kRun and the kRun - 1 indices under it (down to 1); above it
  // run k holds peak + 1 + k kRun and those over it (up to last).
  struct side {
    int64_t runs = 0;
    int64_t last = 0;
    std::atomic<int64_t> next{0};  // the next run a helper takes
    std::atomic<int64_t> passed{0};  // runs the walk is done with: their slots are free
    std::atomic<bool> stopped{false};
    int64_t walked = 0;  // the walk's run, its own
    // Per slot, 1 + the run whose terms it holds (0: none yet).
    std::array<std::atomic<int64_t>, kWindow> ready{};
    std::unique_ptr<long double[]> values;
  };

  // Wakes the helpers waiting for a slot: the walk has moved on or a side has stopped.
  void moved() {
    progress_.fetch_add(1, std::memory_order_release);
    progress_.notify_all();
  }

  // Each helper takes the next run of the sides in turn, nearest first, while its side's ring has a
  // free slot; when neither has, it waits for the walk to move on.
  void evaluate() {
    std::size_t turn = 0;
    for (;;) {
      const int64_t seen = progress_.load(std::memory_order_acquire);
      bool open = false;
      bool took = false;
      for (std::size_t k = 0; k < 2 && !took; ++k) {
        const bool below = (turn + k) % 2 == 0;
        side& s = below ? below_ : above_;
        int64_t run = s.next.load(std::memory_order_relaxed);
        while (!s.stopped.load(std::memory_order_relaxed) && run < s.runs) {
          open = true;
          if (run >= s.passed.load(std::memory_order_acquire) + kWindow) break;
          if (s.next.compare_exchange_weak(run, run + 1, std::memory_order_relaxed)) {
            fill(s, below, run);
            took = true;
            break;
          }
        }
      }
      if (!open) return;
      if (took) {
        ++turn;
      } else {
        progress_.wait(seen, std::memory_order_acquire);
      }
    }
  }

  void fill(side& s, bool below, int64_t run) {
    const std::size_t slot = static_cast<std::size_t>(run % kWindow);
    // The walk frees a slot once it has passed its run, also when it evaluated that run itself: the helper
    // that took the run may still be writing it, and finishes first.
    if (run >= kWindow) {
      const int64_t previous = run - kWindow + 1;
      for (int64_t held; (held = s.ready[slot].load(std::memory_order_acquire)) != previous;) {
        s.ready[slot].wait(held, std::memory_order_acquire);
      }
    }
    long double* out = s.values.get() + slot * kRun;
    if (below) {
      for (int64_t v = peak_ - run * kRun, end = std::max<int64_t>(0, v - kRun); v > end; --v) *out++ = term_(v);
    } else {
      for (int64_t v = peak_ + 1 + run * kRun, end = std::min(s.last + 1, v + kRun); v < end; ++v) *out++ = term_(v);
    }
    s.ready[slot].store(run + 1, std::memory_order_release);
    s.ready[slot].notify_all();
  }

  int64_t peak_;
  const Term& term_;
  side below_, above_;
  bool active_ = false;
  std::atomic<int64_t> progress_{0};
  parallel::Helpers threads_;
};

}  // namespace

double smirnov_sf(int64_t n, double x) {
  if (n < 2 || !(x > 0.0) || !(x < 1.0)) throw ovix::invalid_argument("smirnov_sf: expected n >= 2 and 0 < x < 1");
  const double nd = static_cast<double>(n);
  // floor(n x) of the exact product, rounding a product a hair below an integer up to it.
  const double hi = nd * x;
  const double lo = std::fma(nd, x, -hi);
  double nx_floor = std::floor(hi);
  double alpha;
  if (nx_floor == hi) {
    if (lo < 0) {
      nx_floor -= 1;
      alpha = 1.0 + lo;
    } else {
      alpha = lo;
    }
  } else {
    alpha = (hi - nx_floor) + lo;
  }
  if (alpha == 1.0) nx_floor += 1;
  const int64_t last = n - static_cast<int64_t>(nx_floor) - 1;  // terms v = 0 .. last
  if (last < 0) return 0.0;

  // x P(D+ >= x) = x * sum_v C(n, v) p_v^(v-1) q_v^(n-v), p_v = x + v/n, q_v = 1 - p_v.
  // Each term is a binomial probability divided by p_v, evaluated through Stirling errors
  // and deviances (the saddle-point form), so no huge logarithms cancel; the sum is kept
  // in extended precision.
  const long double nx = static_cast<long double>(hi) + static_cast<long double>(lo);
  const double stirling_n = stirling_error(nd);
  // Logarithm of term v >= 1.
  const auto log_term = [&](int64_t v) -> long double {
    const double k = static_cast<double>(v);
    const double rest = nd - k;
    const double np = static_cast<double>(nx + k);
    // The small pieces are fine in double; the two deviances carry the magnitude.
    const double small = stirling_n - stirling_error(k) - stirling_error(rest) -
                         0.5 * (kLn2Pi + std::log(k) + std::log1p(-k / nd)) - std::log(np / nd);
    return small - deviance(k, nx) - deviance(rest, -nx);
  };
  const auto term_at = [&](int64_t v) -> long double {
    const long double exponent_l = log_term(v);
    const double exponent = static_cast<double>(exponent_l);
    return exponent > -700 ? static_cast<long double>(std::exp(exponent)) : std::exp(exponent_l);
  };
  long double sum = std::exp(static_cast<long double>(nd) * std::log1p(-static_cast<long double>(x))) / x;
  if (last == 0) return std::clamp(static_cast<double>(static_cast<long double>(x) * sum), 0.0, 1.0);

  // The terms rise to one peak and fall away on both sides (near v = n/2 for small x, so a
  // walk from v = 1 would evaluate half a million terms for n = 10^6). The peak is found by a
  // ternary search on the logarithm, and the sum walks out from it each way until the terms
  // left on that side cannot reach the last bit of the sum.
  int64_t low = 1;
  int64_t high = last;
  while (high - low > 2) {
    const int64_t left = low + (high - low) / 3;
    const int64_t right = high - (high - low) / 3;
    if (log_term(left) < log_term(right)) {
      low = left + 1;
    } else {
      high = right;
    }
  }
  int64_t peak = low;
  for (int64_t v = low + 1; v <= high; ++v) {
    if (log_term(v) > log_term(peak)) peak = v;
  }
  const long double eps = std::numeric_limits<double>::epsilon();
  tail_terms terms(peak, last, term_at);
  long double bulk = 0.0L;
  for (int64_t v = peak; v >= 1; --v) {
    const long double term = terms.at(v);
    bulk += term;
    if (term == 0 || 4.0L * static_cast<long double>(v - 1) * term < eps * (sum + bulk)) break;
  }
  terms.stop_below();
  for (int64_t v = peak + 1; v <= last; ++v) {
    const long double term = terms.at(v);
    bulk += term;
    if (term == 0 || 4.0L * static_cast<long double>(last - v) * term < eps * (sum + bulk)) break;
  }
  sum += bulk;
  const double probability = static_cast<double>(static_cast<long double>(x) * sum);
  return std::clamp(probability, 0.0, 1.0);
}

double durbin_matrix_sf(double corner, int64_t exponent, int64_t n) {
  if (n < 1) throw ovix::invalid_argument("durbin_matrix_sf: expected n >= 1");
  // The same steps as the reference evaluation, in its types: a double until the first rescaling,
  // which widens the value to extended precision for the rest of the product and for 1 - cdf. Every
  // step is one rounded operation on the same operands, so the result is that double bit for bit.
  const long double up = std::ldexp(1.0L, 128);
  const long double down = std::ldexp(1.0L, -128);
  const double nd = static_cast<double>(n);
  double p = corner;
  int64_t i = 1;
  for (; i <= n; ++i) {
    p = static_cast<double>(i) * p / nd;
    if (!std::isfinite(p)) return std::numeric_limits<double>::quiet_NaN();
    if (std::fabs(p) < down) break;
  }
  if (i > n) {
    if (exponent != 0) p = std::ldexp(p, static_cast<int>(std::clamp<int64_t>(exponent, INT32_MIN, INT32_MAX)));
    const double cdf = std::clamp(p, 0.0, 1.0);
    return std::clamp(1.0 - cdf, 0.0, 1.0);
  }
  long double wide = static_cast<long double>(p) * up;
  exponent -= 128;
  const long double nl = static_cast<long double>(n);
  for (++i; i <= n; ++i) {
    wide = static_cast<long double>(i) * wide / nl;
    if (!std::isfinite(wide)) return std::numeric_limits<double>::quiet_NaN();
    if (std::fabs(wide) < down) {
      wide *= up;
      exponent -= 128;
    }
  }
  if (exponent != 0) wide = std::ldexp(wide, static_cast<int>(std::clamp<int64_t>(exponent, INT32_MIN, INT32_MAX)));
  const long double cdf = std::clamp(wide, 0.0L, 1.0L);
  return static_cast<double>(std::clamp(1.0L - cdf, 0.0L, 1.0L));
}

}  // namespace ovix::measures

namespace ovix::measures {
namespace {

// Pr(D_{n,n} >= h/n): the alternating sum of the reflection principle, each term divided by
// binom(2n, n) and nested Horner-like, which avoids the cancellation of the plain sum.
double prob_outside_square(int64_t n, int64_t h) {
  double total = 0.0;
  for (int64_t k = n / h; k >= 0; --k) {
    double term = 1.0;
    for (int64_t j = 0; j < h; ++j)
      term = static_cast<double>(n - k * h - j) * term / static_cast<double>(n + k * h + j + 1);
    total = term * (1.0 - total);
  }
  return 2.0 * total;
}

// The rows of the count's band: row i covers the columns [min_j, max_j) of the lattice.
struct band_rows {
  int64_t n;
  double hd, mgd, ngd;
  int64_t min_j(int64_t i) const {
    const int64_t j = std::max(static_cast<int64_t>(std::floor((ngd * static_cast<double>(i) - hd) / mgd)) + 1, int64_t{0});
    return std::min(j, n);
  }
  int64_t max_j(int64_t i) const {
    return std::min(static_cast<int64_t>(std::ceil((ngd * static_cast<double>(i) + hd) / mgd)), n + 1);
  }
};

using double_pair = double __attribute__((vector_size(16)));
using index_pair = int64_t __attribute__((vector_size(16)));

// The steps where every row of the wavefront has a cell, two rows to a vector: lane by lane the same
// multiplication, addition and division as one row at a time, two divisions per instruction. Pair v
// holds rows 2v and 2v + 1; the cell above each is the cell its upper neighbour took the step before,
// still in a register (row 0's is the previous rows' value in `cells`). The pairs are taken from the
// last up, so each reads its upper neighbour before that is replaced, and no cell waits on a store
// and a load.
template <int R>
[[gnu::optimize("fp-contract=off")]] void steady_pairs(double* row, double* val, int64_t from, int64_t to,
                                                       double* cells) {
  constexpr int P = R / 2;
  double_pair rows[P], vals[P], offsets[P];
  for (int v = 0; v < P; ++v) {
    rows[v] = double_pair{row[2 * v], row[2 * v + 1]};
    vals[v] = double_pair{val[2 * v], val[2 * v + 1]};
    offsets[v] = double_pair{static_cast<double>(2 * v), static_cast<double>(2 * v + 1)};
  }
  for (int64_t s = from; s < to; ++s) {
    const double sd = static_cast<double>(s);
    const double_pair step{sd, sd};
    for (int v = P - 1; v >= 0; --v) {
      const double_pair above = v > 0 ? __builtin_shuffle(vals[v - 1], vals[v], index_pair{1, 2})
                                      : double_pair{cells[s], vals[0][0]};
      const double_pair column = step - offsets[v];
      vals[v] = (above * rows[v] + vals[v] * column) / (rows[v] + column);
      cells[s - 2 * v] = vals[v][0];
      cells[s - 2 * v - 1] = vals[v][1];
    }
  }
  for (int v = 0; v < P; ++v) {
    val[2 * v] = vals[v][0];
    val[2 * v + 1] = vals[v][1];
  }
}

// Rows first_row .. first_row + R - 1 of the count as a wavefront, row r a column behind row r - 1:
// each cell is a multiplication, an addition and a division chained to the cell before it, so one
// row at a time waits out every division; R rows interleaved keep R of them in flight. Every cell
// is computed from the same operands by the same operations as row by row, so the count is the
// same to the bit. `cells` holds each column's latest row; the columns right of a row's band
// hold 1, as the bands never move left.
template <int R>
[[gnu::optimize("fp-contract=off")]] void wavefront_rows(int64_t first_row, const int64_t* lo, const int64_t* hi,
                                                         double* cells) {
  static_assert(R == 1 || R % 2 == 0, "the steady steps take the rows in pairs");
  double row[R], val[R];
  for (int r = 0; r < R; ++r) {
    row[r] = static_cast<double>(first_row + r);
    val[r] = lo[r] == 0 ? 0.0 : 1.0;
  }
  const auto cell = [&](int r, int64_t j) {
    const double jd = static_cast<double>(j);
    val[r] = (cells[j] * row[r] + val[r] * jd) / (row[r] + jd);
    cells[j] = val[r];
  };
  // Row r takes column s - r at step s; in the middle steps every row has a column to take.
  int64_t all_from = lo[0], all_to = hi[0];
  for (int r = 0; r < R; ++r) {
    all_from = std::max(all_from, lo[r] + r);
    all_to = std::min(all_to, hi[r] + r);
  }
  const int64_t last_step = hi[R - 1] + R - 1;
  const auto ragged = [&](int64_t from, int64_t to) {
    for (int64_t s = from; s < to; ++s)
      for (int r = 0; r < R; ++r) {
        const int64_t j = s - r;
        if (j >= lo[r] && j < hi[r]) cell(r, j);
      }
  };
  if (all_from >= all_to) {
    ragged(lo[0], last_step);
    return;
  }
  ragged(lo[0], all_from);
  if constexpr (R == 1) {
    for (int64_t s = all_from; s < all_to; ++s) cell(0, s);
  } else {
    steady_pairs<R>(row, val, all_from, all_to, cells);
  }
  ragged(all_to, last_step);
}

#define OVIX_KS_AVX2 gnu::target("avx2"), gnu::optimize("fp-contract=off")

// Which rows of a block have a cell at the steps taken: every row (the steady run), the rows that
// have reached their band (the first steps), the rows still in it (the last steps), or either test
// (a band too narrow for a steady run).
enum class step_rows { all, started, unfinished, within };

// Steps from .. to - 1 of R rows (R / 4 vectors of four rows), lane by lane the multiplications,
// addition and division of the plain step, four divisions to an instruction and R rows in flight to
// keep the divider busy; the divisor of every row at step s is first_row + s (row i takes column
// s - (i - first_row)). A row without a cell at a step keeps its value. A row's cell above is the
// one its upper neighbour took the step before, still in a register, except for row 0, which reads
// the previous rows' value in `cells`, and for a column past the upper neighbour's band, which holds
// 1 (the bands never move left, so no earlier row reached it). Only the last row's cells go to
// `cells`: a column that row has no cell in is left of every later band or right of every band of
// the block. `cells` is readable a block's rows past both ends of its columns.
template <int R, step_rows Rows>
[[OVIX_KS_AVX2]] void vector_steps(const int64_t* lo, const int64_t* hi, const double* row, double* val,
                                   int64_t first_row, int64_t from, int64_t to, double* cells) {
  static_assert(R % 4 == 0, "the steps take the rows in fours");
  constexpr bool test_start = Rows == step_rows::started || Rows == step_rows::within;
  constexpr bool test_end = Rows == step_rows::unfinished || Rows == step_rows::within;
  constexpr int P = R / 4;
  __m256d rows[P], vals[P], offsets[P], firsts[P], ends[P], ends_above[P];
  for (int v = 0; v < P; ++v) {
    rows[v] = _mm256_loadu_pd(row + 4 * v);
    vals[v] = _mm256_loadu_pd(val + 4 * v);
    offsets[v] = _mm256_set_pd(4 * v + 3, 4 * v + 2, 4 * v + 1, 4 * v);
    alignas(32) double first[4], end[4], end_above[4];
    for (int l = 0; l < 4; ++l) {
      const int r = 4 * v + l;
      first[l] = static_cast<double>(lo[r]);
      end[l] = static_cast<double>(hi[r]);
      end_above[l] = r == 0 ? INFINITY : static_cast<double>(hi[r - 1]);
    }
    firsts[v] = _mm256_load_pd(first);
    ends[v] = _mm256_load_pd(end);
    ends_above[v] = _mm256_load_pd(end_above);
  }
  const __m256d ones = _mm256_set1_pd(1.0);
  for (int64_t s = from; s < to; ++s) {
    const __m256d step = _mm256_set1_pd(static_cast<double>(s));
    const __m256d divisor = _mm256_set1_pd(static_cast<double>(first_row + s));
    for (int v = P - 1; v >= 0; --v) {
      // The lane below in this vector, the last lane of the vector above, row 0's from `cells`.
      __m256d above;
      if (v > 0) {
        above = _mm256_shuffle_pd(_mm256_permute2f128_pd(vals[v - 1], vals[v], 0x21), vals[v], 0b0101);
      } else {
        above = _mm256_blend_pd(_mm256_permute4x64_pd(vals[0], 0b10010000), _mm256_set1_pd(cells[s]), 0b0001);
      }
      const __m256d column = _mm256_sub_pd(step, offsets[v]);
      // A row that has reached its band is left of its upper neighbour's end on the first steps.
      if constexpr (test_end) above = _mm256_blendv_pd(above, ones, _mm256_cmp_pd(column, ends_above[v], _CMP_GE_OQ));
      const __m256d a = _mm256_add_pd(_mm256_mul_pd(above, rows[v]), _mm256_mul_pd(vals[v], column));
      const __m256d q = _mm256_div_pd(a, divisor);
      if constexpr (Rows == step_rows::all) {
        vals[v] = q;
      } else {
        __m256d taken;
        if constexpr (test_start && test_end) {
          taken = _mm256_and_pd(_mm256_cmp_pd(column, firsts[v], _CMP_GE_OQ), _mm256_cmp_pd(column, ends[v], _CMP_LT_OQ));
        } else if constexpr (test_start) {
          taken = _mm256_cmp_pd(column, firsts[v], _CMP_GE_OQ);
        } else {
          taken = _mm256_cmp_pd(column, ends[v], _CMP_LT_OQ);
        }
        vals[v] = _mm256_blendv_pd(vals[v], q, taken);
      }
    }
    const int64_t last_column = s - (R - 1);
    if (Rows == step_rows::all || (last_column >= lo[R - 1] && last_column < hi[R - 1]))
      cells[last_column] = _mm256_cvtsd_f64(_mm256_permute4x64_pd(vals[P - 1], 0b11));
  }
  for (int v = 0; v < P; ++v) _mm256_storeu_pd(val + 4 * v, vals[v]);
}

// wavefront_rows in vectors of four rows, R a multiple of four.
template <int R>
[[OVIX_KS_AVX2]] void vector_wavefront_rows(int64_t first_row, const int64_t* lo, const int64_t* hi, double* cells) {
  double row[R], val[R];
  for (int r = 0; r < R; ++r) {
    row[r] = static_cast<double>(first_row + r);
    val[r] = lo[r] == 0 ? 0.0 : 1.0;
  }
  int64_t all_from = lo[0], all_to = hi[0];
  for (int r = 0; r < R; ++r) {
    all_from = std::max(all_from, lo[r] + r);
    all_to = std::min(all_to, hi[r] + r);
  }
  const int64_t last_step = hi[R - 1] + R - 1;
  if (all_from >= all_to) {
    vector_steps<R, step_rows::within>(lo, hi, row, val, first_row, lo[0], last_step, cells);
    return;
  }
  // Before the steady run every row that has a cell stays in its band; after it every row has reached it.
  vector_steps<R, step_rows::started>(lo, hi, row, val, first_row, lo[0], all_from, cells);
  vector_steps<R, step_rows::all>(lo, hi, row, val, first_row, all_from, all_to, cells);
  vector_steps<R, step_rows::unfinished>(lo, hi, row, val, first_row, all_to, last_step, cells);
}

bool vector_steps_available() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

// The share of lattice paths from (0, 0) to (m, n) that leave the band |x n/g - y m/g| < h, row by
// row of probabilities over the band (a point outside it counts 1).
double outer_prob_inside(int64_t m, int64_t n, int64_t g, int64_t h) {
  if (m < n) std::swap(m, n);
  const band_rows band{n, static_cast<double>(h), static_cast<double>(m / g), static_cast<double>(n / g)};
  const int64_t first_max = std::min(static_cast<int64_t>(std::ceil(band.hd / band.mgd)), n + 1);
  constexpr int kVectorRows = 16;
  constexpr int kRows = 8;
  // The vector steps read up to a block's rows past either end of the columns.
  std::vector<double> padded(static_cast<std::size_t>(n + 1 + 2 * kVectorRows), 1.0);
  double* const cells = padded.data() + kVectorRows;
  std::fill(cells, cells + first_max, 0.0);
  const bool vectors = vector_steps_available();
  int64_t lo[kVectorRows], hi[kVectorRows];
  int64_t i = 1;
  while (i <= m) {
    const int rows = vectors && m - i + 1 >= kVectorRows ? kVectorRows : m - i + 1 >= kRows ? kRows : 1;
    for (int r = 0; r < rows; ++r) {
      lo[r] = band.min_j(i + r);
      hi[r] = band.max_j(i + r);
      if (hi[r] <= lo[r]) return 1.0;
    }
    if (rows == kVectorRows) {
      vector_wavefront_rows<kVectorRows>(i, lo, hi, cells);
    } else if (rows == kRows) {
      wavefront_rows<kRows>(i, lo, hi, cells);
    } else {
      wavefront_rows<1>(i, lo, hi, cells);
    }
    i += rows;
  }
  return cells[band.max_j(m) - 1];
}

}  // namespace

double ks_exact_pvalue(int64_t n1, int64_t n2, double statistic) {
  if (n1 <= 0 || n2 <= 0 || std::isnan(statistic)) return std::numeric_limits<double>::quiet_NaN();
  const int64_t g = std::gcd(n1, n2);
  const int64_t lcm = (n1 / g) * n2;
  // numpy's round: halves to even, the default rounding mode of nearbyint.
  const auto h = static_cast<int64_t>(std::nearbyint(statistic * static_cast<double>(lcm)));
  if (h == 0) return 1.0;
  const double p = n1 == n2 ? prob_outside_square(n1, h) : outer_prob_inside(n1, n2, g, h);
  if (!(p >= 0.0 && p <= 1.0)) return std::numeric_limits<double>::quiet_NaN();
  return p;
}

std::vector<double> ks_exact_pvalues(std::span<const double> statistics, std::span<const int64_t> n1,
                                     std::span<const int64_t> n2, int64_t max_exact_size) {
  if (statistics.size() != n1.size() || statistics.size() != n2.size())
    throw ovix::invalid_argument("statistics and both sizes must have equal lengths");
  const std::size_t n = statistics.size();
  std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
  // Entries alike in sizes and statistic (to the bit) share one count.
  const auto key = [&](std::size_t i) {
    return std::tuple(n1[i], n2[i], std::bit_cast<uint64_t>(statistics[i]));
  };
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (std::max(n1[i], n2[i]) <= max_exact_size && n1[i] > 0 && n2[i] > 0 && !std::isnan(statistics[i])) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  // Each distinct count, longest first: a count walks the larger size's rows over a band of about
  // 2 statistic x the smaller size columns (equal sizes take a short sum).
  struct count_task {
    std::size_t first, end;  // its run in `order`
    double cost;
  };
  std::vector<count_task> tasks;
  for (std::size_t k = 0; k < order.size();) {
    std::size_t end = k + 1;
    while (end < order.size() && key(order[end]) == key(order[k])) ++end;
    const std::size_t i = order[k];
    const double larger = static_cast<double>(std::max(n1[i], n2[i]));
    const double smaller = static_cast<double>(std::min(n1[i], n2[i]));
    const double cost = n1[i] == n2[i] ? larger : larger * std::min(smaller, 2 * statistics[i] * smaller + 1);
    tasks.push_back({k, end, cost});
    k = end;
  }
  std::sort(tasks.begin(), tasks.end(), [](const count_task& a, const count_task& b) { return a.cost > b.cost; });
  double total = 0;
  for (const auto& task : tasks) total += task.cost;
  // Threads pay from about a hundred thousand cells of counting.
  constexpr double kCellsPerThread = 1e5;
  const auto workers = static_cast<std::size_t>(std::clamp(total / kCellsPerThread, 1.0, static_cast<double>(cores())));
  share_out(tasks.size(), workers, [&](std::size_t t) {
    const std::size_t i = order[tasks[t].first];
    const double p = ks_exact_pvalue(n1[i], n2[i], statistics[i]);
    for (std::size_t k = tasks[t].first; k < tasks[t].end; ++k) out[order[k]] = p;
  });
  return out;
}

}  // namespace ovix::measures
