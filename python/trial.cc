/*
 * Gives Python the running-trial object that an objective receives, a record around a core Trial
 * that is built only through trial_to_py. Getters take a shared borrow on the record, while each
 * suggest and each attribute or constraint write takes an exclusive one. The borrow is held while
 * the core call runs with the interpreter released, so a second call on the same object fails at
 * once instead of racing it. Core errors are turned into Python exceptions with the method's own
 * wording. The storage object and the sampler share are reported to the garbage collector, and
 * clearing drops only the storage.
 */
#include "python/trial.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "python/binding/args.h"
#include "python/binding/borrow.h"
#include "python/binding/gil.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"
#include "python/category_label.h"
#include "python/exception.h"
#include "python/sampler/to_native.h"

namespace corvane::py {
namespace {

// Members are initialised in declaration order, so `trial` is already moved in when
// `sampler_share` reads `trial.sampler()`; moving `sampler_share` above `trial` would make it read
// a moved-from or unbuilt object.
struct PyTrial {
  PyTrial(Trial core, PyRef storage_object)
      : trial(std::move(core)), sampler_share(trial.sampler()), storage(std::move(storage_object)) {}

  Trial trial;
  // A user sampler's reference: a sampler keeping its trials closes a cycle that the collector must see.
  SamplerObjectShare sampler_share;
  // It can be emptied by trial_clear, which is why storage_getter checks it before copying.
  PyRef storage;  // the study's Python storage object
  // The borrow is shared by getters and exclusive for suggest and for every setter; when it cannot
  // be taken, the method returns null at once.
  BorrowFlag borrow;
};

PyTrial& trial_of(PyObject* self) { return unbox<PyTrial>(self); }

// Runs `get(trial)` (returning a PyRef) under a shared borrow.
template <typename Get>
PyObject* read_trial(PyObject* self, Get&& get) {
  // The borrow lives until `get` has built its result, so the read never overlaps an exclusive
  // call on the same object.
  PyTrial& t = trial_of(self);
  SharedBorrow borrow(t.borrow);
  if (!borrow) return nullptr;
  return get(t).release();
}

PyObject* trial_id_getter(PyObject* self, void*) {
  return read_trial(self, [](const PyTrial& t) { return to_py(t.trial.trial_id()); });
}
PyObject* study_id_getter(PyObject* self, void*) {
  return read_trial(self, [](const PyTrial& t) { return to_py(t.trial.study_id()); });
}
PyObject* number_getter(PyObject* self, void*) {
  return read_trial(self, [](const PyTrial& t) { return to_py(t.trial.number()); });
}
PyObject* storage_getter(PyObject* self, void*) {
  // Null only once the garbage collector has cleared the study's objects.
  return read_trial(self, [](const PyTrial& t) { return t.storage ? t.storage.copy() : PyRef::none(); });
}
// Only what was set through this object: attributes stored otherwise (an enqueued trial's) do not show.
PyObject* user_attrs_getter(PyObject* self, void*) {
  return read_trial(self, [](const PyTrial& t) {
    return dict_of(t.trial.get_user_attrs(), [](const std::string& v) { return to_py(v); });
  });
}

// No sampler can draw from a distribution that sampling_fault finds fault with, and an enqueued value
// would have the storage record it: such arguments are refused first, with ValueError.
bool check_sampleable(const std::string& name, const Distribution& distribution) {
  // A fault such as an empty or inverted range becomes a ValueError before any sampler or storage
  // is reached; the function returns false through `raise`.
  if (std::optional<std::string> fault = sampling_fault(distribution, name)) return raise(PyExc_ValueError, *fault);
  return true;
}

Raised raise_suggest_error(const Error& error, std::string_view kind) {
  // A multi-objective study gets this fixed RuntimeError; every other error is prefixed, as in
  // "Failed to suggest float".
  if (error.kind() == ErrorKind::kUnsupportedMultiObjective) {
    return raise(PyExc_RuntimeError, "The TPE sampler of corvane currently only supports single objective study.");
  }
  return raise_error_prefixed("Failed to suggest " + std::string(kind), error);
}

constexpr Param kFloatParams[] = {
    {"name"}, {"low"}, {"high"}, {"step", kOptional, "None"}, {"log", kOptional, "False"}};
constexpr Signature kFloatSig("suggest_float", kFloatParams, Receiver::kSelf);

PyObject* suggest_float(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kFloatSig> a;
  std::string name;
  // These placeholders are overwritten by the parse; `step` stays nullopt when None is passed,
  // which selects an unstepped range.
  FloatDistribution d{0, 0, std::nullopt, false};
  if (!a.parse(args, nargs, kwnames) || !a.get<"name">(&name) || !a.get<"low">(&d.low) || !a.get<"high">(&d.high) ||
      !a.get_optional<"step">(&d.step) || !a.get<"log">(&d.log)) {
    return nullptr;
  }
  PyTrial& t = trial_of(self);
  // The exclusive borrow is taken before the interpreter is released, so no other thread can use
  // this trial while the core samples.
  ExclusiveBorrow borrow(t.borrow);
  if (!borrow || !check_sampleable(name, d)) return nullptr;
  // The core aligns the upper bound of a stepped range to its grid itself.
  Result<double> value = detached([&] { return t.trial.suggest(name, d); });
  if (!value) return raise_suggest_error(value.error(), "float");
  return to_py(*value).release();
}

constexpr Param kIntParams[] = {{"name"}, {"low"}, {"high"}, {"step", kOptional, "1"}, {"log", kOptional, "False"}};
constexpr Signature kIntSig("suggest_int", kIntParams, Receiver::kSelf);

PyObject* suggest_int(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kIntSig> a;
  std::string name;
  // The step defaults to 1, the same default the signature declares.
  IntDistribution d{0, 0, 1, false};
  if (!a.parse(args, nargs, kwnames) || !a.get<"name">(&name) || !a.get<"low">(&d.low) || !a.get<"high">(&d.high) ||
      !a.get<"step">(&d.step) || !a.get<"log">(&d.log)) {
    return nullptr;
  }
  PyTrial& t = trial_of(self);
  ExclusiveBorrow borrow(t.borrow);
  if (!borrow || !check_sampleable(name, d)) return nullptr;
  // The core aligns the upper bound of a stepped range to its grid itself.
  Result<double> value = detached([&] { return t.trial.suggest(name, d); });
  if (!value) return raise_suggest_error(value.error(), "int");
  // The core returns every value as a double; `truncate_to_i64` turns, for example, 3.0 into the
  // Python int 3.
  return to_py(truncate_to_i64(*value)).release();
}

constexpr Param kCategoricalParams[] = {{"name"}, {"choices"}};
constexpr Signature kCategoricalSig("suggest_categorical", kCategoricalParams, Receiver::kSelf);

PyObject* suggest_categorical(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kCategoricalSig> a;
  std::string name;
  if (!a.parse(args, nargs, kwnames) || !a.get<"name">(&name)) return nullptr;
  // The sequence check runs before the borrow, and note_argument tags the raised error with the
  // argument name "choices".
  if (!check_sequence(a.arg<"choices">())) {
    note_argument("choices");
    return nullptr;
  }
  PyTrial& t = trial_of(self);
  ExclusiveBorrow borrow(t.borrow);
  if (!borrow) return nullptr;
  std::vector<CategoryLabel> choices;
  // Choices are converted only under the borrow, because conversion can run Python code.
  if (!from_py(a.arg<"choices">(), &choices)) return nullptr;
  // Only the number of choices is validated; the core samples an index and
  // suggest_categorical_enum maps it back to one of the labels.
  if (!check_sampleable(name, CategoricalDistribution{choices.size()})) return nullptr;
  Result<CategoryLabel> chosen = detached([&] { return t.trial.suggest_categorical_enum(name, choices); });
  if (!chosen) return raise_suggest_error(chosen.error(), "categorical");
  return category_label_to_py(*chosen).release();
}

// Runs the attribute write `op(trial)` (returning a Status) with the interpreter released, since it
// waits for the storage lock; `raise_failure` raises its error in the method's wording.
template <typename Op, typename RaiseFailure>
PyObject* write_attrs(PyTrial& t, Op&& op, RaiseFailure&& raise_failure) {
  // The interpreter is released because the write waits for the storage lock; the exclusive borrow
  // held by the caller keeps the record alive and unshared meanwhile.
  Status status = detached([&] { return op(t.trial); });
  if (!status) return raise_failure(status.error());
  Py_RETURN_NONE;
}

constexpr Param kSetUserAttrParams[] = {{"key"}, {"value"}};
constexpr Signature kSetUserAttrSig("set_user_attr", kSetUserAttrParams, Receiver::kSelf);

PyObject* set_user_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kSetUserAttrSig> a;
  std::string key, value;
  if (!a.parse(args, nargs, kwnames) || !a.get<"key">(&key) || !a.get<"value">(&value)) return nullptr;
  PyTrial& t = trial_of(self);
  ExclusiveBorrow borrow(t.borrow);
  if (!borrow) return nullptr;
  // `value` is moved into the core call; the lambda runs once, inside write_attrs.
  return write_attrs(
      t, [&](Trial& trial) { return trial.set_user_attr(key, std::move(value)); },
      [](const Error& e) { return raise_error_kind("Failed to set user attr", e); });
}

constexpr Param kSetUserAttrsParams[] = {{"attrs"}};
constexpr Signature kSetUserAttrsSig("set_user_attrs", kSetUserAttrsParams, Receiver::kSelf);

PyObject* set_user_attrs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kSetUserAttrsSig> a;
  std::unordered_map<std::string, std::string> attrs;
  if (!a.parse(args, nargs, kwnames)) return nullptr;
  PyTrial& t = trial_of(self);
  ExclusiveBorrow borrow(t.borrow);
  // The borrow is taken before `attrs` is converted, and its failure comes first.
  if (!borrow || !from_py(a.arg<"attrs">(), &attrs)) return nullptr;
  return write_attrs(
      t, [&](Trial& trial) { return trial.set_user_attrs(attrs); },
      [](const Error& e) { return raise_error_kind("Failed to set user attrs", e); });
}

