// PyCachedStorageBackend: each backend operation of the caching storage as calls of a user's Python
// object, within one attachment to the interpreter per operation.
#include <utility>

#include "python/binding/convert.h"
#include "python/binding/gil.h"
#include "python/category_label.h"
#include "python/direction.h"
#include "python/distribution.h"
#include "python/persisted_study.h"
#include "python/persisted_trial.h"
#include "python/storage/cached.h"
#include "python/storage/user_object.h"
#include "python/trial_reader.h"
#include "python/trial_state.h"

namespace corvane::py {
namespace {

// A backend's exceptions keep their meaning by the plain name of their class, whatever their module.
ErrorKind backend_exception_kind(std::string_view class_name) {
  // One row per exception class name that keeps its meaning.
  struct Row {
    std::string_view name;
    ErrorKind kind;
  };
  // Matched by exact plain class name: an exception class named "KeyError" from any module gives
  // kAttrNotFound, while a subclass of it under another name falls to kStorageError.
  static constexpr Row kRows[] = {
      {"KeyError", ErrorKind::kAttrNotFound},
      {"StudyNotFoundError", ErrorKind::kStudyNotFound},
      {"TrialNotFoundError", ErrorKind::kTrialNotFound},
      {"DuplicatedStudyError", ErrorKind::kDuplicatedStudy},
      {"UpdateFinishedTrialError", ErrorKind::kTrialAlreadyFinished},
  };
  // A linear scan over five rows; the first match wins.
  for (const Row& row : kRows) {
    if (row.name == class_name) return row.kind;
  }
  // Any name not in the table, including none of the five, is a plain storage error.
  return ErrorKind::kStorageError;
}

// Runs `step()` (false with the Python error set) attached to the interpreter; its failure is the
// operation's Error. What `step` fills must hold no Python object.
template <typename Step>
Status attached(Step&& step, std::source_location location = std::source_location::current()) {
  // The interpreter stays held for the whole step, so every Python temporary the step makes is
  // released before attached returns.
  GilAcquire interpreter;
  // On success the step's results are already in the caller's own plain values.
  if (step()) return ok_status();
  // The pending Python exception becomes the Error; its class name is classified through
  // backend_exception_kind, and the call site is recorded as the location.
  return user_object_error(backend_exception_kind, location);
}

// A missing attribute gives a null PyRef with the Python error set, which the callers treat as
// failure.
PyRef attr(PyObject* o, const char* name) { return PyRef::steal(PyObject_GetAttrString(o, name)); }

// A trial object of study `study_id`; the labels its distributions carry are not wanted here.
bool parse_trial_for_study(PyObject* o, std::uint32_t study_id, PersistedTrial* out) {
  // The labels the distributions carry are collected into this map and then dropped.
  AttrMap label_attrs;
  return o != nullptr && trial_from_py_object(o, study_id, out, &label_attrs);
}

// A trial object that names its study in `study_id`.
bool parse_trial(PyObject* o, PersistedTrial* out) {
  // A null object means the call that produced it failed, and its Python error stays set for
  // attached.
  if (o == nullptr) return false;
  PyRef study = attr(o, "study_id");
  std::uint32_t study_id = 0;
  // The study id is read first because parsing the rest of the trial needs it; a trial without a
  // convertible study_id fails.
  return study && from_py(study.get(), &study_id) && parse_trial_for_study(o, study_id, out);
}

// Stops at the first item that fails to parse; the items parsed before it stay in `out`.
bool parse_trials_for_study(PyObject* list, std::uint32_t study_id, std::vector<PersistedTrial>* out) {
  return list != nullptr && for_each_list_item(list, nullptr, [&](PyObject* item) {
           // Placeholder ids and number, overwritten by the parse.
           PersistedTrial trial = PersistedTrial::make(0, study_id, 0);
           if (!parse_trial_for_study(item, study_id, &trial)) return false;
           out->push_back(std::move(trial));
           return true;
         });
}

// Null from the call that produced `o` passes through as failure.
bool parse_study(PyObject* o, PersistedStudy* out) { return o != nullptr && persisted_study_from_py(o, out); }

// The user attributes through `user_method`, then the system ones through `system_method`; a kind without
// entries makes no call.
bool call_set_attrs(PyObject* backend, const char* user_method, const char* system_method, std::uint32_t id,
                    const AttrMap& attrs) {
  // The system dict is built only if the user one was; either failing leaves `system` null and
  // fails the step.
  PyRef user = attrs_dict(attrs, AttrKind::kUser);
  PyRef system = user ? attrs_dict(attrs, AttrKind::kSystem) : PyRef();
  if (!system) return false;
  // Attrs holding only system keys make a single call, to system_method; an empty map makes no
  // call at all.
  if (PyDict_GET_SIZE(user.get()) > 0 && !call_method(backend, user_method, {to_py(id).get(), user.get()})) {
    return false;
  }
  return PyDict_GET_SIZE(system.get()) == 0 || call_method(backend, system_method, {to_py(id).get(), system.get()});
}

// The choices of a categorical parameter as the backend knows them: its get_category_labels when it has
// one and that answers a list, else the study's "category_labels:{name}:{index}" attributes. None found
// leaves `out` empty.
bool backend_category_labels(PyObject* backend, std::uint32_t study_id, std::string_view name, std::size_t cardinality,
                             std::optional<std::vector<CategoryLabel>>* out) {
  // A lookup that raises counts as absent, so the study attributes are read instead.
  if (PyRef method = optional_method(backend, "get_category_labels")) {
    PyRef id = to_py(study_id);
    PyRef param = to_py(name);
    PyRef count = to_py(std::uint64_t{cardinality});
    PyRef answer =
        id && param && count
            ? PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), id.get(), param.get(), count.get(), nullptr))
            : PyRef();
    // A get_category_labels that exists but raises fails the operation; it does not fall back.
    if (!answer) return false;
    // None from the object's method means "unknown here" and falls through to the study
    // attributes.
    if (answer.get() != Py_None) {
      std::vector<CategoryLabel> labels;
      if (!for_each_list_item(answer.get(), nullptr, [&](PyObject* item) {
            CategoryLabel label = CategoryLabel::none();
            if (!from_py(item, &label)) return false;
            labels.push_back(std::move(label));
            return true;
          })) {
        return false;
      }
      *out = std::move(labels);
      return true;
    }
  }
  // The fallback reads the whole study and picks the labels out of its attributes with the core
  // rule.
  PersistedStudy study = PersistedStudy::make(0, "", {});
  if (!parse_study(call_method(backend, "get_study", {to_py(study_id).get()}).get(), &study)) return false;
  *out = corvane::get_category_labels(study.attrs, name, cardinality);
  return true;
}

}  // namespace

