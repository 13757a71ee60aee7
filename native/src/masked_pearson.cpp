/*
 * Computes one Pearson coefficient per mask and feature, correlating each column of a row-major
 * matrix with a shared target over the rows that mask selects. Input is checked and, where needed,
 * rescaled once through a recursive call; then each mask gets its own row list, means, centred
 * sums and output row. The work vectors are shared between masks, so they are reset before each
 * one is accumulated.
 */
#include "ovix/masked_pearson.hpp"
#include "ovix/measures_numeric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ovix::masked_pearson {

using measures::detail::largest_finite_magnitude;
using measures::detail::unit_scale_exponent;
std::vector<double> correlations(std::span<const double> x, std::size_t n_features, std::span<const double> y,
                                 std::span<const uint8_t> masks, std::size_t n_masks) {
  const std::size_t n = y.size();
  if (x.size() != n * n_features) throw invalid_argument("x: expected n_rows * n_features values");
  if (masks.size() != n * n_masks) throw invalid_argument("masks: expected one byte per row for every mask");
  // r does not change with the scale of either variable, and a power of two scales every sum exactly:
  // variables of extreme magnitude are brought near 1 once, and the rest are read as they are.
  const int y_exponent = unit_scale_exponent(largest_finite_magnitude(y.data(), n));
  std::vector<int> x_exponents(n_features);
  bool scaled = y_exponent != 0;
  for (std::size_t f = 0; f < n_features; ++f) {
    // Column f starts at x + f and steps n_features values at a time, because x is stored row by
    // row.
    x_exponents[f] = unit_scale_exponent(largest_finite_magnitude(x.data() + f, n, n_features));
    scaled = scaled || x_exponents[f] != 0;
  }
  if (scaled) {
    std::vector<double> scaled_x(x.begin(), x.end());
    std::vector<double> scaled_y(y.begin(), y.end());
    for (std::size_t i = 0; i < n; ++i) {
      scaled_y[i] = std::ldexp(scaled_y[i], y_exponent);
      for (std::size_t f = 0; f < n_features; ++f) {
        double& v = scaled_x[i * n_features + f];
        v = std::ldexp(v, x_exponents[f]);
      }
    }
    // The scaled copies must yield only zero exponents, or this call would scale and recurse
    // again.
    return correlations(scaled_x, n_features, scaled_y, masks, n_masks);
  }
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Prefilled with NaN, so a mask that selects fewer than two rows can be skipped and still has a
  // defined result.
  std::vector<double> out(n_masks * n_features, nan);
  std::vector<double> mean_x(n_features), sxx(n_features), sxy(n_features);
  std::vector<uint32_t> rows;
  rows.reserve(n);
  for (std::size_t s = 0; s < n_masks; ++s) {
    // Masks lie one after another, n bytes each: with n = 3, mask 1 starts at byte 3.
    const uint8_t* mask = masks.data() + s * n;
    rows.clear();
    for (std::size_t i = 0; i < n; ++i)
      if (mask[i]) rows.push_back(static_cast<uint32_t>(i));
    if (rows.size() < 2) continue;
    // Two passes (means, then centred sums) keep the precision of numpy's centred computation.
    const double inv = 1.0 / static_cast<double>(rows.size());
    double mean_y = 0.0;
    std::fill(mean_x.begin(), mean_x.end(), 0.0);
    for (uint32_t i : rows) {
      mean_y += y[i];
      const double* xi = x.data() + static_cast<std::size_t>(i) * n_features;
      for (std::size_t f = 0; f < n_features; ++f) mean_x[f] += xi[f];
    }
    mean_y *= inv;
    for (double& v : mean_x) v *= inv;
    double syy = 0.0;
    std::fill(sxx.begin(), sxx.end(), 0.0);
    std::fill(sxy.begin(), sxy.end(), 0.0);
    for (uint32_t i : rows) {
      const double dy = y[i] - mean_y;
      syy += dy * dy;
      const double* xi = x.data() + static_cast<std::size_t>(i) * n_features;
      for (std::size_t f = 0; f < n_features; ++f) {
        const double dx = xi[f] - mean_x[f];
        sxx[f] += dx * dx;
        sxy[f] += dx * dy;
      }
    }
    double* row = out.data() + s * n_features;
    for (std::size_t f = 0; f < n_features; ++f) {
      // Two separate roots keep the product sxx * syy, which could overflow or underflow, from
      // being formed.
      const double denominator = std::sqrt(sxx[f]) * std::sqrt(syy);
      // Written as a negated test so that a NaN denominator is caught along with zero.
      if (!(denominator > 0.0)) {
        row[f] = nan;  // constant side (0 / 0 in numpy) or NaN input
        continue;
      }
      const double r = sxy[f] / denominator;
      // Rounding can push r slightly past 1 in magnitude, hence the clamp; NaN is passed through
      // untouched.
      row[f] = std::isnan(r) ? r : std::clamp(r, -1.0, 1.0);
    }
  }
  return out;
}

}  // namespace ovix::masked_pearson
