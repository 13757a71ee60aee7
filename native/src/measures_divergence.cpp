// Divergences between share vectors: stability index, Jensen-Shannon, relative entropy
// and the weighted first Wasserstein distance.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "ovix/measures.hpp"
#include "ovix/measures_numeric.hpp"

namespace ovix::measures {
namespace {

using detail::pairwise_sum;
using detail::rel_entr;

void require_same_length(std::span<const double> p, std::span<const double> q, const char* what) {
  if (p.size() != q.size()) {
    throw ovix::invalid_argument(std::string(what) + ": expected_dist and new_dist must have the same length, got " +
                                 std::to_string(p.size()) + " and " + std::to_string(q.size()));
  }
}

// Writes v.size() entries to out, which must have room for them. A total of zero makes the
// quotients non-finite, and they carry through to the caller's result.
void scaled_to_one(std::span<const double> v, double* out) {
  const double total = pairwise_sum(v);
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / total;
}

// Values sorted with their weights carried along; unit weights when none are given.
struct weighted_sample {
  std::vector<double> values;
  // One entry longer than values, with a leading 0, so the number of values <= x is directly the
  // index of their weight.
  std::vector<double> cumulative;  // cumulative[i] = weight of the i smallest values
};

// Sorts indices so that each weight follows its value: values {3, 1} with weights {2, 5} become
// {1, 3} and cumulative {0, 5, 7}.
weighted_sample sorted_cumulative(std::span<const double> values, std::span<const double> weights, const char* side) {
  if (values.empty()) throw ovix::invalid_argument("Distribution can't be empty.");
  if (!weights.empty() && weights.size() != values.size()) {
    throw ovix::invalid_argument(std::string(side) + ": value and weight arrays must be of the same size.");
  }
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A stable sort adds the weights of equal values in input order, which fixes the rounding of the
  // running total.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  weighted_sample s;
  s.values.reserve(values.size());
  s.cumulative.assign(values.size() + 1, 0.0);
  double total = 0.0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const double w = weights.empty() ? 1.0 : weights[order[k]];
    if (w < 0) throw ovix::invalid_argument("All weights must be non-negative.");
    total += w;
    s.values.push_back(values[order[k]]);
    s.cumulative[k + 1] = total;
  }
  // A NaN weight passes the w < 0 test but makes the total NaN, so it is caught here together with
  // infinite and all-zero weights.
  if (!std::isfinite(total) || total <= 0) {
    throw ovix::invalid_argument("Weight array must sum to a positive finite value.");
  }
  return s;
}

}  // namespace

double population_stability_index(std::span<const double> expected, std::span<const double> actual) {
  divergence_scratch scratch(expected.size());
  return population_stability_index_in(expected, actual, scratch);
}

// Bins of actual beyond the length of expected are ignored. The shares are used as given, without
// scaling to a sum of 1, and scratch.left_terms must hold expected.size() values.
double population_stability_index_in(std::span<const double> expected, std::span<const double> actual,
                                     divergence_scratch& scratch) {
  if (actual.size() < expected.size()) {
    throw ovix::invalid_argument("psi: new_dist has fewer bins (" + std::to_string(actual.size()) +
                                 ") than expected_dist (" + std::to_string(expected.size()) + ")");
  }
  double* terms = scratch.left_terms.data();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    double e = expected[i];
    double a = actual[i];
    // Replacing an empty share keeps the quotient and its logarithm finite. For e = 0.5 and a = 0
    // the term is 0.4999 * ln(5000), about 4.26.
    if (a == 0) a = 0.0001;
    if (e == 0) e = 0.0001;
    terms[i] = (e - a) * std::log(e / a);
  }
  return pairwise_sum(terms, expected.size());
}

double jensen_shannon_distance(std::span<const double> p_raw, std::span<const double> q_raw) {
  divergence_scratch scratch(p_raw.size());
  return jensen_shannon_distance_in(p_raw, q_raw, scratch);
}

