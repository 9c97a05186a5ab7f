#include "core/study.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <span>
#include <utility>

#include "core/format.h"
#include "core/storage_lock.h"
#include "core/study_lookup.h"

namespace corvane {
namespace {

constexpr std::string_view kQueueGuard = "Failed to acquire a queue guard";

// A storage error may pass (a busy database, a lost connection), so the queued id is kept for a later ask.
bool may_pass(const Error& error) { return error.kind() == ErrorKind::kStorageError; }

// The queued trial is gone, discarded or finished: that never changes, so retrying its id would fail
// every later ask. Other failures end the ask, so that a broken storage cannot drain the queue.
bool never_runnable(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kTrialNotFound:
    case ErrorKind::kStudyNotFound:
    case ErrorKind::kTrialDiscarded:
    case ErrorKind::kTrialAlreadyFinished: return true;
    default: return false;
  }
}

FixedParams fixed_params_of(const PersistedTrial& trial) {
  FixedParams fixed;
  for (const auto& [key, text] : trial.attrs) {
    if (key.kind != AttrKind::kSystem) continue;
    std::string_view name = key.name.as_str();
    if (name.size() <= kFixedParamsPrefix.size() || !name.starts_with(kFixedParamsPrefix)) continue;
    if (auto label = CategoryLabel::deserialize(text)) {
      fixed.insert_or_assign(std::string(name.substr(kFixedParamsPrefix.size())), std::move(*label));
    }
  }
  return fixed;
}

// step(). An exception escaping it (an internal fault, running out of memory) runs `finish` first, and
// then goes on unchanged: the caller must see the fault, not a failure of `finish` (a fault inside the
// storage leaves its lock poisoned). Only std::exception is caught: the forced unwinding of a thread that
// the Python interpreter ends at shutdown is none, and must pass untouched.
template <typename Step, typename Finish>
auto finishing_on_fault(Step&& step, Finish&& finish) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception&) {
    try {
      finish();
    } catch (const std::exception&) {  // the first fault is the one to report
    }
    throw;
  }
}

// step(), for trial `number`, which ask has set running: a fault tells the trial failed first, so that it
// does not stay running for ever.
template <typename Step>
auto failing_on_fault(const Study& study, std::uint32_t number, Step&& step) -> decltype(step()) {
  return finishing_on_fault(std::forward<Step>(step), [&] { (void)study.tell(number, TrialStateValues::fail()); });
}

}  // namespace

Study::Study(std::string name, std::vector<Direction> directions, SharedStorage storage, SharedSampler sampler,
             SharedTrialQueue trial_queue, std::uint32_t study_id)
    : name_(std::move(name)),
      directions_(std::move(directions)),
      storage_(std::move(storage)),
      sampler_(std::move(sampler)),
      trial_queue_(std::move(trial_queue)),
      study_id_(study_id) {}

Result<Study> create_study(std::string name, SharedStorage storage, SharedSampler sampler,
                           std::vector<Direction> directions) {
  if (directions.empty()) {
    return Error(ErrorKind::kInvalidObjectiveValues, "A study needs at least one direction.");
  }
  std::uint32_t study_id = 0;
  {
    auto locked = lock_storage(*storage, ErrorKind::kUnexpected, kStudyStorageGuardText);
    if (!locked) return locked.error();
    auto& guard = *locked;
    auto study = guard->create_new_study(name, directions);
    if (!study) return study.error();
    study_id = (*study)->study_id;
  }
  return Study(std::move(name), std::move(directions), std::move(storage), std::move(sampler),
               InMemoryTrialQueue::make_shared(), study_id);
}

Result<Study> load_study(std::string name, SharedStorage storage, SharedSampler sampler) {
  std::uint32_t study_id = 0;
  std::vector<Direction> directions;
  {
    auto locked = lock_storage(*storage, ErrorKind::kUnexpected, kStudyStorageGuardText);
    if (!locked) return locked.error();
    auto& guard = *locked;
    auto found = find_study_by_name(*guard, name);
    if (!found) return std::move(found).error();
    if (*found == nullptr) return Error(ErrorKind::kStudyNotFound, study_not_found_message(name));
    if (auto usable = check_has_directions(**found); !usable) return std::move(usable).error();
    study_id = (*found)->study_id;
    directions = (*found)->directions;
  }
  return Study(std::move(name), std::move(directions), std::move(storage), std::move(sampler),
               InMemoryTrialQueue::make_shared(), study_id);
}

