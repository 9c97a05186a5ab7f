// The storage operations of the adapter over a user's storage object; its synchronisation routines are
// in to_native_sync.cc.
#include "python/storage/to_native.h"

#include <utility>

#include "python/binding/convert.h"
#include "python/direction.h"
#include "python/distribution.h"
#include "python/persisted_trial.h"
#include "python/storage/to_native_call.h"
#include "python/trial_reader.h"
#include "python/trial_state.h"

namespace corvane::py {

using to_native_detail::in_python;

namespace {

// These two kinds mean the mirror may only be behind the user's object, so callers re-read the
// object and try again; every other error is final.
bool is_not_found(const Error& error) {
  return error.kind() == ErrorKind::kStudyNotFound || error.kind() == ErrorKind::kTrialNotFound;
}

// A failure the adapter finds on the Python side of its work, worded as the exception it stands for.
Error runtime_failure(std::string text) { return Error(ErrorKind::kStorageError, "RuntimeError: " + std::move(text)); }

// The object's trial converted for the study `study_id` of the object.
bool read_trial(PyObject* o, std::uint32_t study_id, PersistedTrial* trial, AttrMap* label_attrs) {
  // A null object means the Python call already failed with its error set, so conversion is
  // skipped. Otherwise trial and label_attrs are filled for the object's study id.
  return o != nullptr && trial_from_py_object(o, study_id, trial, label_attrs);
}

}  // namespace

// The object has already accepted the write when this runs. The mirror write is retried once,
// after every study's trials are re-read, and only when it failed as not-found. For example, a
// trial another handle created that the mirror has never seen fails with kTrialNotFound, gets
// synced in, then is written.
template <typename Write>
Status ToNativeStorage::write_mirror_with_retry(Write&& write) {
  Status written = write(cache_);
  if (written || !is_not_found(written.error())) return written;
  if (Status synced = sync_all_trials(); !synced) return synced;
  return write(cache_);
}

// A miss in the mirror costs one full re-read before the trial counts as absent. A finished trial
// is refused with kTrialAlreadyFinished even when it was found, so writes never reach the object
// for it.
Result<const PersistedTrial*> ToNativeStorage::writable_trial(std::uint32_t trial_id) {
  Result<const PersistedTrial*> trial = cache_.get_cached_trial(trial_id);
  if (!trial && is_not_found(trial.error())) {
    if (Status synced = sync_all_trials(); !synced) return synced.error();
    trial = cache_.get_cached_trial(trial_id);
  }
  if (trial && (*trial)->state.is_finished()) return Error(ErrorKind::kTrialAlreadyFinished);
  return trial;
}

// Any failure to get the study's slots is reported as kStudyNotFound, whatever the mirror's own
// error was.
Result<std::size_t> ToNativeStorage::slot_count(std::uint32_t study_id) {
  Result<const TrialSlots*> slots = cache_.get_trials(study_id);
  if (!slots) return Error(ErrorKind::kStudyNotFound);
  return (*slots)->size();
}

Result<const PersistedTrial*> ToNativeStorage::place_new_trial(std::uint32_t study_id, const PersistedTrial& trial,
                                                               const AttrMap& label_attrs) {
  // For example, with 5 slots (numbers 0 to 4) a new trial numbered 5 is placed directly. A trial
  // numbered 7 makes the whole study re-read, so 5 and 6 arrive as well.
  Result<std::size_t> slots = slot_count(study_id);
  if (!slots) return slots.error();
  // The next free number is placed at once; any other means trials the mirror has not seen yet.
  Status placed = trial.number == *slots ? sync_trial(study_id, trial, label_attrs, *slots) : sync_trials(study_id);
  if (!placed) return placed.error();
  // The trial is looked up by the object's trial id. If a re-read did not bring it in, the
  // lookup's error is returned.
  return cache_.get_cached_trial(trial.trial_id);
}

// The object picks the study id, read from the returned study's id attribute. The mirror stores
// the study under that same id, so local and remote ids coincide for studies made here.
Result<const PersistedStudy*> ToNativeStorage::create_new_study(std::string_view study_name,
                                                                std::vector<Direction> directions) {
  std::uint32_t study_id = 0;
  Status created = in_python([&] {
    PyRef study =
        call_method(storage_.get(), "create_new_study", {to_py(study_name).get(), directions_to_py(directions).get()});
    PyRef id = study ? PyRef::steal(PyObject_GetAttrString(study.get(), "id")) : PyRef();
    return id && from_py(id.get(), &study_id);
  });
  if (!created) return created.error();
  Result<const PersistedStudy*> study = cache_.insert_study_with_id(study_id, study_name, std::move(directions));
  if (!study) return study.error();
  // Both maps are filled so that later calls can translate in either direction.
  local_to_remote_[study_id] = study_id;
  remote_to_local_[study_id] = study_id;
  return study;
}

// The object deletes first, by its remote id. If that fails, the mirror and both maps keep the
// study; the mappings are dropped only after the mirror has deleted it too.
Status ToNativeStorage::delete_study(std::uint32_t study_id) {
  if (Status found = known(study_id, true); !found) return found;
  const std::uint32_t remote = local_to_remote_.at(study_id);
  Status deleted =
      in_python([&] { return static_cast<bool>(call_method(storage_.get(), "delete_study", {to_py(remote).get()})); });
  if (!deleted) return deleted;
  if (Status dropped = cache_.delete_study(study_id); !dropped) return dropped;
  local_to_remote_.erase(study_id);
  remote_to_local_.erase(remote);
  return ok_status();
}

Result<const PersistedTrial*> ToNativeStorage::create_new_trial(std::uint32_t study_id) {
  if (Status found = known(study_id, true); !found) return found.error();
  const std::uint32_t remote = local_to_remote_.at(study_id);
  // A placeholder only: read_trial overwrites it with the object's trial id and number, which
  // decide where place_new_trial puts it.
  PersistedTrial trial = PersistedTrial::make(0, remote, 0);
  AttrMap label_attrs;
  Status created = in_python([&] {
    PyRef made = call_method(storage_.get(), "create_new_trial", {to_py(remote).get()});
    return read_trial(made.get(), remote, &trial, &label_attrs);
  });
  if (!created) return created.error();
  return place_new_trial(study_id, trial, label_attrs);
}

Result<const PersistedTrial*> ToNativeStorage::create_new_trial_from_template(std::uint32_t study_id,
                                                                              const PersistedTrial& templ) {
  if (Status found = known(study_id, true); !found) return found.error();
  const std::uint32_t remote = local_to_remote_.at(study_id);
  PersistedTrial trial = PersistedTrial::make(0, remote, 0);
  AttrMap label_attrs;
  Status created = in_python([&] {
    // The template reaches the object without label attrs.
    PyRef given = persisted_trial_to_py(PyPersistedTrial::owned(templ, AttrMap()));
    PyRef made = call_method(storage_.get(), "create_new_trial", {to_py(remote).get(), given.get()});
    return read_trial(made.get(), remote, &trial, &label_attrs);
  });
  if (!created) return created.error();
  return place_new_trial(study_id, trial, label_attrs);
}

Status ToNativeStorage::set_trial_param(std::uint32_t trial_id, std::string_view param_name,
                                        const Distribution& distribution, double value) {
  Result<const PersistedTrial*> trial = writable_trial(trial_id);
  if (!trial) return trial.error();
  // The distribution is checked against the mirror's earlier values before anything is sent, so a
  // refused parameter never reaches the object.
  if (Status accepted = cache_.check_trial_param(trial_id, param_name, distribution); !accepted) return accepted;
  // The object receives a categorical distribution with its choices, which is how they reach any other
  // reader of the object. Choices that were never stored are no reason to refuse the value: every other
  // storage takes it, and the object gets the distribution without them.
  std::optional<std::vector<CategoryLabel>> labels;
  if (const auto* categorical = distribution.as_categorical()) {
    Result<const PersistedStudy*> study = cache_.get_study((*trial)->study_id);
    // The mirror has the trial but not its study; this is reported in the wording of a Python
    // RuntimeError.
    if (!study) {
      return runtime_failure("Failed to get categorical labels for parameter '" + std::string(param_name) +
                             "': StudyNotFound");
    }
    // May give no labels, in which case the object gets the categorical distribution without
    // choices.
    labels = corvane::get_category_labels((*study)->attrs, param_name, categorical->cardinality);
  }
  Status written = in_python([&] {
    PyRef given = distribution_to_py(PyDistribution{distribution, std::move(labels)});
    return static_cast<bool>(
        call_method(storage_.get(), "set_trial_param",
                    {to_py(trial_id).get(), to_py(param_name).get(), given.get(), to_py(value).get()}));
  });
  // When the object refuses or raises, the mirror is left as it was.
  if (!written) return written;
  return write_mirror_with_retry(
      [&](InMemoryStorage& mirror) { return mirror.set_trial_param(trial_id, param_name, distribution, value); });
}

Status ToNativeStorage::set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) {
  if (Result<const PersistedTrial*> trial = writable_trial(trial_id); !trial) return trial.error();
  Status written = in_python([&] {
    // Only a complete state carries values. Any other state, such as a failed trial, sends None.
    PyRef values =
        state_values.is_complete() ? list_of(state_values.values(), [](double v) { return to_py(v); }) : PyRef::none();
    return static_cast<bool>(
        call_method(storage_.get(), "set_trial_state_values",
                    {to_py(trial_id).get(), trial_state_to_py(state_values.state()).get(), values.get()}));
  });
  if (!written) return written;
  return write_mirror_with_retry(
      [&](InMemoryStorage& mirror) { return mirror.set_trial_state_values(trial_id, state_values); });
}

