// The replay state's self-check, used by the tests and the fuzzer after each record.
#include <string>

#include "storage/journal/replay.h"

namespace corvane {

// Recounts everything from the slots and compares the result with the counters and indexes the
// replay keeps, returning on the first mismatch. The order of the checks only decides which
// message is reported.
std::string JournalReplayState::test_check_invariants() const {
  auto id = [](std::uint64_t v) { return std::to_string(v); };
  // Each present study owns exactly one trial list, so the two maps must have the same size and
  // the same keys.
  if (studies_.size() != trials_.size()) return "studies and trial lists differ in number";
  std::uint64_t discarded_total = 0;
  std::size_t indexed = 0;
  for (const auto& [study_id, list] : trials_) {
    const PersistedStudy* s = study(study_id);
    if (s == nullptr) return "trial list of absent study " + id(study_id);
    if (s->study_id != study_id) return "study " + id(study_id) + " holds id " + id(s->study_id);
    if (list.slots.size() != list.ids.size()) return "slots and ids differ in length in study " + id(study_id);
    if (list.run_turns.size() != list.ids.size()) return "run turns and ids differ in length in study " + id(study_id);
    std::array<std::uint32_t, 5> live{};
    std::uint32_t empty = 0;
    // This loop runs over every number, discarded ones included, because ids keeps a discarded
    // trial's id and trial_index_ still locates it.
    for (std::uint32_t number = 0; number < list.slots.size(); ++number) {
      const std::uint32_t trial_id = list.ids[number];
      auto position = locate(trial_id);
      if (!position || position->first != study_id || position->second != number) {
        return "trial id " + id(trial_id) + " of study " + id(study_id) + " number " + id(number) +
               " not indexed there";
      }
      // This counts every indexed number in every study, so comparing it with trial_index_.size()
      // at the end catches index entries that belong to no present trial.
      ++indexed;
      const auto& slot = list.slots[number];
      if (!slot) {
        ++empty;
        continue;
      }
      if (slot->study_id != study_id || slot->number != number || slot->trial_id != trial_id) {
        return "trial at study " + id(study_id) + " number " + id(number) + " names another place";
      }
      ++live[static_cast<std::size_t>(slot->state.state())];
      // A running trial must have an odd turn and a waiting one an even turn. Finished states may
      // have either, since a trial can finish while running (odd) or while waiting (even).
      const bool odd_turn = list.run_turns[number] % 2 == 1;
      if (slot->state.state() == TrialState::kRunning && !odd_turn) {
        return "running trial " + id(trial_id) + " has an even run turn";
      }
      if (slot->state.state() == TrialState::kWaiting && odd_turn) {
        return "waiting trial " + id(trial_id) + " has an odd run turn";
      }
      for (const auto& [name, distribution] : slot->distributions) {
        // The index must name the first live holder of every parameter: walk the slots the slow way.
        const Distribution* first = nullptr;
        // The scan goes in number order over live slots only, so `first` is the lowest-numbered
        // live holder. It is compared by pointer with what the Holders index and its head yield.
        for (const auto& other : list.slots) {
          if (!other) continue;
          auto it = other->distributions.find(name);
          if (it != other->distributions.end()) {
            first = &it->second;
            break;
          }
        }
        if (existing_distribution(study_id, name) != first) {
          return "existing distribution of " + name + " in study " + id(study_id) + " is not the first live one";
        }
      }
    }
    if (live != list.live_counts) return "live counts of study " + id(study_id) + " do not match its trials";
    std::uint32_t discarded = 0;
    for (std::uint32_t n : list.discarded_counts) discarded += n;
    // Three figures must agree: the empty slots, the `discarded` field, and the sum of
    // discarded_counts over the states the trials had.
    if (empty != list.discarded || discarded != empty) {
      return "discarded counts of study " + id(study_id) + " do not match its empty slots";
    }
    discarded_total += empty;
  }
  if (indexed != trial_index_.size()) return "trial index holds entries of no present trial";
  if (discarded_total != discarded_total_) return "discarded total does not match";
  if (!apply_discard_ && discarded_total != 0) return "discarded trials without apply_discard";
  // max_trial_id_ must bound every id in use and must itself be in use, because new trial ids are
  // chosen above it.
  for (const auto& [trial_id, position] : trial_index_) {
    if (!max_trial_id_ || trial_id > *max_trial_id_) return "trial id " + id(trial_id) + " above the largest noted";
  }
  if (max_trial_id_ && !trial_index_.contains(*max_trial_id_)) return "largest trial id noted is not in use";
  return std::string();
}

}  // namespace corvane