Status check_stored_directions(Storage& storage, std::uint32_t study_id, const std::vector<Direction>& directions) {
  auto stored = storage.get_study(study_id);
  if (!stored) {
    if (stored.error().kind() == ErrorKind::kStudyNotFound) return ok_status();
    return std::move(stored).error();
  }
  if (auto usable = check_has_directions(**stored); !usable) return usable;
  if ((*stored)->directions == directions) return ok_status();
  auto text = [](const std::vector<Direction>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ", ";
      out += list[i] == Direction::kMaximize ? "Maximize" : "Minimize";
    }
    return out + "]";
  };
  return Error(ErrorKind::kInvalidObjectiveValues, "Study " + std::to_string(study_id) +
                                                       " is stored with the directions " + text((*stored)->directions) +
                                                       ", not " + text(directions) + ".");
}

std::optional<std::string> told_values_fault(std::span<const double> values, std::size_t n_directions) {
  std::string reason;
  for (double v : values) {
    if (!std::isnan(v)) continue;
    if (!reason.empty()) reason += "; ";
    reason += "The value NaN is not acceptable";
  }
  if (!reason.empty()) return reason;
  if (values.size() != n_directions) {
    return "The number of the values " + std::to_string(values.size()) +
           " did not match the number of the objectives " + std::to_string(n_directions);
  }
  return std::nullopt;
}

Result<std::optional<Study::Dequeued>> Study::take_queued_trial() const {
  // Waiting trials of other studies that share the queue are passed over and put back, in their order,
  // once the search ends: they are not this study's to run, nor to drop.
  std::vector<std::uint32_t> passed;
  for (;;) {
    Result<std::uint32_t> id = [&]() -> Result<std::uint32_t> {
      auto queue = trial_queue_->write();
      if (!queue) return poisoned_lock_error(ErrorKind::kUnexpected, kQueueGuard);
      return queue->dequeue();
    }();
    if (!id) {
      if (id.error().kind() != ErrorKind::kTrialQueueEmpty) return after_restoring(passed, id.error());
      if (Status restored = restore_passed(passed); !restored) return std::move(restored).error();
      return std::optional<Dequeued>();
    }
    const std::uint32_t trial_id = *id;
    // A poisoned storage lock says nothing about the trial: its id goes back, as after a storage error.
    bool storage_unusable = false;
    bool other_study = false;
    auto taken = [&]() -> Result<std::optional<Dequeued>> {
      auto locked = lock_storage(*storage_, ErrorKind::kUnexpected, kStudyStorageGuardText);
      if (!locked) {
        storage_unusable = true;
        return locked.error();
      }
      auto& storage = *locked;
      auto trial = storage->get_trial(trial_id);
      if (!trial) return trial.error();
      if ((*trial)->state.state() != TrialState::kWaiting) return std::optional<Dequeued>();
      if ((*trial)->study_id != study_id_) {
        other_study = true;
        return std::optional<Dequeued>();
      }
      Dequeued dequeued{trial_id, (*trial)->number, fixed_params_of(**trial)};
      if (auto status = storage->set_trial_state_values(trial_id, TrialStateValues::running()); !status) {
        return status.error();
      }
      return std::optional(std::move(dequeued));
    }();
    if (taken && *taken) {
      Status restored = failing_on_fault(*this, (*taken)->number, [&] { return restore_passed(passed); });
      if (!restored) {
        return fail_asked_trial((*taken)->number, std::move(restored).error());
      }
      return taken;
    }
    if (other_study) {
      passed.push_back(trial_id);
      continue;
    }
    if (taken || never_runnable(taken.error())) continue;  // it can never run: drop the id, take the next
    if (!storage_unusable && !may_pass(taken.error())) return after_restoring(passed, std::move(taken).error());
    passed.push_back(trial_id);  // behind the ones passed over before it, as in the queue
    return after_restoring(passed, std::move(taken).error());
  }
}

Status Study::restore_passed(const std::vector<std::uint32_t>& ids) const {
  if (ids.empty()) return ok_status();
  auto queue = trial_queue_->write();
  if (!queue) return poisoned_lock_error(ErrorKind::kUnexpected, "Failed to acquire queue guard for recovery");
  for (std::uint32_t id : ids) {
    if (auto status = queue->enqueue(id); !status) {
      return Error(ErrorKind::kUnexpected, "Failed to restore queued trial " + std::to_string(id) +
                                               " after ask error: " + status.error().to_string());
    }
  }
  return ok_status();
}

Error Study::after_restoring(const std::vector<std::uint32_t>& ids, Error error) const {
  Status restored = restore_passed(ids);
  if (restored) return error;
  return Error(ErrorKind::kUnexpected, restored.error().message() + "; original error: " + error.to_string());
}

