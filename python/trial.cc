#include "python/trial.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/format.h"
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

struct PyTrial {
  PyTrial(Trial core, PyRef storage_object)
      : trial(std::move(core)), sampler_share(trial.sampler()), storage(std::move(storage_object)) {}

  Trial trial;
  // A user sampler's reference: a sampler keeping its trials closes a cycle that the collector must see.
  SamplerObjectShare sampler_share;
  PyRef storage;  // the study's Python storage object
  BorrowFlag borrow;
};

PyTrial& trial_of(PyObject* self) { return unbox<PyTrial>(self); }

// Runs `get(trial)` (returning a PyRef) under a shared borrow.
template <typename Get>
PyObject* read_trial(PyObject* self, Get&& get) {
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

// The text of a bound in a message.
std::string bound_text(double v) { return format_float_plain(v); }
std::string bound_text(std::int64_t v) { return std::to_string(v); }

// No sampler can draw from an empty range, a log scale reaching zero or below, or a grid of zero or
// negative steps, and an enqueued value would have the storage record such a distribution: such arguments
// are refused first.
template <typename T>
bool check_range(const std::string& name, T low, T high, std::optional<T> step, bool log) {
  if (!(low <= high)) {
    return raise(PyExc_ValueError, "Invalid range for parameter '" + name + "': expected low <= high, got low=" +
                                       bound_text(low) + " and high=" + bound_text(high) + ".");
  }
  if (log && !(low > 0)) {
    return raise(PyExc_ValueError, "Invalid range for parameter '" + name +
                                       "': a log scale needs low > 0, got low=" + bound_text(low) + ".");
  }
  if (step && !(*step > 0)) {
    return raise(PyExc_ValueError,
                 "Invalid step for parameter '" + name + "': expected a step above 0, got " + bound_text(*step) + ".");
  }
  return true;
}

Raised raise_suggest_error(const Error& error, std::string_view kind) {
  if (error.kind() == ErrorKind::kUnsupportedMultiObjective) {
    return raise(PyExc_RuntimeError, "The TPE sampler of corvane currently only supports single objective study.");
  }
  return raise(PyExc_RuntimeError, "Failed to suggest " + std::string(kind) + ": " + error.to_string());
}

constexpr Param kFloatParams[] = {{"name"}, {"low"}, {"high"}, {"step", kOptional}, {"log", kOptional}};
constexpr Signature kFloatSig("suggest_float", kFloatParams);

PyObject* suggest_float(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  std::string name;
  FloatDistribution d{0, 0, std::nullopt, false};
  if (!a.parse(kFloatSig, args, nargs, kwnames) || !a.get(0, &name) || !a.get(1, &d.low) || !a.get(2, &d.high) ||
      !a.get_optional(3, &d.step) || !a.get(4, &d.log)) {
    return nullptr;
  }
  PyTrial& t = trial_of(self);
  ExclusiveBorrow borrow(t.borrow);
  if (!borrow || !check_range(name, d.low, d.high, d.step, d.log)) return nullptr;
  // The core aligns the upper bound of a stepped range to its grid itself.
  Result<double> value = detached([&] { return t.trial.suggest(name, d); });
  if (!value) return raise_suggest_error(value.error(), "float");
  return to_py(*value).release();
}

constexpr Param kIntParams[] = {{"name"}, {"low"}, {"high"}, {"step", kOptional}, {"log", kOptional}};
constexpr Signature kIntSig("suggest_int", kIntParams);

PyObject* suggest_int(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  std::string name;
  IntDistribution d{0, 0, 1, false};
  if (!a.parse(kIntSig, args, nargs, kwnames) || !a.get(0, &name) || !a.get(1, &d.low) || !a.get(2, &d.high) ||
      !a.get(3, &d.step) || !a.get(4, &d.log)) {
    return nullptr;
  }
  PyTrial& t = trial_of(self);
  ExclusiveBorrow borrow(t.borrow);
  if (!borrow || !check_range(name, d.low, d.high, std::optional(d.step), d.log)) return nullptr;
  // The core aligns the upper bound of a stepped range to its grid itself.
  Result<double> value = detached([&] { return t.trial.suggest(name, d); });
  if (!value) return raise_suggest_error(value.error(), "int");
  return to_py(truncate_to_i64(*value)).release();
}

constexpr Param kCategoricalParams[] = {{"name"}, {"choices"}};
constexpr Signature kCategoricalSig("suggest_categorical", kCategoricalParams);

PyObject* suggest_categorical(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  std::string name;
  if (!a.parse(kCategoricalSig, args, nargs, kwnames) || !a.get(0, &name)) return nullptr;
  if (!check_sequence(a[1])) {
    note_argument("choices");
    return nullptr;
  }
  PyTrial& t = trial_of(self);
  ExclusiveBorrow borrow(t.borrow);
  if (!borrow) return nullptr;
  std::vector<CategoryLabel> choices;
  if (!from_py(a[1], &choices)) return nullptr;
  if (choices.empty()) {
    return raise(PyExc_ValueError, "Invalid choices for parameter '" + name + "': choices must not be empty.");
  }
  Result<CategoryLabel> chosen = detached([&] { return t.trial.suggest_categorical_enum(name, choices); });
  if (!chosen) return raise_suggest_error(chosen.error(), "categorical");
  return category_label_to_py(*chosen).release();
}

// Runs the attribute write `op(trial)` (returning a Status) with the interpreter released, since it
// waits for the storage lock; `describe` turns its error into the RuntimeError text.
template <typename Op, typename Describe>
PyObject* write_attrs(PyTrial& t, Op&& op, Describe&& describe) {
  Status status = detached([&] { return op(t.trial); });
  if (!status) return raise(PyExc_RuntimeError, describe(status.error()));
  Py_RETURN_NONE;
}

constexpr Param kSetUserAttrParams[] = {{"key"}, {"value"}};
constexpr Signature kSetUserAttrSig("set_user_attr", kSetUserAttrParams);

PyObject* set_user_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  std::string key, value;
  if (!a.parse(kSetUserAttrSig, args, nargs, kwnames) || !a.get(0, &key) || !a.get(1, &value)) return nullptr;
  PyTrial& t = trial_of(self);
  ExclusiveBorrow borrow(t.borrow);
  if (!borrow) return nullptr;
  return write_attrs(
      t, [&](Trial& trial) { return trial.set_user_attr(key, std::move(value)); },
      [](const Error& e) { return error_kind_text("Failed to set user attr", e); });
}

