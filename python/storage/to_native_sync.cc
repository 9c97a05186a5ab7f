// How the adapter over a user's storage object brings its mirror up to date: studies, one study's
// attributes, one study's trials, and everything at once.
#include <algorithm>
#include <utility>
#include <vector>

#include "python/binding/convert.h"
#include "python/persisted_study.h"
#include "python/storage/to_native.h"
#include "python/storage/to_native_call.h"
#include "python/trial_reader.h"

namespace corvane::py {

using to_native_detail::in_python;

namespace {

// One trial as the object lists it, and the category labels its distributions carry.
struct ReadTrial {
  PersistedTrial trial;
  AttrMap label_attrs;
};

bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;  // a NaN always differs
  }
  return true;
}

}  // namespace

ToNativeStorage::ToNativeStorage(PyObject* object) : storage_(PyRef::new_ref(object)) {}

ToNativeStorage::~ToNativeStorage() { release_attached(storage_); }

Result<std::unique_ptr<ToNativeStorage>> ToNativeStorage::make(PyObject* object) {
  std::unique_ptr<ToNativeStorage> adapter(new ToNativeStorage(object));
  if (Status synced = adapter->sync_studies(true); !synced) return synced.error();
  return adapter;
}

Status ToNativeStorage::known(std::uint32_t study_id, bool strict) {
  if (local_to_remote_.contains(study_id)) return ok_status();
  if (Status synced = sync_studies(false); !synced) return synced;
  if (strict && !local_to_remote_.contains(study_id)) return Error(ErrorKind::kStudyNotFound);
  return ok_status();
}

Status ToNativeStorage::sync_studies(bool with_attrs, std::vector<std::uint32_t>* listed_ids) {
  std::vector<PersistedStudy> studies;
  Status read = in_python([&] {
    PyRef listed = call_method(storage_.get(), "get_studies", {});
    return listed && for_each_list_item(listed.get(), "studies must be a list", [&](PyObject* item) {
             PersistedStudy study = PersistedStudy::make(0, "", {});
             if (!persisted_study_from_py(item, &study)) return false;
             studies.push_back(std::move(study));
             return true;
           });
  });
  if (!read) return read;
  for (PersistedStudy& study : studies) {
    const std::uint32_t id = study.study_id;
    if (listed_ids != nullptr) listed_ids->push_back(id);
    if (!remote_to_local_.contains(id)) {
      Result<const PersistedStudy*> inserted = cache_.insert_study_with_id(id, study.study_name, study.directions);
      if (!inserted) return inserted.error();
      local_to_remote_[id] = id;
      remote_to_local_[id] = id;
    }
    if (with_attrs) {
      if (Status copied = cache_.set_study_attrs(id, std::move(study.attrs), false); !copied) return copied;
    }
  }
  return ok_status();
}

Status ToNativeStorage::sync_study_from_id(std::uint32_t study_id, bool with_attrs) {
  auto remote = local_to_remote_.find(study_id);
  if (remote == local_to_remote_.end()) return sync_studies(with_attrs);
  if (!with_attrs) return ok_status();
  PersistedStudy study = PersistedStudy::make(0, "", {});
  Status read = in_python([&] {
    PyRef got = call_method(storage_.get(), "get_study", {to_py(remote->second).get()});
    return got && persisted_study_from_py(got.get(), &study);
  });
  if (!read) return read;
  return cache_.set_study_attrs(study_id, std::move(study.attrs), false);
}