Result<Trial> Study::ask() const {
  auto queued = take_queued_trial();
  if (!queued) return queued.error();
  std::uint32_t trial_id = 0, number = 0;
  FixedParams fixed_params;
  if (*queued) {
    trial_id = (*queued)->trial_id;
    number = (*queued)->number;
    fixed_params = std::move((*queued)->fixed_params);
  } else {
    auto locked = lock_storage(*storage_, ErrorKind::kUnexpected, kStudyStorageGuardText);
    if (!locked) return locked.error();
    auto& storage = *locked;
    auto trial = storage->create_new_trial(study_id_);
    if (!trial) return trial.error();
    trial_id = (*trial)->trial_id;
    number = (*trial)->number;
  }

  return failing_on_fault(*this, number, [&]() -> Result<Trial> {
    SamplerContext context{directions_, study_id_, number, trial_id};
    auto relative = joint_values(context);
    if (!relative) return fail_asked_trial(number, std::move(relative).error());
    return Trial(trial_id, study_id_, number, std::move(context.directions), storage_, sampler_, std::move(*relative),
                 std::move(fixed_params), queued->has_value());
  });
}

Result<RelativeParams> Study::joint_values(const SamplerContext& context) const {
  if (auto status = sampler_->before_trial(context, storage_); !status) return status.error();
  RelativeParams relative;
  if (!sampler_->support_joint_sampling()) return relative;
  SearchSpace space;
  {
    auto locked = lock_storage(*storage_, ErrorKind::kUnexpected, kStudyStorageGuardText);
    if (!locked) return locked.error();
    auto& storage = *locked;
    auto joint = storage->get_joint_search_space(study_id_);
    if (!joint) return joint.error();
    space = std::move(*joint);
  }
  auto values = sampler_->sample_joint(context, storage_, space);
  if (!values) return values.error();
  for (auto& [name, value] : *values) {
    if (auto it = space.find(name); it != space.end()) relative.emplace(name, std::pair(it->second, value));
  }
  return relative;
}

Error Study::fail_asked_trial(std::uint32_t number, Error error) const {
  Result<TrialRef> told = tell(number, TrialStateValues::fail());
  if (told) return error;
  return Error(
      error.kind(),
      error.message() + "; telling trial " + std::to_string(number) + " failed then gave: " + told.error().to_string(),
      error.location());
}

Result<TrialRef> Study::tell(std::uint32_t number, TrialStateValues state_values) const {
  if (state_values.is_complete()) {
    if (auto fault = told_values_fault(state_values.values(), directions_.size())) {
      return Error(ErrorKind::kInvalidObjectiveValues, std::move(*fault));
    }
  }
  // The values go to the storage with the write; kept here for the error, on the stack for the usual few.
  std::array<double, 4> few{};
  std::vector<double> many;
  const bool complete = state_values.is_complete();
  const std::size_t n_values = complete ? state_values.values().size() : 0;
  if (n_values <= few.size()) {
    std::copy_n(state_values.values().begin(), n_values, few.begin());
  } else {
    many = state_values.values();
  }
  // A storage that fails any step of the tell (a lock held past its wait, a lost file; the read of the trial's
  // id as well as the write) stores none of it and the trial stays as it was; the caller's computed values
  // would be lost unseen, so the error names them. Only a storage's failure does: any other error (the trial
  // is finished or gone, a poisoned guard) says what is wrong with the tell itself, and passes unchanged.
  const auto unstored = [&](Error error) -> Error {
    if (error.kind() != ErrorKind::kStorageError || !complete) return error;
    const std::span<const double> values =
        n_values <= few.size() ? std::span<const double>(few.data(), n_values) : std::span<const double>(many);
    std::string listed;
    for (double value : values) listed += (listed.empty() ? "" : ", ") + format_float_debug(value);
    if (values.size() != 1) listed = "[" + listed + "]";
    std::string message = error.message();
    message += message.empty() ? "the " : "; the ";
    message += (values.size() == 1 ? "value " : "values ") + listed + " of trial " + std::to_string(number) +
               (values.size() == 1 ? " was" : " were") + " not stored";
    return Error(error.kind(), std::move(message), error.location());
  };
  std::uint32_t trial_id = 0;
  {
    auto locked = lock_storage(*storage_, ErrorKind::kUnexpected, kStudyStorageGuardText);
    if (!locked) return locked.error();
    auto& storage = *locked;
    auto id = storage->get_trial_id_from_study_id_trial_number(study_id_, number);
    if (!id) return unstored(std::move(id).error());
    trial_id = *id;
  }
  auto write_state = [&](TrialStateValues state) -> Status {
    auto locked = lock_storage(*storage_, ErrorKind::kUnexpected, kStudyStorageGuardText);
    if (!locked) return locked.error();
    auto& storage = *locked;
    return storage->set_trial_state_values(trial_id, std::move(state));
  };
  SamplerContext context{directions_, study_id_, number, trial_id};
  // A fault inside the sampler still finishes the trial, as its error does, before it goes on.
  Status sampler_status = finishing_on_fault([&] { return sampler_->after_trial(context, storage_, state_values); },
                                             [&] { (void)write_state(state_values); });
  const TrialRef told{state_values.state(), trial_id, study_id_, number};
  if (Status written = write_state(std::move(state_values)); !written) return unstored(std::move(written).error());
  if (!sampler_status) return std::move(sampler_status).error();
  return told;
}

