/*
 * Keeps studies and trials in plain containers and indexes: a study list, per-study slot lists
 * indexed by trial number, maps between trial id and (study, number), per-study distribution
 * caches, and counts of discarded trials by state. Every trial operation resolves an id through
 * find_trial, which tries the one-entry last_ memo before the index maps. Operations on the write
 * side remember what they find, so any step that erases or empties slots calls last_.forget(),
 * because the memo holds a raw pointer into a slot. Discarding empties a slot but keeps its id and
 * number in the indexes, so numbers never shift. Both id counters only move upward.
 */
#include "core/in_memory_storage.h"

#include <algorithm>

#include "core/datetime.h"

namespace corvane {

// Wraps a fresh storage in the shared read-write lock that callers go through.
SharedStorage InMemoryStorage::make_shared(bool apply_discard) {
  return std::make_shared<RwLock<Storage>>(std::make_unique<InMemoryStorage>(apply_discard));
}

PersistedStudy* InMemoryStorage::find_study(std::uint32_t study_id) {
  for (PersistedStudy& study : studies_) {
    if (study.study_id == study_id) return &study;
  }
  return nullptr;
}

// The lookup order is the memo, then the id index, then the slot. An empty slot, or a number past
// the end, reports the trial as discarded, which is distinct from an id never issued
// (kTrialNotFound).
Result<PersistedTrial*> InMemoryStorage::find_trial(std::uint32_t trial_id) {
  if (PersistedTrial* last = last_.find(trial_id)) return last;
  auto index = number_by_id_.find(trial_id);
  if (index == number_by_id_.end()) return Error(ErrorKind::kTrialNotFound);
  auto [study_id, number] = index->second;
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return Error(ErrorKind::kStudyNotFound);
  if (number >= slots->second.size() || !slots->second[number]) return Error(ErrorKind::kTrialDiscarded);
  return &*slots->second[number];
}

// Only a successful lookup is remembered, so a failure leaves the memo as it was.
Result<PersistedTrial*> InMemoryStorage::lookup_trial(std::uint32_t trial_id) {
  Result<PersistedTrial*> trial = find_trial(trial_id);
  if (trial) last_.remember(trial_id, *trial);
  return trial;
}

Result<const PersistedTrial*> InMemoryStorage::get_cached_trial(std::uint32_t trial_id) {
  // Readers on the read side of the lock run side by side: remembering the trial would be a write.
  Result<PersistedTrial*> trial = find_trial(trial_id);
  if (!trial) return trial.error();
  return *trial;
}

// This goes through lookup_trial, so even when a finished trial is refused, that trial stays
// remembered.
Result<PersistedTrial*> InMemoryStorage::lookup_unfinished_trial(std::uint32_t trial_id) {
  auto trial = lookup_trial(trial_id);
  if (!trial) return trial;
  if ((*trial)->state.is_finished()) return Error(ErrorKind::kTrialAlreadyFinished);
  return trial;
}

// Grows the per-study id vector to reach number, so ids_by_number_[study][n] holds the id of trial
// n. Indexing the same number again overwrites it.
void InMemoryStorage::index_trial(std::uint32_t study_id, std::uint32_t trial_id, std::uint32_t number) {
  number_by_id_[trial_id] = {study_id, number};
  std::vector<std::uint32_t>& ids = ids_by_number_[study_id];
  if (number >= ids.size()) ids.resize(number + 1);
  ids[number] = trial_id;
}

// With reject_overwrite, the first key already in target stops the loop with an error; keys moved
// in before it stay written.
Status InMemoryStorage::write_attrs(AttrMap& target, AttrMap attrs, bool reject_overwrite) {
  for (auto& [key, value] : attrs) {
    if (reject_overwrite && target.contains(key)) return Error(ErrorKind::kAttrOverwriteNotAllowed);
    target.insert_or_assign(key, std::move(value));
  }
  return ok_status();
}

// The name check runs before an id is taken, so a refused name uses up no id.
Result<const PersistedStudy*> InMemoryStorage::create_new_study(std::string_view study_name,
                                                                std::vector<Direction> directions) {
  for (const PersistedStudy& study : studies_) {
    if (study.study_name == study_name) return Error(ErrorKind::kDuplicatedStudy);
  }
  std::uint32_t id = next_study_id_++;
  studies_.push_back(PersistedStudy::make(id, std::string(study_name), std::move(directions)));
  // Creating the empty slot list is what lets create_new_trial, get_trials and get_n_trials find
  // the study.
  trials_[id];
  return &studies_.back();
}

Status InMemoryStorage::delete_study(std::uint32_t study_id) {
  auto it =
      std::find_if(studies_.begin(), studies_.end(), [&](const PersistedStudy& s) { return s.study_id == study_id; });
  if (it == studies_.end()) return Error(ErrorKind::kStudyNotFound);
  studies_.erase(it);
  // The memo may point into this study's slots, which are erased next. Every index, discard count
  // and cache of the study goes, but next_study_id_ does not move back, so the id is never issued
  // again.
  last_.forget();
  trials_.erase(study_id);
  std::erase_if(number_by_id_, [&](const auto& entry) { return entry.second.first == study_id; });
  ids_by_number_.erase(study_id);
  std::erase_if(discarded_counts_, [&](const auto& entry) { return entry.first.first == study_id; });
  caches_.erase(study_id);
  return ok_status();
}

Result<const PersistedTrial*> InMemoryStorage::create_new_trial(std::uint32_t study_id) {
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return Error(ErrorKind::kStudyNotFound);
  std::uint32_t id = next_trial_id_++;
  // The new number is the slot count, emptied slots included, so numbers keep rising after
  // discards. For example, after trials 0 and 1 with trial 1 discarded, the next number is 2.
  auto number = static_cast<std::uint32_t>(slots->second.size());
  PersistedTrial trial = PersistedTrial::make(id, study_id, number);
  // Only this path stamps a start time; template and insert-by-id trials keep whatever they bring.
  trial.datetime_start = TrialTime::now();
  slots->second.emplace_back(std::move(trial));
  index_trial(study_id, id, number);
  return &*slots->second.back();
}

Result<const PersistedTrial*> InMemoryStorage::create_new_trial_from_template(std::uint32_t study_id,
                                                                              const PersistedTrial& trial) {
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return Error(ErrorKind::kStudyNotFound);
  std::uint32_t id = next_trial_id_++;
  auto number = static_cast<std::uint32_t>(slots->second.size());
  // The copy keeps the template's state, params, attributes and timestamps; only its id, study and
  // number are replaced.
  PersistedTrial copy = trial;
  copy.trial_id = id;
  copy.study_id = study_id;
  copy.number = number;
  // A parameter first met in a trial added whole has its distribution from it: a later suggestion is
  // checked against that, as against a suggested one.
  StudyCache& cache = caches_[study_id];
  // emplace leaves a name the study has already recorded unchanged, then the copy's distributions
  // are passed to cache.sharing.
  for (const auto& [name, distribution] : copy.distributions) cache.distributions.emplace(name, distribution);
  cache.sharing.share(copy.distributions);
  slots->second.emplace_back(std::move(copy));
  index_trial(study_id, id, number);
  return &*slots->second.back();
}

Status InMemoryStorage::check_trial_param(std::uint32_t trial_id, std::string_view param_name,
                                          const Distribution& distribution) {
  auto trial = lookup_unfinished_trial(trial_id);
  if (!trial) return trial.error();
  auto cache = caches_.find((*trial)->study_id);
  // A study with no cache has recorded no distribution yet, so any distribution passes.
  if (cache == caches_.end()) return ok_status();
  return StudyCache::check_distribution(cache->second.recorded(param_name), distribution);
}

Status InMemoryStorage::set_trial_param(std::uint32_t trial_id, std::string_view param_name,
                                        const Distribution& distribution, double value) {
  auto trial = lookup_unfinished_trial(trial_id);
  if (!trial) return trial.error();
  StudyCache& cache = caches_[(*trial)->study_id];
  // An incompatible distribution is refused before the trial is touched.
  if (auto status = cache.record_distribution(param_name, distribution); !status) return status;
  PersistedTrial& t = **trial;
  // The first parameter of a trial reserves room for as many parameters as the last written trial
  // held, through expected_params.
  if (t.params.empty()) t.params.reserve(cache.expected_params);
  // The stored key is whatever cache.sharing.assign returns. The value is not checked against the
  // distribution's bounds.
  t.params.insert_or_assign(cache.sharing.assign(t.distributions, param_name, distribution), value);
  cache.expected_params = t.params.size();
  return ok_status();
}

Status InMemoryStorage::set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) {
  auto trial = lookup_unfinished_trial(trial_id);
  if (!trial) return trial.error();
  // Any unfinished state clears a completion time, for example one carried in by a template.
  if (state_values.is_finished()) {
    (*trial)->datetime_complete = TrialTime::now();
  } else {
    (*trial)->datetime_complete.reset();
  }
  // A trial starts when it starts running: an enqueued trial waits without a start time.
  const bool started = (*trial)->state.state() == TrialState::kRunning && (*trial)->datetime_start;
  // started also requires the current state to be running. So a waiting trial that came with a
  // start time is stamped again when set running, while a running trial set running again keeps
  // its stamp. The new state is assigned last so that this check sees the old one.
  if (state_values.state() == TrialState::kRunning && !started) (*trial)->datetime_start = TrialTime::now();
  (*trial)->state = std::move(state_values);
  return ok_status();
}

