#include "storage/cache.h"

#include <algorithm>

namespace corvane {
namespace {

// The labels stored for the parameter: positions 0, 1, ... up to the first one missing or unreadable.
std::vector<CategoryLabel> stored_labels(const AttrMap& attrs, std::string_view param_name) {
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

// Sets a flag for as long as it lives, whichever way the scope is left.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

}  // namespace

CachedStorage::CachedStorage(std::unique_ptr<CachedStorageBackend> backend)
    : backend_(std::move(backend)), apply_discard_(backend_->apply_discard()) {}

SharedStorage CachedStorage::make_shared(std::unique_ptr<CachedStorageBackend> backend) {
  return std::make_shared<RwLock<Storage>>(std::make_unique<CachedStorage>(std::move(backend)));
}

StudyCache& CachedStorage::study_cache(StudyState& state) {
  if (!state.cache) state.cache.emplace();
  return *state.cache;
}

void CachedStorage::mark_unfinished(std::uint32_t study_id, std::uint32_t number) {
  StudyState& state = states_[study_id];
  if (!state.unfinished) state.unfinished.emplace();
  state.unfinished->insert(number);
}

CachedStorage::StudyState& CachedStorage::start_empty_study(std::uint32_t study_id) {
  StudyState& state = states_[study_id];
  state = StudyState{};
  state.trials.emplace();
  state.cache.emplace();
  state.unfinished.emplace();
  return state;
}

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
  if (found != states_.end() && found->second.trials) return &found->second;
  auto study = backend_->get_study(study_id);
  if (!study) return study.error();
  keep_study(std::move(*study));
  StudyState& state = start_empty_study(study_id);
  return &state;
}

bool CachedStorage::discarded_here(const Location& location) const {
  if (!apply_discard_) return false;
  auto found = states_.find(location.first);
  if (found == states_.end() || !found->second.trials) return false;
  const TrialSlots& slots = *found->second.trials;
  return location.second < slots.size() && !slots[location.second];
}

Result<PersistedTrial*> CachedStorage::held_trial(const Location& location) {
  auto found = states_.find(location.first);
  if (found == states_.end() || !found->second.trials) return Error(ErrorKind::kStudyNotFound);
  TrialSlots& slots = *found->second.trials;
  if (location.second >= slots.size() || !slots[location.second]) return Error(ErrorKind::kTrialDiscarded);
  return &*slots[location.second];
}

void CachedStorage::recompute_trial_bookkeeping(StudyState& state, const std::vector<std::uint32_t>& touched) {
  if (!state.trials) return;
  if (!state.unfinished) state.unfinished.emplace();
  const TrialSlots& slots = *state.trials;
  std::set<std::uint32_t>& unfinished = *state.unfinished;
  auto raise = [&state](std::uint32_t number) {
    state.max_finished = std::max(state.max_finished, static_cast<std::int32_t>(number));
  };
  auto account = [&](std::uint32_t k) {
    if (k >= slots.size()) {
      unfinished.erase(k);
      return;
    }
    const auto& slot = slots[k];
    if (!slot) {
      unfinished.erase(k);
      if (apply_discard_) raise(k);
    } else if (slot->state.is_finished()) {
      unfinished.erase(k);
      raise(slot->number);
    } else {
      unfinished.insert(k);
    }
  };
  for (std::uint32_t k : touched) {
    if (k < state.accounted) account(k);
  }
  for (std::size_t k = state.accounted; k < slots.size(); ++k) account(static_cast<std::uint32_t>(k));
  state.accounted = slots.size();
  // Numbers marked unfinished by a write may since have finished, been emptied, or never been placed.
  const std::vector<std::uint32_t> held(unfinished.begin(), unfinished.end());
  for (std::uint32_t k : held) account(k);
}

CachedStorage::DiffRequest CachedStorage::diff_request(std::uint32_t study_id) const {
  DiffRequest request;
  auto found = states_.find(study_id);
  if (found == states_.end()) return request;
  const StudyState& state = found->second;
  if (state.unfinished) {
    request.unfinished.assign(state.unfinished->begin(), state.unfinished->end());
    request.max_finished = state.max_finished;
  }
  request.since.version = state.version;
  request.since.generation = state.generation;
  return request;
}

Status CachedStorage::refresh_trials(std::uint32_t study_id) {
  DiffRequest request = diff_request(study_id);
  const std::optional<std::uint64_t> passed = request.since.version;
  auto trials = backend_->get_trials_diff_since(study_id, request.unfinished, request.max_finished, request.since);
  if (!trials) return trials.error();
  if (request.since.replaced) {
    // Nothing held of the study is of the one now under its id; without a generation this cannot recur.
    forget_study(study_id);
    return refresh_trials(study_id);
  }
  // Nothing changed since the copy was last brought up to date, discards included.
  if (request.since.version && passed == request.since.version) return ok_status();
  DiscardedTrialsDiff discarded;
  if (apply_discard_) {
    auto found = states_.find(study_id);
    auto diff = backend_->get_discarded_trials_diff(
        study_id, found != states_.end() ? found->second.discard_cursor : std::nullopt);
    if (!diff) return diff.error();
    discarded = std::move(*diff);
  }
  return file_diff(study_id, std::move(*trials), std::move(discarded), request.since);
}

Status CachedStorage::file_diff(std::uint32_t study_id, std::vector<PersistedTrial> trials,
                                DiscardedTrialsDiff discarded, const DiffSince& since) {
  auto found = states_.find(study_id);
  StudyState* state = found == states_.end() ? nullptr : &found->second;
  if (trials.empty() && discarded.numbers.empty()) {
    if (discarded.cursor) states_[study_id].discard_cursor = std::move(discarded.cursor);
    if (state != nullptr) {
      state->version = since.version;
      state->generation = since.generation;
    }
    return ok_status();
  }

  const std::size_t held_slots = state != nullptr && state->trials ? state->trials->size() : 0;
  if (auto status = check_numbers(study_id, trials, discarded.numbers, held_slots); !status) return status;
  StudyState& held = states_[study_id];
  if (discarded.cursor) held.discard_cursor = std::move(discarded.cursor);
  if (!held.trials) held.trials.emplace();
  TrialSlots& slots = *held.trials;
  std::uint32_t largest = 0;
  for (const PersistedTrial& trial : trials) largest = std::max(largest, trial.number);
  for (std::uint32_t number : discarded.numbers) largest = std::max(largest, number);
  if (largest >= slots.size()) slots.resize(static_cast<std::size_t>(largest) + 1);

  std::vector<std::uint32_t> touched;
  touched.reserve(trials.size() + discarded.numbers.size());
  StudyCache& cache = study_cache(held);
  for (PersistedTrial& trial : trials) {
    const std::uint32_t number = trial.number;
    trial_locations_[trial.trial_id] = {study_id, number};
    // Each read builds its records anew (unfinished trials are read again on every refresh): they take
    // the study's shared distribution sets instead of keeping their own.
    cache.sharing.share(trial.distributions);
    slots[number] = std::move(trial);
    touched.push_back(number);
  }
  // A trial both returned and reported discarded ends empty; its id still resolves.
  for (std::uint32_t number : discarded.numbers) {
    slots[number].reset();
    touched.push_back(number);
  }
  cache.update(slots);
  recompute_trial_bookkeeping(held, touched);
  held.version = since.version;
  held.generation = since.generation;
  return ok_status();
}

void CachedStorage::forget_labels(std::uint32_t study_id) {
  auto first = category_labels_.lower_bound({study_id, std::string()});
  auto last = first;
  while (last != category_labels_.end() && last->first.first == study_id) ++last;
  category_labels_.erase(first, last);
}

void CachedStorage::forget_study(std::uint32_t study_id) {
  if (auto node = states_.extract(study_id)) retired_.push_back(std::move(node));
  std::erase_if(trial_locations_, [&](const auto& entry) { return entry.second.first == study_id; });
  forget_labels(study_id);
}

Error CachedStorage::needs_the_backend() {
  needed_the_backend_ = true;
  return Error(ErrorKind::kStorageError);
}

CachedStorage::BackendWrite::BackendWrite(CachedStorage& storage, std::initializer_list<std::uint32_t> study_ids)
    : storage_(storage) {
  for (std::uint32_t study_id : study_ids) set_aside(study_id);
}

void CachedStorage::BackendWrite::set_aside(std::uint32_t study_id) {
  auto found = storage_.states_.find(study_id);
  if (found == storage_.states_.end() || !found->second.version) return;
  versions_.emplace_back(study_id, std::exchange(found->second.version, std::nullopt));
}

void CachedStorage::BackendWrite::mirrored() {
  for (auto& [study_id, version] : versions_) {
    auto found = storage_.states_.find(study_id);
    if (found != storage_.states_.end() && !found->second.version) found->second.version = version;
  }
}

Status CachedStorage::check_numbers(std::uint32_t study_id, const std::vector<PersistedTrial>& trials,
                                    const std::vector<std::uint32_t>& discarded, std::size_t held) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> numbered;  // (number, trial id)
  numbered.reserve(trials.size());
  for (const PersistedTrial& trial : trials) numbered.emplace_back(trial.number, trial.trial_id);
  std::sort(numbered.begin(), numbered.end());
  for (std::size_t i = 1; i < numbered.size(); ++i) {
    if (numbered[i].first == numbered[i - 1].first && numbered[i].second != numbered[i - 1].second) {
      if (inside_backend_) return needs_the_backend();
      return Error(ErrorKind::kStorageError,
                   "Trial number " + std::to_string(numbered[i].first) + " of " + study_text(study_id) +
                       " is held by two trials: trial_id=" + std::to_string(numbered[i - 1].second) +
                       " and trial_id=" + std::to_string(numbered[i].second));
    }
  }
  std::uint32_t largest = numbered.empty() ? 0 : numbered.back().first;
  for (std::uint32_t number : discarded) largest = std::max(largest, number);
  // Dense numbers can run past the slots held by at most the numbers this reply brings. Beyond that a
  // backend may still leave numbers out (discarded trials), so only the study's count decides.
  if (largest < held + trials.size() + discarded.size()) return ok_status();
  if (inside_backend_) return needs_the_backend();
  auto count = backend_->get_n_trials(study_id, std::nullopt);
  if (!count) return count.error();
  if (largest < *count) return ok_status();
  return Error(ErrorKind::kStorageError, "Invalid trial number " + std::to_string(largest) + " in " +
                                             study_text(study_id) + ": the study has " + std::to_string(*count) +
                                             " trials, numbered from 0");
}