// The object's reference is dropped while attached, since the last owner may be on a thread
// without the interpreter.
PyCachedStorageBackend::~PyCachedStorageBackend() { release_attached(backend_); }

Result<PersistedStudy> PyCachedStorageBackend::create_new_study(std::string_view study_name,
                                                                const std::vector<Direction>& directions) {
  // A placeholder study, replaced by the parse; it is returned only when the step succeeds.
  PersistedStudy study = PersistedStudy::make(0, "", {});
  Status made = attached([&] {
    return parse_study(
        call_method(backend_.get(), "create_new_study", {to_py(study_name).get(), directions_to_py(directions).get()})
            .get(),
        &study);
  });
  if (!made) return made.error();
  return study;
}

Status PyCachedStorageBackend::delete_study(std::uint32_t study_id) {
  return attached(
      [&] { return static_cast<bool>(call_method(backend_.get(), "delete_study", {to_py(study_id).get()})); });
}

Result<PersistedTrial> PyCachedStorageBackend::create_new_trial(std::uint32_t study_id) {
  // Placeholder id and number; the study id is the caller's, not read from the returned object.
  PersistedTrial trial = PersistedTrial::make(0, study_id, 0);
  Status made = attached([&] {
    return parse_trial_for_study(call_method(backend_.get(), "create_new_trial", {to_py(study_id).get()}).get(),
                                 study_id, &trial);
  });
  if (!made) return made.error();
  return trial;
}

Result<PersistedTrial> PyCachedStorageBackend::create_new_trial_from_template(std::uint32_t study_id,
                                                                              const PersistedTrial& template_trial) {
  PersistedTrial trial = PersistedTrial::make(0, study_id, 0);
  Status made = attached([&] {
    // Without the study's attributes: the copy carries no category labels of its own.
    PyRef given = persisted_trial_to_py(PyPersistedTrial::owned(template_trial, AttrMap()));
    return parse_trial_for_study(
        call_method(backend_.get(), "create_new_trial", {to_py(study_id).get(), given.get()}).get(), study_id, &trial);
  });
  if (!made) return made.error();
  return trial;
}

