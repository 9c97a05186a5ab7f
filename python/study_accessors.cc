/*
 * Implements the Study getters and methods that read or edit the stored study without running
 * trials. Each one takes a borrow on the PyStudy and runs its core query through detached, which
 * keeps the interpreter released while it waits. Core errors go through raise_query_error, which
 * prefers a lock-refusal text when the storage lock is poisoned. Trial lists come back as
 * PyPersistedTrial handles that read their trial through the storage later, not as copies of the
 * trial data. Attribute writes go through with_storage_written; enqueue_trial and add_trial keep a
 * stop request that arrives during the store and report it only after the store finishes.
 */
#include "python/study_accessors.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/attrs.h"
#include "python/binding/args.h"
#include "python/binding/gil.h"
#include "python/binding/stop_request.h"
#include "python/direction.h"
#include "python/exception.h"
#include "python/persisted_trial.h"
#include "python/storage/write.h"
#include "python/study_record.h"
#include "python/trial_state.h"

namespace corvane::py {
namespace {

// The study's storage, written as with_storage_written does.
template <typename Work>
bool with_storage(const PyStudy& s, std::string_view poisoned, Work&& work) {
  return with_storage_written(*s.study.storage(), poisoned, std::forward<Work>(work));
}

// The core queries take the storage lock themselves. A lock that a failed holder poisoned stays so, as
// does one in use at a fork, and gives the member's own text rather than the query's error.
Raised raise_query_error(const PyStudy& s, std::string_view poisoned, const PendingError& error) {
  // The refusal is checked before the query's own error. A poisoned or fork-held lock raises
  // RuntimeError with the member's `poisoned` text, and the query's error is dropped; otherwise
  // the query's error is raised.
  const LockRefusal refusal = s.study.storage()->refusal();
  if (refusal != LockRefusal::kNone) return raise(PyExc_RuntimeError, refused_lock_text(poisoned, refusal));
  return error.raise();
}

// A handle that reads `ref`'s trial through the study's storage.
PyPersistedTrial handle_of(const PyStudy& s, const TrialRef& ref) {
  // Only the state, ids, number and storage pointer are kept, so the handle's parameters and
  // values are read from storage when asked for, not now.
  return PyPersistedTrial::stored({ref.state, ref.trial_id, ref.study_id, ref.number, s.study.storage()});
}

// The list keeps the order of `refs`, one handle per ref.
PyRef handles_to_py(const PyStudy& s, const std::vector<TrialRef>& refs) {
  std::vector<PyPersistedTrial> listed;
  listed.reserve(refs.size());
  for (const TrialRef& ref : refs) listed.push_back(handle_of(s, ref));
  return persisted_trials_to_py(std::move(listed));
}

// Picks the field through a pointer-to-member, so the three object getters share one body. It
// returns a new reference, or None when the field is empty, and null when the borrow is refused.
PyObject* held_object(PyObject* self, PyRef PyStudy::*field) {
  PyStudy& s = study_of(self);
  SharedBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  const PyRef& object = s.*field;
  return (object ? object.copy() : PyRef::none()).release();
}

// The study's present trials as storage handles, only those whose state is in `states` when given.
PyObject* list_trials(PyObject* self, const std::optional<std::vector<TrialState>>& states) {
  PyStudy& s = study_of(self);
  SharedBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  // A nullopt `states` lists every trial; a given vector filters by state, so an empty vector is
  // passed through as it is.
  Result<std::vector<TrialRef>> listed = detached([&] { return s.study.trials(states); });
  if (!listed) {
    return raise_query_error(s, kStorageGuardFailed, PendingError::kind_only("Failed to get trials", listed.error()));
  }
  return handles_to_py(s, *listed).release();
}

// The wider reading of an enqueued value: unlike a categorical choice, anything that gives an integer
// index (NumPy integers) is an integer, and an integer beyond 64 bits or anything float() accepts is a
// float. The failed readings' errors are dropped.
bool fixed_value_from_py(PyObject* v, CategoryLabel* out) {
  if (v == Py_None) {
    *out = CategoryLabel::none();
    return true;
  }
  // bool is tried before integers because Python's bool is an int subclass, and True would
  // otherwise be read as 1 through __index__.
  if (bool b = false; from_py(v, &b)) {
    *out = CategoryLabel::from_bool(b);
    return true;
  }
  PyErr_Clear();
  // PyNumber_Index accepts int and anything with __index__. A value beyond long long sets
  // `overflow` and falls through to the float reading, so 2**70 is stored as the float
  // 1.1805916207174113e21.
  if (PyRef index = PyRef::steal(PyNumber_Index(v))) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow == 0 && !(n == -1 && PyErr_Occurred())) {
      *out = CategoryLabel::from_int(n);
      return true;
    }
  }
  PyErr_Clear();
  // A real -1.0 is told apart from failure only by PyErr_Occurred. Strings are not parsed here, so
  // "1.5" fails this step and is kept as text below.
  double d = PyFloat_AsDouble(v);
  if (!(d == -1.0 && PyErr_Occurred())) {
    *out = CategoryLabel::from_float(d);
    return true;
  }
  PyErr_Clear();
  if (std::string text; PyUnicode_Check(v) && from_py(v, &text)) {
    *out = CategoryLabel::from_string(std::move(text));
    return true;
  }
  PyErr_Clear();
  // If even the type name cannot be read, its error is left raised in place of the TypeError.
  PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(v)));
  if (!type_name) return false;
  PyErr_Format(PyExc_TypeError, "Unsupported type for CategoryLabel: %U", type_name.get());
  return false;
}

}  // namespace

