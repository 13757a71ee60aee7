#include "ovix/histogram.hpp"
#include "ovix/measures_numeric.hpp"
#include "ovix/parallel.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <type_traits>
#include <cstddef>
#include <climits>
#include <string>
#include <unordered_map>
#include <vector>

// The percentile interpolation must round exactly like numpy's, so no fused multiply-add.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace ovix::histogram {
namespace {

template <typename T>
std::size_t nan_count_of(std::span<const T> values) {
  if constexpr (std::is_integral_v<T>) {
    return 0;
  } else {
    // Summing comparisons keeps the loop branch-free so it vectorises.
    std::size_t nans = 0;
    for (T v : values) nans += static_cast<std::size_t>(v != v);
    return nans;
  }
}

std::size_t nan_count(std::span<const double> values) { return nan_count_of<double>(values); }

bool has_nan(std::span<const double> values) { return nan_count(values) != 0; }

// Places the elements at every index of `wanted` (sorted, unique, inside [0, size)) where a
// full sort would put them, splitting on the middle index so the work is O(n log k).
void select_many(double* data, std::size_t size, std::span<const std::size_t> wanted, std::size_t offset) {
  if (wanted.empty() || size == 0) return;
  const std::size_t mid = wanted.size() / 2;
  const std::size_t k = wanted[mid] - offset;
  std::nth_element(data, data + k, data + size);
  select_many(data, k, wanted.first(mid), offset);
  select_many(data + k + 1, size - k - 1, wanted.subspan(mid + 1), offset + k + 1);
}

// The value of rank r (its place in sorted order) for each r of `ranks` (sorted, unique),
// from a copy of all the data.
std::vector<double> values_at_ranks_by_selection(std::span<const double> values, std::span<const double> more_values,
                                                 std::span<const std::size_t> ranks) {
  std::vector<double> data;
  data.reserve(values.size() + more_values.size());
  data.insert(data.end(), values.begin(), values.end());
  data.insert(data.end(), more_values.begin(), more_values.end());
  select_many(data.data(), data.size(), ranks, 0);
  std::vector<double> found;
  found.reserve(ranks.size());
  for (std::size_t rank : ranks) found.push_back(data[rank]);
  return found;
}

// Order-preserving integer image of a double (NaN excluded): flipping the bits of negatives
// and the sign bit of positives makes unsigned comparison agree with numeric comparison.
// -0.0 is mapped onto +0.0 first so that equal values always share a key.
std::uint64_t order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v + 0.0);
  constexpr std::uint64_t sign = std::uint64_t{1} << 63;
  const std::uint64_t negative_mask = std::uint64_t{0} - (bits >> 63);  // branch-free: signs are random
  return bits ^ (negative_mask | sign);
}

constexpr int bucket_bits = 16;
constexpr std::size_t bucket_count = std::size_t{1} << bucket_bits;
constexpr std::size_t bucketing_threshold = 4 * bucket_count;

std::vector<double> values_at_ranks_by_key(std::span<const double> values, std::span<const double> more_values,
                                           std::span<const std::size_t> ranks);

// Counts the values into buckets whose order agrees with the values' order, gathers only the
// buckets that hold a wanted rank, and finds the ranks inside them (by key buckets again when
// a bucket is still large).
template <typename BucketOf>
std::vector<double> values_at_ranks_in_buckets(std::span<const double> values, std::span<const double> more_values,
                                               std::span<const std::size_t> ranks, BucketOf bucket_of) {
  std::vector<std::size_t> starts(bucket_count + 1, 0);
  for (auto part : {values, more_values}) {
    for (double v : part) ++starts[bucket_of(v) + 1];
  }
  for (std::size_t b = 0; b < bucket_count; ++b) starts[b + 1] += starts[b];

  constexpr std::size_t unused = static_cast<std::size_t>(-1);
  std::vector<std::size_t> slot_offset(bucket_count, unused);
  std::vector<std::size_t> needed;
  std::size_t gathered = 0;
  for (std::size_t rank : ranks) {
    const auto b = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), rank) - starts.begin()) - 1;
    if (slot_offset[b] != unused) continue;
    slot_offset[b] = gathered;
    needed.push_back(b);
    gathered += starts[b + 1] - starts[b];
  }

  std::vector<double> buffer(gathered);
  std::vector<std::size_t> fill = slot_offset;
  for (auto part : {values, more_values}) {
    for (double v : part) {
      const std::size_t b = bucket_of(v);
      if (fill[b] != unused) buffer[fill[b]++] = v;
    }
  }

  std::vector<double> found;
  found.reserve(ranks.size());
  std::size_t next_rank = 0;
  std::vector<std::size_t> local;
  for (std::size_t b : needed) {
    const std::size_t size = starts[b + 1] - starts[b];
    local.clear();
    while (next_rank < ranks.size() && ranks[next_rank] < starts[b + 1]) local.push_back(ranks[next_rank++] - starts[b]);
    double* bucket = buffer.data() + slot_offset[b];
    if (size >= bucketing_threshold) {
      const auto inner = values_at_ranks_by_key(std::span<const double>(bucket, size), {}, local);
      found.insert(found.end(), inner.begin(), inner.end());
      continue;
    }
    select_many(bucket, size, local, 0);
    for (std::size_t r : local) found.push_back(bucket[r]);
  }
  return found;
}

