/*
 * Defines the Python class Study around a core Study. The constructor resolves storage, sampler
 * and a new trial queue, and checks the stored directions under the storage lock. ask and tell run
 * the core operations with the interpreter released and turn trials into Python objects. The
 * object keeps the Python storage, sampler and queue objects it was built from, and it takes part
 * in garbage collection so that cycles through them can be broken.
 */
#include "python/study.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/args.h"
#include "python/binding/gil.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"
#include "python/direction.h"
#include "python/exception.h"
#include "python/objective_result.h"
#include "python/optimize.h"
#include "python/persisted_trial.h"
#include "python/storage/read.h"
#include "python/storage/trial_queue/in_memory.h"
#include "python/storage/write.h"
#include "python/study_accessors.h"
#include "python/study_args.h"
#include "python/study_record.h"
#include "python/trial.h"
#include "python/trial_state.h"

namespace corvane::py {
namespace {

constexpr Param kNewParams[] = {{"study_id"}, {"name"}, {"directions"}, {"storage"}, {"sampler"}};
constexpr Signature kNewSig("Study", kNewParams);
constexpr Signature kAskSig("ask", Receiver::kSelf);

// A Study over a study id taken as given: a wrong id shows only at the first storage operation. A stored
// study must come with its own directions, else ValueError (check_stored_directions). The sampler has no
// default and the queue is always new.
PyObject* study_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  std::uint32_t study_id = 0;
  std::string name;
  std::vector<Direction> directions;
  if (!a.parse(args, kwargs) || !a.get<"study_id">(&study_id) || !a.get<"name">(&name) ||
      !a.get<"directions">(&directions)) {
    return nullptr;
  }
  Resolved<SharedStorage> storage;
  Resolved<SharedSampler> sampler;
  Resolved<SharedTrialQueue> queue;
  // Study takes no queue argument, so into_trial_queue is given null.
  if (!resolve_storage(a.arg<"storage">(), &storage) || !resolve_sampler(a.arg<"sampler">(), &sampler) ||
      !into_trial_queue(nullptr, &queue)) {
    return nullptr;
  }
  // A refused lock raises RuntimeError worded from kStorageGuardFailed. A direction mismatch is
  // raised only after the lock is given up.
  bool checked = with_storage_written(*storage.handle, kStorageGuardFailed, [&](Storage& stored) {
    Status status = check_stored_directions(stored, study_id, directions);
    // nullopt means no failure to with_storage_written; the error is moved out of the status.
    return status ? std::optional<PendingError>() : std::optional<PendingError>(std::move(status).error());
  });
  if (!checked) return nullptr;
  // The core handles move into the core study and the Python objects into PyStudy; the Resolved
  // values are left moved-from.
  Study study(std::move(name), std::move(directions), std::move(storage.handle), std::move(sampler.handle),
              std::move(queue.handle), study_id);
  PyRef self = box(
      type, PyStudy(std::move(study), std::move(storage.object), std::move(sampler.object), std::move(queue.object)));
  return self.release();
}

// The interpreter may clear a study that sits in a reference cycle (a storage object that refers back
// to it); the core study stays usable, only the three properties then answer None.
int study_traverse(PyObject* self, visitproc visit, void* arg) {
  // A heap type's instances hold a reference to their type, so it is visited too.
  Py_VISIT(Py_TYPE(self));
  const PyStudy& s = study_of(self);
  Py_VISIT(s.storage.get());
  Py_VISIT(s.sampler.get());
  Py_VISIT(s.trial_queue.get());
  // The sampler share reports its own references, and its result is the traversal's result.
  return s.sampler_share.traverse(visit, arg);
}

int study_clear(PyObject* self) {
  PyStudy& s = study_of(self);
  s.storage = PyRef();
  s.sampler = PyRef();
  s.trial_queue = PyRef();
  return 0;
}

// For example, study 3 named "s" with Minimize then Maximize gives "id=3 name=s
// directions=[Minimize, Maximize]"; any direction other than kMaximize prints Minimize.
std::string study_text(const Study& study) {
  std::string out = "id=" + std::to_string(study.study_id()) + " name=" + study.name() + " directions=[";
  for (std::size_t i = 0; i < study.directions().size(); ++i) {
    if (i > 0) out += ", ";
    out += study.directions()[i] == Direction::kMaximize ? "Maximize" : "Minimize";
  }
  return out + "]";
}

PyObject* study_str(PyObject* self) { return to_py(study_text(study_of(self).study)).release(); }

PyObject* study_repr(PyObject* self) {
  // PyType_GetName gives the object's own class name, so a subclass shows up in repr under its
  // name, as in "MyStudy(id=...)".
  PyRef class_name = PyRef::steal(PyType_GetName(Py_TYPE(self)));
  if (!class_name) return nullptr;
  return PyUnicode_FromFormat("%U(%s)", class_name.get(), study_text(study_of(self).study).c_str());
}

PyObject* study_id_getter(PyObject* self, void*) {
  // Each getter and method takes a SharedBorrow of the study first and returns null when the
  // borrow is refused.
  SharedBorrow borrow(study_of(self).borrow);
  if (!borrow) return nullptr;
  return to_py(study_of(self).study.study_id()).release();
}

PyObject* study_name_getter(PyObject* self, void*) {
  SharedBorrow borrow(study_of(self).borrow);
  if (!borrow) return nullptr;
  return to_py(study_of(self).study.name()).release();
}

PyObject* study_ask(PyObject* self, PyObject*) {
  PyStudy& s = study_of(self);
  SharedBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  Result<Trial> trial = detached([&] { return s.study.ask(); });
  if (!trial) return raise_error(trial.error());
  // The number is saved before the trial is moved into trial_to_py, so the fallback tell below can
  // still name it.
  const std::uint32_t number = trial->number();
  PyRef made;
  // Both a false run_sealed and a null made take the failure path below.
  if (run_sealed([&] { made = trial_to_py(std::move(*trial), s.storage.copy()); }) && made) return made.release();
  // The trial runs, yet its handle never reaches the caller, who could not tell it: it is told failed
  // here (as far as that works), so that it does not stay running for ever, and the failure is raised.
  PyRef failure = take_exception();
  (void)detached([&] { return s.study.tell(number, TrialStateValues::fail()); });
  // The exception was taken out before the tell and is put back after it, so the caller sees the
  // conversion's failure; the tell's result is ignored.
  restore_exception(std::move(failure));
  return nullptr;
}

// The final state that tell writes for `values` (null when not given) and `state`; nullopt with the
// Python error set. Values without a state that cannot complete the trial fail it after a warning;
// with the state COMPLETE they are refused.
std::optional<TrialStateValues> told_state(PyObject* values, const std::optional<TrialState>& state,
                                           std::size_t n_directions) {
  // For example, tell(n) with neither values nor state raises ValueError, while tell(n,
  // state=PRUNED) stores a pruned trial and ignores any values.
  if (!state && values == nullptr) {
    raise(PyExc_ValueError, "Either state or values must be specified");
    return std::nullopt;
  }
  // With no state given, the values decide, as though the state were COMPLETE.
  switch (state.value_or(TrialState::kComplete)) {
    case TrialState::kRunning: raise(PyExc_ValueError, "Cannot tell running trials with values"); return std::nullopt;
    case TrialState::kWaiting: raise(PyExc_ValueError, "Cannot tell waiting trials with values"); return std::nullopt;
    case TrialState::kPruned: return TrialStateValues::pruned();
    case TrialState::kFail: return TrialStateValues::fail();
    case TrialState::kComplete: break;
  }
  if (values == nullptr) {
    raise(PyExc_ValueError, "values must be specified when state is COMPLETE");
    return std::nullopt;
  }
  std::optional<std::vector<double>> converted = objective_result_to_values(values);
  if (!converted) return std::nullopt;
  // told_values_fault gives a reason when the converted values cannot complete a trial with
  // n_directions objectives, and nothing when they can.
  std::optional<std::string> reason = told_values_fault(*converted, n_directions);
  if (!reason) return TrialStateValues::complete(std::move(*converted));
  if (state) {
    raise(PyExc_ValueError, *reason);
    return std::nullopt;
  }
  // A raising warning leaves the trial running: the caller may still tell it.
  if (!warn_user(*reason)) return std::nullopt;
  return TrialStateValues::fail();
}

constexpr Param kTellParams[] = {{"number"}, {"values", kOptional, "None"}, {"state", kOptional, "None"}};
constexpr Signature kTellSig("tell", kTellParams, Receiver::kSelf);

PyObject* study_tell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kTellSig> a;
  std::uint32_t number = 0;
  std::optional<TrialState> state;
  // Only number is required; a state that is not given leaves state empty.
  if (!a.parse(args, nargs, kwnames) || !a.get<"number">(&number) || !a.get_optional<"state">(&state)) return nullptr;
  PyStudy& s = study_of(self);
  SharedBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  std::optional<TrialStateValues> state_values =
      told_state(a.given_or_null<"values">(), state, s.study.directions().size());
  if (!state_values) return nullptr;

