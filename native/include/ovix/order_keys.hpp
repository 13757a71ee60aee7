#pragma once
// Doubles sorted through unsigned 64-bit keys whose order is the doubles' numeric order: an LSD radix sort
// for large samples, which a comparison sort takes several times longer over.
#include <bit>
#include <cstdint>
#include <vector>

#include "ovix/strided.hpp"

namespace ovix::order_keys {

// -0.0 and 0.0 share a key because they compare equal. A NaN's key lies beyond the infinity of its sign.
inline uint64_t order_key(double x) {
  if (x == 0.0) x = 0.0;
  const auto bits = std::bit_cast<uint64_t>(x);
  return (bits & 0x8000000000000000ULL) ? ~bits : (bits | 0x8000000000000000ULL);
}

// The double of a key (0.0 for zero's).
inline double key_value(uint64_t key) {
  return std::bit_cast<double>((key & 0x8000000000000000ULL) ? (key & ~0x8000000000000000ULL) : ~key);
}

// The keys of `values`, in increasing order.
std::vector<uint64_t> sorted_keys(strided_span<const double> values);

// The keys of `values` read as the doubles they convert to, in increasing order. Instantiated for
// double, float, int64_t and int32_t.
template <typename T>
std::vector<uint64_t> sorted_keys_of(strided_span<const T> values);

}  // namespace ovix::order_keys
