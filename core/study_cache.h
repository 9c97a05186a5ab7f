// Per-study memory of a storage: the distribution each parameter name has, and the joint search space.
//
// The joint search space (the parameters that every complete trial has, each with one and the same
// distribution) is asked for on every trial of a study that samples jointly, so it is built
// incrementally: each update walks only the slots from the oldest trial that was still unfinished.
// No lock of its own: it lives inside its storage, under the storage's write lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/distribution.h"
#include "core/storage.h"

namespace corvane {

struct StudyCache {
  // The intersection over the complete trials folded in so far; absent until the first one.
  std::optional<SearchSpace> search_space;
  // Per parameter name, the distribution most recently accepted; each is compatible with the one before.
  std::unordered_map<std::string, Distribution> distributions;
  // The first slot the next update has to look at.
  std::size_t next_index = 0;

  // Folds in the complete trials among slots [next_index, end) and moves next_index to the lowest
  // running or waiting trial of that range, or past the end when there is none.
  void update(const TrialSlots& slots);
  // The search space without single-valued distributions (they stay stored for later intersections).
  SearchSpace get_joint_search_space() const;
};

}  // namespace corvane