PyObject* study_directions(PyObject* self, void*) {
  PyStudy& s = study_of(self);
  SharedBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  // Directions come from the core Study object and need no storage query.
  return directions_to_py(s.study.directions()).release();
}

// These return the Python objects the study was built with, not the core handles.
PyObject* study_storage(PyObject* self, void*) { return held_object(self, &PyStudy::storage); }
PyObject* study_sampler(PyObject* self, void*) { return held_object(self, &PyStudy::sampler); }
PyObject* study_trial_queue(PyObject* self, void*) { return held_object(self, &PyStudy::trial_queue); }

// The trials property is get_trials with no filter.
PyObject* study_trials(PyObject* self, void*) { return list_trials(self, std::nullopt); }

namespace {

// `states` is keyword-only, and None means every state.
constexpr Param kGetTrialsParams[] = {{"states", kOptional | kKeywordOnly, "None"}};
constexpr Signature kGetTrialsSig("get_trials", kGetTrialsParams, Receiver::kSelf);

PyObject* study_get_trials(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kGetTrialsSig> a;
  std::optional<std::vector<TrialState>> states;
  if (!a.parse(args, nargs, kwnames) || !a.get_optional<"states">(&states)) return nullptr;
  return list_trials(self, states);
}

}  // namespace

PyObject* study_best_trial(PyObject* self, void*) {
  PyStudy& s = study_of(self);
  SharedBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  Result<TrialRef> best = detached([&] { return s.study.best_trial(); });
  if (!best) {
    return raise_query_error(s, kStorageGuardFailedDebug,
                             PendingError::kind_only("Failed to get the best trial", best.error()));
  }
  return persisted_trial_to_py(handle_of(s, *best)).release();
}

PyObject* study_best_trials(PyObject* self, void*) {
  PyStudy& s = study_of(self);
  SharedBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  Result<std::vector<TrialRef>> front = detached([&] { return s.study.best_trials(); });
  if (!front) {
    return raise_query_error(s, kStorageGuardFailed,
                             PendingError::kind_only("Failed to get the pareto front", front.error()));
  }
  return handles_to_py(s, *front).release();
}

PyObject* study_user_attrs(PyObject* self, void*) {
  PyStudy& s = study_of(self);
  SharedBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  Result<std::map<std::string, std::string>> attrs = detached([&] { return s.study.user_attrs(); });
  if (!attrs) {
    return raise_query_error(s, kStorageGuardFailed, PendingError::kind_only("Failed to get study", attrs.error()));
  }
  // Stored attribute values are texts, so each is returned as a str; no decoding is applied here.
  return dict_of(*attrs, [](const std::string& value) { return to_py(value); }).release();
}

