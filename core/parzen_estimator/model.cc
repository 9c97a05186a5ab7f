#include "core/parzen_estimator/model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>

#include "core/check.h"
#include "core/distribution.h"
#include "core/parzen_estimator/lanes.h"
#include "core/parzen_estimator/scott.h"

namespace corvane {
namespace {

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

// Takes the value `v` of the row `key` at position `at` into a bucket's extremes. Among equal values the
// smallest is held by the first row and the largest by the last, whatever order the rows come in.
void add_to_bucket(BandwidthMemo::Bucket& bucket, double v, std::uint64_t key, std::size_t at) {
  if (!bucket.used || v < bucket.min || (v == bucket.min && key < bucket.min_key)) {
    bucket.min = v, bucket.min_key = key, bucket.min_at = at;
  }
  if (!bucket.used || v > bucket.max || (v == bucket.max && key > bucket.max_key)) {
    bucket.max = v, bucket.max_key = key, bucket.max_at = at;
  }
  bucket.used = true;
}

std::size_t bucket_of(double pos, std::size_t g) {
  return pos > 0.0 ? static_cast<std::size_t>(std::min(pos, static_cast<double>(g - 1))) : 0;
}

// Beyond this many new rows a build starts the buckets afresh.
constexpr std::size_t kMostAdded = 16;

// Whether `ids` holds every id of `before` (both ascending) and at most kMostAdded others, whose positions go
// to `added`. The common case, one id inserted, is checked by two comparisons of memory.
bool holds_all(std::span<const std::uint32_t> ids, std::span<const std::uint32_t> before,
               std::vector<std::size_t>& added) {
  if (ids.size() < before.size() || ids.size() - before.size() > kMostAdded) return false;
  std::size_t same = 0;  // a common prefix, found a block at a time
  constexpr std::size_t kStep = 64;
  while (same + kStep <= before.size() &&
         std::memcmp(ids.data() + same, before.data() + same, kStep * sizeof(std::uint32_t)) == 0) {
    same += kStep;
  }
  std::size_t k = same;
  for (std::size_t i = same; i < ids.size(); ++i) {
    if (k < before.size() && before[k] == ids[i]) {
      ++k;
    } else if (k < before.size() && before[k] < ids[i]) {
      return false;
    } else {
      added.push_back(i);
      if (added.size() > kMostAdded) return false;
      // The rest is the rest of `before` when one id was inserted here.
      const std::size_t rest = before.size() - k;
      if (ids.size() - i - 1 == rest &&
          std::memcmp(ids.data() + i + 1, before.data() + k, rest * sizeof(std::uint32_t)) == 0) {
        return true;
      }
    }
  }
  return k == before.size();
}

// Neighbour-gap bandwidths over a bucket grid: linear in n and equal to the clipped result of the
// sorted path, because members inside a bucket are closer than the bucket width Q, the lower clip.
// Only each bucket's extremes can have a wider gap. With a memo (and `ids` naming the rows), the buckets of a
// build over the same rows plus a few more are brought up to date with the new rows alone.
// REQUIRES: n >= 2 and every centre inside [lower, lower + range].
void bucket_bandwidths(std::span<const double> mus, double lower, double range, std::vector<double>& sigmas,
                       const Distribution& distribution, std::span<const std::uint32_t> ids, BandwidthMemo* memo) {
  const std::size_t n = mus.size();
  const std::size_t g = std::min<std::size_t>(n + 2, 100);
  const double q = range / static_cast<double>(g);
  sigmas.assign(n, q == 0.0 ? 0.0 : q);
  BandwidthMemo local;
  BandwidthMemo& m = memo != nullptr ? *memo : local;
  // Rows are keyed by their ids with a memo, else by their positions.
  auto key = [&](std::size_t i) -> std::uint64_t { return memo != nullptr ? ids[i] : i; };
  thread_local std::vector<std::size_t> added;
  added.clear();
  const bool reuse = memo != nullptr && m.distribution == distribution && m.buckets.size() == g &&
                     std::bit_cast<std::uint64_t>(m.lower) == std::bit_cast<std::uint64_t>(lower) &&
                     std::bit_cast<std::uint64_t>(m.range) == std::bit_cast<std::uint64_t>(range) &&
                     holds_all(ids, m.ids, added);
  if (reuse) {
    // The holders move up by the new rows before them.
    if (!added.empty()) {
      auto moved = [&](std::size_t at, std::uint64_t holder) {
        for (std::size_t a : added) at += ids[a] < holder;
        return at;
      };
      for (BandwidthMemo::Bucket& bucket : m.buckets) {
        if (!bucket.used) continue;
        bucket.min_at = moved(bucket.min_at, bucket.min_key);
        bucket.max_at = moved(bucket.max_at, bucket.max_key);
      }
    }
    for (std::size_t i : added) add_to_bucket(m.buckets[bucket_of((mus[i] - lower) / q, g)], mus[i], key(i), i);
  } else {
    m.buckets.assign(g, {});
    // The positions first, in a loop that vectorises: the division is most of the cost.
    thread_local std::vector<double> positions;
    positions.resize(n);
    bucket_positions(mus.data(), n, lower, q, positions.data());
    for (std::size_t i = 0; i < n; ++i) add_to_bucket(m.buckets[bucket_of(positions[i], g)], mus[i], key(i), i);
  }
  if (memo != nullptr) {
    m.distribution = distribution;
    m.lower = lower;
    m.range = range;
    m.ids.assign(ids.begin(), ids.end());
  }
  const BandwidthMemo::Bucket* previous = nullptr;
  for (const BandwidthMemo::Bucket& bucket : m.buckets) {
    if (!bucket.used) continue;
    if (previous != nullptr) {
      double& s = sigmas[bucket.min_at];
      s = std::fmax(s, bucket.min - previous->max);
    }
    previous = &bucket;
  }
  const BandwidthMemo::Bucket* next = nullptr;
  for (std::size_t b = g; b-- > 0;) {
    const BandwidthMemo::Bucket& bucket = m.buckets[b];
    if (!bucket.used) continue;
    if (next != nullptr) {
      double& s = sigmas[bucket.max_at];
      s = std::fmax(s, next->min - bucket.max);
    }
    next = &bucket;
  }
}

// Whether every centre lies inside [lower, upper] (NaN does not), in a loop that vectorises.
CORVANE_VECTOR_VERSIONS(bool all_inside(const double* mus, std::size_t n, double lower, double upper) {
  const lanes::Doubles zero = {}, one = zero + 1.0;
  lanes::Doubles outside = zero;
  std::size_t i = 0;
  for (; i + lanes::kDoubles <= n; i += lanes::kDoubles) {
    const lanes::Doubles mu = lanes::load<lanes::Doubles>(mus + i);
    outside += mu >= lower ? (mu <= upper ? zero : one) : one;
  }
  bool inside = true;
  for (std::size_t l = 0; l < lanes::kDoubles; ++l) inside = inside && outside[l] == 0.0;
  for (; i < n; ++i) inside = inside && lower <= mus[i] && mus[i] <= upper;
  return inside;
})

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
  return calculate_numerical_distribution(std::string(), x, distribution);
}

Distributions DefaultNumericalDistributionBuilder::calculate_numerical_distribution(
    const std::string& name, std::span<const double> x, const Distribution& distribution) const {
  std::optional<NumericRange> range = numeric_range(distribution);
  CORVANE_CHECK(range.has_value(), "Invalid distribution type for numerical calculation");
  const auto [lower, upper] = working_range(*range);

  const std::size_t n = x.size();
  std::vector<double> mus(n + 1);
  if (range->log) {
    for (std::size_t i = 0; i < n; ++i) mus[i] = std::log(x[i]);
  } else if (n > 0) {
    std::memcpy(mus.data(), x.data(), n * sizeof(double));
  }
  mus[n] = (lower + upper) * 0.5;
  const double r = upper - lower;
  std::span<const double> observed(mus.data(), n);

  std::vector<double> sigmas;
  if (n == 0) {
    sigmas = {r};
  } else if (n >= 2 && all_inside(mus.data(), n, lower, upper)) {
    BandwidthMemo* memo = memos_ != nullptr && row_ids_.size() == n ? &(*memos_)[name] : nullptr;
    bucket_bandwidths(observed, lower, r, sigmas, distribution, row_ids_, memo);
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
    } else if constexpr (requires { numerical.calculate_numerical_distribution(name, x, distribution); }) {
      kernels.emplace(name, numerical.calculate_numerical_distribution(name, x, distribution));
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
                                      std::span<const double> weights, double prior_weight,
                                      const DefaultNumericalDistributionBuilder& numerical) {
  return build(observations, search_space, weights, prior_weight, numerical);
}

ParzenEstimator ParzenEstimator::with_scott(const ParzenObservations& observations, const SearchSpace& search_space,
                                            std::span<const double> weights, double prior_weight) {
  return build(observations, search_space, weights, prior_weight,
               ScottNumericalDistributionBuilder(std::vector<double>(weights.begin(), weights.end())));
}

}  // namespace corvane