Status InMemoryStorage::set_trial_intermediate_values(std::uint32_t trial_id,
                                                      const std::unordered_map<std::uint32_t, double>& values) {
  auto trial = lookup_unfinished_trial(trial_id);
  if (!trial) return trial.error();
  // A step already present is overwritten; steps absent from values are kept.
  for (const auto& [step, value] : values) (*trial)->intermediate_values.insert_or_assign(step, value);
  return ok_status();
}

Result<const PersistedStudy*> InMemoryStorage::get_study(std::uint32_t study_id) {
  if (PersistedStudy* study = find_study(study_id)) return study;
  return Error(ErrorKind::kStudyNotFound);
}

Result<std::string> InMemoryStorage::get_study_attr(std::uint32_t study_id, const AttrKey& key) {
  PersistedStudy* study = find_study(study_id);
  if (study == nullptr) return Error(ErrorKind::kStudyNotFound);
  auto it = study->attrs.find(key);
  if (it == study->attrs.end()) return Error(ErrorKind::kAttrNotFound);
  return it->second;
}

// The returned list includes the emptied slots of discarded trials, which callers must skip.
Result<const TrialSlots*> InMemoryStorage::get_trials(std::uint32_t study_id) {
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return Error(ErrorKind::kStudyNotFound);
  return &slots->second;
}

