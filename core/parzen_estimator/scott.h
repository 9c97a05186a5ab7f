// Bandwidths by Scott's rule over weighted observations: one bandwidth for every observation, from the
// weighted standard deviation and inter-quartile range, and a prior kernel wider than the whole range.
// Used by the importance evaluation through ParzenEstimator::with_scott.
#pragma once

#include <span>
#include <vector>

#include "core/distribution.h"
#include "core/parzen_estimator/probability_distributions.h"

namespace corvane {

class ScottNumericalDistributionBuilder {
 public:
  // One weight per observation, as given by the caller (not normalised).
  explicit ScottNumericalDistributionBuilder(std::vector<double> weights) : weights_(std::move(weights)) {}

  // The observations are taken to be in ascending order, which the quartile positions rely on.
  // REQUIRES: a float or integer distribution; at least one observation.
  Distributions calculate_numerical_distribution(std::span<const double> x, const Distribution& distribution) const;

 private:
  std::vector<double> weights_;
};

}  // namespace corvane