  // storing spans the core tell. When it has kept an error, that error is raised, given
  // stored_before_stop of the told trial, and no trial object is returned.
  StoringResult storing;
  Result<TrialRef> told = detached([&] { return s.study.tell(number, std::move(*state_values)); });
  if (!told) return raise_error_prefixed("Failed to tell", told.error());
  if (storing.kept()) {
    storing.raise_kept_after_store(stored_before_stop(*told));
    return nullptr;
  }
  // The returned object reads the trial through the storage, as it is at each access.
  PyPersistedTrial::Stored handle{told->state, told->trial_id, told->study_id, told->number, s.study.storage()};
  return persisted_trial_to_py(PyPersistedTrial::stored(std::move(handle))).release();
}

// ask and tell are defined in this file; the other rows are built by the study_*_method functions.
PyMethodDef kMethods[] = {
    study_optimize_method(),
    method_def<study_ask, kAskSig, "Starts the next trial and returns it.">(),
    method_def<study_tell, kTellSig, "Finishes trial `number` with its values or a state; returns the stored trial.">(),
    study_enqueue_trial_method(),
    study_add_trial_method(),
    study_set_user_attr_method(),
    study_set_user_attrs_method(),
    study_get_user_attr_method(),
    study_get_trials_method(),
    {nullptr, nullptr, 0, nullptr},
};

