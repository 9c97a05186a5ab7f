// The Parzen estimator: a weighted mixture with one product-kernel component per observation row and one
// prior component, last, spread over the whole search space.
//
// The TPE sampler builds two of them per sampling call (bandwidths from neighbour gaps, make); the
// importance evaluation builds them with Scott's rule (with_scott). The numerical bandwidth builder is a
// template argument, chosen at compile time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/distribution.h"
#include "core/error.h"
#include "core/parzen_estimator/probability_distributions.h"
#include "core/rng.h"
#include "core/sampler.h"

namespace corvane {

// Parameter name to its observed internal values, one per observation row.
using ParzenObservations = std::map<std::string, std::vector<double>>;

// Turns one numerical parameter's observations into its kernel set (one kernel per observation, then
// the prior kernel).
template <typename B>
concept NumericalDistributionBuilder = requires(const B& b, std::span<const double> x, const Distribution& d) {
  { b.calculate_numerical_distribution(x, d) } -> std::same_as<Distributions>;
};

// The same for categorical parameters.
template <typename B>
concept CategoricalDistributionBuilder = requires(const B& b, std::span<const double> x, const Distribution& d) {
  { b.calculate_categorical_distribution(x, d) } -> std::same_as<Distributions>;
};

// The interval over which the numerical kernels of `range` are built: its bounds widened by half a
// step when it has one, on the log of the values for a log scale.
std::pair<double, double> working_range(const NumericRange& range);

// Whether kernels can be built over the working range of `distribution` (always for a categorical one):
// it must be finite and wider than zero. A log range whose logarithms coincide (2**53 - 2 to 2**53) is
// not; samplers draw such a range uniformly instead of modelling it.
bool has_working_range(const Distribution& distribution);

// What the bandwidths of one parameter keep from one build to the next over the rows of a growing group.
// The gaps are found on a grid of min(n + 2, 100) buckets over the working range, where only the extremes of
// each bucket can have a gap wider than a bucket; the memo holds them and the rows holding them, so that a
// build whose rows are those of the last one plus a few more visits only the new rows.
struct BandwidthMemo {
  struct Bucket {
    double min = 0.0, max = 0.0;
    // The holders, the first row with the smallest value and the last with the largest: their ids and their
    // positions among the rows.
    std::uint64_t min_key = 0, max_key = 0;
    std::size_t min_at = 0, max_at = 0;
    bool used = false;
  };
  std::optional<Distribution> distribution;  // what the buckets were built for; none before the first build
  double lower = 0.0, range = 0.0;
  std::vector<std::uint32_t> ids;  // the rows of that build, ascending
  std::vector<Bucket> buckets;
};
// Per parameter name.
using BandwidthMemos = std::map<std::string, BandwidthMemo>;

// Bandwidths from the gaps to the neighbouring observations, clipped to [R / min(n + 2, 100), R] for a
// working range of width R. Stepped and integer parameters get discrete kernels over a range widened by
// half a step; log parameters are modelled on the log of their values.
class DefaultNumericalDistributionBuilder {
 public:
  DefaultNumericalDistributionBuilder() = default;
  // A builder that keeps what it learns of each parameter in `memos` and reuses it: `row_ids` names the
  // observation rows, strictly ascending, and an id must always name the same values. The bandwidths are
  // those a builder without memos gives.
  DefaultNumericalDistributionBuilder(std::span<const std::uint32_t> row_ids, BandwidthMemos* memos)
      : row_ids_(row_ids), memos_(memos) {}

  // REQUIRES: a float or integer distribution whose working range is not negative or NaN.
  Distributions calculate_numerical_distribution(std::span<const double> x, const Distribution& distribution) const;
  // The same for the parameter `name`, with its memo when the builder has memos.
  Distributions calculate_numerical_distribution(const std::string& name, std::span<const double> x,
                                                 const Distribution& distribution) const;

 private:
  std::span<const std::uint32_t> row_ids_;
  BandwidthMemos* memos_ = nullptr;
};

// One smoothed one-hot row per observation (1 on the observed choice over a floor of 1/(n + 1)
// everywhere, normalised), then a uniform prior row.
class DefaultCategoricalDistributionBuilder {
 public:
  // REQUIRES: a categorical distribution; every observed index below its cardinality.
  Distributions calculate_categorical_distribution(std::span<const double> x, const Distribution& distribution) const;
};

class ParzenEstimator {
 public:
  // One component per observation row, weighted by `weights`, and the prior component weighted by
  // `prior_weight`; the weights are normalised to sum to 1. Names of the search space missing from
  // `observations` count as having no observations.
  // REQUIRES: all observation lists of one length d (when d > 0, one for every search-space name);
  // weights.size() == d; non-negative weights and prior weight with a positive total.
  static ParzenEstimator make(const ParzenObservations& observations, const SearchSpace& search_space,
                              std::span<const double> weights, double prior_weight,
                              const DefaultNumericalDistributionBuilder& numerical = {});
  // As make, with numerical bandwidths by Scott's rule over the weighted observations.
  static ParzenEstimator with_scott(const ParzenObservations& observations, const SearchSpace& search_space,
                                    std::span<const double> weights, double prior_weight);

  // n points; the generator is advanced by one component choice and one draw per parameter per point. A
  // point whose chosen component cannot be drawn from (an observation far outside bounds that were narrowed
  // since, or that another program stored with a wider range) is drawn from the prior instead, when the
  // prior has weight; this draws once more per parameter. kSamplerError when that is not possible.
  Result<std::vector<ParamValues>> sample(Rng& rng, std::size_t n) const {
    const bool prior_weighs =
        !mixture_.log_weights().empty() && mixture_.log_weights().back() > -std::numeric_limits<double>::infinity();
    return mixture_.sample(rng, n, prior_weighs ? std::optional(mixture_.n_components() - 1) : std::nullopt);
  }
  // The log density at `point`; see MixtureOfProductDistribution::log_pdf.
  double log_pdf(const ParamValues& point) const { return mixture_.log_pdf(point); }

  const MixtureOfProductDistribution& mixture() const { return mixture_; }

 private:
  template <NumericalDistributionBuilder Numerical>
  static ParzenEstimator build(const ParzenObservations& observations, const SearchSpace& search_space,
                               std::span<const double> weights, double prior_weight, const Numerical& numerical);

  explicit ParzenEstimator(MixtureOfProductDistribution mixture) : mixture_(std::move(mixture)) {}

  MixtureOfProductDistribution mixture_;
};

}  // namespace corvane