PyObject* write_constraints(PyTrial& t, const std::unordered_map<std::string, double>& constraints) {
  return write_attrs(
      t, [&](Trial& trial) { return trial.set_constraints(constraints); },
      [](const Error& e) { return raise_error_prefixed("Failed to set constraints", e); });
}

constexpr Param kSetConstraintParams[] = {{"key"}, {"value"}};
constexpr Signature kSetConstraintSig("set_constraint", kSetConstraintParams, Receiver::kSelf);

PyObject* set_constraint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kSetConstraintSig> a;
  std::string key;
  double value = 0;
  if (!a.parse(args, nargs, kwnames) || !a.get<"key">(&key) || !a.get<"value">(&value)) return nullptr;
  PyTrial& t = trial_of(self);
  ExclusiveBorrow borrow(t.borrow);
  if (!borrow) return nullptr;
  // A single constraint goes through the same map path as set_constraints, so both share one error
  // wording.
  return write_constraints(t, {{key, value}});
}

constexpr Param kSetConstraintsParams[] = {{"constraints"}};
constexpr Signature kSetConstraintsSig("set_constraints", kSetConstraintsParams, Receiver::kSelf);

PyObject* set_constraints(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kSetConstraintsSig> a;
  std::unordered_map<std::string, double> constraints;
  if (!a.parse(args, nargs, kwnames)) return nullptr;
  PyTrial& t = trial_of(self);
  ExclusiveBorrow borrow(t.borrow);
  // The borrow is taken before `constraints` is converted, and its failure comes first.
  if (!borrow || !from_py(a.arg<"constraints">(), &constraints)) return nullptr;
  return write_constraints(t, constraints);
}

