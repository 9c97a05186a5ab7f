/*
 * Keeps the generation index of a study by scanning its trial slots incrementally. `update` looks
 * at each new slot once and looks again at those still unfinished. `observe` files each complete
 * trial under its parsed generation, and `child_generation` then searches that index.
 */
#include "sampler/nsgaii/generations.h"

#include <algorithm>
#include <limits>

#include "sampler/nsgaii/attrs.h"

namespace corvane::nsgaii {

void StudyGenerations::update(const TrialSlots& trials) {
  // A list shorter than the scanned part means the study was replaced, so all state is thrown away
  // and the scan starts again.
  if (trials.size() < scanned_) *this = StudyGenerations();

  std::vector<std::uint32_t> still_unfinished;
  auto visit = [&](std::uint32_t number) {
    const auto& slot = trials[number];
    // A finished trial that is not complete, such as FAIL or PRUNED, is neither counted nor kept
    // for later.
    if (!slot) return;  // discarded: it will never complete
    if (!slot->state.is_finished()) {
      still_unfinished.push_back(number);
      return;
    }
    if (slot->state.is_complete()) observe(*slot);
  };
  // The pending numbers are visited before the new slots and are all below `scanned_`, so
  // `still_unfinished` stays ascending.
  for (std::uint32_t number : unfinished_) visit(number);
  for (; scanned_ < trials.size(); ++scanned_) visit(static_cast<std::uint32_t>(scanned_));
  unfinished_ = std::move(still_unfinished);
}

void StudyGenerations::observe(const PersistedTrial& trial) {
  std::optional<std::uint32_t> generation = generation_of(trial.attrs);
  if (!generation) return;
  std::vector<std::uint32_t>& numbers = by_generation_[*generation];
  // Nearly always an append: trials are observed in number order within one update.
  numbers.insert(std::upper_bound(numbers.begin(), numbers.end(), trial.number), trial.number);
}

Result<std::uint32_t> StudyGenerations::child_generation(std::size_t population_size) const {
  // The 64-bit counter lets the loop reach the uint32 maximum without wrapping. A missing
  // generation counts as not full, so full generations 0 and 2 give 1.
  for (std::uint64_t g = 0; g <= std::numeric_limits<std::uint32_t>::max(); ++g) {
    auto it = by_generation_.find(static_cast<std::uint32_t>(g));
    if (it == by_generation_.end() || it->second.size() < population_size) return static_cast<std::uint32_t>(g);
  }
  return Error(ErrorKind::kUnexpected, "NSGA-II generation overflow");
}

}  // namespace corvane::nsgaii
