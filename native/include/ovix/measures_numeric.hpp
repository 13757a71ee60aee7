#pragma once
// Small numeric helpers shared by the measure kernels.
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace ovix::measures::detail {

// NumPy's pairwise summation (blocks of 128, eight partial sums), so sums of the same
// array agree with numpy.sum to the last bit in the common case.
inline double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double res = -0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

inline double pairwise_sum(std::span<const double> a) { return pairwise_sum(a.data(), a.size()); }

// Magnitudes beyond these powers of two overflow sums of squared deviations (near 1e300) or lose them
// below the doubles (near 1e-300): a spread or a correlation would read as infinite, zero or NaN.
inline constexpr int least_safe_exponent = -480;
inline constexpr int most_safe_exponent = 480;

// The power of two that brings `largest`, a sample's largest finite magnitude, near 1 where it lies
// outside the safe range, else 0. Scaling by a power of two is exact, so every sum of the scaled values
// is that of the values times the power, rounded alike.
inline int unit_scale_exponent(double largest) {
  if (largest == 0.0) return 0;
  const int exponent = std::ilogb(largest);
  return exponent < least_safe_exponent || exponent > most_safe_exponent ? -exponent : 0;
}

// The largest finite magnitude of `count` values `stride` apart (0 without any).
inline double largest_finite_magnitude(const double* values, std::size_t count, std::size_t stride = 1) {
  double largest = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double v = values[i * stride];
    if (std::isfinite(v) && std::fabs(v) > largest) largest = std::fabs(v);
  }
  return largest;
}

// `values` brought near 1 into `storage` where their largest finite magnitude lies outside the safe
// range, else `values` themselves: measures that do not change with the scale of a variable (z-scores,
// correlations) read the scaled values.
inline std::span<const double> unit_scaled(std::span<const double> values, std::vector<double>& storage) {
  const int exponent = unit_scale_exponent(largest_finite_magnitude(values.data(), values.size()));
  if (exponent == 0) return values;
  storage.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) storage[i] = std::ldexp(values[i], exponent);
  return storage;
}

// x * ln(x / y) with SciPy's rel_entr conventions: 0 for x == 0 <= y, inf when x > 0 = y
// or either side is negative, NaN propagates.
inline double rel_entr(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return NAN;
  if (x > 0 && y > 0) return x * std::log(x / y);
  if (x == 0 && y >= 0) return 0.0;
  return INFINITY;
}

}  // namespace ovix::measures::detail
