#pragma once
// Linear interpolation between order statistics, bit for bit as numpy's default quantile computes it.

#include <cmath>

namespace ovix {

// numpy's lerp, including its switch to the upper end for weights of one half and more.
// Between finite ends whose distance overflows (values near both ends of the doubles), where
// numpy's form gives an infinity or NaN, the ends are weighed instead, which stays between them.
inline double numpy_lerp(double a, double b, double t) {
  const double diff = b - a;
  if (std::isinf(diff) && std::isfinite(a) && std::isfinite(b)) return t == 0.0 ? a : (t == 1.0 ? b : a * (1.0 - t) + b * t);
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

}  // namespace ovix