namespace {

constexpr Param kGetUserAttrParams[] = {
    {"key"}, {"decoder", kOptional | kKeywordOnly, "None"}, {"default", kOptional | kKeywordOnly, "None"}};
constexpr Signature kGetUserAttrSig("get_user_attr", kGetUserAttrParams, Receiver::kSelf);

PyObject* study_get_user_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kGetUserAttrSig> a;
  std::string key;
  if (!a.parse(args, nargs, kwnames) || !a.get<"key">(&key)) return nullptr;
  PyStudy& s = study_of(self);
  SharedBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  Result<std::optional<std::string>> value = detached([&] { return s.study.user_attr(key); });
  // Unlike the other getters, the core error is passed on as it is, with no "Failed to get"
  // wording.
  if (!value) return raise_query_error(s, kStorageGuardFailedDebug, value.error());
  // A missing attribute gives the default as it was given: the decoder reads stored texts only.
  if (!*value) return (a.given<"default">() ? PyRef::new_ref(a.arg<"default">()) : PyRef::none()).release();
  // A failed text conversion returns null; the decoder is not called then.
  PyRef text = to_py(**value);
  if (!text || !a.given<"decoder">()) return text.release();
  // The decoder's result, or its exception, is returned unchanged.
  return PyObject_CallOneArg(a.arg<"decoder">(), text.get());
}

}  // namespace

// Writes `attrs` over the study's attributes; those not named are kept.
PyObject* write_study_attrs(const PyStudy& s, AttrMap attrs) {
  // The callback returns nullopt on success; a returned PendingError makes with_storage return
  // false with that error raised.
  bool ok = with_storage(s, kStorageGuardFailedDebug, [&](Storage& storage) -> std::optional<PendingError> {
    if (auto status = storage.set_study_attrs(s.study.study_id(), std::move(attrs), false); !status) {
      return status.error();
    }
    return std::nullopt;
  });
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

namespace {

constexpr Param kSetUserAttrParams[] = {{"key"}, {"value"}};
constexpr Signature kSetUserAttrSig("set_user_attr", kSetUserAttrParams, Receiver::kSelf);

PyObject* study_set_user_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kSetUserAttrSig> a;
  std::string key, value;
  if (!a.parse(args, nargs, kwnames) || !a.get<"key">(&key) || !a.get<"value">(&value)) return nullptr;
  PyStudy& s = study_of(self);
  SharedBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  // The single pair becomes a one-entry map under a user key; `value` must convert to a string.
  return write_study_attrs(s, AttrMap{{AttrKey::user(key), std::move(value)}});
}

}  // namespace

namespace {

constexpr Param kSetUserAttrsParams[] = {{"attrs"}};
constexpr Signature kSetUserAttrsSig("set_user_attrs", kSetUserAttrsParams, Receiver::kSelf);

PyObject* study_set_user_attrs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kSetUserAttrsSig> a;
  if (!a.parse(args, nargs, kwnames)) return nullptr;
  PyStudy& s = study_of(self);
  ExclusiveBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  AttrMap attrs;
  // Conversion happens under the borrow; a failure returns null before any write.
  if (!attrs_from_py(a.arg<"attrs">(), AttrKind::kUser, &attrs)) return nullptr;
  return write_study_attrs(s, std::move(attrs));
}

}  // namespace