Status ToNativeStorage::sync_trials(std::uint32_t study_id) {
  auto remote = local_to_remote_.find(study_id);
  if (remote == local_to_remote_.end()) return Error(ErrorKind::kStudyNotFound);
  const std::uint32_t remote_id = remote->second;
  // Of a trial that the mirror holds finished only the times are used: nothing else is read of it, which
  // spares a study's re-read the conversion of every finished trial.
  auto held_finished = [&](const PersistedTrial& key) {
    Result<std::uint32_t> held = cache_.get_trial_id_from_study_id_trial_number(study_id, key.number);
    if (!held || *held != key.trial_id) return false;
    Result<const PersistedTrial*> trial = cache_.get_cached_trial(key.trial_id);
    return trial && (*trial)->state.is_finished();
  };
  std::vector<ReadTrial> trials;
  Status read = in_python([&] {
    PyRef listed = call_method(storage_.get(), "get_trials", {to_py(remote_id).get()});
    return listed && for_each_list_item(listed.get(), "trials must be a list", [&](PyObject* item) {
             ReadTrial t{PersistedTrial::make(0, remote_id, 0), {}};
             if (!trial_key_from_py_object(item, &t.trial)) return false;
             const bool converted = held_finished(t.trial)
                                        ? trial_times_from_py_object(item, &t.trial)
                                        : trial_from_py_object(item, remote_id, &t.trial, &t.label_attrs);
             if (!converted) return false;
             trials.push_back(std::move(t));
             return true;
           });
  });
  if (!read) return read;
  std::stable_sort(trials.begin(), trials.end(),
                   [](const ReadTrial& a, const ReadTrial& b) { return a.trial.number < b.trial.number; });
  Result<std::size_t> slots = slot_count(study_id);
  for (const ReadTrial& t : trials) {
    if (!slots) return slots.error();
    if (Status synced = sync_trial(study_id, t.trial, t.label_attrs, *slots); !synced) return synced;
    slots = slot_count(study_id);
  }
  return ok_status();
}

Status ToNativeStorage::sync_trial(std::uint32_t study_id, const PersistedTrial& trial, const AttrMap& label_attrs,
                                   std::size_t slots) {
  if (!label_attrs.empty()) {
    if (Status labelled = cache_.set_study_attrs(study_id, label_attrs, false); !labelled) return labelled;
  }
  // Numbers fill the study without gaps: the next free one is a new trial, a lower one must be held under
  // the same id.
  if (trial.number > slots) return Error(ErrorKind::kStorageError);
  if (trial.number == slots) {
    if (auto inserted = cache_.insert_trial_with_id(study_id, trial.trial_id, trial.number); !inserted) {
      return inserted.error();
    }
  } else {
    Result<std::uint32_t> held = cache_.get_trial_id_from_study_id_trial_number(study_id, trial.number);
    if (!held) return Error(ErrorKind::kTrialNotFound);
    if (*held != trial.trial_id) return Error(ErrorKind::kStorageError);
  }
  Result<const PersistedTrial*> found = cache_.get_cached_trial(trial.trial_id);
  if (!found) return found.error();
  const PersistedTrial& mirrored = **found;  // changed in place by the writes below
  // A finished trial never changes again; only its times follow the object.
  if (!mirrored.state.is_finished()) {
    if (Status s = cache_.set_trial_attrs(trial.trial_id, trial.attrs, false); !s) return s;
    for (const auto& [name, distribution] : trial.distributions) {
      auto value = trial.params.find(name);
      if (value == trial.params.end()) return Error(ErrorKind::kStorageError);
      if (mirrored.distributions.contains(name)) continue;
      if (Status s = cache_.set_trial_param(trial.trial_id, name, distribution, value->second); !s) return s;
    }
    // Before the state: a trial that the object holds finished (a copied template, a trial another
    // process finished) would refuse them afterwards, and its reported steps would be lost.
    if (!trial.intermediate_values.empty()) {
      if (Status s = cache_.set_trial_intermediate_values(trial.trial_id, trial.intermediate_values); !s) return s;
    }
    const bool changed = mirrored.state.state() != trial.state.state() ||
                         (trial.state.is_complete() && !same_values(mirrored.state.values(), trial.state.values()));
    if (changed) {
      if (Status s = cache_.set_trial_state_values(trial.trial_id, trial.state); !s) return s;
    }
  }
  return cache_.set_trial_datetimes(trial.trial_id, trial.datetime_start, trial.datetime_complete);
}

Status ToNativeStorage::sync_all_trials() {
  // Only the studies the object lists now: a study deleted through another handle on the object keeps
  // its mirrored trials as they were rather than failing every re-read.
  std::vector<std::uint32_t> listed;
  if (Status synced = sync_studies(false, &listed); !synced) return synced;
  for (std::uint32_t study_id : listed) {
    if (Status synced = sync_trials(study_id); !synced) return synced;
  }
  return ok_status();
}

}  // namespace corvane::py
