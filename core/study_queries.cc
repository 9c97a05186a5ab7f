// The study's read-only queries: its trial list, its best trials and its user attributes, each read under
// one hold of the storage lock.
#include "core/study.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/multi_objective/nds.h"
#include "core/storage_lock.h"

namespace corvane {
namespace {

// A lightweight handle carrying the stored trial's state, ids and number.
TrialRef ref_of(const PersistedTrial& trial) {
  return TrialRef{trial.state.state(), trial.trial_id, trial.study_id, trial.number};
}

// The queries report a poisoned storage lock as a storage failure.
constexpr ErrorKind kPoisonedLockKind = ErrorKind::kStorageError;

// read(storage, trials): the study's trial list under the write side of the storage lock.
template <typename Read>
auto read_trials(const Study& study, Read&& read) -> decltype(read(std::declval<const TrialSlots&>())) {
  // Each query takes the lock and reads the trial list exactly once, so its answer reflects a
  // single moment.
  auto locked = lock_storage(*study.storage(), kPoisonedLockKind, kStudyStorageGuardText);
  if (!locked) return locked.error();
  auto& storage = *locked;
  auto trials = storage->get_trials(study.study_id());
  if (!trials) return trials.error();
  return read(**trials);
}

}  // namespace

Result<std::vector<TrialRef>> Study::trials(const std::optional<std::vector<TrialState>>& states) const {
  return read_trials(*this, [&](const TrialSlots& slots) -> Result<std::vector<TrialRef>> {
    std::vector<TrialRef> listed;
    for (const auto& slot : slots) {
      if (!slot) continue;
      // A null states value lists every present trial; an empty vector lists none.
      if (states && std::find(states->begin(), states->end(), slot->state.state()) == states->end()) continue;
      listed.push_back(ref_of(*slot));
    }
    return listed;
  });
}

Result<TrialRef> Study::best_trial() const {
  // Checked before taking the lock, so a multi-objective study is refused even when the lock is
  // poisoned.
  if (directions_.size() != 1) {
    return Error(ErrorKind::kUnsupportedMultiObjective,
                 "The best trial is not defined for a multi-objective study; use best_trials instead.");
  }
  const bool maximize = directions_[0] == Direction::kMaximize;
  return read_trials(*this, [&](const TrialSlots& slots) -> Result<TrialRef> {
    const PersistedTrial* best = nullptr;
    for (const auto& slot : slots) {
      // A NaN kept as a candidate would never be replaced.
      if (!slot || !slot->has_rankable_values(1)) continue;
      const double v = slot->state.values()[0];
      // The comparison is strict, so ties keep the earliest slot. Values 3, 1, 1 give trial 1.
      if (best == nullptr || (maximize ? v > best->state.values()[0] : v < best->state.values()[0])) best = &*slot;
    }
    // No completed trial with a comparable value: the error carries no message.
    if (best == nullptr) return Error(ErrorKind::kNoCompletedTrial);
    return ref_of(*best);
  });
}

Result<std::vector<TrialRef>> Study::best_trials() const {
  return read_trials(*this, [&](const TrialSlots& slots) -> Result<std::vector<TrialRef>> {
    std::vector<const PersistedTrial*> complete;
    for (const auto& slot : slots) {
      // Only trials with one comparable value per direction take part.
      if (slot && slot->has_rankable_values(directions_.size())) complete.push_back(&*slot);
    }
    // The first front of the non-dominated sort over the values in minimisation form; equal rows share it.
    const std::size_t width = directions_.size();
    std::vector<double> flat;
    flat.reserve(complete.size() * width);
    for (const PersistedTrial* trial : complete) {
      for (std::size_t d = 0; d < width; ++d) {
        const double v = trial->state.values()[d];
        // Maximised values are negated so the sort can always minimise. Maximising 5, 7, 7 gives
        // -5, -7, -7, and both -7 rows form the front.
        flat.push_back(directions_[d] == Direction::kMaximize ? -v : v);
      }
    }
    std::vector<multi_objective::Row> rows;
    rows.reserve(complete.size());
    // Rows point into flat, which is fully built before this, so the pointers stay valid.
    for (std::size_t i = 0; i < complete.size(); ++i) rows.emplace_back(flat.data() + i * width, width);
    // Asks for only the first front; the trials ranked 0 are the non-dominated ones.
    const std::vector<std::size_t> ranks = multi_objective::fast_non_dominated_sort_partial(rows, 1);
    std::vector<TrialRef> front;
    for (std::size_t i = 0; i < complete.size(); ++i) {
      if (ranks[i] == 0) front.push_back(ref_of(*complete[i]));
    }
    return front;
  });
}

Result<std::map<std::string, std::string>> Study::user_attrs() const {
  auto locked = lock_storage(*storage_, kPoisonedLockKind, kStudyStorageGuardText);
  if (!locked) return locked.error();
  auto& storage = *locked;
  auto study = storage->get_study(study_id_);
  if (!study) return study.error();
  std::map<std::string, std::string> attrs;
  for (const auto& [key, value] : (*study)->attrs) {
    // Only user-kind keys are kept; a system attribute of the same name is left out.
    if (key.kind == AttrKind::kUser) attrs.emplace(key.name.as_str(), value);
  }
  return attrs;
}

Result<std::optional<std::string>> Study::user_attr(std::string_view key) const {
  auto locked = lock_storage(*storage_, kPoisonedLockKind, kStudyStorageGuardText);
  if (!locked) return locked.error();
  auto& storage = *locked;
  // The name is looked up without interning it, so querying a never-stored key adds nothing to the
  // intern table.
  std::optional<AttrKey> name = AttrKey::find(AttrKind::kUser, key);
  if (!name) {
    // Another process may have stored the name: reading the study interns its attributes' names.
    auto study = storage->get_study(study_id_);
    if (!study) return study.error();
    name = AttrKey::find(AttrKind::kUser, key);
    // Still unknown after the study read means no stored attribute has this name.
    if (!name) return std::optional<std::string>();
  }
  auto found = storage->get_study_attr(study_id_, *name);
  if (found) return std::optional(std::move(*found));
  // A missing attribute is an empty answer; any other storage error passes through.
  if (found.error().kind() == ErrorKind::kAttrNotFound) return std::optional<std::string>();
  return found.error();
}

Result<std::uint32_t> get_best_trial(const Study& study) {
  auto best = study.best_trial();
  if (!best) return best.error();
  // Reduces the best trial to its number.
  return best->number;
}

Result<std::vector<std::uint32_t>> get_pareto_front(const Study& study) {
  auto front = study.best_trials();
  if (!front) return front.error();
  std::vector<std::uint32_t> numbers;
  numbers.reserve(front->size());
  // The front's numbers, in the same order best_trials returns them.
  for (const TrialRef& trial : *front) numbers.push_back(trial.number);
  return numbers;
}

}  // namespace corvane