namespace {

// The error of a store that a request to stop (Ctrl-C) came into, which the KeyboardInterrupt raised in its
// place carries as a note: it says what the call left undone, the trial not `done` ("added", "queued").
Error unstored(const Error& error, std::string_view done) {
  // The kind and location are kept, and only the message grows: "disk full" with done "queued"
  // becomes "disk full; the trial was not queued".
  return Error(error.kind(), error.message() + "; the trial was not " + std::string(done), error.location());
}

constexpr Param kEnqueueParams[] = {{"params"}, {"user_attrs", kOptional, "None"}};
constexpr Signature kEnqueueSig("enqueue_trial", kEnqueueParams, Receiver::kSelf);

PyObject* study_enqueue_trial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kEnqueueSig> a;
  BorrowedDict params;
  std::optional<BorrowedDict> user_attrs;
  if (!a.parse(args, nargs, kwnames) || !a.get<"params">(&params) || !a.get_optional<"user_attrs">(&user_attrs)) {
    return nullptr;
  }
  PyStudy& s = study_of(self);
  SharedBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  FixedParams fixed;
  // Conversion stops at the first key or value that fails, with that error raised; no partial set
  // is enqueued.
  bool converted = for_each_dict_item(params.dict, [&](PyObject* k, PyObject* v) {
    std::string name;
    CategoryLabel label = CategoryLabel::none();
    if (!from_py(k, &name) || !fixed_value_from_py(v, &label)) return false;
    fixed.insert_or_assign(std::move(name), std::move(label));
    return true;
  });
  if (!converted) return nullptr;
  std::optional<AttrMap> attrs;
  // `attrs` stays nullopt when user_attrs is absent, which is distinct from an empty map.
  if (user_attrs && !attrs_from_py(user_attrs->dict, AttrKind::kUser, &attrs.emplace())) return nullptr;
  // Made before the store so that a stop request arriving during it is kept rather than raised at
  // once.
  StoringResult storing;
  Status status = detached([&] { return s.study.enqueue_trial(fixed, attrs); });
  // If the store failed and a stop was kept, the error gains the "not queued" note.
  if (!status) return raise_error(storing.kept() ? unstored(status.error(), "queued") : status.error());
  // On success, a kept stop is still raised, with text saying the trial was queued first.
  if (storing.kept()) {
    storing.raise_kept_after_store("The trial was queued before the call stopped");
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

namespace {

constexpr Param kAddTrialParams[] = {{"trial"}};
constexpr Signature kAddTrialSig("add_trial", kAddTrialParams, Receiver::kSelf);

PyObject* study_add_trial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kAddTrialSig> a;
  if (!a.parse(args, nargs, kwnames)) return nullptr;
  const PyPersistedTrial* trial = persisted_trial_from_py(a.arg<"trial">());
  if (trial == nullptr) {
    // Adds the argument name to the error that persisted_trial_from_py raised.
    note_argument("trial");
    return nullptr;
  }
  PyStudy& s = study_of(self);
  SharedBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  // A stored-form trial is read through its own storage, which may be another study's, and so are the
  // choices of its categorical parameters.
  std::optional<PersistedTrial> record = trial->record();
  if (!record) return nullptr;
  CategoryChoices choices;
  // Only categorical parameters need their labels; the other kinds are skipped.
  for (const auto& [name, distribution] : record->distributions) {
    const CategoricalDistribution* categorical = distribution.as_categorical();
    if (categorical == nullptr) continue;
    auto labels = trial->category_labels(record->study_id, name, categorical->cardinality);
    // The outer optional marks a failed read, which returns null; an empty inner value means no
    // labels were found, and that parameter gets no entry in `choices`.
    if (!labels) return nullptr;
    if (*labels) choices.emplace(name, std::move(**labels));
  }
  StoringResult storing;
  Status status = detached([&] { return s.study.add_trial(std::move(*record), choices); });
  if (!status) {
    // The converter's fixed text for this kind would not say which parameter disagrees with the study.
    const Error& error = status.error();
    // An empty message falls through to the generic conversion below.
    if (error.kind() == ErrorKind::kIncompatibleDistribution && !error.message().empty()) {
      return raise(PyExc_ValueError, "Incompatible distribution for the parameter: " + error.message());
    }
    return raise_error(storing.kept() ? unstored(error, "added") : error);
  }
  if (storing.kept()) {
    storing.raise_kept_after_store("The trial was added before the call stopped");
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

// Each row joins the C entry point, its parsed signature and its docstring, for the Study method
// table.
PyMethodDef study_get_trials_method() {
  return method_def<study_get_trials, kGetTrialsSig, "The study's trials, only those in `states` when given.">();
}

PyMethodDef study_get_user_attr_method() {
  return method_def<study_get_user_attr, kGetUserAttrSig,
                    "The study's user attribute `key`, passed through decoder when given; default when missing.">();
}

PyMethodDef study_set_user_attr_method() {
  return method_def<study_set_user_attr, kSetUserAttrSig, "Sets one user attribute of the study.">();
}

PyMethodDef study_set_user_attrs_method() {
  return method_def<study_set_user_attrs, kSetUserAttrsSig,
                    "Sets several user attributes of the study; others are kept.">();
}

PyMethodDef study_enqueue_trial_method() {
  return method_def<study_enqueue_trial, kEnqueueSig,
                    "Stores a waiting trial with fixed parameter values; the next ask runs it.">();
}

PyMethodDef study_add_trial_method() {
  return method_def<study_add_trial, kAddTrialSig, "Stores a copy of a PersistedTrial as a new trial of this study.">();
}

}  // namespace corvane::py