constexpr Param kSetUserAttrsParams[] = {{"attrs"}};
constexpr Signature kSetUserAttrsSig("set_user_attrs", kSetUserAttrsParams);

PyObject* set_user_attrs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  std::unordered_map<std::string, std::string> attrs;
  if (!a.parse(kSetUserAttrsSig, args, nargs, kwnames)) return nullptr;
  PyTrial& t = trial_of(self);
  ExclusiveBorrow borrow(t.borrow);
  if (!borrow || !from_py(a[0], &attrs)) return nullptr;
  return write_attrs(
      t, [&](Trial& trial) { return trial.set_user_attrs(attrs); },
      [](const Error& e) { return error_kind_text("Failed to set user attrs", e); });
}

PyObject* write_constraints(PyTrial& t, const std::unordered_map<std::string, double>& constraints) {
  return write_attrs(
      t, [&](Trial& trial) { return trial.set_constraints(constraints); },
      [](const Error& e) { return "Failed to set constraints: " + e.to_string(); });
}

constexpr Param kSetConstraintParams[] = {{"key"}, {"value"}};
constexpr Signature kSetConstraintSig("set_constraint", kSetConstraintParams);

PyObject* set_constraint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  std::string key;
  double value = 0;
  if (!a.parse(kSetConstraintSig, args, nargs, kwnames) || !a.get(0, &key) || !a.get(1, &value)) return nullptr;
  PyTrial& t = trial_of(self);
  ExclusiveBorrow borrow(t.borrow);
  if (!borrow) return nullptr;
  return write_constraints(t, {{key, value}});
}

constexpr Param kSetConstraintsParams[] = {{"constraints"}};
constexpr Signature kSetConstraintsSig("set_constraints", kSetConstraintsParams);

PyObject* set_constraints(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  std::unordered_map<std::string, double> constraints;
  if (!a.parse(kSetConstraintsSig, args, nargs, kwnames)) return nullptr;
  PyTrial& t = trial_of(self);
  ExclusiveBorrow borrow(t.borrow);
  if (!borrow || !from_py(a[0], &constraints)) return nullptr;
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
    {"suggest_float", method<suggest_float>(), METH_FASTCALL | METH_KEYWORDS,
     "suggest_float($self, name, low, high, step=None, log=False)\n--\n\nA float in [low, high]."},
    {"suggest_int", method<suggest_int>(), METH_FASTCALL | METH_KEYWORDS,
     "suggest_int($self, name, low, high, step=1, log=False)\n--\n\nAn integer in [low, high]."},
    {"suggest_categorical", method<suggest_categorical>(), METH_FASTCALL | METH_KEYWORDS,
     "suggest_categorical($self, name, choices)\n--\n\nOne of choices (bool, int, float, str or None values)."},
    {"set_user_attr", method<set_user_attr>(), METH_FASTCALL | METH_KEYWORDS,
     "set_user_attr($self, key, value)\n--\n\nSets one user attribute of the trial."},
    {"set_user_attrs", method<set_user_attrs>(), METH_FASTCALL | METH_KEYWORDS,
     "set_user_attrs($self, attrs)\n--\n\nSets several user attributes of the trial."},
    {"set_constraint", method<set_constraint>(), METH_FASTCALL | METH_KEYWORDS,
     "set_constraint($self, key, value)\n--\n\nRecords one constraint value; a set constraint never changes."},
    {"set_constraints", method<set_constraints>(), METH_FASTCALL | METH_KEYWORDS,
     "set_constraints($self, constraints)\n--\n\nRecords several constraint values at once."},
    {nullptr, nullptr, 0, nullptr},
};

int trial_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const PyTrial& t = trial_of(self);
  Py_VISIT(t.storage.get());
  return t.sampler_share.traverse(visit, arg);
}

// The trial stays usable; only its storage property answers None afterwards.
int trial_clear(PyObject* self) {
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

PyType_Spec kSpec = {"corvane.Trial", sizeof(Boxed<PyTrial>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC, kSlots};
constinit TypeCell trial_class(&kSpec);

}  // namespace

PyTypeObject* trial_type() { return trial_class.get(); }

PyRef trial_to_py(Trial trial, PyRef storage) {
  return box(trial_type(), PyTrial(std::move(trial), std::move(storage)));
}

}  // namespace corvane::py
