// Splitting multi-objective observations into a "below" (good) and an "above" (bad) group.
//
// The TPE sampler builds one Parzen estimator from the best observations and another from the rest. With
// several objectives "best" means: feasible before infeasible; among feasible ones by Pareto rank, the front
// that does not fit whole being cut by greedy hypervolume subset selection; among infeasible ones the
// smallest constraint violation.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/multi_objective/rows.h"
#include "core/values.h"

namespace corvane::multi_objective {

// Whether one observation satisfies its constraints, and by how much it misses them when it does not.
struct Feasibility {
  bool feasible = true;
  double violation = 0.0;  // Read only when !feasible.
};

// Positions into the caller's observation list; together the two lists hold every position exactly once.
struct SplitIndices {
  std::vector<std::size_t> below;
  std::vector<std::size_t> above;
};

// Puts the best `gamma` of the observations below and the others above.
//
// `values` holds one row per observation as the study records it (not in minimisation form): the objectives
// whose direction is kMaximize are negated here. Only the first min(row length, directions.size()) values of
// a row are read. NaN objective values are not an error; such rows rank after all others.
// The order inside each list carries no meaning beyond "all feasible positions first".
// Uses (and replaces) the calling thread's hypervolume subset selection cache.
// REQUIRES: values.size() == feasibility.size() and gamma <= values.size(); the feasible rows have one
// length, at least directions.size(); violations compared while cutting the infeasible group are not NaN.
SplitIndices split_observation_indices_for_multi_objective(std::span<const Row> values,
                                                           std::span<const Feasibility> feasibility,
                                                           std::span<const Direction> directions, std::size_t gamma);

// One infeasible observation: its position and its constraint violation.
struct InfeasibleItem {
  std::size_t position;
  double violation;
};

// Puts the `n_below` items with the smallest violations below and the rest above, by a linear-time
// selection that reorders `items` in place. Which of several items with equal violations at the cut go
// below is unspecified.
// REQUIRES: n_below <= items.size(); no violation is NaN when 0 < n_below < items.size().
SplitIndices split_infeasible_observation_indices(std::span<InfeasibleItem> items, std::size_t n_below);

}  // namespace corvane::multi_objective