std::string CachedStorage::study_text(std::uint32_t study_id) {
  auto study = backend_->get_study(study_id);
  return "study " + (study ? "'" + study->study_name + "' " : std::string()) + "(study_id=" + std::to_string(study_id) +
         ")";
}

Result<CachedStorage::Location> CachedStorage::resolve_trial_location(std::uint32_t trial_id) {
  if (auto found = trial_locations_.find(trial_id); found != trial_locations_.end()) return found->second;
  auto trial = backend_->get_trial(trial_id);
  if (!trial) return trial.error();
  const Location location{trial->study_id, trial->number};
  trial_locations_[trial_id] = location;
  // The refresh places the trial, unless it was discarded before this storage ever read it. A refresh
  // that finds the study made again forgets its locations: this one was just read.
  if (auto status = refresh_trials(location.first); !status) return status.error();
  trial_locations_[trial_id] = location;
  return location;
}

Result<CachedStorage::Location> CachedStorage::locate_for_write(std::uint32_t trial_id) {
  auto location = resolve_trial_location(trial_id);
  if (!location) return location.error();
  if (auto held = held_trial(*location); held && (*held)->state.is_finished()) {
    return Error(ErrorKind::kTrialAlreadyFinished);
  }
  if (auto status = refresh_trials(location->first); !status) return status.error();
  return resolve_trial_location(trial_id);
}