Result<const PersistedTrial*> InMemoryStorage::get_trial(std::uint32_t trial_id) {
  auto trial = lookup_trial(trial_id);
  if (!trial) return trial.error();
  return *trial;
}

// Reads only the id index, which keeps discarded trials, so a discarded trial still reports its
// number.
Result<std::uint32_t> InMemoryStorage::get_trial_number_from_id(std::uint32_t trial_id) {
  auto it = number_by_id_.find(trial_id);
  if (it == number_by_id_.end()) return Error(ErrorKind::kTrialNotFound);
  return it->second.second;
}

Status InMemoryStorage::set_category_labels(std::uint32_t study_id, std::string_view param_name,
                                            std::vector<CategoryLabel> labels) {
  // Overwrite is refused, so labels already written under the same attribute keys make this call
  // fail.
  return set_study_attrs(study_id, category_labels_to_attrs(param_name, labels), true);
}

Result<std::optional<std::vector<CategoryLabel>>> InMemoryStorage::get_category_labels(std::uint32_t study_id,
                                                                                       std::string_view param_name,
                                                                                       std::size_t cardinality) {
  PersistedStudy* study = find_study(study_id);
  if (study == nullptr) return Error(ErrorKind::kStudyNotFound);
  // Qualified so that it reaches the free function; unqualified, the name would find this member.
  return corvane::get_category_labels(study->attrs, param_name, cardinality);
}

Result<std::uint32_t> InMemoryStorage::get_trial_id_from_study_id_trial_number(std::uint32_t study_id,
                                                                               std::uint32_t number) {
  // ids_by_number_ keeps the ids of discarded trials, so only a number never issued or a deleted
  // study fails.
  auto ids = ids_by_number_.find(study_id);
  if (ids == ids_by_number_.end() || number >= ids->second.size()) return Error(ErrorKind::kTrialNotFound);
  return ids->second[number];
}

Status InMemoryStorage::set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) {
  PersistedStudy* study = find_study(study_id);
  if (study == nullptr) return Error(ErrorKind::kStudyNotFound);
  return write_attrs(study->attrs, std::move(attrs), reject_overwrite);
}

Status InMemoryStorage::set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool reject_overwrite) {
  auto trial = lookup_unfinished_trial(trial_id);
  if (!trial) return trial.error();
  return write_attrs((*trial)->attrs, std::move(attrs), reject_overwrite);
}

Result<SearchSpace> InMemoryStorage::get_joint_search_space(std::uint32_t study_id) {
  StudyCache& cache = caches_[study_id];
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) {
    caches_.erase(study_id);  // no cache for a study that does not exist
    return Error(ErrorKind::kStudyNotFound);
  }
  // update brings the cache up to date with the study's current slots before the joint space is
  // read.
  cache.update(slots->second);
  return cache.get_joint_search_space();
}