// Buckets of equal width in key space: roughly logarithmic in value, so heavy tails spread out.
// Each level narrows the key range 2^16-fold, so the recursion ends within four levels.
std::vector<double> values_at_ranks_by_key(std::span<const double> values, std::span<const double> more_values,
                                           std::span<const std::size_t> ranks) {
  if (values.size() + more_values.size() < bucketing_threshold) {
    return values_at_ranks_by_selection(values, more_values, ranks);
  }
  std::uint64_t key_min = ~std::uint64_t{0};
  std::uint64_t key_max = 0;
  for (auto part : {values, more_values}) {
    for (double v : part) {
      const std::uint64_t key = order_key(v);
      key_min = key < key_min ? key : key_min;
      key_max = key > key_max ? key : key_max;
    }
  }
  if (key_min == key_max) {
    const double only = values.empty() ? more_values.front() : values.front();
    return std::vector<double>(ranks.size(), only + 0.0);
  }
  const int span_bits = std::bit_width(key_max - key_min);
  const int shift = span_bits > bucket_bits ? span_bits - bucket_bits : 0;
  return values_at_ranks_in_buckets(values, more_values, ranks, [key_min, shift](double v) {
    return static_cast<std::size_t>((order_key(v) - key_min) >> shift);
  });
}

// The value of each wanted rank without copying all the data when it is large. Buckets of
// equal width in value come first (their order agrees with the values' order because
// (v - lo) * scale rounds monotonically); key buckets take over for infinite ranges and for
// the crowded buckets of heavy tails.
std::vector<double> values_at_ranks(std::span<const double> values, std::span<const double> more_values,
                                    std::span<const std::size_t> ranks) {
  if (values.size() + more_values.size() < bucketing_threshold) {
    return values_at_ranks_by_selection(values, more_values, ranks);
  }
  const auto [lo, hi] = combined_range(values, more_values);
  const double scale = static_cast<double>(bucket_count) / (hi - lo);
  if (!std::isfinite(scale) || !(scale > 0.0)) return values_at_ranks_by_key(values, more_values, ranks);
  return values_at_ranks_in_buckets(values, more_values, ranks, [lo = lo, scale](double v) {
    return std::min(static_cast<std::size_t>((v - lo) * scale), bucket_count - 1);
  });
}

// The bin of a value inside [e_0, e_K]: the last edge at or below it, the last bin taking e_K.
std::size_t bin_by_search(std::span<const double> edges, std::size_t bins, double v) {
  // Branch-free upper bound: the number of edges <= v, which is >= 1 here.
  const double* const edge_data = edges.data();
  const double* base = edge_data;
  std::size_t len = edges.size();
  while (len > 1) {
    const std::size_t half = len / 2;
    base = base[half] <= v ? base + half : base;
    len -= half;
  }
  const std::size_t at_or_below = static_cast<std::size_t>(base - edge_data) + (*base <= v ? 1 : 0);
  return std::min(at_or_below - 1, bins - 1);
}

// The bin of a value inside [e_0, e_K] when bins are closed on the right: the first edge at or
// above it closes its bin, the first bin taking e_0.
std::size_t right_bin_by_search(std::span<const double> edges, std::size_t bins, double v) {
  const auto below = static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), v) - edges.begin());
  return std::min(below > 0 ? below - 1 : 0, bins - 1);
}