Status ToNativeStorage::set_trial_intermediate_values(std::uint32_t trial_id,
                                                      const std::unordered_map<std::uint32_t, double>& values) {
  if (Result<const PersistedTrial*> trial = writable_trial(trial_id); !trial) return trial.error();
  // One object call per step, in the map's iteration order. A failing step stops the loop: steps
  // sent before it stay in the object, while the mirror records none of them.
  Status written = in_python([&] {
    for (const auto& [step, value] : values) {
      if (!call_method(storage_.get(), "set_trial_intermediate_value",
                       {to_py(trial_id).get(), to_py(step).get(), to_py(value).get()})) {
        return false;
      }
    }
    return true;
  });
  if (!written) return written;
  return write_mirror_with_retry(
      [&](InMemoryStorage& mirror) { return mirror.set_trial_intermediate_values(trial_id, values); });
}

Result<const std::vector<PersistedStudy>*> ToNativeStorage::get_studies() {
  // Reads first bring the mirror up to date from the object and then answer from the mirror.
  if (Status synced = sync_studies(true); !synced) return synced.error();
  return cache_.get_studies();
}

Result<const PersistedStudy*> ToNativeStorage::get_study(std::uint32_t study_id) {
  if (Status synced = sync_study_from_id(study_id, true); !synced) return synced.error();
  return cache_.get_study(study_id);
}