Result<std::uint32_t> InMemoryStorage::get_n_trials(std::uint32_t study_id,
                                                    const std::optional<std::vector<TrialState>>& states) {
  if (find_study(study_id) == nullptr) return Error(ErrorKind::kStudyNotFound);
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return Error(ErrorKind::kStudyNotFound);
  auto wanted = [&](TrialState state) {
    return !states || std::find(states->begin(), states->end(), state) != states->end();
  };
  // An empty list of states matches nothing, while no list at all matches every state.
  if (states && states->empty()) return 0u;
  std::uint32_t count = 0;
  for (const auto& slot : slots->second) {
    if (slot && wanted(slot->state.state())) ++count;
  }
  // Discarded trials count under the state they had when discarded, so a completed trial that was
  // discarded still adds one to a count of completed trials.
  for (const auto& [key, discarded] : discarded_counts_) {
    if (key.first == study_id && wanted(key.second)) count += discarded;
  }
  return count;
}

Status InMemoryStorage::discard_trials(const std::vector<std::uint32_t>& trial_ids) {
  // With discarding off, no id is looked at, so even unknown ids succeed.
  if (!apply_discard_) return ok_status();
  for (std::uint32_t trial_id : trial_ids) {
    auto index = number_by_id_.find(trial_id);
    // Ids are handled in order and the first failure returns at once; trials discarded before it
    // stay discarded.
    if (index == number_by_id_.end()) return Error(ErrorKind::kTrialNotFound);
    auto [study_id, number] = index->second;
    auto slots = trials_.find(study_id);
    if (slots == trials_.end()) return Error(ErrorKind::kStudyNotFound);
    if (number >= slots->second.size()) return Error(ErrorKind::kTrialNotFound);
    auto& slot = slots->second[number];
    // A slot that is already empty is skipped, so discarding a trial twice counts it once.
    if (slot) {
      ++discarded_counts_[{study_id, slot->state.state()}];
      // The memo may point at this slot.
      last_.forget();
      slot.reset();
    }
  }
  return ok_status();
}

Result<const PersistedStudy*> InMemoryStorage::insert_study_with_id(std::uint32_t study_id, std::string_view study_name,
                                                                    std::vector<Direction> directions) {
  // The same id with the same name returns the existing study, whatever directions are passed. The
  // same id with another name is refused as a storage error.
  if (PersistedStudy* existing = find_study(study_id)) {
    if (existing->study_name == study_name) return existing;
    return Error(ErrorKind::kStorageError);
  }
  for (const PersistedStudy& study : studies_) {
    if (study.study_name == study_name) return Error(ErrorKind::kDuplicatedStudy);
  }
  studies_.push_back(PersistedStudy::make(study_id, std::string(study_name), std::move(directions)));
  trials_[study_id];
  // Moving the counter past the given id keeps a later create_new_study from issuing it.
  if (study_id >= next_study_id_) next_study_id_ = study_id + 1;
  return &studies_.back();
}

Result<const PersistedTrial*> InMemoryStorage::insert_trial_with_id(std::uint32_t study_id, std::uint32_t trial_id,
                                                                    std::uint32_t number) {
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return Error(ErrorKind::kStudyNotFound);
  TrialSlots& list = slots->second;
  // A number past the end would leave a gap. A number inside the list must name the trial already
  // there, so a repeated insert returns the existing trial.
  if (number > list.size()) return Error(ErrorKind::kStorageError);
  if (number == list.size()) {
    // An id that is already indexed, even for a discarded trial, cannot be appended again.
    if (number_by_id_.contains(trial_id)) return Error(ErrorKind::kStorageError);
    list.emplace_back(PersistedTrial::make(trial_id, study_id, number));
    index_trial(study_id, trial_id, number);
    // Unlike create_new_trial, no start time is stamped; the counter moves past the given id.
    if (trial_id >= next_trial_id_) next_trial_id_ = trial_id + 1;
    return &*list.back();
  }
  if (!list[number]) return Error(ErrorKind::kTrialDiscarded);
  if (list[number]->trial_id != trial_id) return Error(ErrorKind::kStorageError);
  return &*list[number];
}

Status InMemoryStorage::set_trial_datetimes(std::uint32_t trial_id, TrialTime datetime_start,
                                            TrialTime datetime_complete) {
  // Uses lookup_trial rather than the unfinished variant, so a finished trial can still have its
  // timestamps replaced.
  auto trial = lookup_trial(trial_id);
  if (!trial) return trial.error();
  (*trial)->datetime_start = std::move(datetime_start);
  (*trial)->datetime_complete = std::move(datetime_complete);
  return ok_status();
}

}  // namespace corvane