Result<const PersistedStudy*> CachedStorage::create_new_study(std::string_view study_name,
                                                              std::vector<Direction> directions) {
  // A new study's copy starts without a version.
  auto study = BackendWrite(*this, {})->create_new_study(study_name, directions);
  if (!study) return study.error();
  const std::uint32_t study_id = study->study_id;
  studies_.push_back(std::move(*study));
  start_empty_study(study_id);
  // A study id freed by a deletion elsewhere may come back: nothing learnt of the old study may stay.
  forget_labels(study_id);
  return &studies_.back();
}

Status CachedStorage::delete_study(std::uint32_t study_id) {
  if (auto status = BackendWrite(*this, {study_id})->delete_study(study_id); !status) return status;
  std::erase_if(studies_, [&](const PersistedStudy& study) { return study.study_id == study_id; });
  if (auto found = states_.find(study_id); found != states_.end()) {
    if (found->second.trials) {
      for (const auto& slot : *found->second.trials) {
        if (slot) trial_locations_.erase(slot->trial_id);
      }
    }
    states_.erase(found);
  }
  forget_labels(study_id);
  return ok_status();
}

Result<const PersistedTrial*> CachedStorage::create_new_trial(std::uint32_t study_id) {
  BackendWrite write(*this, {study_id});
  auto trial = write->create_new_trial(study_id);
  if (!trial) return trial.error();
  auto placed = place_new_trial(study_id, std::move(*trial));
  if (placed) write.mirrored();
  return placed;
}