// Cells per bin of the table that computes a value's bin: at least 8, and up to 64 while the
// table stays within 2^14 cells (64 KiB), so that few cells hold an edge and the walk from a
// cell's bin is rarely needed, thus well predicted.
constexpr std::size_t fewest_cells_per_bin = 8;
constexpr std::size_t most_cells_per_bin = 64;
constexpr std::size_t most_table_cells = std::size_t{1} << 14;

// Edges none of which lies closer than a cell to the next let a value's bin be computed rather
// than searched for: a cell then holds at most two edges, so the walk from the computed bin is a
// step or two. Equal widths are the usual case; the first bin of a right-closed cut, widened to
// take the minimum, and rounding change nothing. Narrower bins would leave long, unpredictable walks.
bool no_bin_narrower_than_a_cell(std::span<const double> edges, std::size_t bins) {
  const double cell = (edges.back() - edges.front()) / static_cast<double>(bins * fewest_cells_per_bin);
  for (std::size_t i = 0; i < bins; ++i) {
    if (!(edges[i + 1] - edges[i] >= cell)) return false;
  }
  return true;
}

// numpy's _lerp: the two branches keep the result exact at both ends of the interval.
double lerp(double a, double b, double t) {
  const double diff = b - a;
  if (t >= 0.5) return b - diff * (1.0 - t);
  return a + diff * t;
}

// numpy's pairwise summation of term(lo) .. term(lo + n - 1), operation for operation.
template <typename Term>
double pairwise_sum(const Term& term, std::size_t lo, std::size_t n) {
  if (n < 8) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += term(lo + i);
    return sum;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = term(lo + j);
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] += term(lo + i + j);
    double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += term(lo + i);
    return sum;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  return pairwise_sum(term, lo, half) + pairwise_sum(term, lo + half, n - half);
}

// numpy's sum of f(v) over the values of `values` followed by `more_values`, as its reduction
// sums one float64 array: the loop gets blocks of the iterator's buffer size, each summed
// pairwise and added to the running total in order. A block that lies within one part reads it
// directly, a loop the compiler can vectorise; only the block across the seam asks which part
// each value is in. With `nans`, the NaN values are counted too, each block while it is in cache.
template <typename T, typename F>
double numpy_sum(std::span<const T> values, std::span<const T> more_values, F f, std::size_t* nans = nullptr) {
  constexpr std::size_t block = 8192;
  const std::size_t first = values.size();
  const std::size_t n = first + more_values.size();
  double total = 0.0;
  for (std::size_t start = 0; start < n; start += block) {
    const std::size_t size = std::min(block, n - start);
    if (start + size <= first || start >= first) {
      const T* part = start < first ? values.data() + start : more_values.data() + (start - first);
      if (nans != nullptr) *nans += nan_count_of<T>({part, size});
      total += pairwise_sum([&](std::size_t i) { return f(static_cast<double>(part[i])); }, 0, size);
    } else {
      if (nans != nullptr) {
        *nans += nan_count_of<T>(values.subspan(start)) + nan_count_of<T>(more_values.first(start + size - first));
      }
      total += pairwise_sum(
          [&](std::size_t i) {
            return f(static_cast<double>(start + i < first ? values[start + i] : more_values[start + i - first]));
          },
          0, size);
    }
  }
  return total;
}

}  // namespace

namespace {

using measures::detail::least_safe_exponent;
using measures::detail::most_safe_exponent;

template <typename T>
double largest_magnitude_of(std::span<const T> values) {
  if constexpr (std::is_same_v<T, double>) {
    return measures::detail::largest_finite_magnitude(values.data(), values.size());
  } else {
    double largest = 0.0;
    for (T value : values) {
      const double v = static_cast<double>(value);
      if (std::isfinite(v) && std::fabs(v) > largest) largest = std::fabs(v);
    }
    return largest;
  }
}

template <typename T>
int scale_exponent(std::span<const T> values, std::span<const T> more_values) {
  return measures::detail::unit_scale_exponent(std::max(largest_magnitude_of(values), largest_magnitude_of(more_values)));
}

template <typename T>
double unscaled_std(std::span<const T> values, std::span<const T> more_values, int exponent) {
  const std::size_t n = values.size() + more_values.size();
  const auto scaled = [exponent](double v) { return exponent == 0 ? v : std::ldexp(v, exponent); };
  // Missing values count as zero in both sums, as the frame library fills them before summing.
  std::size_t nans = 0;
  const double sum = numpy_sum(values, more_values, [&](double v) { return v != v ? 0.0 : scaled(v); }, &nans);
  const double count = static_cast<double>(n - nans);
  if (count <= 0.0) return std::nan("");
  const double mean = sum / count;
  const double squares = numpy_sum(values, more_values, [&](double v) {
    const double deviation = mean - scaled(v);
    return v != v ? 0.0 : deviation * deviation;
  });
  return std::ldexp(std::sqrt(squares / count), -exponent);
}

}  // namespace

