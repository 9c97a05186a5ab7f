// How the caching storage keeps its copy of a study in step with the backend: the refresh by difference
// and the bookkeeping that decides what it asks for, the backend's version that lets a refresh skip reading
// (set aside by every write, BackendWrite, and handed back only by writes the copy mirrors exactly), the
// generation that tells a study deleted and made again elsewhere under the same id, the rows a write goes
// into (a study found with another trial in place of one held is read anew), and locating a trial id,
// which a refresh that finds its study made again moves.
#include "storage/cache.h"

#include <algorithm>
#include <string>
#include <utility>

#include "storage/trial_runs.h"

namespace corvane {

Error trial_row_gone(const TrialRow& row, std::source_location location) {
  return Error(ErrorKind::kTrialNotFound,
               "Trial " + std::to_string(row.trial_id) + " (number " + std::to_string(row.number) +
                   " of study_id=" + std::to_string(row.study_id) +
                   (row.datetime_start ? ", started " + *row.datetime_start : std::string()) +
                   ") is no longer stored: another trial holds its id, as when its study is deleted and made again",
               location);
}

std::optional<Error> refuse_row(const TrialRow& row, const TrialRow& found, bool waiting,
                                std::source_location location) {
  if (!row.same_trial(found)) return trial_row_gone(row, location);
  if (!row.datetime_start) return std::nullopt;
  if (waiting) return run_over(row.trial_id, row.study_id, row.number, false, location);
  if (found.datetime_start != row.datetime_start)
    return run_over(row.trial_id, row.study_id, row.number, true, location);
  return std::nullopt;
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

Status CachedStorage::refresh_trials(std::uint32_t study_id, HeldChange* change_found) {
  DiffRequest request = diff_request(study_id);
  const std::optional<std::uint64_t> passed = request.since.version;
  auto trials = backend_->get_trials_diff_since(study_id, request.unfinished, request.max_finished, request.since);
  if (!trials) return trials.error();
  // Nothing held of the study is of the one now under its id. Forgotten, the study has neither a
  // generation nor trials held, so this cannot recur.
  const HeldChange change = request.since.replaced ? HeldChange::kReplaced : held_trials_change(study_id, *trials);
  if (change != HeldChange::kNone) {
    if (change_found != nullptr) *change_found = change;
    forget_study(study_id, change == HeldChange::kReplaced);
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
    // What other processes recorded fixes the kind of each parameter for this process's writes too. A
    // trial read again with the set it was held with brings no name, so the usual refresh looks up none.
    if (!slots[number] || !slots[number]->distributions.shares_set_with(trial.distributions)) {
      cache.record_first_seen(trial.distributions);
    }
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

CachedStorage::HeldChange CachedStorage::held_trials_change(std::uint32_t study_id,
                                                            const std::vector<PersistedTrial>& trials) const {
  auto found = states_.find(study_id);
  if (found == states_.end() || !found->second.trials) return HeldChange::kNone;
  const TrialSlots& slots = *found->second.trials;
  HeldChange change = HeldChange::kNone;
  for (const PersistedTrial& trial : trials) {
    if (trial.number >= slots.size() || !slots[trial.number] || slots[trial.number]->state.is_finished()) continue;
    const TrialRow held = TrialRow::of(*slots[trial.number]);
    const TrialRow read = TrialRow::of(trial);
    if (!held.same_trial(read)) return HeldChange::kReplaced;
    if (!held.names(read)) change = HeldChange::kStarted;
  }
  return change;
}

void CachedStorage::forget_study(std::uint32_t study_id, bool replaced) {
  if (auto found = states_.find(study_id); replaced && found != states_.end() && found->second.trials) {
    for (const auto& slot : *found->second.trials) {
      // The first row held under an id is the trial this process made or read as it.
      if (slot && !slot->state.is_finished()) replaced_rows_.try_emplace(slot->trial_id, TrialRow::of(*slot));
    }
  }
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

void CachedStorage::BackendWrite::hand_back_versions() {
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

Result<TrialRow> CachedStorage::row_to_write(std::uint32_t trial_id, const Location& location) {
  auto held = held_trial(location);
  TrialRow row = held ? TrialRow::of(**held) : TrialRow{trial_id, location.first, location.second, {}};
  if (auto found = replaced_rows_.find(trial_id); found != replaced_rows_.end()) {
    if (!held || !found->second.names(row)) return trial_row_gone(found->second);
  }
  auto run = runs_.find(trial_id);
  if (run == runs_.end()) {
    // Not this process's run: the trial as the store holds it at the write, whichever run it is in.
    row.datetime_start.reset();
    return row;
  }
  TrialRow& started = run->second;
  if (held && started.same_trial(row)) {
    // A backend that could not tell the start when the run began: the first read since holds it.
    if (!started.datetime_start) started.datetime_start = row.datetime_start;
    // The copy may already show the run over; the backend checks again as it writes.
    if ((*held)->state.state() == TrialState::kWaiting) return run_over(trial_id, row.study_id, row.number, false);
    if (started.datetime_start && row.datetime_start && started.datetime_start != row.datetime_start) {
      return run_over(trial_id, row.study_id, row.number, true);
    }
  }
  return started;
}

void CachedStorage::hold_started(std::uint32_t trial_id, const Location& location, TrialTime start) {
  // A row kept from a study forgotten since no longer stands for the id: the trial started now is the one
  // stored under it, and the run is this process's.
  replaced_rows_.erase(trial_id);
  runs_.insert_or_assign(trial_id, TrialRow{trial_id, location.first, location.second, start});
  if (auto held = held_trial(location)) (*held)->datetime_start = std::move(start);
}

Status CachedStorage::forget_if_gone(Status status, std::uint32_t study_id) {
  if (status || status.error().kind() != ErrorKind::kTrialNotFound) return status;
  // A read that finds another run of a trial held (started again elsewhere) has already forgotten the
  // copy, keeping no rows: the trial is the same one. Anything else (another trial, or a row gone, which
  // a read by difference may not see) is taken as a study made again.
  HeldChange change = HeldChange::kNone;
  if (Status read = refresh_trials(study_id, &change); !read || change == HeldChange::kNone) {
    forget_study(study_id, true);
  }
  return status;
}

}  // namespace corvane