Result<const PersistedTrial*> CachedStorage::create_new_trial_from_template(std::uint32_t study_id,
                                                                            const PersistedTrial& trial) {
  BackendWrite write(*this, {study_id});
  auto created = write->create_new_trial_from_template(study_id, trial);
  if (!created) return created.error();
  auto placed = place_new_trial(study_id, std::move(*created));
  if (placed) write.mirrored();
  return placed;
}

Result<const PersistedTrial*> CachedStorage::place_new_trial(std::uint32_t study_id, PersistedTrial trial) {
  const std::uint32_t number = trial.number;
  trial_locations_[trial.trial_id] = {study_id, number};
  auto found = states_.find(study_id);
  const std::size_t held = found != states_.end() && found->second.trials ? found->second.trials->size() : 0;
  // Other processes created trials since this storage last read the study.
  if (held < number) {
    if (auto status = refresh_trials(study_id); !status) {
      // The trial is stored already, and nobody would ever finish one whose creation failed.
      if (!trial.state.is_finished()) {
        (void)BackendWrite(*this, {study_id})->set_trial_state_values(trial.trial_id, TrialStateValues::fail());
      }
      return status.error();
    }
  }
  StudyState& state = states_[study_id];
  if (!state.trials) state.trials.emplace();
  TrialSlots& slots = *state.trials;
  if (number >= slots.size()) slots.resize(static_cast<std::size_t>(number) + 1);
  const bool finished = trial.state.is_finished();
  StudyCache& cache = study_cache(state);
  cache.sharing.share(trial.distributions);
  slots[number] = std::move(trial);
  cache.update(slots);
  if (finished) {
    if (!state.unfinished) state.unfinished.emplace();
    state.max_finished = std::max(state.max_finished, static_cast<std::int32_t>(number));
  } else {
    mark_unfinished(study_id, number);
  }
  return &*slots[number];
}

Result<const std::vector<PersistedStudy>*> CachedStorage::get_studies() {
  auto studies = backend_->get_studies();
  if (!studies) return studies.error();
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

Status CachedStorage::set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) {
  BackendWrite write(*this, {study_id});
  if (auto status = write->set_study_attrs(study_id, attrs, reject_overwrite); !status) return status;
  write.mirrored();  // the copies hold trials only
  // Only this study is read back: listing every study costs as much as all of them together.
  auto study = backend_->get_study(study_id);
  if (!study) return study.error();
  PersistedStudy* kept = keep_study(std::move(*study));
  for (auto& [key, value] : attrs) kept->attrs.insert_or_assign(key, std::move(value));
  return ok_status();
}

Result<const TrialSlots*> CachedStorage::get_trials(std::uint32_t study_id) {
  if (auto status = refresh_trials(study_id); !status) return status.error();
  auto state = study_with_trials(study_id);
  if (!state) return state.error();
  study_cache(**state).update(*(*state)->trials);
  return &*(*state)->trials;
}

Result<SearchSpace> CachedStorage::get_joint_search_space(std::uint32_t study_id) {
  auto trials = get_trials(study_id);
  if (!trials) return trials.error();
  return states_[study_id].cache->get_joint_search_space();
}

Result<const PersistedTrial*> CachedStorage::get_trial(std::uint32_t trial_id) {
  auto location = resolve_trial_location(trial_id);
  if (!location) return location.error();
  // A finished trial never changes again: no need to ask the backend.
  if (auto held = held_trial(*location); held && (*held)->state.is_finished()) return *held;
  if (auto status = refresh_trials(location->first); !status) return status.error();
  location = resolve_trial_location(trial_id);
  if (!location) return location.error();
  auto held = held_trial(*location);
  if (!held) return held.error();
  return *held;
}

Result<const PersistedTrial*> CachedStorage::get_cached_trial(std::uint32_t trial_id) {
  auto found = trial_locations_.find(trial_id);
  if (found == trial_locations_.end()) return Error(ErrorKind::kTrialNotFound);
  auto held = held_trial(found->second);
  if (!held) return held.error();
  return *held;
}

Result<std::uint32_t> CachedStorage::get_trial_number_from_id(std::uint32_t trial_id) {
  if (auto found = trial_locations_.find(trial_id); found != trial_locations_.end()) return found->second.second;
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
  if (number >= slots.size() || !slots[number]) return Error(ErrorKind::kTrialDiscarded);
  return slots[number]->trial_id;
}

