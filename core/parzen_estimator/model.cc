#include "core/parzen_estimator/model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "core/check.h"
#include "core/distribution.h"
#include "core/parzen_estimator/lanes.h"
#include "core/parzen_estimator/scott.h"

namespace corvane {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A key whose integer order is the IEEE-754 total order of doubles (-NaN < -inf < ... < -0 < +0 < ... < NaN).
std::int64_t total_order_key(double v) {
  std::int64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// (mu - lower) / q for every centre.
CORVANE_VECTOR_VERSIONS(void bucket_positions(const double* mus, std::size_t n, double lower, double q,
                                              double* positions) {
  std::size_t i = 0;
  for (; i + lanes::kDoubles <= n; i += lanes::kDoubles) {
    lanes::store(positions + i, (lanes::load<lanes::Doubles>(mus + i) - lower) / q);
  }
  for (; i < n; ++i) positions[i] = (mus[i] - lower) / q;
})

// Neighbour-gap bandwidths over a bucket grid: linear in n and equal to the clipped result of the
// sorted path, because members inside a bucket are closer than the bucket width Q, the lower clip.
// REQUIRES: n >= 2 and every centre inside [lower, lower + range].
void bucket_bandwidths(std::span<const double> mus, double lower, double range, std::vector<double>& sigmas) {
  const std::size_t n = mus.size();
  const std::size_t g = std::min<std::size_t>(n + 2, 100);
  const double q = range / static_cast<double>(g);
  struct Bucket {
    double min = kInfinity, max = -kInfinity;
    std::size_t min_index = 0, max_index = 0;
    bool used = false;
  };
  Bucket buckets[100];
  sigmas.assign(n, q == 0.0 ? 0.0 : q);
  // The positions first, in a loop that vectorises: the division is most of the cost.
  thread_local std::vector<double> positions;
  positions.resize(n);
  bucket_positions(mus.data(), n, lower, q, positions.data());
  for (std::size_t i = 0; i < n; ++i) {
    const double pos = positions[i];
    std::size_t b = pos > 0.0 ? static_cast<std::size_t>(std::min(pos, static_cast<double>(g - 1))) : 0;
    Bucket& bucket = buckets[b];
    if (!bucket.used || mus[i] < bucket.min) bucket.min = mus[i], bucket.min_index = i;
    if (!bucket.used || mus[i] >= bucket.max) bucket.max = mus[i], bucket.max_index = i;
    bucket.used = true;
  }
  const Bucket* previous = nullptr;
  for (std::size_t b = 0; b < g; ++b) {
    if (!buckets[b].used) continue;
    if (previous != nullptr) {
      double& s = sigmas[buckets[b].min_index];
      s = std::fmax(s, buckets[b].min - previous->max);
    }
    previous = &buckets[b];
  }
  const Bucket* next = nullptr;
  for (std::size_t b = g; b-- > 0;) {
    if (!buckets[b].used) continue;
    if (next != nullptr) {
      double& s = sigmas[buckets[b].max_index];
      s = std::fmax(s, next->min - buckets[b].max);
    }
    next = &buckets[b];
  }
}

// Neighbour-gap bandwidths by sorting, for centres that may lie outside the working range or be NaN.
// The caller clips them.
void sorted_bandwidths(std::span<const double> mus, double lower, double upper, std::vector<double>& sigmas) {
  const std::size_t n = mus.size();
  sigmas.assign(n, 0.0);
  if (n == 1) {
    sigmas[0] = std::fmax(upper - mus[0], mus[0] - lower);
    return;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_order_key(mus[a]) < total_order_key(mus[b]); });
  for (std::size_t k = 0; k < n; ++k) {
    const double v = mus[order[k]];
    if (k == 0) {
      sigmas[order[k]] = mus[order[1]] - v;
    } else if (k + 1 == n) {
      sigmas[order[k]] = v - mus[order[k - 1]];
    } else {
      sigmas[order[k]] = std::fmax(v - mus[order[k - 1]], mus[order[k + 1]] - v);
    }
  }
}

}  // namespace

std::pair<double, double> working_range(const NumericRange& range) {
  double lo = range.low, hi = range.high;
  if (range.step) {
    lo -= 0.5 * *range.step;
    hi += 0.5 * *range.step;
  }
  if (!range.log) return {lo, hi};
  if (range.step && !(lo > 0.0)) {
    // The half-step margin would reach zero or below, whose logarithm is -inf or NaN and would poison
    // every bandwidth; take half of the first grid cell's width in log space instead.
    const double ln_low = std::log(range.low);
    return {ln_low - (std::log(range.low + *range.step) - ln_low) / 2.0, std::log(hi)};
  }
  return {std::log(lo), std::log(hi)};
}

bool has_working_range(const Distribution& distribution) {
  std::optional<NumericRange> range = numeric_range(distribution);
  if (!range) return true;
  const auto [lower, upper] = working_range(*range);
  return lower < upper && std::isfinite(upper - lower);
}

