// Which complete trials of a study belong to which NSGA-II generation.
//
// A study's generations are derived from its trial list: a trial counts in a generation once it is
// stored as complete with a readable "generation" attribute. StudyGenerations keeps that derivation
// up to date incrementally, so that each ask sees the trials that other threads and processes have
// finished since the last one, without rescanning the whole list.
//
// Thread safety: none; the sampler guards each instance with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/storage.h"

namespace corvane::nsgaii {

// Generation -> numbers of its complete trials, ascending. Ascending rather than in the order this
// process happened to notice them, so that processes sharing a storage build the same populations.
using GenerationTrials = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

class StudyGenerations {
 public:
  // Records the trials that became complete since the last update. Trials seen unfinished are looked
  // at again on every update until they finish or are discarded; finished trials are never looked at
  // again (a finished trial cannot change). A list shorter than the part already scanned belongs to a
  // study that was replaced, and is scanned from the start.
  void update(const TrialSlots& trials);

  const GenerationTrials& trials() const { return by_generation_; }

  // The generation a new trial joins: the first one holding fewer than `population_size` trials.
  // kUnexpected "NSGA-II generation overflow" when that would be past 4294967295.
  Result<std::uint32_t> child_generation(std::size_t population_size) const;

 private:
  void observe(const PersistedTrial& trial);

  GenerationTrials by_generation_;
  std::vector<std::uint32_t> unfinished_;  // numbers below scanned_ that may still complete, ascending
  std::size_t scanned_ = 0;  // slots [0, scanned_) have been looked at
};

}  // namespace corvane::nsgaii
