#include "core/parzen_estimator/scott.h"

#include <algorithm>
#include <cmath>

#include "core/check.h"

namespace corvane {

namespace {

// The narrowest kernel: one that keeps 90% of its mass within half a unit of its centre (1.64 is the standard
// normal's 95th percentile to two places). Scott's rule alone gives observations that coincide a zero spread,
// a kernel of no width whose density is a spike; the floor keeps such a kernel spread over a unit-wide cell,
// the step of an integer parameter.
constexpr double kMinBandwidth = 0.5 / 1.64;

}  // namespace

Distributions ScottNumericalDistributionBuilder::calculate_numerical_distribution(
    std::span<const double> x, const Distribution& distribution) const {
  std::optional<NumericRange> range = numeric_range(distribution);
  CORVANE_CHECK(range.has_value(), "Unsupported distribution type for ScottNumericalDistributionBuilder");
  const std::size_t n = x.size();
  CORVANE_CHECK(n > 0, "Scott's rule needs at least one observation");
  const std::size_t m = weights_.size();

  std::vector<double> cumulative(m);
  double running = 0.0;
  for (std::size_t i = 0; i < m; ++i) cumulative[i] = running += weights_[i];
  const double total = m == 0 ? 1.0 : cumulative[m - 1];

  std::vector<double> mus(n + 1);
  for (std::size_t i = 0; i < n; ++i) mus[i] = range->log ? std::log(x[i]) : x[i];
  const double low = range->log ? std::log(range->low) : range->low;
  const double high = range->log ? std::log(range->high) : range->high;

  const std::size_t pairs = std::min(m, n);
  double weighted_sum = 0.0;
  for (std::size_t i = 0; i < pairs; ++i) weighted_sum += mus[i] * weights_[i];
  const double mean = weighted_sum / total;
  double squared = 0.0;
  for (std::size_t i = 0; i < pairs; ++i) squared += weights_[i] * ((mus[i] - mean) * (mus[i] - mean));
  const double sd = std::sqrt(squared / std::max(total - 1.0, 1.0));

  // Quartile positions over the running weight; the observations are taken to be sorted. With no
  // position found (all weights zero) the last one stands in.
  std::size_t q1 = 0, q3 = 0;
  if (m > 0) {
    const double first = std::floor(0.25 * total), third = std::floor((3.0 * total) * 0.25);
    q1 = std::find_if(cumulative.begin(), cumulative.end(), [&](double c) { return c >= first; }) - cumulative.begin();
    q3 = std::find_if(cumulative.begin(), cumulative.end(), [&](double c) { return c > third; }) - cumulative.begin();
    q1 = std::min(q1, m - 1);
    q3 = std::min(q3, m - 1);
  }
  // More weights than observations would point past the list.
  q1 = std::min(q1, n - 1);
  q3 = std::min(q3, n - 1);

  const double spread = std::fmin(sd, (mus[q3] - mus[q1]) / 1.34);
  const double bandwidth = std::fmax(1.059 * spread * std::pow(total, -0.2), kMinBandwidth);

  mus[n] = (low + high) * 0.5;
  std::vector<double> sigmas(n + 1, bandwidth);
  sigmas[n] = (high - low) + 1.0;
  return make_numerical_kernels(std::move(mus), std::move(sigmas), *range);
}

}  // namespace corvane