double jensen_shannon_distance_in(std::span<const double> p_raw, std::span<const double> q_raw,
                                  divergence_scratch& scratch) {
  require_same_length(p_raw, q_raw, "jensen_shannon");
  const std::size_t n = p_raw.size();
  // The four scratch buffers are overwritten on each call and must each hold n values, so one
  // scratch can serve successive calls but not simultaneous ones.
  double* p = scratch.left.data();
  double* q = scratch.right.data();
  scaled_to_one(p_raw, p);
  scaled_to_one(q_raw, q);
  double* left = scratch.left_terms.data();
  double* right = scratch.right_terms.data();
  for (std::size_t i = 0; i < n; ++i) {
    // The midpoint is zero only where both shares are, so neither side is compared with a zero
    // share while its own is positive.
    const double m = (p[i] + q[i]) / 2.0;
    left[i] = rel_entr(p[i], m);
    right[i] = rel_entr(q[i], m);
  }
  const double js = pairwise_sum(left, n) + pairwise_sum(right, n);
  return std::sqrt(js / 2.0);
}

double kl_divergence(std::span<const double> p_raw, std::span<const double> q_raw) {
  divergence_scratch scratch(p_raw.size());
  return kl_divergence_in(p_raw, q_raw, scratch);
}

// Not symmetric: p is measured against q, so swapping the arguments generally changes the result.
// Both are scaled to sum to 1 first, but empty shares are not replaced as they are in the
// stability index.
double kl_divergence_in(std::span<const double> p_raw, std::span<const double> q_raw, divergence_scratch& scratch) {
  require_same_length(p_raw, q_raw, "kl_divergence");
  const std::size_t n = p_raw.size();
  double* p = scratch.left.data();
  double* q = scratch.right.data();
  scaled_to_one(p_raw, p);
  scaled_to_one(q_raw, q);
  double* terms = scratch.left_terms.data();
  for (std::size_t i = 0; i < n; ++i) terms[i] = rel_entr(p[i], q[i]);
  return pairwise_sum(terms, n);
}

// The loop follows u, so v needs at least as many positions. For u = {1, 0, 0} and v = {0, 0, 1}
// the running shares differ by 1 after each of the first two positions, giving a distance of 2.
double position_wasserstein_distance(std::span<const double> u, std::span<const double> v) {
  // Between two neighbouring positions the distributions' difference times their gap of one: the sums
  // and quotients wasserstein_distance takes over the merged positions, without its zero-width terms.
  double u_total = 0.0, v_total = 0.0;
  for (double w : u) u_total += w;
  for (double w : v) v_total += w;
  double u_below = 0.0, v_below = 0.0, distance = 0.0;
  // The last position is left out because no gap follows it. Writing c + 1 < size also keeps an
  // empty u from wrapping around.
  for (std::size_t c = 0; c + 1 < u.size(); ++c) {
    u_below += u[c];
    v_below += v[c];
    distance += std::fabs(u_below / u_total - v_below / v_total);
  }
  return distance;
}

double wasserstein_distance(std::span<const double> u_values, std::span<const double> v_values,
                            std::span<const double> u_weights, std::span<const double> v_weights) {
  const auto u = sorted_cumulative(u_values, u_weights, "u");
  const auto v = sorted_cumulative(v_values, v_weights, "v");
  // sorted_cumulative has rejected totals that are not positive and finite, so the divisions below
  // are defined.
  const double u_total = u.cumulative.back();
  const double v_total = v.cumulative.back();

  // Walk the pooled values in order; between two consecutive pooled values both CDFs
  // are constant, so the area is |F_u - F_v| times the gap.
  std::vector<double> pooled;
  pooled.reserve(u.values.size() + v.values.size());
  std::merge(u.values.begin(), u.values.end(), v.values.begin(), v.values.end(), std::back_inserter(pooled));
  std::size_t i = 0;
  std::size_t j = 0;
  double distance = 0.0;
  // Unweighted u = {0, 1} and v = {1, 2} pool to 0, 1, 1, 2. The gap from 0 to 1 adds 0.5, the
  // repeated 1 has zero width and adds nothing, and the gap from 1 to 2 adds 0.5, for a distance
  // of 1.
  for (std::size_t k = 0; k + 1 < pooled.size(); ++k) {
    const double x = pooled[k];
    while (i < u.values.size() && u.values[i] <= x) ++i;
    while (j < v.values.size() && v.values[j] <= x) ++j;
    // i counts the values of u that are <= x, so cumulative[i] is their weight, and 0 while x is
    // still below all of them.
    const double fu = u.cumulative[i] / u_total;
    const double fv = v.cumulative[j] / v_total;
    distance += std::fabs(fu - fv) * (pooled[k + 1] - x);
  }
  return distance;
}

}  // namespace ovix::measures
