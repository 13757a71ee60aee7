#include "ovix/column_counts.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ovix/measures_numeric.hpp"

namespace ovix::column_counts {
namespace {

// numpy.sum of a long array: pairwise sums of consecutive blocks of its 8192-element buffer,
// added one after the other.
double numpy_sum(std::span<const double> values) {
  constexpr std::size_t block = 8192;
  double total = 0.0;
  for (std::size_t start = 0; start < values.size(); start += block) {
    const std::size_t length = std::min(block, values.size() - start);
    total += measures::detail::pairwise_sum(values.data() + start, length);
  }
  return total;
}

}  // namespace

Profile profile(std::span<const double> values) {
  Profile out;
  std::vector<double> present;
  present.reserve(values.size());
  double largest = 0.0;
  for (const double v : values) {
    if (std::isnan(v)) {
      ++out.missing;
      continue;
    }
    out.zeros += v == 0.0;
    if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
    present.push_back(v);
  }
  if (present.empty()) {
    out.spread = NAN;
    return out;
  }
  // Magnitudes near 1e300 overflow the sums below and near 1e-300 lose their squares: the spread would
  // read as infinite or zero, and no value could stand out. Such values are summed scaled by a power of
  // two, which is exact, and ordinary ones are summed as they are.
  const int scale = measures::detail::unit_scale_exponent(largest);
  if (scale != 0) {
    for (double& v : present) v = std::ldexp(v, scale);
  }
  const double count = static_cast<double>(present.size());
  const double mean = numpy_sum(present) / count;
  // The squared deviations overwrite the values: NumPy forms them as one array and sums it pairwise.
  for (double& v : present) {
    const double d = v - mean;
    v = d * d;
  }
  out.spread = std::ldexp(std::sqrt(numpy_sum(present) / count), -scale);
  return out;
}

int64_t zscore_outliers(std::span<const double> values, double mean, double spread, double threshold) {
  int64_t count = 0;
  for (const double v : values) count += std::fabs((v - mean) / spread) > threshold;
  return count;
}

}  // namespace ovix::column_counts