// The study id is not used; for categorical parameters the study is found from the trial the
// object returns.
Status PyCachedStorageBackend::set_trial_param(std::uint32_t trial_id, std::uint32_t /*study_id*/,
                                               std::string_view param_name, const Distribution& distribution,
                                               double value) {
  return attached([&] {
    std::optional<std::vector<CategoryLabel>> labels;
    // Only categorical distributions carry labels; any other kind is sent with no labels.
    if (const auto* categorical = distribution.as_categorical()) {
      // The labels go with the distribution, so that the backend can store the choices with the value.
      PersistedTrial trial = PersistedTrial::make(0, 0, 0);
      // get_trial gives the study, whose labels for this parameter are looked up with the
      // distribution's cardinality.
      if (!parse_trial(call_method(backend_.get(), "get_trial", {to_py(trial_id).get()}).get(), &trial) ||
          !backend_category_labels(backend_.get(), trial.study_id, param_name, categorical->cardinality, &labels)) {
        return false;
      }
    }
    PyRef given = distribution_to_py(PyDistribution{distribution, std::move(labels)});
    return static_cast<bool>(
        call_method(backend_.get(), "set_trial_param",
                    {to_py(trial_id).get(), to_py(param_name).get(), given.get(), to_py(value).get()}));
  });
}

Status PyCachedStorageBackend::set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) {
  return attached([&] {
    // Values are sent only for a complete state; every other state sends None.
    PyRef values =
        state_values.is_complete() ? list_of(state_values.values(), [](double v) { return to_py(v); }) : PyRef::none();
    return static_cast<bool>(
        call_method(backend_.get(), "set_trial_state_values",
                    {to_py(trial_id).get(), trial_state_to_py(state_values.state()).get(), values.get()}));
  });
}

Status PyCachedStorageBackend::set_trial_intermediate_values(std::uint32_t trial_id,
                                                             const std::unordered_map<std::uint32_t, double>& values) {
  return attached([&] {
    // The bulk method, when present, gets every step in one call as a dict of step to value.
    if (PyRef method = optional_method(backend_.get(), "set_trial_intermediate_values")) {
      PyRef steps = dict_of(values, [](double v) { return to_py(v); });
      PyRef id = to_py(trial_id);
      return steps && id && PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), id.get(), steps.get(), nullptr));
    }
    // Otherwise one call per step, in the map's iteration order; the first failure stops the loop,
    // and steps written before it stay written.
    for (const auto& [step, value] : values) {
      if (!call_method(backend_.get(), "set_trial_intermediate_value",
                       {to_py(trial_id).get(), to_py(step).get(), to_py(value).get()})) {
        return false;
      }
    }
    return true;
  });
}

Result<std::vector<PersistedStudy>> PyCachedStorageBackend::get_studies() {
  std::vector<PersistedStudy> studies;
  Status read = attached([&] {
    PyRef listed = call_method(backend_.get(), "get_studies", {});
    return listed && for_each_list_item(listed.get(), nullptr, [&](PyObject* item) {
             PersistedStudy study = PersistedStudy::make(0, "", {});
             if (!parse_study(item, &study)) return false;
             studies.push_back(std::move(study));
             return true;
           });
  });
  if (!read) return read.error();
  return studies;
}

Result<PersistedStudy> PyCachedStorageBackend::get_study(std::uint32_t study_id) {
  PersistedStudy study = PersistedStudy::make(0, "", {});
  Status read = attached(
      [&] { return parse_study(call_method(backend_.get(), "get_study", {to_py(study_id).get()}).get(), &study); });
  if (!read) return read.error();
  return study;
}

Result<PersistedTrial> PyCachedStorageBackend::get_trial(std::uint32_t trial_id) {
  PersistedTrial trial = PersistedTrial::make(0, 0, 0);
  Status read = attached(
      [&] { return parse_trial(call_method(backend_.get(), "get_trial", {to_py(trial_id).get()}).get(), &trial); });
  if (!read) return read.error();
  return trial;
}

Result<std::string> PyCachedStorageBackend::get_study_attr(std::uint32_t study_id, const AttrKey& key) {
  // The kind chooses both the dedicated getter and the attribute dict of the fallback.
  const bool user = key.kind == AttrKind::kUser;
  std::string value;
  Status read = attached([&] {
    PyRef id = to_py(study_id);
    PyRef name = to_py(key.name.as_str());
    if (!id || !name) return false;
    PyRef found;
    if (PyRef method = optional_method(backend_.get(), user ? "get_study_user_attr" : "get_study_system_attr")) {
      found = PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), id.get(), name.get(), nullptr));
    } else {
      PyRef study = call_method(backend_.get(), "get_study", {id.get()});
      PyRef attrs = study ? attr(study.get(), user ? "user_attrs" : "system_attrs") : PyRef();
      // A key the study lacks raises KeyError from the lookup, which the table turns into
      // kAttrNotFound.
      found = attrs ? PyRef::steal(PyObject_GetItem(attrs.get(), name.get())) : PyRef();
    }
    // The found value must convert to a string; otherwise the operation fails with the
    // conversion's error.
    return found && from_py(found.get(), &value);
  });
  if (!read) return read.error();
  return value;
}