Distributions DefaultNumericalDistributionBuilder::calculate_numerical_distribution(
    std::span<const double> x, const Distribution& distribution) const {
  std::optional<NumericRange> range = numeric_range(distribution);
  CORVANE_CHECK(range.has_value(), "Invalid distribution type for numerical calculation");
  const auto [lower, upper] = working_range(*range);

  const std::size_t n = x.size();
  std::vector<double> mus(n + 1);
  for (std::size_t i = 0; i < n; ++i) mus[i] = range->log ? std::log(x[i]) : x[i];
  mus[n] = (lower + upper) * 0.5;
  const double r = upper - lower;
  std::span<const double> observed(mus.data(), n);

  std::vector<double> sigmas;
  if (n == 0) {
    sigmas = {r};
  } else if (n >= 2 &&
             std::all_of(observed.begin(), observed.end(), [&](double mu) { return lower <= mu && mu <= upper; })) {
    bucket_bandwidths(observed, lower, r, sigmas);
    sigmas.push_back(r);
  } else {
    CORVANE_CHECK(r >= 0.0, "working range of a numerical parameter must be non-negative");
    sorted_bandwidths(observed, lower, upper, sigmas);
    sigmas.push_back(r);
    const double min_sigma = r / static_cast<double>(std::min<std::size_t>(n + 2, 100));
    for (double& s : sigmas) {
      if (!std::isnan(s)) s = std::min(r, std::max(min_sigma, s));
    }
  }
  return make_numerical_kernels(std::move(mus), std::move(sigmas), *range);
}

Distributions DefaultCategoricalDistributionBuilder::calculate_categorical_distribution(
    std::span<const double> x, const Distribution& distribution) const {
  const CategoricalDistribution* categorical = distribution.as_categorical();
  CORVANE_CHECK(categorical != nullptr, "Invalid distribution type for categorical calculation");
  const std::size_t k = categorical->cardinality;
  const std::size_t n = x.size();
  if (n == 0) return CategoricalDistributions::make({std::vector<double>(k, 1.0 / static_cast<double>(k))});

  std::vector<std::vector<double>> rows(n + 1, std::vector<double>(k, 1.0 / static_cast<double>(n + 1)));
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i = truncate_to_index(x[j]);
    CORVANE_CHECK(i < k,
                  "Observed index " + std::to_string(i) + " out of range (cardinality = " + std::to_string(k) + ")");
    rows[j][i] += 1.0;
  }
  for (std::vector<double>& row : rows) {
    double sum = -0.0;
    for (double p : row) sum += p;
    const double divisor = sum == 0.0 ? 1.0 : sum;
    for (double& p : row) p /= divisor;
  }
  return CategoricalDistributions::make(rows);
}

template <NumericalDistributionBuilder Numerical>
ParzenEstimator ParzenEstimator::build(const ParzenObservations& observations, const SearchSpace& search_space,
                                       std::span<const double> weights, double prior_weight,
                                       const Numerical& numerical) {
  const std::size_t d = observations.empty() ? 0 : observations.begin()->second.size();
  for (const auto& [name, list] : observations) {
    CORVANE_CHECK(list.size() == d, "Observations have inconsistent lengths");
  }
  CORVANE_CHECK(weights.size() == d, "Number of observations and length of weights must be equal (" +
                                         std::to_string(d) + " observations, " + std::to_string(weights.size()) +
                                         " weights)");

  const DefaultCategoricalDistributionBuilder categorical;
  std::map<std::string, Distributions> kernels;
  for (const auto& [name, distribution] : search_space) {
    auto it = observations.find(name);
    std::span<const double> x;
    if (it != observations.end()) x = it->second;
    CORVANE_CHECK(x.size() == d, "Observations have inconsistent lengths");
    if (distribution.as_categorical() != nullptr) {
      kernels.emplace(name, categorical.calculate_categorical_distribution(x, distribution));
    } else {
      kernels.emplace(name, numerical.calculate_numerical_distribution(x, distribution));
    }
  }

  double total = -0.0;
  for (double w : weights) total += w;
  total += prior_weight;
  std::vector<double> normalised(d + 1);
  for (std::size_t j = 0; j < d; ++j) normalised[j] = weights[j] / total;
  normalised[d] = prior_weight / total;
  return ParzenEstimator(MixtureOfProductDistribution::make(std::move(kernels), std::move(normalised)));
}

ParzenEstimator ParzenEstimator::make(const ParzenObservations& observations, const SearchSpace& search_space,
                                      std::span<const double> weights, double prior_weight) {
  return build(observations, search_space, weights, prior_weight, DefaultNumericalDistributionBuilder{});
}

ParzenEstimator ParzenEstimator::with_scott(const ParzenObservations& observations, const SearchSpace& search_space,
                                            std::span<const double> weights, double prior_weight) {
  return build(observations, search_space, weights, prior_weight,
               ScottNumericalDistributionBuilder(std::vector<double>(weights.begin(), weights.end())));
}

}  // namespace corvane
