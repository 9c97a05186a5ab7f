// The caching storage (storage/cache.h): its construction, the per-study entries its operations share,
// and its reads. Reads of studies, study attributes and counts go to the backend each time; reads of
// trials refresh the study first (cache_refresh.cc) and answer from the copy, and a finished trial held
// already is answered without the backend. The write operations are in cache_writes.cc.
#include "storage/cache.h"

#include <string>
#include <utility>

namespace corvane {
namespace {

// The labels stored for the parameter: positions 0, 1, ... up to the first one missing or unreadable.
std::vector<CategoryLabel> stored_labels(const AttrMap& attrs, std::string_view param_name) {
  // Reads the system keys "category_labels:<param>:0", ":1", and so on; with labels at 0, 1 and 3,
  // only the first two come back.
  std::vector<CategoryLabel> labels;
  const std::string prefix = "category_labels:" + std::string(param_name) + ":";
  for (;;) {
    auto found = attrs.find(AttrKey::system(prefix + std::to_string(labels.size())));
    if (found == attrs.end()) break;
    auto label = CategoryLabel::deserialize(found->second);
    if (!label) break;
    labels.push_back(std::move(*label));
  }
  return labels;
}

}  // namespace

// apply_discard_ is declared after backend_, so it is initialized after it and can read the
// moved-in backend; it is asked only here.
CachedStorage::CachedStorage(std::unique_ptr<CachedStorageBackend> backend)
    : backend_(std::move(backend)), apply_discard_(backend_->apply_discard()) {}

// Wraps the storage in the lock that every caller goes through.
SharedStorage CachedStorage::make_shared(std::unique_ptr<CachedStorageBackend> backend) {
  return std::make_shared<RwLock<Storage>>(std::make_unique<CachedStorage>(std::move(backend)));
}

StudyCache& CachedStorage::study_cache(StudyState& state) {
  // Created on first use, since a state made through mark_unfinished or a refresh may lack one.
  if (!state.cache) state.cache.emplace();
  return *state.cache;
}

void CachedStorage::mark_unfinished(std::uint32_t study_id, std::uint32_t number) {
  // operator[] creates an empty state for a study not held yet; the set is made on first use.
  StudyState& state = states_[study_id];
  if (!state.unfinished) state.unfinished.emplace();
  state.unfinished->insert(number);
}

CachedStorage::StudyState& CachedStorage::start_empty_study(std::uint32_t study_id) {
  StudyState& state = states_[study_id];
  // Clears every field, including the max finished number (back to -1), the accounted count, the
  // cursor, the version and the generation; then all three optionals are present, so the study
  // counts as known with no trials.
  state = StudyState{};
  state.trials.emplace();
  state.cache.emplace();
  state.unfinished.emplace();
  return state;
}

// Replaces the entry with the same id in place, else appends; the returned pointer lasts only
// until studies_ next grows or get_studies replaces it.
PersistedStudy* CachedStorage::keep_study(PersistedStudy study) {
  for (PersistedStudy& held : studies_) {
    if (held.study_id == study.study_id) {
      held = std::move(study);
      return &held;
    }
  }
  studies_.push_back(std::move(study));
  return &studies_.back();
}

Result<CachedStorage::StudyState*> CachedStorage::study_with_trials(std::uint32_t study_id) {
  auto found = states_.find(study_id);
  // A state without a trial list, such as one made by mark_unfinished, falls through to the
  // backend.
  if (found != states_.end() && found->second.trials) return &found->second;
  auto study = backend_->get_study(study_id);
  // kStudyNotFound from the backend passes through, so an unknown study gets no state.
  if (!study) return study.error();
  keep_study(std::move(*study));
  // This resets whatever partial state the id had.
  StudyState& state = start_empty_study(study_id);
  return &state;
}

bool CachedStorage::discarded_here(const Location& location) const {
  // Without apply_discard, no slot is read as discarded.
  if (!apply_discard_) return false;
  auto found = states_.find(location.first);
  if (found == states_.end() || !found->second.trials) return false;
  const TrialSlots& slots = *found->second.trials;
  // A number beyond the slots is a trial not read yet, not a discarded one.
  return location.second < slots.size() && !slots[location.second];
}

Result<PersistedTrial*> CachedStorage::held_trial(const Location& location) {
  auto found = states_.find(location.first);
  // The study is checked first: an unknown study reports kStudyNotFound even for a number that
  // would also be out of range.
  if (found == states_.end() || !found->second.trials) return Error(ErrorKind::kStudyNotFound);
  TrialSlots& slots = *found->second.trials;
  if (location.second >= slots.size() || !slots[location.second]) return Error(ErrorKind::kTrialDiscarded);
  return &*slots[location.second];
}

Result<const std::vector<PersistedStudy>*> CachedStorage::get_studies() {
  auto studies = backend_->get_studies();
  if (!studies) return studies.error();
  // Every pointer that keep_study handed out before is invalidated here.
  studies_ = std::move(*studies);
  return &studies_;
}

Result<const PersistedStudy*> CachedStorage::get_study(std::uint32_t study_id) {
  auto study = backend_->get_study(study_id);
  if (!study) return study.error();
  return keep_study(std::move(*study));
}

Result<std::string> CachedStorage::get_study_attr(std::uint32_t study_id, const AttrKey& key) {
  return backend_->get_study_attr(study_id, key);
}

Result<std::uint32_t> CachedStorage::get_n_trials(std::uint32_t study_id,
                                                  const std::optional<std::vector<TrialState>>& states) {
  return backend_->get_n_trials(study_id, states);
}

Result<const TrialSlots*> CachedStorage::get_trials(std::uint32_t study_id) {
  if (auto status = refresh_trials(study_id); !status) return status.error();
  auto state = study_with_trials(study_id);
  if (!state) return state.error();
  // The study cache is brought up to date with the slots on every call, which
  // get_joint_search_space relies on.
  study_cache(**state).update(*(*state)->trials);
  return &*(*state)->trials;
}

Result<SearchSpace> CachedStorage::get_joint_search_space(std::uint32_t study_id) {
  auto trials = get_trials(study_id);
  if (!trials) return trials.error();
  // get_trials has just made sure the state exists and has a cache, so operator[] and the
  // dereference find one.
  return states_[study_id].cache->get_joint_search_space();
}

Result<const PersistedTrial*> CachedStorage::get_trial(std::uint32_t trial_id) {
  auto location = resolve_trial_location(trial_id);
  if (!location) return location.error();
  // A finished trial never changes again: no need to ask the backend.
  if (auto held = held_trial(*location); held && (*held)->state.is_finished()) return *held;
  if (auto status = refresh_trials(location->first); !status) return status.error();
  // The refresh may forget the study and read it anew, so the location found before it may be
  // stale.
  location = resolve_trial_location(trial_id);
  if (!location) return location.error();
  auto held = held_trial(*location);
  if (!held) return held.error();
  return *held;
}

Result<const PersistedTrial*> CachedStorage::get_cached_trial(std::uint32_t trial_id) {
  // The backend is never asked and nothing is refreshed, so an id not yet located here is
  // kTrialNotFound even if the backend has it.
  auto found = trial_locations_.find(trial_id);
  if (found == trial_locations_.end()) return Error(ErrorKind::kTrialNotFound);
  auto held = held_trial(found->second);
  if (!held) return held.error();
  return *held;
}

Result<std::uint32_t> CachedStorage::get_trial_number_from_id(std::uint32_t trial_id) {
  if (auto found = trial_locations_.find(trial_id); found != trial_locations_.end()) return found->second.second;
  // The backend returns discarded trials too, so their numbers resolve and are remembered.
  auto trial = backend_->get_trial(trial_id);
  if (!trial) return trial.error();
  trial_locations_[trial_id] = {trial->study_id, trial->number};
  return trial->number;
}

Result<std::uint32_t> CachedStorage::get_trial_id_from_study_id_trial_number(std::uint32_t study_id,
                                                                             std::uint32_t number) {
  if (auto status = refresh_trials(study_id); !status) return status.error();
  auto state = study_with_trials(study_id);
  if (!state) return state.error();
  const TrialSlots& slots = *(*state)->trials;
  // A number at or beyond the slot count is reported as discarded, just like an empty slot.
  if (number >= slots.size() || !slots[number]) return Error(ErrorKind::kTrialDiscarded);
  return slots[number]->trial_id;
}

Result<std::optional<std::vector<CategoryLabel>>> CachedStorage::get_category_labels(std::uint32_t study_id,
                                                                                     std::string_view param_name,
                                                                                     std::size_t cardinality) {
  std::pair<std::uint32_t, std::string> key{study_id, std::string(param_name)};
  auto cached = category_labels_.find(key);
  if (cached == category_labels_.end()) {
    auto study = get_study(study_id);
    if (!study) return study.error();
    std::vector<CategoryLabel> labels = stored_labels((*study)->attrs, param_name);
    // An empty list is not cached, so the next call reads the study again; with nothing stored,
    // only cardinality 0 gets a list (an empty one).
    if (labels.empty()) {
      if (cardinality == 0) return std::optional(std::vector<CategoryLabel>());
      return std::optional<std::vector<CategoryLabel>>();
    }
    cached = category_labels_.emplace(std::move(key), std::move(labels)).first;
  }
  const std::vector<CategoryLabel>& all = cached->second;
  // With 3 labels stored, cardinality 2 gives the first two and cardinality 4 gives nullopt.
  if (cardinality > all.size()) return std::optional<std::vector<CategoryLabel>>();
  return std::optional(std::vector<CategoryLabel>(all.begin(), all.begin() + cardinality));
}

std::optional<CachedStorage::Bookkeeping> CachedStorage::test_bookkeeping(std::uint32_t study_id) const {
  auto found = states_.find(study_id);
  if (found == states_.end() || !found->second.unfinished) return std::nullopt;
  const StudyState& state = found->second;
  // The set is ordered, so the vector comes out ascending.
  return Bookkeeping{{state.unfinished->begin(), state.unfinished->end()}, state.max_finished};
}

std::optional<std::string> CachedStorage::test_discard_cursor(std::uint32_t study_id) const {
  auto found = states_.find(study_id);
  if (found == states_.end()) return std::nullopt;
  // Returns nullopt both for a study with no state and for one whose cursor is not yet set.
  return found->second.discard_cursor;
}

}  // namespace corvane
