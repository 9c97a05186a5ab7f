/*
 * Runs each storage operation of StorageBinding as a lambda over the core Storage under the
 * storage's lock, with the interpreter released while the lock is awaited and the work runs. The
 * lambdas copy what they need out of the storage, and the Python objects are built only after the
 * lock is given up. under_lock, value_under_lock and none_under_lock turn a refused lock, a failed
 * Result and a failed Status into a pending Python error. Category labels are registered under the
 * study before a categorical value that needs them is written.
 */
#include "python/storage/binding.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "python/attrs.h"
#include "python/binding/convert.h"
#include "python/binding/gil.h"
#include "python/binding/py_error.h"
#include "python/category_label.h"
#include "python/exception.h"
#include "python/persisted_study.h"
#include "python/persisted_trial.h"

namespace corvane::py {
namespace {

// Picks the read() or the write() side of the storage's lock.
enum class Side { kRead, kWrite };

// work(storage) run under `side` of the storage lock with the interpreter released for the wait and the
// work; the interpreter is taken back only after the lock is given up. Its result, errors not yet
// raised; nullopt with RuntimeError set when the lock refuses (no work runs). `work` must not touch
// Python.
template <Side S, typename Work>
auto under_lock(const SharedStorage& storage, Work&& work) -> std::optional<std::invoke_result_t<Work&, Storage&>> {
  // Stays empty only when the guard is refused; a failure of the work itself is carried inside the
  // result.
  std::optional<std::invoke_result_t<Work&, Storage&>> result;
  {
    // The guard lives inside this scope, so the lock is given up before the interpreter is taken
    // back, and no thread waits for the interpreter while holding the storage lock.
    GilRelease unlocked;
    if constexpr (S == Side::kRead) {
      auto guard = storage->read();
      if (guard) result.emplace(work(*guard));
    } else {
      auto guard = storage->write();
      if (guard) result.emplace(work(*guard));
    }
  }
  if (!result) raise(PyExc_RuntimeError, refused_lock_text(kStorageGuardFailedDebug));
  return result;
}

PyRef failed(const Error& error) {
  raise_error(error);
  return PyRef();
}

// The value type of a Result, stripped of const and reference: Result<std::uint32_t> gives
// std::uint32_t.
template <typename R>
using ValueOf = std::remove_cvref_t<decltype(*std::declval<R&>())>;

// The value of work's Result<T> under the lock; nullopt with the Python error set, a storage error
// converted.
template <Side S = Side::kWrite, typename Work>
auto value_under_lock(const SharedStorage& storage, Work&& work)
    -> std::optional<ValueOf<std::invoke_result_t<Work&, Storage&>>> {
  // Three outcomes: a refused lock (RuntimeError already set), a failed Result (raised here), or
  // the value moved out.
  auto result = under_lock<S>(storage, std::forward<Work>(work));
  if (!result) return std::nullopt;
  if (!*result) {
    raise_error(result->error());
    return std::nullopt;
  }
  return std::move(**result);
}

// None when work's Status succeeds under the write side.
template <typename Work>
PyRef none_under_lock(const SharedStorage& storage, Work&& work) {
  auto status = under_lock<Side::kWrite>(storage, std::forward<Work>(work));
  if (!status) return PyRef();
  if (!*status) return failed(status->error());
  return PyRef::none();
}

// A null PyRef keeps the error set by value_under_lock.
PyRef int_result(std::optional<std::uint32_t> value) { return value ? to_py(*value) : PyRef(); }

// What registering labels found: stored now (or the same stored before), or different labels stored.
enum class Registration { kStored, kConflict };

// Stores `labels` as the choices of `param_name`, accepting labels stored already when the stored ones
// begin with the same labels. Under one hold of the write lock.
Result<Registration> register_labels(Storage& s, std::uint32_t study_id, const std::string& param_name,
                                     const std::vector<CategoryLabel>& labels) {
  // A first registration succeeds here; only an overwrite refusal goes on to compare, and any
  // other error is returned.
  Status stored = s.set_category_labels(study_id, param_name, labels);
  if (stored) return Registration::kStored;
  if (stored.error().kind() != ErrorKind::kAttrOverwriteNotAllowed) return stored.error();
  // Reads back labels.size() stored choices; a missing entry or any difference is a conflict,
  // while equal labels count as stored, so registering the same labels twice succeeds.
  auto existing = s.get_category_labels(study_id, param_name, labels.size());
  if (!existing) return existing.error();
  if (!*existing || **existing != labels) return Registration::kConflict;
  return Registration::kStored;
}

// register_labels under its own hold of the lock; false with the Python error set.
bool register_labels_locked(const SharedStorage& storage, std::uint32_t study_id, const std::string& param_name,
                            const std::vector<CategoryLabel>& labels) {
  auto outcome =
      value_under_lock(storage, [&](Storage& s) { return register_labels(s, study_id, param_name, labels); });
  if (!outcome) return false;
  // A conflict becomes a ValueError naming the parameter.
  if (*outcome == Registration::kConflict) {
    return raise(PyExc_ValueError, "Cannot overwrite category labels for parameter '" + param_name + "'");
  }
  return true;
}

bool state_listed(TrialState state, const std::optional<std::vector<TrialState>>& states) {
  // No state filter means every state is listed.
  return !states || std::find(states->begin(), states->end(), state) != states->end();
}

}  // namespace

PyRef StorageBinding::create_new_study(const SharedStorage& storage, const std::string& study_name,
                                       std::vector<Direction> directions) {
  // The study is copied out while the lock is held, so the Python object is built from the copy
  // after the lock is released.
  auto study = value_under_lock(storage, [&](Storage& s) -> Result<PersistedStudy> {
    auto created = s.create_new_study(study_name, std::move(directions));
    if (!created) return created.error();
    return **created;
  });
  return study ? persisted_study_to_py(*study) : PyRef();
}

PyRef StorageBinding::delete_study(const SharedStorage& storage, std::uint32_t study_id) {
  return none_under_lock(storage, [&](Storage& s) { return s.delete_study(study_id); });
}

PyRef StorageBinding::create_new_trial(const SharedStorage& storage, std::uint32_t study_id, PyObject* template_trial) {
  std::optional<PersistedTrial> copy;
  // Without a template the trial is created empty.
  if (template_trial != nullptr) {
    const PyPersistedTrial* source = persisted_trial_from_py(template_trial);
    if (source == nullptr) return PyRef();
    // A live template is read from its own storage, which need not be this one, under the read side of
    // that storage's lock (waited for with the interpreter released, see python/storage/read.h).
    copy = source->record();
    if (!copy) return PyRef();
  }
  auto handle = value_under_lock(storage, [&](Storage& s) -> Result<PyPersistedTrial> {
    auto trial = copy ? s.create_new_trial_from_template(study_id, *copy) : s.create_new_trial(study_id);
    if (!trial) return trial.error();
    // The handle is made under the lock, from the stored trial and this storage.
    return PyPersistedTrial::stored(**trial, storage);
  });
  return handle ? persisted_trial_to_py(std::move(*handle)) : PyRef();
}

PyRef StorageBinding::set_trial_param(const SharedStorage& storage, std::uint32_t trial_id, const std::string& name,
                                      const PyDistribution& distribution, double value) {
  // Only a categorical distribution carrying labels takes the extra holds; any other value is
  // written in one hold.
  if (distribution.category_labels) {
    // Three holds of the lock, as other threads may write in between: the labels are registered under
    // the trial's study before the value that refers to them is written.
    auto study_id = value_under_lock(storage, [&](Storage& s) -> Result<std::uint32_t> {
      auto trial = s.get_trial(trial_id);
      if (!trial) return trial.error();
      return (*trial)->study_id;
    });
    // A failed study lookup or a label conflict returns null with the error set, and nothing is
    // written.
    if (!study_id || !register_labels_locked(storage, *study_id, name, *distribution.category_labels)) return PyRef();
  }
  return none_under_lock(
      storage, [&](Storage& s) { return s.set_trial_param(trial_id, name, distribution.distribution, value); });
}

PyRef StorageBinding::set_category_labels(const SharedStorage& storage, std::uint32_t study_id,
                                          const std::string& param_name, PyObject* choices) {
  std::vector<CategoryLabel> labels;
  // The choices are converted before any lock is taken; a conversion failure returns null.
  if (!from_py(choices, &labels)) return PyRef();
  if (!register_labels_locked(storage, study_id, param_name, labels)) return PyRef();
  return PyRef::none();
}

PyRef StorageBinding::get_category_labels(const SharedStorage& storage, std::uint32_t study_id,
                                          const std::string& param_name, std::uint64_t cardinality) {
  auto labels = value_under_lock(storage, [&](Storage& s) {
    return s.get_category_labels(study_id, param_name, static_cast<std::size_t>(cardinality));
  });
  if (!labels) return PyRef();
  if (!*labels) return PyRef::none();
  // The list is sized by what the storage returned, never by the count asked for.
  const std::vector<CategoryLabel>& all = **labels;
  // Worked case: asked for 3 with 2 stored raises here; with 5 stored the first 3 are returned.
  if (all.size() < cardinality) {
    raise(PyExc_ValueError, "Internal representation of categorical value is out of range");
    return PyRef();
  }
  return list_of(std::span(all.data(), static_cast<std::size_t>(cardinality)), category_label_to_py);
}

PyRef StorageBinding::set_trial_state_values(const SharedStorage& storage, std::uint32_t trial_id, TrialState state,
                                             const std::optional<std::vector<double>>& values) {
  // Checked under the lock, so that a poisoned lock is reported first, as for every operation.
  auto written = under_lock<Side::kWrite>(storage, [&](Storage& s) -> std::optional<Status> {
    // Stays running only for kRunning; every other state replaces it.
    TrialStateValues state_values = TrialStateValues::running();
    switch (state) {
      case TrialState::kRunning: break;
      case TrialState::kComplete:
        if (!values) return std::nullopt;
        state_values = TrialStateValues::complete(*values);
        break;
      case TrialState::kPruned: state_values = TrialStateValues::pruned(); break;
      case TrialState::kWaiting: state_values = TrialStateValues::waiting(); break;
      case TrialState::kFail: state_values = TrialStateValues::fail(); break;
    }
    return s.set_trial_state_values(trial_id, std::move(state_values));
  });
  if (!written) return PyRef();
  if (!*written) {
    raise(PyExc_ValueError, "values must be specified when state is COMPLETE");
    return PyRef();
  }
  if (!**written) return failed((*written)->error());
  return PyRef::none();
}

PyRef StorageBinding::get_studies(const SharedStorage& storage) {
  auto studies = under_lock<Side::kWrite>(storage, [](Storage& s) -> Result<std::vector<PersistedStudy>> {
    auto all = s.get_studies();
    if (!all) return all.error();
    return **all;
  });
  if (!studies) return PyRef();
  if (!*studies) {
    // Unlike the other reads, the error is raised with this message in front of its kind.
    raise_error_kind("Failed to get studies", studies->error());
    return PyRef();
  }
  return list_of(**studies, [](const PersistedStudy& study) { return persisted_study_to_py(study); });
}

PyRef StorageBinding::get_study(const SharedStorage& storage, std::uint32_t study_id) {
  auto study = value_under_lock(storage, [&](Storage& s) -> Result<PersistedStudy> {
    auto found = s.get_study(study_id);
    if (!found) return found.error();
    return **found;
  });
  return study ? persisted_study_to_py(*study) : PyRef();
}

PyRef StorageBinding::get_trials(const SharedStorage& storage, std::uint32_t study_id,
                                 const std::optional<std::vector<TrialState>>& states) {
  auto handles = value_under_lock(storage, [&](Storage& s) -> Result<std::vector<PyPersistedTrial>> {
    auto slots = s.get_trials(study_id);
    if (!slots) return slots.error();
    std::vector<PyPersistedTrial> out;
    for (const std::optional<PersistedTrial>& slot : **slots) {
      // Empty slots are skipped, and with a state filter only trials in the listed states are
      // kept.
      if (slot && state_listed(slot->state.state(), states)) out.push_back(PyPersistedTrial::stored(*slot, storage));
    }
    return out;
  });
  return handles ? persisted_trials_to_py(std::move(*handles)) : PyRef();
}

PyRef StorageBinding::get_n_trials(const SharedStorage& storage, std::uint32_t study_id,
                                   const std::optional<std::vector<TrialState>>& states) {
  // The state filter is applied by the storage itself, not here.
  return int_result(value_under_lock(storage, [&](Storage& s) { return s.get_n_trials(study_id, states); }));
}

PyRef StorageBinding::get_trial(const SharedStorage& storage, std::uint32_t trial_id) {
  // The trial and its study's attributes are copied in one hold, so both come from the same moment
  // of the storage.
  auto owned = value_under_lock(storage, [&](Storage& s) -> Result<std::pair<PersistedTrial, AttrMap>> {
    auto trial = s.get_trial(trial_id);
    if (!trial) return trial.error();
    PersistedTrial copy = **trial;
    auto study = s.get_study(copy.study_id);
    if (!study) return study.error();
    return std::pair(std::move(copy), (*study)->attrs);
  });
  if (!owned) return PyRef();
  // owned keeps the copies themselves rather than the storage handle that stored() takes.
  return persisted_trial_to_py(PyPersistedTrial::owned(std::move(owned->first), std::move(owned->second)));
}

PyRef StorageBinding::get_cached_trial(const SharedStorage& storage, std::uint32_t trial_id) {
  // This and may_omit_trials are the only operations here that take the read side; every other one
  // takes the write side.
  auto handle = value_under_lock<Side::kRead>(storage, [&](Storage& s) -> Result<PyPersistedTrial> {
    auto trial = s.get_cached_trial(trial_id);
    if (!trial) return trial.error();
    return PyPersistedTrial::stored(**trial, storage);
  });
  return handle ? persisted_trial_to_py(std::move(*handle)) : PyRef();
}

PyRef StorageBinding::get_trial_number_from_id(const SharedStorage& storage, std::uint32_t trial_id) {
  return int_result(value_under_lock(storage, [&](Storage& s) { return s.get_trial_number_from_id(trial_id); }));
}

PyRef StorageBinding::get_study_attr(const SharedStorage& storage, std::uint32_t study_id, const std::string& key,
                                     AttrKind kind) {
  auto value = value_under_lock(storage, [&](Storage& s) {
    // The key is interned together with the attribute kind.
    return s.get_study_attr(study_id, AttrKey{kind, InternedString::intern(key)});
  });
  return value ? to_py(*value) : PyRef();
}

PyRef StorageBinding::get_trial_id_from_study_id_trial_number(const SharedStorage& storage, std::uint32_t study_id,
                                                              std::uint32_t trial_number) {
  return int_result(value_under_lock(
      storage, [&](Storage& s) { return s.get_trial_id_from_study_id_trial_number(study_id, trial_number); }));
}

PyRef StorageBinding::set_study_attrs(const SharedStorage& storage, std::uint32_t study_id, PyObject* attrs,
                                      AttrKind kind) {
  AttrMap map;
  // The attributes are converted before the lock is taken; a conversion failure returns null and
  // writes nothing.
  if (!attrs_from_py(attrs, kind, &map)) return PyRef();
  return none_under_lock(storage, [&](Storage& s) { return s.set_study_attrs(study_id, std::move(map), false); });
}

PyRef StorageBinding::set_trial_attrs(const SharedStorage& storage, std::uint32_t trial_id, PyObject* attrs,
                                      AttrKind kind) {
  AttrMap map;
  if (!attrs_from_py(attrs, kind, &map)) return PyRef();
  return none_under_lock(storage, [&](Storage& s) { return s.set_trial_attrs(trial_id, std::move(map), false); });
}

PyRef StorageBinding::set_trial_intermediate_value(const SharedStorage& storage, std::uint32_t trial_id,
                                                   std::uint32_t step, double intermediate_value) {
  // A single step and its value, passed as a one-entry map.
  const std::unordered_map<std::uint32_t, double> values{{step, intermediate_value}};
  return none_under_lock(storage, [&](Storage& s) { return s.set_trial_intermediate_values(trial_id, values); });
}

PyRef StorageBinding::discard_trials(const SharedStorage& storage, const std::vector<std::uint32_t>& trial_ids) {
  return none_under_lock(storage, [&](Storage& s) { return s.discard_trials(trial_ids); });
}

PyRef StorageBinding::may_omit_trials(const SharedStorage& storage) {
  // A refused lock leaves omits empty, and the RuntimeError is already set.
  auto omits = under_lock<Side::kRead>(storage, [](Storage& s) { return s.may_omit_trials(); });
  return omits ? to_py(*omits) : PyRef();
}

}  // namespace corvane::py
