#pragma once
// Linear interpolation between order statistics, bit for bit as numpy's default quantile computes it.

namespace ovix {

// numpy's lerp, including its switch to the upper end for weights of one half and more.
inline double numpy_lerp(double a, double b, double t) {
  const double diff = b - a;
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

}  // namespace ovix