Result<std::string> ToNativeStorage::get_study_attr(std::uint32_t study_id, const AttrKey& key) {
  if (Status synced = sync_study_from_id(study_id, true); !synced) return synced.error();
  return cache_.get_study_attr(study_id, key);
}

Result<const TrialSlots*> ToNativeStorage::get_trials(std::uint32_t study_id) {
  if (Status found = known(study_id, false); !found) return found.error();
  if (Status synced = sync_trials(study_id); !synced) return synced.error();
  return cache_.get_trials(study_id);
}

Result<const PersistedTrial*> ToNativeStorage::get_trial(std::uint32_t trial_id) {
  if (Status synced = sync_all_trials(); !synced) return synced.error();
  return cache_.get_cached_trial(trial_id);
}

// Never syncs: answers only from what the mirror already holds.
Result<const PersistedTrial*> ToNativeStorage::get_cached_trial(std::uint32_t trial_id) {
  return cache_.get_cached_trial(trial_id);
}

Result<std::uint32_t> ToNativeStorage::get_trial_number_from_id(std::uint32_t trial_id) {
  // A mirror hit skips Python entirely. The object's answer is returned without being stored in
  // the mirror.
  if (Result<std::uint32_t> held = cache_.get_trial_number_from_id(trial_id)) return held;
  std::uint32_t number = 0;
  Status asked = in_python([&] {
    PyRef answer = call_method(storage_.get(), "get_trial_number_from_id", {to_py(trial_id).get()});
    return answer && from_py(answer.get(), &number);
  });
  if (asked) return number;
  // The object does not know the id either, or fails: the mirror, once every study is re-read, says
  // whether any study holds it.
  if (Status synced = sync_all_trials(); !synced) return synced.error();
  return cache_.get_trial_number_from_id(trial_id);
}

// Only the mirror is changed; the object is not called.
Status ToNativeStorage::set_category_labels(std::uint32_t study_id, std::string_view param_name,
                                            std::vector<CategoryLabel> labels) {
  return cache_.set_category_labels(study_id, param_name, std::move(labels));
}

Result<std::optional<std::vector<CategoryLabel>>> ToNativeStorage::get_category_labels(std::uint32_t study_id,
                                                                                       std::string_view param_name,
                                                                                       std::size_t cardinality) {
  if (Status synced = sync_study_from_id(study_id, true); !synced) return synced.error();
  return cache_.get_category_labels(study_id, param_name, cardinality);
}

