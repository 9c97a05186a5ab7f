// PED-ANOVA parameter importance: for each parameter, how differently its values are spread among the
// best trials (the target trials, the best `target_quantile` of the usable trials) and among a wider set
// of good trials (the region trials, the best `region_quantile`).
//
// Each parameter's values are counted on a grid of at most `n_steps` points, each count table becomes a
// Parzen estimator with Scott's bandwidths, and the importance is the Pearson divergence of the target
// trials' density from the region trials' density, scaled by the sizes of the two sets. With several
// objectives and no target, the best trials are chosen front by front, the last front that does not fit
// whole being cut by hypervolume subset selection.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/distribution.h"
#include "core/error.h"
#include "core/parzen_estimator/model.h"
#include "core/study.h"
#include "core/values.h"
#include "importance/common.h"

namespace corvane {

// Immutable; may be shared between threads.
class PedAnovaImportanceEvaluator final : public ImportanceEvaluator {
 public:
  // kImportanceEvaluatorError unless 0.0 < target_quantile < region_quantile <= 1.0 (a NaN fails).
  static Result<PedAnovaImportanceEvaluator> make(double target_quantile, double region_quantile,
                                                  bool evaluate_on_local);

  // See ImportanceEvaluator. kImportanceEvaluatorError naming every requested parameter that no usable
  // trial has. Fewer than two usable trials give 0.0 for every parameter.
  Result<ImportanceMap> evaluate_with(const Study& study, const std::optional<std::vector<std::string>>& params,
                                      const TargetFunction* target) const override;

  double target_quantile() const { return target_quantile_; }
  double region_quantile() const { return region_quantile_; }
  bool evaluate_on_local() const { return evaluate_on_local_; }
  std::size_t n_steps() const { return n_steps_; }
  double prior_weight() const { return prior_weight_; }
  std::size_t min_n_trials() const { return min_n_trials_; }

 private:
  PedAnovaImportanceEvaluator(double target_quantile, double region_quantile, bool evaluate_on_local)
      : target_quantile_(target_quantile), region_quantile_(region_quantile), evaluate_on_local_(evaluate_on_local) {}

  // The importance of one parameter over the region trials (positions into the usable trials).
  double importance_of(const ParamColumn& column, std::span<const std::size_t> region,
                       const std::vector<bool>& is_target, std::size_t n_target) const;

  double target_quantile_;
  double region_quantile_;
  bool evaluate_on_local_;
  std::size_t n_steps_ = 50;  // the most grid points a numerical parameter gets
  double prior_weight_ = 1.0;  // weight of the prior component of every grid estimator
  std::size_t min_n_trials_ = 2;  // groups of fewer region trials are ignored
};

// The positions (into `trials`) of the best `quantile` of the trials. A quantile of 1.0 gives all of
// them, in order. Otherwise k = ceil(quantile * n):
// - ranked by target, or by the first objective (negated when maximised) when there are fewer than two
//   objectives: every trial whose value is at most the k-th smallest, in order (ties may give more than
//   k);
// - by several objectives: exactly k trials, whole Pareto fronts in rank order while they fit, then the
//   hypervolume subset selection's choice from the first front that does not.
// Uses (and replaces) the calling thread's subset-selection cache.
// REQUIRES: 0.0 < quantile <= 1.0.
std::vector<std::size_t> get_top_quantile_trials(std::span<const Direction> directions, const UsableTrials& trials,
                                                 double quantile);

// A Parzen estimator over the grid cells of one parameter, and the number of grid points.
struct GridEstimator {
  ParzenEstimator estimator;
  std::size_t n_points;
};

// The estimator of `values` (internal values of `param_name`, all drawn from `distribution`) counted
// on the parameter's grid: one weighted observation per occupied cell, weighted by its count, plus the
// prior component of weight `prior_weight`. A numerical parameter's grid has at most `n_steps` points and
// the estimator sees it as the integer range [0, n - 1]; a categorical one has one point per choice.
// REQUIRES: `distribution` holds more than one value; categorical values are choice indices below its
// cardinality.
GridEstimator build_parzen_estimator_on_grid(const std::string& param_name, const Distribution& distribution,
                                             std::span<const double> values, double prior_weight, std::size_t n_steps);

}  // namespace corvane