Status Study::enqueue_trial(const FixedParams& params, const std::optional<AttrMap>& user_attrs) const {
  std::uint32_t trial_id = 0;
  {
    auto locked = lock_storage(*storage_, ErrorKind::kUnexpected, kStudyStorageGuardText);
    if (!locked) return locked.error();
    auto& storage = *locked;
    PersistedTrial trial = PersistedTrial::make(0, study_id_, 0);
    trial.state = TrialStateValues::waiting();
    for (const auto& [name, label] : params) {
      trial.attrs.insert_or_assign(AttrKey::system(std::string(kFixedParamsPrefix) + name), label.serialize());
    }
    if (user_attrs) {
      for (const auto& [key, value] : *user_attrs) trial.attrs.insert_or_assign(key, value);
    }
    auto created = storage->create_new_trial_from_template(study_id_, trial);
    if (!created) return created.error();
    trial_id = (*created)->trial_id;
  }
  Status queued = [&]() -> Status {
    auto queue = trial_queue_->write();
    if (!queue) return poisoned_lock_error(ErrorKind::kUnexpected, kQueueGuard);
    return queue->enqueue(trial_id);
  }();
  if (queued) return queued;
  // A waiting trial that no queue holds would never run, yet would count as pending for ever (samplers
  // and trial counts see it): finish it as failed so that the refusal leaves nothing half-done.
  auto locked = lock_storage(*storage_, ErrorKind::kUnexpected, kStudyStorageGuardText);
  Status failed =
      locked ? (*locked)->set_trial_state_values(trial_id, TrialStateValues::fail()) : Status(locked.error());
  if (failed) return queued;
  return Error(queued.error().kind(),
               queued.error().message() + "; the unqueued trial " + std::to_string(trial_id) +
                   " could not be marked failed: " + failed.error().to_string(),
               queued.error().location());
}

Status Study::add_trial(PersistedTrial trial, const CategoryChoices& choices) const {
  TrialDistributions aligned;
  for (const auto& [name, distribution] : trial.distributions) {
    aligned.insert_or_assign(name, align_high_to_step(distribution));
  }
  trial.distributions = std::move(aligned);
  if (auto status = trial.validate(); !status) return status;
  if (trial.state.is_complete() && trial.state.values().size() != directions_.size()) {
    return Error(ErrorKind::kInvalidObjectiveValues, "The added trial has " +
                                                         std::to_string(trial.state.values().size()) +
                                                         " values, which is different from the number of objectives " +
                                                         std::to_string(directions_.size()) + " in the study.");
  }
  auto locked = lock_storage(*storage_, ErrorKind::kUnexpected, kStudyStorageGuardText);
  if (!locked) return locked.error();
  auto& storage = *locked;
  if (auto status = check_added_distributions(*storage, trial); !status) return status;
  std::vector<std::pair<std::string, const std::vector<CategoryLabel>*>> new_choices;
  for (const auto& [name, distribution] : trial.distributions) {
    auto given = choices.find(name);
    if (distribution.as_categorical() == nullptr || given == choices.end()) continue;
    auto match = stored_choices_match(*storage, study_id_, name, given->second);
    if (!match) return match.error();
    if (!*match) {
      new_choices.emplace_back(name, &given->second);
    } else if (!**match) {
      return Error(ErrorKind::kIncompatibleDistribution,
                   "The choices of parameter '" + name + "' differ from the study's.");
    }
  }
  // The choices first: a trial stored without them would read back as other choices.
  for (const auto& [name, labels] : new_choices) {
    if (auto status = storage->set_category_labels(study_id_, name, *labels); !status) return status;
  }
  auto created = storage->create_new_trial_from_template(study_id_, trial);
  if (!created) return created.error();
  return ok_status();
}

Status Study::check_added_distributions(Storage& storage, const PersistedTrial& trial) const {
  if (trial.distributions.empty()) return ok_status();
  auto trials = storage.get_trials(study_id_);
  if (!trials) return trials.error();
  for (const auto& [name, added] : trial.distributions) {
    const Distribution* recorded = recorded_distribution(**trials, name);
    if (recorded != nullptr && !recorded->check_compatibility(added)) {
      return incompatible_distribution(name, *recorded, "the added trial has", added);
    }
  }
  return ok_status();
}

}  // namespace corvane
