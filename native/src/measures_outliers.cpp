// Per-value outlier scores: z-score, median absolute deviation and interquartile range.
#include <algorithm>
#include <cmath>
#include <vector>

#include "ovix/measures.hpp"
#include "ovix/measures_numeric.hpp"

namespace ovix::measures {
namespace {

std::vector<double> present_values(std::span<const double> values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (const double v : values) {
    if (!std::isnan(v)) out.push_back(v);
  }
  return out;
}

// Median of a non-empty vector (reordered in place): the middle value, or the mean of the
// two middle values for an even count.
double median_inplace(std::vector<double>& v) {
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (v.size() % 2 == 1) return upper;
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

// numpy's linear interpolation between neighbours, in its own arithmetic form.
double lerp(double a, double b, double t) {
  const double diff = b - a;
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

double quantile_sorted(const std::vector<double>& sorted, double q) {
  const double position = q * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(position));
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return lerp(sorted[below], sorted[above], position - static_cast<double>(below));
}

}  // namespace

std::vector<double> zscore_scores(std::span<const double> values) {
  std::vector<double> scores(values.size(), 0.0);
  auto present = present_values(values);
  if (present.size() < 2) return scores;
  // Equal values have no spread, although their rounded mean can differ from them by an ulp.
  const auto [low, high] = std::minmax_element(present.begin(), present.end());
  if (*low == *high) return scores;
  // A z-score does not change with the scale of the values: magnitudes whose squares overflow (near
  // 1e300) or vanish (near 1e-300) are brought near 1 by a power of two, which is exact, and the
  // scores are those of the scaled values; ordinary values are read as they are.
  const int scale = detail::unit_scale_exponent(detail::largest_finite_magnitude(present.data(), present.size()));
  if (scale != 0) {
    for (double& v : present) v = std::ldexp(v, scale);
  }
  const double count = static_cast<double>(present.size());
  const double mean = detail::pairwise_sum(present) / count;
  std::vector<double> squares(present.size());
  for (std::size_t i = 0; i < present.size(); ++i) {
    const double d = present[i] - mean;
    squares[i] = d * d;
  }
  const double std_dev = std::sqrt(detail::pairwise_sum(squares) / (count - 1.0));
  if (!(std_dev > 0)) return scores;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isnan(values[i])) scores[i] = std::fabs((std::ldexp(values[i], scale) - mean) / std_dev);
  }
  return scores;
}

std::vector<double> mad_scores(std::span<const double> values) {
  std::vector<double> scores(values.size(), 0.0);
  auto present = present_values(values);
  if (present.empty()) return scores;
  const double median = median_inplace(present);
  for (auto& v : present) v = std::fabs(v - median);
  const double spread = median_inplace(present);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (std::isnan(v) || v == median) continue;
    scores[i] = std::fabs((v - median) / spread);
  }
  return scores;
}

std::vector<double> iqr_scores(std::span<const double> values) {
  std::vector<double> scores(values.size(), NAN);
  auto present = present_values(values);
  if (present.empty()) return scores;
  std::sort(present.begin(), present.end());
  const double q1 = quantile_sorted(present, 0.25);
  const double q3 = quantile_sorted(present, 0.75);
  const double range = q3 - q1;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (std::isnan(v)) continue;
    if (v >= q1 && v <= q3) {
      scores[i] = 0.0;
    } else {
      scores[i] = std::max(0.0, (q1 - v) / range) + std::max(0.0, (v - q3) / range);
    }
  }
  return scores;
}

}  // namespace ovix::measures