// Every property has a null setter, so all are read-only; each getter runs through sealed.
PyGetSetDef kGetSet[] = {
    {"best_trial", sealed<study_best_trial>, nullptr, "The best complete trial of a one-objective study.", nullptr},
    {"trials", sealed<study_trials>, nullptr, "Every trial of the study, in number order.", nullptr},
    {"user_attrs", sealed<study_user_attrs>, nullptr, "The study's user attributes, a new dict.", nullptr},
    {"_study_id", sealed<study_id_getter>, nullptr, "The study's id in its storage.", nullptr},
    {"study_name", sealed<study_name_getter>, nullptr, "The study's name.", nullptr},
    {"_storage", sealed<study_storage>, nullptr, "The storage object the study was built from.", nullptr},
    {"sampler", sealed<study_sampler>, nullptr, "The sampler object of the study.", nullptr},
    {"trial_queue", sealed<study_trial_queue>, nullptr, "The trial-queue object of the study.", nullptr},
    {"directions", sealed<study_directions>, nullptr, "One StudyDirection per objective.", nullptr},
    {"best_trials", sealed<study_best_trials>, nullptr, "The complete trials no other one dominates.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The dealloc, traverse and clear slots together let the collector break cycles between a study
// and its storage, sampler or queue objects.
PyType_Slot kSlots[] = {
    {Py_tp_new, slot<study_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_gc_boxed<PyStudy>)},
    {Py_tp_traverse, reinterpret_cast<void*>(study_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(study_clear)},
    {Py_tp_str, slot<study_str>()},
    {Py_tp_repr, slot<study_repr>()},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(signature_doc<kNewSig,
                                                "A study stored in a storage: run trials with optimize, or ask "
                                                "and tell.">())},
    {0, nullptr},
};

// Unlike the queue classes, Study can be subclassed, and its GC flag is what makes the traverse
// and clear slots take effect.
PyType_Spec kSpec = {"corvane.Study", sizeof(Boxed<PyStudy>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, kSlots};
constinit TypeCell study_class(&kSpec);

}  // namespace

PyTypeObject* study_type() { return study_class.get(); }

// Always makes an object of the base Study class, from a core study and the Python objects it was
// built from.
PyRef study_to_py(Study study, PyRef storage, PyRef sampler, PyRef trial_queue) {
  return box(study_type(), PyStudy(std::move(study), std::move(storage), std::move(sampler), std::move(trial_queue)));
}

}  // namespace corvane::py