double combined_std(std::span<const double> values, std::span<const double> more_values) {
  return combined_std_of<double>(values, more_values);
}

template <typename T>
double combined_std_of(std::span<const T> values, std::span<const T> more_values) {
  const double spread = unscaled_std(values, more_values, 0);
  // A spread inside the safe range was summed without overflow, and squares lost below it weigh
  // nothing beside it: only a spread outside it asks for the pass that finds the scale.
  if (std::isfinite(spread) && spread >= std::ldexp(1.0, least_safe_exponent + 30) &&
      spread <= std::ldexp(1.0, most_safe_exponent)) {
    return spread;
  }
  const int exponent = scale_exponent(values, more_values);
  return exponent == 0 ? spread : unscaled_std(values, more_values, exponent);
}

template double combined_std_of<double>(std::span<const double>, std::span<const double>);
template double combined_std_of<float>(std::span<const float>, std::span<const float>);
template double combined_std_of<int64_t>(std::span<const int64_t>, std::span<const int64_t>);
template double combined_std_of<int32_t>(std::span<const int32_t>, std::span<const int32_t>);

namespace {

struct extent {
  double min;
  double max;
  std::size_t counted;
};

// The extremes of the values `Kept` lets in, and how many values `Counted` picks out, over one
// or more runs of values. Eight independent running results where the values are contiguous: one
// running set would make every step wait for the one before it, and eight branch-free lanes map
// onto vector instructions.
template <typename Kept, typename Counted>
class lane_extent {
 public:
  lane_extent() {
    std::fill(lo_, lo_ + lanes, INFINITY);
    std::fill(hi_, hi_ + lanes, -INFINITY);
  }

  template <typename T>
  void add(strided_span<const T> values) {
    const std::size_t n = values.size();
    std::size_t i = 0;
    if (values.contiguous()) {
      const T* data = values.data();
      for (; i + lanes <= n; i += lanes) {
        for (std::size_t j = 0; j < lanes; ++j) take(j, data[i + j]);
      }
    }
    for (; i < n; ++i) take(0, values[i]);
  }

  extent result() const {
    extent found{INFINITY, -INFINITY, 0};
    for (std::size_t j = 0; j < lanes; ++j) {
      found.min = lo_[j] < found.min ? lo_[j] : found.min;
      found.max = hi_[j] > found.max ? hi_[j] : found.max;
      found.counted += counted_[j];
    }
    return found;
  }

 private:
  static constexpr std::size_t lanes = 8;

  template <typename T>
  void take(std::size_t j, T value) {
    const double v = static_cast<double>(value);
    const bool in = Kept{}(v);
    lo_[j] = in && v < lo_[j] ? v : lo_[j];
    hi_[j] = in && v > hi_[j] ? v : hi_[j];
    counted_[j] += static_cast<std::size_t>(Counted{}(v));
  }

  double lo_[lanes];
  double hi_[lanes];
  std::size_t counted_[lanes] = {};
};

// A finite value is the only kind whose difference with itself is zero.
struct finite {
  bool operator()(double v) const { return v - v == 0.0; }
};

// NaN takes no part in a comparison, so only its count tells that it was there.
struct every {
  bool operator()(double) const { return true; }
};

struct missing {
  bool operator()(double v) const { return v != v; }
};

}  // namespace

value_range combined_range(strided_span<const double> values, strided_span<const double> more_values) {
  return combined_range_of<double>(values, more_values);
}

