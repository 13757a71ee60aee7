#include "ovix/order_keys.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace ovix::order_keys {
namespace {

constexpr int kDigitBits = 11;
constexpr int kPasses = 6;  // 6 * 11 >= 64
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr std::size_t kRadixThreshold = 2048;

}  // namespace

std::vector<uint64_t> sorted_keys(strided_span<const double> values) { return sorted_keys_of<double>(values); }

template <typename T>
std::vector<uint64_t> sorted_keys_of(strided_span<const T> values) {
  const std::size_t n = values.size();
  std::vector<uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(static_cast<double>(values[i]));
  if (n < kRadixThreshold) {
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  std::vector<std::array<uint32_t, kBuckets>> counts(kPasses);
  for (auto& c : counts) c.fill(0);
  for (const uint64_t k : keys) {
    for (int p = 0; p < kPasses; ++p) ++counts[p][(k >> (p * kDigitBits)) & (kBuckets - 1)];
  }
  std::vector<uint64_t> scratch(n);
  uint64_t* src = keys.data();
  uint64_t* dst = scratch.data();
  for (int p = 0; p < kPasses; ++p) {
    auto& c = counts[p];
    // A digit shared by every key leaves the order unchanged: skip the pass.
    if (c[(src[0] >> (p * kDigitBits)) & (kBuckets - 1)] == n) continue;
    std::array<std::size_t, kBuckets> offset{};
    std::size_t running = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      offset[b] = running;
      running += c[b];
    }
    const int shift = p * kDigitBits;
    for (std::size_t i = 0; i < n; ++i) {
      const uint64_t k = src[i];
      dst[offset[(k >> shift) & (kBuckets - 1)]++] = k;
    }
    std::swap(src, dst);
  }
  if (src != keys.data()) keys.swap(scratch);
  return keys;
}

template std::vector<uint64_t> sorted_keys_of<double>(strided_span<const double>);
template std::vector<uint64_t> sorted_keys_of<float>(strided_span<const float>);
template std::vector<uint64_t> sorted_keys_of<int64_t>(strided_span<const int64_t>);
template std::vector<uint64_t> sorted_keys_of<int32_t>(strided_span<const int32_t>);

}  // namespace ovix::order_keys
