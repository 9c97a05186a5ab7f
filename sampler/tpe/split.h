// The division of a snapshot's rows into the below group (the best trials, whose estimator proposes
// candidates) and the above group (the rest).
//
// One objective: the best tenth of the rows, at most 25, feasible rows first, by a selection rather than
// a sort. Several objectives: Pareto ranks and hypervolume subset selection (core/multi_objective/split.h),
// costly enough that the last split is cached: a trial that samples its parameters one by one asks for
// the same split each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/rw_lock.h"
#include "core/storage.h"
#include "core/values.h"
#include "sampler/study_key.h"
#include "sampler/tpe/observations.h"

namespace corvane {

// Row positions of a view, each group ascending.
struct RowSplit {
  std::vector<std::size_t> below;
  std::vector<std::size_t> above;
};

// The size of the below group of n rows: ceil(n / 10), capped at 25 for one objective.
std::size_t tpe_n_below(std::size_t n_rows, std::size_t n_objectives);

// The n_below best rows of a one-objective view: feasible before infeasible, feasible ones by their
// first objective value in `direction`, infeasible ones by smaller violation. Ties at the boundary fall
// either way. REQUIRES: n_below <= view.n_rows().
RowSplit split_single_objective(const TpeObservationView& view, Direction direction, std::size_t n_below);

// The split with a one-entry cache, keyed by the study (its storage and id), the rows' trial numbers and
// n_below: one objective by split_single_objective, several by the multi-objective split. A trial that
// samples its parameters one by one asks for the same split each time. Within one study a trial number
// always names the same finished trial, so equal keys mean equal rows; the study is part of the key because
// one sampler may serve several studies whose trial numbers coincide.
class SplitCache {
 public:
  SplitCache() : entry_(std::in_place) {}

  // kSamplerError when the cache's lock is poisoned.
  // REQUIRES: directions.size() == view.n_objectives and n_below <= view.n_rows().
  Result<RowSplit> split(const SharedStorage& storage, std::uint32_t study_id, const TpeObservationView& view,
                         std::span<const Direction> directions, std::size_t n_below);

 private:
  struct Entry {
    StudyKey study;
    std::vector<std::uint32_t> trial_numbers;
    std::size_t n_below;
    RowSplit split;
  };
  RwLock<std::optional<Entry>> entry_;
};

}  // namespace corvane
