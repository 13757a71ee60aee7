#pragma once
// Doubles as text: the shortest decimal digits that read back as the same double, and the
// interpreter's notation of them.
#include <cstddef>
#include <cstdint>

namespace ovix::float_text {

// significand x 10^exponent.
struct Decimal {
  uint64_t significand = 0;
  int exponent = 0;
};

// The decimal with the fewest significant digits that reads back (round to nearest, ties to even)
// as value, the nearest to value's exact binary value when several have that many digits (ties to
// an even last digit); its significand has no trailing zero. value must be finite and above zero.
Decimal shortest_decimal(double value);

// Room that write_python_float may use; no text it writes is longer.
inline constexpr std::size_t kPythonFloatRoom = 64;

// Writes the interpreter's text of value (its repr: shortest digits, positional notation for
// decimal exponents from -4 to 15 with at least one decimal, scientific notation otherwise; "nan",
// "inf", "-inf", "-0.0") at out, which must have kPythonFloatRoom bytes free, and returns its end.
char* write_python_float(char* out, double value);

// Room that write_decimal may use; its text is at most 20 bytes.
inline constexpr std::size_t kDecimalRoom = 32;

// Writes the decimal digits of value at out, which must have kDecimalRoom bytes free, and returns
// their end.
char* write_decimal(char* out, uint64_t value);

}  // namespace ovix::float_text