Result<std::uint32_t> ToNativeStorage::get_trial_id_from_study_id_trial_number(std::uint32_t study_id,
                                                                               std::uint32_t number) {
  if (Status found = known(study_id, false); !found) return found.error();
  // Order matters: the mirror is checked, then the study's trials are re-read, then it is checked
  // again. A second miss of any kind becomes kTrialNotFound.
  if (Result<std::uint32_t> held = cache_.get_trial_id_from_study_id_trial_number(study_id, number)) return held;
  if (Status synced = sync_trials(study_id); !synced) return synced.error();
  Result<std::uint32_t> id = cache_.get_trial_id_from_study_id_trial_number(study_id, number);
  if (!id) return Error(ErrorKind::kTrialNotFound);
  return id;
}

Status ToNativeStorage::set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) {
  if (Status found = known(study_id, true); !found) return found;
  // The object's methods replace what they are given, so the refusal is decided here, on what the
  // object holds now.
  if (reject_overwrite) {
    if (Status synced = sync_study_from_id(study_id, true); !synced) return synced;
    Result<const PersistedStudy*> study = cache_.get_study(study_id);
    if (!study) return study.error();
    // The check runs on a freshly synced copy, because the object would silently replace existing
    // keys.
    if (has_any_key((*study)->attrs, attrs)) return Error(ErrorKind::kAttrOverwriteNotAllowed);
  }
  const std::uint32_t remote = local_to_remote_.at(study_id);
  Status written = in_python([&] {
    // System attrs are written before user attrs, and the user call is made only if the system
    // call succeeded.
    return call_method(storage_.get(), "set_study_system_attrs",
                       {to_py(remote).get(), attrs_dict(attrs, AttrKind::kSystem).get()}) &&
           call_method(storage_.get(), "set_study_user_attrs",
                       {to_py(remote).get(), attrs_dict(attrs, AttrKind::kUser).get()});
  });
  if (!written) return written;
  // Overwriting is allowed here because any refusal was already decided above. If the mirror has
  // lost the study, it is re-read from the object instead.
  Status mirrored = cache_.set_study_attrs(study_id, std::move(attrs), false);
  if (!mirrored && mirrored.error().kind() == ErrorKind::kStudyNotFound) return sync_study_from_id(study_id, true);
  return mirrored;
}

Status ToNativeStorage::set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool reject_overwrite) {
  Result<const PersistedTrial*> trial = writable_trial(trial_id);
  if (!trial) return trial.error();
  // The check runs against the mirror's copy, which writable_trial may just have re-read.
  if (reject_overwrite && has_any_key((*trial)->attrs, attrs)) return Error(ErrorKind::kAttrOverwriteNotAllowed);
  Status written = in_python([&] {
    return call_method(storage_.get(), "set_trial_system_attrs",
                       {to_py(trial_id).get(), attrs_dict(attrs, AttrKind::kSystem).get()}) &&
           call_method(storage_.get(), "set_trial_user_attrs",
                       {to_py(trial_id).get(), attrs_dict(attrs, AttrKind::kUser).get()});
  });
  if (!written) return written;
  return write_mirror_with_retry(
      [&](InMemoryStorage& mirror) { return mirror.set_trial_attrs(trial_id, attrs, false); });
}

Result<SearchSpace> ToNativeStorage::get_joint_search_space(std::uint32_t study_id) {
  if (Status found = known(study_id, false); !found) return found.error();
  // The search space comes from the mirror once the study's trials are re-read.
  if (Status synced = sync_trials(study_id); !synced) return synced.error();
  return cache_.get_joint_search_space(study_id);
}

Result<std::uint32_t> ToNativeStorage::get_n_trials(std::uint32_t study_id,
                                                    const std::optional<std::vector<TrialState>>& states) {
  if (Status found = known(study_id, true); !found) return found.error();
  std::uint32_t count = 0;
  // Counted by the object itself, with its remote study id and optional state filter; the mirror
  // is neither read nor updated.
  Status counted =
      in_python([&] { return count_trials(storage_.get(), local_to_remote_.at(study_id), states, &count); });
  if (!counted) return counted.error();
  return count;
}

Status ToNativeStorage::discard_trials(const std::vector<std::uint32_t>& trial_ids) {
  // Only the object is told; the ids go as given and the mirror is not changed here.
  return in_python([&] {
    PyRef ids = list_of(trial_ids, [](std::uint32_t id) { return to_py(id); });
    return ids && call_method(storage_.get(), "discard_trials", {ids.get()});
  });
}

bool ToNativeStorage::may_omit_trials() {
  // Takes the interpreter itself, since it calls Python without going through in_python.
  GilAcquire attached;
  return answers_true(storage_.get(), "may_omit_trials");
}

}  // namespace corvane::py
