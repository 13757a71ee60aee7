#include "ovix/subset_moments.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace ovix::subset_moments {

namespace {

// Adds c, c^2, c^3 and c^4 of one centred value to `sums`.
inline void add_powers(double (&sums)[4], double c) {
  const double square = c * c;
  sums[0] += c;
  sums[1] += square;
  sums[2] += square * c;
  sums[3] += square * square;
}

}  // namespace

std::vector<double> column_sums(std::span<const double> values) {
  std::vector<double> result(13, std::numeric_limits<double>::quiet_NaN());
  const std::size_t n = values.size();
  if (n == 0) return result;
  // Four accumulators a pass, so the additions of one do not wait on each other.
  double total[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; ++k) total[k] += values[i + k];
  for (; i < n; ++i) total[0] += values[i];
  const double rows = static_cast<double>(n);
  const double mean = ((total[0] + total[1]) + (total[2] + total[3])) / rows;

  double sums[4] = {0, 0, 0, 0};
  for (double value : values) add_powers(sums, value - mean);
  const double m1 = sums[0] / rows, m2 = sums[1] / rows, m3 = sums[2] / rows, m4 = sums[3] / rows;
  // The influence values of a centred value c (the statistics' first-order change per value):
  //   mean: c; variance: c^2 - m2;
  //   skewness: (c^3 - m3 - 3 m2 c) / m2^1.5 - 1.5 g1 (c^2 - m2) / m2;
  //   kurtosis: (c^4 - m4 - 4 m3 c) / m2^2 - 2 b2 (c^2 - m2) / m2.
  // Their means follow from the power sums, so one more pass gives their squared deviations.
  const double root = std::pow(m2, 1.5), g1 = m3 / root, b2 = m4 / (m2 * m2);
  const double centres[4] = {m1, 0.0, -3.0 * m2 * m1 / root, -4.0 * m3 * m1 / (m2 * m2)};
  const double skew_scale = 1.0 / root, skew_square = 1.5 * g1 / m2;
  const double kurt_scale = 1.0 / (m2 * m2), kurt_square = 2.0 * b2 / m2;
  double squares[4] = {0, 0, 0, 0};
  for (double value : values) {
    const double c = value - mean;
    const double square = c * c;
    const double deviation = square - m2;
    const double effect[4] = {
        c, deviation, (square * c - m3 - 3.0 * m2 * c) * skew_scale - skew_square * deviation,
        (square * square - m4 - 4.0 * m3 * c) * kurt_scale - kurt_square * deviation};
    for (int k = 0; k < 4; ++k) {
      const double d = effect[k] - centres[k];
      squares[k] += d * d;
    }
  }
  result[0] = mean;
  for (int k = 0; k < 4; ++k) {
    result[1 + k] = sums[k];
    result[5 + k] = centres[k] * rows;
    result[9 + k] = squares[k];
  }
  return result;
}

std::vector<double> drawn_power_sums(std::span<const double> values, double mean, std::span<const int64_t> rows,
                                     std::size_t draws) {
  if (draws == 0 || rows.size() % draws != 0)
    throw std::invalid_argument("rows must hold the same number of positions for each of the draws");
  const std::size_t size = rows.size() / draws;
  const auto n = static_cast<int64_t>(values.size());
  std::vector<double> result(draws * 4, 0.0);
  for (std::size_t draw = 0; draw < draws; ++draw) {
    double sums[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < size; ++k) {
      const int64_t row = rows[draw * size + k];
      if (row < 0 || row >= n) throw std::invalid_argument("a position in rows lies outside values");
      add_powers(sums, values[static_cast<std::size_t>(row)] - mean);
    }
    for (int j = 0; j < 4; ++j) result[draw * 4 + j] = sums[j];
  }
  return result;
}

}  // namespace ovix::subset_moments