Status CachedStorage::set_trial_param(std::uint32_t trial_id, std::string_view param_name,
                                      const Distribution& distribution, double value) {
  auto location = resolve_trial_location(trial_id);
  if (!location) return location.error();
  if (auto held = held_trial(*location); held && (*held)->state.is_finished()) {
    return Error(ErrorKind::kTrialAlreadyFinished);
  }
  // What the write must pass, judged on the copy as the refresh before it left it. The distribution is
  // recorded once the backend has written.
  auto check = [&](const Location& at) -> Status {
    if (discarded_here(at)) return Error(ErrorKind::kTrialDiscarded);
    if (auto held = held_trial(at); held && (*held)->state.is_finished()) {
      return Error(ErrorKind::kTrialAlreadyFinished);
    }
    return StudyCache::check_distribution(study_cache(states_[at.first]).recorded(param_name), distribution);
  };
  Status written = ok_status();
  bool apart = apply_discard_;
  // Taken before the write sets the version aside: the read inside the write skips while nothing changed.
  DiffRequest request = diff_request(location->first);
  BackendWrite write(*this, {location->first});
  if (!apart) {
    DiffSince& since = request.since;
    const std::uint32_t study_id = location->first;
    written = write->set_trial_param_after_refresh(
        trial_id, study_id, param_name, distribution, value, request.unfinished, request.max_finished, since,
        [&](std::optional<std::vector<PersistedTrial>> trials) -> Status {
          if (trials) {
            FlagScope inside(inside_backend_);
            if (Status filed = file_diff(study_id, std::move(*trials), {}, since); !filed) return filed;
          }
          return check(*location);
        });
    // A reply that needs a closer look asks the backend more, which it cannot answer from inside its
    // transaction, and a study made again elsewhere is read anew: the refresh and the write go apart, as
    // with discards.
    apart = since.replaced || (!written && std::exchange(needed_the_backend_, false));
  }
  if (apart) {
    if (auto status = refresh_trials(location->first); !status) return status;
    location = resolve_trial_location(trial_id);
    if (!location) return location.error();
    if (auto status = check(*location); !status) return status;
    written = write->set_trial_param(trial_id, location->first, param_name, distribution, value);
  }
  if (!written) return written;
  // The copy takes the parameter as the backend stored it; what others wrote since comes with the next
  // refresh.
  mark_unfinished(location->first, location->second);
  auto held = held_trial(*location);
  if (!held) return held.error();
  StudyState& state = states_[location->first];
  StudyCache& cache = study_cache(state);
  // Passes, as the check did: a refresh records no distribution.
  if (auto status = cache.record_distribution(param_name, distribution); !status) return status;
  (*held)->params.insert_or_assign(cache.sharing.assign((*held)->distributions, param_name, distribution), value);
  cache.update(*state.trials);
  write.mirrored();
  return ok_status();
}

Status CachedStorage::set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) {
  auto location = resolve_trial_location(trial_id);
  if (!location) return location.error();
  const auto [study_id, number] = *location;
  // A finished trial is left for the backend to refuse: another process may have finished it.
  if (discarded_here(*location)) return Error(ErrorKind::kTrialDiscarded);
  // The backend stamps the start or the end: not mirrored, the trial is read back.
  if (auto status = BackendWrite(*this, {study_id})->set_trial_state_values(trial_id, state_values); !status) {
    return status;
  }
  mark_unfinished(study_id, number);
  if (auto status = refresh_trials(study_id); !status) return status;
  location = resolve_trial_location(trial_id);
  if (!location) return location.error();
  auto held = held_trial(*location);
  if (!held) return held.error();
  (*held)->state = std::move(state_values);
  StudyState& state = states_[location->first];
  study_cache(state).update(*state.trials);
  return ok_status();
}

Status CachedStorage::set_trial_intermediate_values(std::uint32_t trial_id,
                                                    const std::unordered_map<std::uint32_t, double>& values) {
  if (values.empty()) return ok_status();
  auto location = locate_for_write(trial_id);
  if (!location) return location.error();
  {
    auto held = held_trial(*location);
    if (held && (*held)->state.is_finished()) return Error(ErrorKind::kTrialAlreadyFinished);
    if (discarded_here(*location)) return Error(ErrorKind::kTrialDiscarded);
  }
  BackendWrite write(*this, {location->first});
  if (auto status = write->set_trial_intermediate_values(trial_id, values); !status) return status;
  auto held = held_trial(*location);
  if (!held) return held.error();
  for (const auto& [step, value] : values) (*held)->intermediate_values.insert_or_assign(step, value);
  write.mirrored();
  return ok_status();
}