template <typename T>
value_range combined_range_of(strided_span<const T> values, strided_span<const T> more_values) {
  if (values.empty() && more_values.empty()) {
    throw invalid_argument("values: expected at least one value to take the range of");
  }
  lane_extent<every, missing> both;
  both.add(values);
  both.add(more_values);
  const extent found = both.result();
  if (found.counted != 0) return {NAN, NAN};
  return {found.min, found.max};
}

template value_range combined_range_of<double>(strided_span<const double>, strided_span<const double>);
template value_range combined_range_of<float>(strided_span<const float>, strided_span<const float>);
template value_range combined_range_of<int64_t>(strided_span<const int64_t>, strided_span<const int64_t>);
template value_range combined_range_of<int32_t>(strided_span<const int32_t>, strided_span<const int32_t>);

namespace {

// Quantiles at levels in [0, 1] with numpy's default linear interpolation; the levels are checked
// by the callers, which take them in their own units.
std::vector<double> quantiles_at(std::span<const double> values, std::span<const double> more_values,
                                 std::span<const double> levels) {
  const std::size_t n = values.size() + more_values.size();
  std::vector<double> result(levels.size(), NAN);
  if (has_nan(values) || has_nan(more_values)) return result;

  struct position {
    std::size_t previous;
    std::size_t next;
    double gamma;
  };
  std::vector<position> positions;
  positions.reserve(levels.size());
  std::vector<std::size_t> wanted;
  wanted.reserve(2 * levels.size());
  const double last = static_cast<double>(n - 1);
  for (double level : levels) {
    const double virtual_index = last * level;
    if (virtual_index >= last) {
      // numpy takes the last element on both sides and measures gamma from index -1.
      positions.push_back({n - 1, n - 1, virtual_index + 1.0});
      wanted.push_back(n - 1);
      continue;
    }
    const double floor_index = std::floor(virtual_index);
    const auto previous = static_cast<std::size_t>(floor_index);
    positions.push_back({previous, previous + 1, virtual_index - floor_index});
    wanted.push_back(previous);
    wanted.push_back(previous + 1);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  const std::vector<double> order_statistics = values_at_ranks(values, more_values, wanted);
  auto value_at = [&](std::size_t rank) {
    return order_statistics[static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), rank) - wanted.begin())];
  };
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const auto& pos = positions[i];
    result[i] = lerp(value_at(pos.previous), value_at(pos.next), pos.gamma);
  }
  return result;
}

}  // namespace

std::vector<double> combined_percentiles(std::span<const double> values,
                                         std::span<const double> more_values,
                                         std::span<const double> percents) {
  if (values.size() + more_values.size() == 0) {
    throw invalid_argument("values: expected at least one value to take percentiles of");
  }
  std::vector<double> levels;
  levels.reserve(percents.size());
  for (double p : percents) {
    if (!(p >= 0.0 && p <= 100.0)) throw invalid_argument("percents: expected values in the range [0, 100]");
    levels.push_back(p / 100.0);
  }
  return quantiles_at(values, more_values, levels);
}

std::vector<double> quantiles(std::span<const double> values, std::span<const double> levels) {
  if (values.empty()) throw invalid_argument("values: expected at least one value to take quantiles of");
  for (double q : levels) {
    if (!(q >= 0.0 && q <= 1.0)) throw invalid_argument("levels: expected quantile levels in the range [0, 1]");
  }
  return quantiles_at(values, {}, levels);
}

std::vector<double> bin_numbers_right(strided_span<const double> values, std::span<const double> edges) {
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (std::isnan(edges[i])) throw invalid_argument("edges: expected numbers, got NaN");
    if (i > 0 && edges[i - 1] > edges[i]) throw invalid_argument("edges: expected bin edges that increase monotonically");
  }
  std::vector<double> numbers(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    // The count of edges strictly below v: v lands in (e_j-1, e_j]. A missing value stays missing.
    numbers[i] = std::isnan(v) ? NAN
                               : static_cast<double>(std::lower_bound(edges.begin(), edges.end(), v) - edges.begin());
  }
  return numbers;
}

namespace {

template <bool Right, typename T>
std::vector<int64_t> counts_in_bins(strided_span<const T> values, std::span<const double> edges) {
  if (edges.empty()) throw invalid_argument("edges: expected at least one bin edge");
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (std::isnan(edges[i])) throw invalid_argument("edges: expected numbers, got NaN");
    if (i > 0 && edges[i - 1] > edges[i]) throw invalid_argument("edges: expected bin edges that increase monotonically");
  }
  const std::size_t bins = edges.size() - 1;
  std::vector<int64_t> counts(bins, 0);
  if (bins == 0) return counts;

