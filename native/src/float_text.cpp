#include "ovix/float_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace ovix::float_text {
namespace {

__extension__ typedef unsigned __int128 u128;

// A double is c x 2^q: c the 53-bit significand with its hidden bit, q its binary exponent.
constexpr int kFractionBits = 52;
constexpr uint64_t kHiddenBit = uint64_t{1} << kFractionBits;
constexpr int kExponentBias = 1075;  // q = biased exponent - kExponentBias for normal values
constexpr int kSmallestQ = 1 - kExponentBias;

// floor(e x log10(2)), floor(e x log10(2) + log10(3/4)) and floor(e x log2(10)), each by one
// multiplication and shift; checked exactly against the powers themselves for |e| <= 1100 (binary)
// and |e| <= 400 (decimal), beyond every exponent a double has.
constexpr int floor_log10_pow2(int e) { return (e * 315653) >> 20; }
constexpr int floor_log10_three_quarters_pow2(int e) { return (e * 315653 - 131008) >> 20; }
constexpr int floor_log2_pow10(int e) { return (e * 1741647) >> 19; }

// The decimal exponents m for which 10^m is needed: -k for every k the search below picks.
constexpr int kLargestQ = 0x7fe - kExponentBias;
constexpr int kLeastTen = -floor_log10_pow2(kLargestQ);
constexpr int kMostTen = -std::min(floor_log10_pow2(kSmallestQ), floor_log10_three_quarters_pow2(kSmallestQ + 1));

// 10^m x 2^(125 - floor_log2_pow10(m)), which lies in [2^125, 2^126), rounded down and plus one:
// an upper bound so near that a product with a 63-bit number is off by less than 2^-64 of 2^127.
struct ScaledTen {
  uint64_t high;
  uint64_t low;
};

// Exact unsigned integers of up to 1280 bits, enough for 10^325 and for 2^1240 / 10^j.
struct Wide {
  static constexpr int kLimbs = 20;
  uint64_t limb[kLimbs] = {};  // least significant first