Status PyCachedStorageBackend::set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) {
  // Set inside the step and read after it, once the interpreter is released.
  bool present = false;
  Status written = attached([&] {
    // The object cannot refuse an overwrite itself, so the stored study is read first and checked
    // for any of the keys.
    if (reject_overwrite) {
      PersistedStudy study = PersistedStudy::make(0, "", {});
      if (!parse_study(call_method(backend_.get(), "get_study", {to_py(study_id).get()}).get(), &study)) return false;
      present = has_any_key(study.attrs, attrs);
      // Returning success with `present` set skips the write entirely: if one key exists, none of
      // the new ones is written, and the caller gets kAttrOverwriteNotAllowed.
      if (present) return true;
    }
    return call_set_attrs(backend_.get(), "set_study_user_attrs", "set_study_system_attrs", study_id, attrs);
  });
  // A failed read keeps its own error; the overwrite error applies only when the check itself
  // succeeded.
  if (written && present) return Error(ErrorKind::kAttrOverwriteNotAllowed);
  return written;
}

// The same check and write as set_study_attrs, but reading the trial and using the trial methods.
Status PyCachedStorageBackend::set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool reject_overwrite) {
  bool present = false;
  Status written = attached([&] {
    if (reject_overwrite) {
      PersistedTrial trial = PersistedTrial::make(0, 0, 0);
      if (!parse_trial(call_method(backend_.get(), "get_trial", {to_py(trial_id).get()}).get(), &trial)) return false;
      present = has_any_key(trial.attrs, attrs);
      if (present) return true;
    }
    return call_set_attrs(backend_.get(), "set_trial_user_attrs", "set_trial_system_attrs", trial_id, attrs);
  });
  if (written && present) return Error(ErrorKind::kAttrOverwriteNotAllowed);
  return written;
}

// Attaches directly, since the answer is a bool rather than a Status.
bool PyCachedStorageBackend::apply_discard() {
  GilAcquire interpreter;
  return answers_true(backend_.get(), "may_omit_trials");
}

Status PyCachedStorageBackend::discard_trials(const std::vector<std::uint32_t>& trial_ids) {
  return attached([&] {
    PyRef ids = list_of(trial_ids, [](std::uint32_t id) { return to_py(id); });
    return ids && call_method(backend_.get(), "discard_trials", {ids.get()});
  });
}

Result<DiscardedTrialsDiff> PyCachedStorageBackend::get_discarded_trials_diff(std::uint32_t,
                                                                              const std::optional<std::string>&) {
  // An empty diff: the protocol has no way to report discards.
  return DiscardedTrialsDiff{};
}

Result<std::vector<PersistedTrial>> PyCachedStorageBackend::get_trials_diff(
    std::uint32_t study_id, const std::vector<std::uint32_t>& unfinished_numbers, std::int32_t max_finished_number) {
  std::vector<PersistedTrial> trials;
  Status read = attached([&] {
    PyRef id = to_py(study_id);
    if (!id) return false;
    // The object gets the unfinished numbers and the highest finished number; -1 means none is
    // finished yet.
    if (PyRef method = optional_method(backend_.get(), "get_trials_diff")) {
      PyRef numbers = list_of(unfinished_numbers, [](std::uint32_t n) { return to_py(n); });
      PyRef max = to_py(max_finished_number);
      PyRef listed =
          numbers && max
              ? PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), id.get(), numbers.get(), max.get(), nullptr))
              : PyRef();
      return parse_trials_for_study(listed.get(), study_id, &trials);
    }
    // The fallback lists every trial and filters them here.
    PyRef listed = call_method(backend_.get(), "get_trials", {id.get()});
    if (!parse_trials_for_study(listed.get(), study_id, &trials)) return false;
    // Drops trials that are finished and already known: numbers up to max_finished_number that are
    // not unfinished. With max 4 and unfinished [2], trials 0, 1, 3 and 4 go, and 2 and 5 onward
    // stay. The int64 cast keeps -1 signed, so nothing is dropped then.
    std::erase_if(trials, [&](const PersistedTrial& t) {
      return static_cast<std::int64_t>(t.number) <= max_finished_number &&
             std::find(unfinished_numbers.begin(), unfinished_numbers.end(), t.number) == unfinished_numbers.end();
    });
    return true;
  });
  if (!read) return read.error();
  return trials;
}

Result<std::uint32_t> PyCachedStorageBackend::get_n_trials(std::uint32_t study_id,
                                                           const std::optional<std::vector<TrialState>>& states) {
  std::uint32_t count = 0;
  // The count, with the optional state filter, comes from count_trials on the object.
  Status counted = attached([&] { return count_trials(backend_.get(), study_id, states, &count); });
  if (!counted) return counted.error();
  return count;
}

}  // namespace corvane::py