  const double first = edges.front();
  const double last_edge = edges.back();
  const std::size_t cells_per_bin = std::clamp(most_table_cells / bins, fewest_cells_per_bin, most_cells_per_bin);
  const double width = (last_edge - first) / static_cast<double>(bins * cells_per_bin);
  if (!no_bin_narrower_than_a_cell(edges, bins) || !(width > 0.0) || !std::isfinite(width)) {
    for_each_value(values, [&](double v) {
      if (!(v >= first && v <= last_edge)) return;  // also drops NaN
      ++counts[Right ? right_bin_by_search(edges, bins, v) : bin_by_search(edges, bins, v)];
    });
    return counts;
  }

  // A table over equal cells of [e_0, e_K] gives a bin at or next to the answer, which one or
  // two comparisons with the real edges then settle, so rounding in the cell arithmetic is harmless.
  const std::size_t cells = bins * cells_per_bin;
  const double inverse_width = 1.0 / width;
  std::vector<uint32_t> cell_bin(cells);
  for (std::size_t c = 0; c < cells; ++c) {
    cell_bin[c] = static_cast<uint32_t>(bin_by_search(edges, bins, first + static_cast<double>(c) * width));
  }
  // Each bin's own edges, with infinities where the outermost bins have no neighbour to move to,
  // so that the walks below need no bounds checks.
  std::vector<double> lower(edges.begin(), edges.end() - 1);
  std::vector<double> upper(edges.begin() + 1, edges.end());
  lower.front() = -INFINITY;
  upper.back() = INFINITY;
  const double* const below = lower.data();
  const double* const above = upper.data();
  const double last_cell = static_cast<double>(cells - 1);
  // Neighbouring values mostly land in the same few bins: one counter per bin would make each
  // increment wait for the one before it, so four interleaved sets of counters take turns.
  constexpr std::size_t lanes = 4;
  std::vector<int64_t> lane_counts(lanes * bins, 0);
  std::size_t lane = 0;
  for_each_value(values, [&](double v) {
    if (!(v >= first && v <= last_edge)) return;  // also drops NaN
    const double position = (v - first) * inverse_width;
    // A signed conversion: the unsigned one costs a compare and a branch per value.
    std::size_t bin = cell_bin[static_cast<std::size_t>(static_cast<int64_t>(position < last_cell ? position : last_cell))];
    if constexpr (Right) {
      while (v <= below[bin]) --bin;
      while (v > above[bin]) ++bin;
    } else {
      while (below[bin] > v) --bin;
      while (above[bin] <= v) ++bin;
    }
    ++lane_counts[lane * bins + bin];
    lane = (lane + 1) & (lanes - 1);
  });
  for (std::size_t l = 0; l < lanes; ++l) {
    for (std::size_t b = 0; b < bins; ++b) counts[b] += lane_counts[l * bins + b];
  }
  return counts;
}

}  // namespace

std::vector<int64_t> bin_counts(strided_span<const double> values, std::span<const double> edges, bool right) {
  return bin_counts_of<double>(values, edges, right);
}

template <typename T>
std::vector<int64_t> bin_counts_of(strided_span<const T> values, std::span<const double> edges, bool right) {
  return right ? counts_in_bins<true, T>(values, edges) : counts_in_bins<false, T>(values, edges);
}

template std::vector<int64_t> bin_counts_of<double>(strided_span<const double>, std::span<const double>, bool);
template std::vector<int64_t> bin_counts_of<float>(strided_span<const float>, std::span<const double>, bool);
template std::vector<int64_t> bin_counts_of<int64_t>(strided_span<const int64_t>, std::span<const double>, bool);
template std::vector<int64_t> bin_counts_of<int32_t>(strided_span<const int32_t>, std::span<const double>, bool);

