// The write operations of the caching storage. Each goes to the backend first, through a BackendWrite
// (cache_refresh.cc), and changes the copy only once the backend has accepted it; a write refreshes the
// study where the copy must show what others wrote, and locates its trial again after each refresh. A
// trial write goes into the run this process started, else into the trial held under its id (row_to_write),
// which the backend checks.
#include "storage/cache.h"

#include <algorithm>
#include <utility>

namespace corvane {
namespace {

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
  const TrialRow run = TrialRow::of(*trial);
  auto placed = place_new_trial(study_id, std::move(*trial));
  if (!placed) return placed;
  write.hand_back_versions();
  runs_.insert_or_assign(run.trial_id, run);
  return placed;
}

Result<const PersistedTrial*> CachedStorage::create_new_trial_from_template(std::uint32_t study_id,
                                                                            const PersistedTrial& trial) {
  BackendWrite write(*this, {study_id});
  auto created = write->create_new_trial_from_template(study_id, trial);
  if (!created) return created.error();
  auto placed = place_new_trial(study_id, std::move(*created));
  if (placed) write.hand_back_versions();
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
        (void)BackendWrite(*this, {study_id})
            ->set_trial_state_values_into(TrialRow::of(trial), TrialStateValues::fail());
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
  // A trial made from a template brings its distributions whole, past set_trial_param's check: later
  // writes are checked against them as against those written one by one.
  cache.record_first_seen(trial.distributions);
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

Status CachedStorage::set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) {
  BackendWrite write(*this, {study_id});
  if (auto status = write->set_study_attrs(study_id, attrs, reject_overwrite); !status) return status;
  write.hand_back_versions();  // the copies hold trials only
  // Only this study is read back: listing every study costs as much as all of them together.
  auto study = backend_->get_study(study_id);
  if (!study) return study.error();
  PersistedStudy* kept = keep_study(std::move(*study));
  for (auto& [key, value] : attrs) kept->attrs.insert_or_assign(key, std::move(value));
  return ok_status();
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
  auto row = row_to_write(trial_id, *location);
  if (!row) return row.error();
  Status written = ok_status();
  bool apart = apply_discard_;
  // Taken before the write sets the version aside: the read inside the write skips while nothing changed.
  DiffRequest request = diff_request(location->first);
  BackendWrite write(*this, {location->first});
  if (!apart) {
    DiffSince& since = request.since;
    const std::uint32_t study_id = location->first;
    written = write->set_trial_param_after_refresh(
        *row, param_name, distribution, value, request.unfinished, request.max_finished, since,
        [&](std::optional<std::vector<PersistedTrial>> trials) -> Status {
          if (trials) {
            // Another trial in place of one held: the study is read anew, apart from the write.
            if (held_trials_change(study_id, *trials) != HeldChange::kNone) return needs_the_backend();
            FlagScope inside(inside_backend_);
            if (Status filed = file_diff(study_id, std::move(*trials), {}, since); !filed) return filed;
          }
          if (Status passed = check(*location); !passed) return passed;
          // The row as this read leaves the copy: the backend writes without looking at it again.
          auto checked = row_to_write(trial_id, *location);
          return checked ? ok_status() : Status(checked.error());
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
    row = row_to_write(trial_id, *location);
    if (!row) return row.error();
    written = write->set_trial_param_into(*row, param_name, distribution, value);
  }
  if (!written) return forget_if_gone(std::move(written), location->first);
  // The copy takes the parameter as the backend stored it; what others wrote since comes with the next
  // refresh.
  mark_unfinished(location->first, location->second);
  auto held = held_trial(*location);
  if (!held) return held.error();
  StudyState& state = states_[location->first];
  StudyCache& cache = study_cache(state);
  // Passes, as the check did: nothing was read since.
  if (auto status = cache.record_distribution(param_name, distribution); !status) return status;
  (*held)->params.insert_or_assign(cache.sharing.assign((*held)->distributions, param_name, distribution), value);
  cache.update(*state.trials);
  write.hand_back_versions();
  return ok_status();
}

Status CachedStorage::set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) {
  auto location = resolve_trial_location(trial_id);
  if (!location) return location.error();
  const auto [study_id, number] = *location;
  // A finished trial is left for the backend to refuse: another process may have finished it.
  if (discarded_here(*location)) return Error(ErrorKind::kTrialDiscarded);
  const bool starts = state_values.state() == TrialState::kRunning;
  const bool own_run = !starts && runs_.contains(trial_id);
  // Starting a trial acts on it as stored under the id, whoever ran or held it before (this process too,
  // in a study since made again): the run it starts, or finds running, is this process's from then on.
  Result<TrialRow> row = starts ? TrialRow{trial_id, study_id, number, {}} : row_to_write(trial_id, *location);
  if (!row) return row.error();
  // The backend stamps the start or the end: the versions are not handed back, the trial is read back.
  BackendWrite write(*this, {study_id});
  if (starts) {
    auto started = write->start_trial_into(*row);
    if (!started) return forget_if_gone(std::move(started).error(), study_id);
    hold_started(trial_id, *location, std::move(*started));
  } else if (auto status = write->set_trial_state_values_into(*row, state_values); !status) {
    return forget_if_gone(std::move(status), study_id);
  } else if (own_run) {
    end_run(trial_id);  // told or put back by the process that ran it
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
  auto row = row_to_write(trial_id, *location);
  if (!row) return row.error();
  BackendWrite write(*this, {location->first});
  if (auto status = write->set_trial_intermediate_values_into(*row, values); !status) {
    return forget_if_gone(std::move(status), location->first);
  }
  auto held = held_trial(*location);
  if (!held) return held.error();
  for (const auto& [step, value] : values) (*held)->intermediate_values.insert_or_assign(step, value);
  write.hand_back_versions();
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
  auto row = row_to_write(trial_id, *location);
  if (!row) return row.error();
  BackendWrite write(*this, {study_id});
  if (auto status = write->set_trial_attrs_into(*row, attrs, reject_overwrite); !status) {
    return forget_if_gone(std::move(status), study_id);
  }
  // The copy takes the attributes as the file now holds them, and so keeps the version it was read at:
  // the refresh then reads only when another process wrote since.
  auto held = held_trial(*location);
  if (!held) return held.error();
  for (auto& [key, value] : attrs) (*held)->attrs.insert_or_assign(key, std::move(value));
  write.hand_back_versions();
  if (auto status = refresh_trials(study_id); !status) return status;
  location = resolve_trial_location(trial_id);
  if (!location) return location.error();
  if (auto held_now = held_trial(*location); !held_now) return held_now.error();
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
  write.hand_back_versions();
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
  write.hand_back_versions();  // the copies hold trials only
  category_labels_.insert_or_assign({study_id, std::string(param_name)}, std::move(labels));
  return ok_status();
}

}  // namespace corvane