PyGetSetDef kGetSet[] = {
    {"_trial_id", sealed<trial_id_getter>, nullptr, "The trial's id in its storage.", nullptr},
    {"study_id", sealed<study_id_getter>, nullptr, "The id of the trial's study.", nullptr},
    {"number", sealed<number_getter>, nullptr, "The trial's number within its study.", nullptr},
    {"storage", sealed<storage_getter>, nullptr, "The storage object of the trial's study.", nullptr},
    {"user_attrs", sealed<user_attrs_getter>, nullptr, "The user attributes set through this object.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    method_def<suggest_float, kFloatSig, "A float in [low, high].">(),
    method_def<suggest_int, kIntSig, "An integer in [low, high].">(),
    method_def<suggest_categorical, kCategoricalSig, "One of choices (bool, int, float, str or None values).">(),
    method_def<set_user_attr, kSetUserAttrSig, "Sets one user attribute of the trial.">(),
    method_def<set_user_attrs, kSetUserAttrsSig, "Sets several user attributes of the trial.">(),
    method_def<set_constraint, kSetConstraintSig, "Records one constraint value; a set constraint never changes.">(),
    method_def<set_constraints, kSetConstraintsSig, "Records several constraint values at once.">(),
    {nullptr, nullptr, 0, nullptr},
};

// The type is visited because instances of a heap type hold a reference to it; the storage may
// already be null here, which Py_VISIT skips.
int trial_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const PyTrial& t = trial_of(self);
  Py_VISIT(t.storage.get());
  return t.sampler_share.traverse(visit, arg);
}

// The trial stays usable; only its storage property answers None afterwards.
int trial_clear(PyObject* self) {
  // Only the storage reference is dropped; the core trial and its sampler share stay intact.
  trial_of(self).storage = PyRef();
  return 0;
}

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_gc_boxed<PyTrial>)},
    {Py_tp_traverse, reinterpret_cast<void*>(trial_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(trial_clear)},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("A running trial: the objective's source of parameter values.")},
    {0, nullptr},
};

// Instantiation from Python is disallowed, so trial_to_py is the only way a PyTrial is made.
PyType_Spec kSpec = {"corvane.Trial", sizeof(Boxed<PyTrial>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC, kSlots};
constinit TypeCell trial_class(&kSpec);

}  // namespace

PyTypeObject* trial_type() { return trial_class.get(); }

// The core trial and the study's storage object are moved into a new boxed record; a null PyRef
// signals failure with a Python error set.
PyRef trial_to_py(Trial trial, PyRef storage) {
  return box(trial_type(), PyTrial(std::move(trial), std::move(storage)));
}

}  // namespace corvane::py