  constexpr void multiply_by_ten() {
    uint64_t carry = 0;
    for (uint64_t& l : limb) {
      const u128 product = static_cast<u128>(l) * 10u + carry;
      l = static_cast<uint64_t>(product);
      carry = static_cast<uint64_t>(product >> 64);
    }
    if (carry != 0) throw std::logic_error("power of ten beyond the table's width");
  }
  constexpr void divide_by_ten() {
    uint64_t remainder = 0;
    for (int i = kLimbs - 1; i >= 0; --i) {
      const u128 current = (static_cast<u128>(remainder) << 64) | limb[i];
      limb[i] = static_cast<uint64_t>(current / 10u);
      remainder = static_cast<uint64_t>(current % 10u);
    }
  }
  constexpr int bit_length() const {
    for (int i = kLimbs - 1; i >= 0; --i)
      if (limb[i] != 0) return 64 * i + std::bit_width(limb[i]);
    return 0;
  }
  // Bits [from, from + 64); bits below 0 read as zero.
  constexpr uint64_t bits_from(int from) const {
    if (from < 0) return from <= -64 ? 0 : limb[0] << -from;
    const int i = from / 64, shift = from % 64;
    const uint64_t below = limb[i] >> shift;
    const uint64_t above = shift != 0 && i + 1 < kLimbs ? limb[i + 1] << (64 - shift) : 0;
    return below | above;
  }
  // The leading 126 bits (the number is scaled by a power of two so its top bit is bit 125),
  // rounded down, plus one. expected_top is where the caller's logarithm puts the top bit.
  constexpr ScaledTen leading_bits_plus_one(int expected_top) const {
    const int top = bit_length() - 1;
    if (top != expected_top) throw std::logic_error("logarithm approximation out of its range");
    const int from = top - 125;
    ScaledTen scaled{bits_from(from + 64), bits_from(from)};
    if (++scaled.low == 0) ++scaled.high;
    return scaled;
  }
};

constexpr int kTableSize = kMostTen - kLeastTen + 1;

// Built by the compiler with exact integer arithmetic: 10^m by repeated multiplication for m >= 0,
// and floor(2^1240 / 10^j) by repeated exact division for m = -j < 0, whose leading bits are those
// of 2^1240 / 10^j because that quotient is never an integer.
constexpr std::array<ScaledTen, kTableSize> make_scaled_tens() {
  std::array<ScaledTen, kTableSize> table{};
  Wide power;
  power.limb[0] = 1;
  for (int m = 0; m <= kMostTen; ++m) {
    if (m > 0) power.multiply_by_ten();
    table[m - kLeastTen] = power.leading_bits_plus_one(floor_log2_pow10(m));
  }
  constexpr int kNumeratorBits = 1240;
  Wide quotient;
  quotient.limb[kNumeratorBits / 64] = uint64_t{1} << (kNumeratorBits % 64);
  for (int j = 1; j <= -kLeastTen; ++j) {
    quotient.divide_by_ten();
    table[-j - kLeastTen] = quotient.leading_bits_plus_one(kNumeratorBits + floor_log2_pow10(-j));
  }
  return table;
}

constexpr std::array<ScaledTen, kTableSize> kScaledTens = make_scaled_tens();

// floor(x) with its lowest bit set when x has a fraction (rounded to odd), for x = g x cp / 2^127.
// x is read to 2^-63: the excess of g over the exact power of ten adds less than 2^-64 to x, so an
// exact x keeps its lowest bit, and an inexact x lies further than that from every integer.
inline uint64_t rounded_to_odd(const ScaledTen& g, uint64_t cp) {
  const u128 low_product = static_cast<u128>(g.low) * cp;
  const u128 scaled = static_cast<u128>(g.high) * cp + static_cast<uint64_t>(low_product >> 64);  // g x cp / 2^64
  const uint64_t whole = static_cast<uint64_t>(scaled >> 63);
  const bool fraction = (static_cast<uint64_t>(scaled) << 1) != 0;
  return whole | static_cast<uint64_t>(fraction);
}

// The search: the value v = c x 2^q reads back from every decimal in its rounding interval
// [v - half the gap below, v + half the gap above] (ends included when c is even). k is the largest
// decimal exponent with 10^k at most the interval's width, so the interval holds at most one
// multiple of 10^(k+1) and at least one of the two multiples of 10^k around v. A multiple of
// 10^(k+1) inside has the fewest digits; otherwise every multiple of 10^k inside has as many digits
// as any other, and the nearer of the two around v is taken. All positions are counted in units of
// 10^k / 4 (x4 keeps the interval's ends and the midpoint between two candidates whole), and
// compared after rounding to odd, which keeps every comparison with an even integer exact.
inline Decimal search(uint64_t c, int q) {
  const uint64_t open = c & 1;  // an odd significand's neighbours take the interval's ends
  const uint64_t cb = c << 2;
  const uint64_t cb_right = cb + 2;
  uint64_t cb_left;
  int k;
  if (c != kHiddenBit || q == kSmallestQ) {
    cb_left = cb - 2;
    k = floor_log10_pow2(q);
  } else {  // a power of two: the gap below is half the gap above
    cb_left = cb - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 2;
  const ScaledTen& g = kScaledTens[-k - kLeastTen];
  const uint64_t vb = rounded_to_odd(g, cb << h);
  const uint64_t vb_left = rounded_to_odd(g, cb_left << h);
  const uint64_t vb_right = rounded_to_odd(g, cb_right << h);

  // Chosen without branches: which case holds is as good as random on real data.
  const uint64_t s = vb >> 2;  // floor(v / 10^k)
  const uint64_t coarse_below = s / 10 * 10;
  const uint64_t coarse_above = coarse_below + 10;
  const bool below_inside = vb_left + open <= coarse_below << 2;
  const bool above_inside = (coarse_above << 2) + open <= vb_right;
  const uint64_t coarse = below_inside ? coarse_below : coarse_above;

  const bool s_inside = vb_left + open <= s << 2;
  const bool t_inside = ((s + 1) << 2) + open <= vb_right;
  const uint64_t midpoint = (s << 2) + 2;
  const bool nearer_t = vb > midpoint || (vb == midpoint && (s & 1) != 0);
  const uint64_t fine = s + static_cast<uint64_t>(!s_inside || (t_inside && nearer_t));
  return {below_inside != above_inside ? coarse : fine, k};
}

constexpr uint64_t kPowersOfTen[20] = {1ull,
                                       10ull,
                                       100ull,
                                       1000ull,
                                       10000ull,
                                       100000ull,
                                       1000000ull,
                                       10000000ull,
                                       100000000ull,
                                       1000000000ull,
                                       10000000000ull,
                                       100000000000ull,
                                       1000000000000ull,
                                       10000000000000ull,
                                       100000000000000ull,
                                       1000000000000000ull,
                                       10000000000000000ull,
                                       100000000000000000ull,
                                       1000000000000000000ull,
                                       10000000000000000000ull};

inline int decimal_length(uint64_t value) {
  const int estimate = 1 + (((std::bit_width(value | 1) - 1) * 1233) >> 12);  // 1233 / 4096 ~ log10(2)
  return estimate + (estimate < 20 && value >= kPowersOfTen[estimate] ? 1 : 0);
}

// Texts are formed in registers and only stored, never read back: a load that spans several
// recent smaller stores waits for them to reach the cache, which cost more than the digits.

// The eight decimal digits of value (below 10^8), zeros in front, one digit value (not character)
// a byte, the first in the lowest byte. The divisions are multiplications done in every lane of
// the word at once: halves of four digits in 32-bit lanes, then quarters of two in 16-bit lanes.
inline uint64_t eight_digit_bytes(uint32_t value) {
  const uint64_t halves = (value / 10000) | (uint64_t{value % 10000} << 32);
  const uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007f0000007fu;  // x / 100 for x < 10^4
  const uint64_t quarters = hundreds | ((halves - hundreds * 100) << 16);
  const uint64_t tens = ((quarters * 103) >> 10) & 0x000f000f000f000fu;  // y / 10 for y < 100
  return tens | ((quarters - tens * 10) << 8);
}

constexpr uint64_t kZeroCharacters = 0x3030303030303030u;

// The characters of a number below 10^17: the first sixteen of its digits and then zeros in lead
// (first character in the lowest byte), its seventeenth digit (or a zero) in last.
struct DigitText {
  u128 lead;
  char last;
  int length;          // digits of the number
  int trailing_zeros;  // zeros at the end of them
};

inline DigitText digit_text(uint64_t value) {
  const uint64_t high = value / 100000000;
  const uint64_t top = high / 100000000;  // the first of seventeen places
  const uint64_t middle = eight_digit_bytes(static_cast<uint32_t>(high - top * 100000000));
  const uint64_t low = eight_digit_bytes(static_cast<uint32_t>(value - high * 100000000));
  const u128 body = middle | (static_cast<u128>(low) << 64);  // places 2 to 17
  const int length = decimal_length(value);
  const u128 lead = length == 17 ? top | (body << 8) : body >> (8 * (16 - length));
  const char last = static_cast<char>(length == 17 ? low >> 56 : 0);
  const int zeros = low != 0      ? std::countl_zero(low) / 8
                    : middle != 0 ? 8 + std::countl_zero(middle) / 8
                                  : 16;
  const u128 characters = (static_cast<u128>(kZeroCharacters) << 64) | kZeroCharacters;
  return {lead + characters, static_cast<char>(last + '0'), length, zeros};
}

// The sixteen characters from place from (1 to 16) of a digit text on; past its seventeenth
// place they are not characters.
inline u128 characters_from(const DigitText& text, int from) {
  const int shift = 8 * from;
  return ((text.lead >> (shift - 1)) >> 1) | (static_cast<u128>(static_cast<uint8_t>(text.last)) << (128 - shift));
}

inline void store16(char* at, u128 characters) { std::memcpy(at, &characters, 16); }

// The interpreter's notation of a digit text read as 0.d1d2...dn x 10^point, n its digits without
// trailing zeros. Positional notation is written by the same five stores wherever the point falls,
// so that values on either side of 1 take no branch the processor could guess wrong: "0.000000",
// the digits (at 2 - point when point <= 0, else at 0), the point, and the digits after the point
// (at point + 1; the digits again where they were when point <= 0). The whole part is then
// max(point, 1) characters and the decimals max(n - point, 1). out has kPythonFloatRoom - 1 bytes
// free.
char* write_notation(char* out, const DigitText& text, int point) {
  const int n = text.length - text.trailing_zeros;
  if (point > -4 && point <= 16) {
    const bool below_one = point <= 0;
    const int digits_at = below_one ? 2 - point : 0;
    std::memcpy(out, "0.000000", 8);
    store16(out + digits_at, text.lead);
    out[digits_at + 16] = text.last;
    out[below_one ? 1 : point] = '.';
    store16(below_one ? out + digits_at : out + point + 1,
            below_one ? text.lead : characters_from(text, std::max(point, 1)));
    return out + std::max(point, 1) + 1 + std::max(n - point, 1);
  }
  out[0] = static_cast<char>(text.lead);
  out[1] = '.';
  store16(out + 2, characters_from(text, 1));
  out += n > 1 ? n + 1 : 1;
  const int shown = point - 1;
  const auto magnitude = static_cast<uint32_t>(shown < 0 ? -shown : shown);
  out[0] = 'e';
  out[1] = shown < 0 ? '-' : '+';
  const bool three = magnitude >= 100;  // at least two digits, no more than needed
  const auto hundreds = static_cast<char>('0' + magnitude / 100);
  const auto tens = static_cast<char>('0' + magnitude / 10 % 10);
  const auto units = static_cast<char>('0' + magnitude % 10);
  out[2] = three ? hundreds : tens;
  out[3] = three ? tens : units;
  out[4] = units;
  return out + 4 + (three ? 1 : 0);
}

// The shortest decimal of the finite value above zero with these fields; its significand may end
// in zeros.
inline Decimal search_fields(uint64_t fraction, int biased) {
  const bool normal = biased != 0;
  return search(normal ? fraction | kHiddenBit : fraction, normal ? biased - kExponentBias : kSmallestQ);
}

constexpr uint64_t kWholeTextLimit = 100000000000000000u;  // what a digit text holds

}  // namespace

Decimal shortest_decimal(double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  Decimal decimal = search_fields(bits & (kHiddenBit - 1), static_cast<int>((bits >> kFractionBits) & 0x7ff));
  while (decimal.significand % 10 == 0) {
    decimal.significand /= 10;
    ++decimal.exponent;
  }
  return decimal;
}

char* write_decimal(char* out, uint64_t value) {
  if (value >= kWholeTextLimit) return std::to_chars(out, out + 20, value).ptr;  // rare in data
  const DigitText text = digit_text(value);
  store16(out, text.lead);
  out[16] = text.last;
  return out + text.length;
}

char* write_python_float(char* out, double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  const int biased = static_cast<int>((bits >> kFractionBits) & 0x7ff);
  const uint64_t fraction = bits & (kHiddenBit - 1);
  if (biased == 0x7ff) {
    if (fraction != 0) {
      std::memcpy(out, "nan", 3);
      return out + 3;
    }
    if (bits >> 63) *out++ = '-';
    std::memcpy(out, "inf", 3);
    return out + 3;
  }
  *out = '-';  // kept or written over: the sign of data is as good as random
  out += bits >> 63;
  if (biased == 0 && fraction == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  // Whole numbers below 2^53 are their own shortest digits: written from their integer, with no search.
  const int right_shift = kExponentBias - biased;
  if (biased != 0 && right_shift >= 0 && right_shift <= kFractionBits) {
    const uint64_t c = fraction | kHiddenBit;
    const uint64_t whole = c >> right_shift;
    if (whole << right_shift == c) {
      out = write_decimal(out, whole);
      std::memcpy(out, ".0", 2);
      return out + 2;
    }
  }
  const Decimal decimal = search_fields(fraction, biased);
  const DigitText text = digit_text(decimal.significand);
  return write_notation(out, text, text.length + decimal.exponent);
}

}  // namespace ovix::float_text