namespace {

// Beyond this magnitude every double is a whole number, and below it the conversion to a 64-bit
// integer is exact for whole numbers.
constexpr double all_whole_from = 0x1p52;

// Missing and infinite values are no fractions either.
bool is_whole(double v) {
  const double small = std::fabs(v) < all_whole_from ? v : 0.0;  // also NaN
  return small == static_cast<double>(static_cast<std::int64_t>(small));
}

// Checked a block at a time, branch-free inside one: most columns of fractions give themselves
// away in their first block.
template <typename T>
bool all_whole(strided_span<const T> values) {
  if constexpr (std::is_integral_v<T>) return true;
  constexpr std::size_t block = 64;
  const std::size_t n = values.size();
  for (std::size_t start = 0; start < n; start += block) {
    const std::size_t end = std::min(n, start + block);
    bool whole = true;
    if (values.contiguous()) {
      const T* data = values.data();
      for (std::size_t i = start; i < end; ++i) whole &= is_whole(static_cast<double>(data[i]));
    } else {
      for (std::size_t i = start; i < end; ++i) whole &= is_whole(static_cast<double>(values[i]));
    }
    if (!whole) return false;
  }
  return true;
}

// Distinct finite values (0.0 and -0.0 as one), counted up to most + 1, of whole values in [low, high].
template <typename T>
std::size_t distinct_whole_values(strided_span<const T> values, double low, double high, std::size_t most) {
  constexpr double widest_marked_span = 1 << 16;
  if (high - low < widest_marked_span) {
    // A close range: a mark per whole number in it.
    std::vector<std::uint8_t> marked(static_cast<std::size_t>(high - low) + 2, 0);
    for_each_value(values, [&](double v) {
      // Missing and infinite values mark the cell past the range, which is not counted.
      const double offset = finite{}(v) ? v - low : high - low + 1.0;
      marked[static_cast<std::size_t>(static_cast<std::int64_t>(offset))] = 1;
    });
    marked.pop_back();
    std::size_t distinct = 0;
    for (std::uint8_t mark : marked) distinct += mark;
    return std::min(distinct, most + 1);
  }
  // A wide range: the values seen so far, in order, until there are more than `most`.
  std::vector<double> seen;
  seen.reserve(most + 1);
  double last_seen = NAN;
  for (std::size_t i = 0; i < values.size() && seen.size() <= most; ++i) {
    const double v = static_cast<double>(values[i]);
    if (!finite{}(v) || v == last_seen) continue;
    const auto at = std::lower_bound(seen.begin(), seen.end(), v);
    if (at == seen.end() || *at != v) seen.insert(at, v);
    last_seen = v;
  }
  return seen.size();
}

}  // namespace

finite_summary_result finite_summary(strided_span<const double> values, std::int64_t most_distinct) {
  return finite_summary_of<double>(values, most_distinct);
}

template <typename T>
finite_summary_result finite_summary_of(strided_span<const T> values, std::int64_t most_distinct) {
  if (most_distinct < 0) throw invalid_argument("most_distinct: expected a non-negative number of values");
  lane_extent<finite, finite> known;
  known.add(values);
  const auto [low, high, count] = known.result();
  if (count == 0) return {0, NAN, NAN, true, 0};
  const bool whole = all_whole<T>(values);
  const std::size_t distinct =
      whole ? distinct_whole_values<T>(values, low, high, static_cast<std::size_t>(most_distinct)) : 0;
  return {static_cast<std::int64_t>(count), low, high, whole, static_cast<std::int64_t>(distinct)};
}

template finite_summary_result finite_summary_of<double>(strided_span<const double>, std::int64_t);
template finite_summary_result finite_summary_of<float>(strided_span<const float>, std::int64_t);
template finite_summary_result finite_summary_of<int64_t>(strided_span<const int64_t>, std::int64_t);
template finite_summary_result finite_summary_of<int32_t>(strided_span<const int32_t>, std::int64_t);

std::vector<double> without_nan(strided_span<const double> values) {
  std::vector<double> out(values.size());
  double* const target = out.data();
  std::size_t i = 0;
  // A plain copy while no NaN turns up (the common case runs at copying speed); from the first
  // NaN on, a branch-free compaction: every value is written, and the next write overwrites it
  // when it was NaN.
  bool found_nan = false;
  for_each_value(values, [&](double v) {
    target[i++] = v;
    found_nan |= v != v;
  });
  if (!found_nan) return out;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const double v = target[k];
    target[kept] = v;
    kept += static_cast<std::size_t>(v == v);
  }
  out.resize(kept);
  return out;
}