Status CachedStorage::set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool reject_overwrite) {
  auto location = locate_for_write(trial_id);
  if (!location) return location.error();
  const std::uint32_t study_id = location->first;
  {
    auto held = held_trial(*location);
    if (!held) return held.error();
    if ((*held)->state.is_finished()) return Error(ErrorKind::kTrialAlreadyFinished);
  }
  BackendWrite write(*this, {study_id});
  if (auto status = write->set_trial_attrs(trial_id, attrs, reject_overwrite); !status) return status;
  if (auto status = refresh_trials(study_id); !status) return status;
  location = resolve_trial_location(trial_id);
  if (!location) return location.error();
  auto held = held_trial(*location);
  if (!held) return held.error();
  for (auto& [key, value] : attrs) (*held)->attrs.insert_or_assign(key, std::move(value));
  write.mirrored();
  return ok_status();
}

Status CachedStorage::discard_trials(const std::vector<std::uint32_t>& trial_ids) {
  for (std::uint32_t trial_id : trial_ids) {
    if (auto location = resolve_trial_location(trial_id); !location) return location.error();
  }
  // Taken once every id is located: locating one may have found its study made again elsewhere, which
  // moves the trials located before it.
  std::vector<Location> locations;
  for (std::uint32_t trial_id : trial_ids) {
    auto location = resolve_trial_location(trial_id);
    if (!location) return location.error();
    if (std::find(locations.begin(), locations.end(), *location) == locations.end()) locations.push_back(*location);
  }
  BackendWrite write(*this, {});
  for (const Location& location : locations) write.set_aside(location.first);
  if (auto status = write->discard_trials(trial_ids); !status) return status;
  // Without apply_discard the copies show discarded trials, as reads of the file do; with it they empty
  // the trials' slots below, as a read would.
  write.mirrored();
  if (!apply_discard_) return ok_status();
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> touched;  // per study, in order
  for (const auto& [study_id, number] : locations) {
    auto found = states_.find(study_id);
    if (found == states_.end()) continue;
    StudyState& state = found->second;
    if (state.trials && number < state.trials->size()) (*state.trials)[number].reset();
    if (state.unfinished) state.unfinished->erase(number);
    auto entry = std::find_if(touched.begin(), touched.end(), [&](const auto& e) { return e.first == study_id; });
    if (entry == touched.end()) entry = touched.insert(touched.end(), {study_id, {}});
    entry->second.push_back(number);
  }
  for (const auto& [study_id, numbers] : touched) recompute_trial_bookkeeping(states_[study_id], numbers);
  return ok_status();
}

Status CachedStorage::set_category_labels(std::uint32_t study_id, std::string_view param_name,
                                          std::vector<CategoryLabel> labels) {
  BackendWrite write(*this, {study_id});
  if (auto status = write->set_study_attrs(study_id, category_labels_to_attrs(param_name, labels), true); !status) {
    return status;
  }
  write.mirrored();  // the copies hold trials only
  category_labels_.insert_or_assign({study_id, std::string(param_name)}, std::move(labels));
  return ok_status();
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
    if (labels.empty()) {
      if (cardinality == 0) return std::optional(std::vector<CategoryLabel>());
      return std::optional<std::vector<CategoryLabel>>();
    }
    cached = category_labels_.emplace(std::move(key), std::move(labels)).first;
  }
  const std::vector<CategoryLabel>& all = cached->second;
  if (cardinality > all.size()) return std::optional<std::vector<CategoryLabel>>();
  return std::optional(std::vector<CategoryLabel>(all.begin(), all.begin() + cardinality));
}

std::optional<CachedStorage::Bookkeeping> CachedStorage::test_bookkeeping(std::uint32_t study_id) const {
  auto found = states_.find(study_id);
  if (found == states_.end() || !found->second.unfinished) return std::nullopt;
  const StudyState& state = found->second;
  return Bookkeeping{{state.unfinished->begin(), state.unfinished->end()}, state.max_finished};
}

std::optional<std::string> CachedStorage::test_discard_cursor(std::uint32_t study_id) const {
  auto found = states_.find(study_id);
  if (found == states_.end()) return std::nullopt;
  return found->second.discard_cursor;
}

}  // namespace corvane