void gather_columns(std::span<const strided_span<const double>> columns, std::span<double> out) {
  const std::size_t n = columns.empty() ? 0 : columns.front().size();
  for (const auto& column : columns) {
    if (column.size() != n) throw invalid_argument("columns: expected columns of one length");
  }
  if (out.size() != columns.size() * n) throw invalid_argument("out: expected room for exactly every column's values");
  // A block's rows of a wide array (a few hundred bytes each) stay in cache while every column
  // takes its values from them.
  constexpr std::size_t block = 1024;
  const auto copy_rows = [&](std::size_t first, std::size_t last) {
    for (std::size_t start = first; start < last; start += block) {
      const std::size_t end = std::min(last, start + block);
      for (std::size_t j = 0; j < columns.size(); ++j) {
        const auto& column = columns[j];
        double* target = out.data() + j * n;
        for (std::size_t i = start; i < end; ++i) target[i] = column[i];
      }
    }
  };
  // The sweep is bound by memory, which one core cannot keep busy: large arrays are shared out
  // among threads by rows, each writing only its own rows.
  constexpr std::size_t min_values_per_thread = std::size_t{1} << 18;
  const std::size_t threads = std::min<std::size_t>({parallel::hardware_threads(), 8,
                                                    std::max<std::size_t>(1, out.size() / min_values_per_thread),
                                                    std::max<std::size_t>(1, n / block)});
  parallel::share_out(threads, threads, [&](std::size_t t) { copy_rows(n * t / threads, n * (t + 1) / threads); });
}

std::vector<int64_t> code_counts(std::span<const int64_t> codes, int64_t n_codes) {
  if (n_codes < 0) throw invalid_argument("n_codes: expected a non-negative number of codes");
  std::vector<int64_t> counts(static_cast<std::size_t>(n_codes), 0);
  for (int64_t code : codes) {
    if (code < 0 || code >= n_codes) {
      throw invalid_argument("codes: expected codes in [0, " + std::to_string(n_codes) + "), got " + std::to_string(code));
    }
    ++counts[static_cast<std::size_t>(code)];
  }
  return counts;
}

namespace {

// Numbers each distinct value at its first appearance and counts it per sample: through a table over
// the values' range where that is small (the codes of a category column), else through a hash map.
template <typename CodeOf>
void count_by_first_appearance(std::span<const int64_t> first, std::span<const int64_t> second, CodeOf&& code_of,
                               sample_counts& counts) {
  const auto code = [&](int64_t value) {
    const std::size_t c = code_of(value);
    if (c == counts.first.size()) {
      counts.first.push_back(0);
      counts.second.push_back(0);
    }
    return c;
  };
  for (int64_t value : first) ++counts.first[code(value)];
  for (int64_t value : second) ++counts.second[code(value)];
}

}  // namespace

sample_counts whole_number_counts(std::span<const int64_t> first, std::span<const int64_t> second) {
  sample_counts counts;
  if (first.empty() && second.empty()) return counts;
  int64_t low = first.empty() ? second[0] : first[0];
  int64_t high = low;
  for (auto values : {first, second}) {
    for (int64_t value : values) {
      low = std::min(low, value);
      high = std::max(high, value);
    }
  }
  // Unsigned: the spread of the whole int64 range does not fit a signed number.
  const uint64_t spread = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  const uint64_t table_limit = std::max<uint64_t>(uint64_t{1} << 16, 4 * (first.size() + second.size()));
  const bool codes_fit = first.size() + second.size() < static_cast<std::size_t>(INT32_MAX);
  if (spread < table_limit && codes_fit) {
    std::vector<int32_t> table(static_cast<std::size_t>(spread) + 1, -1);
    count_by_first_appearance(first, second, [&](int64_t value) {
      int32_t& slot = table[static_cast<std::size_t>(static_cast<uint64_t>(value) - static_cast<uint64_t>(low))];
      if (slot < 0) slot = static_cast<int32_t>(counts.first.size());
      return static_cast<std::size_t>(slot);
    }, counts);
    return counts;
  }
  std::unordered_map<int64_t, std::size_t> codes;
  count_by_first_appearance(first, second, [&](int64_t value) {
    return codes.try_emplace(value, counts.first.size()).first->second;
  }, counts);
  return counts;
}

}  // namespace ovix::histogram
