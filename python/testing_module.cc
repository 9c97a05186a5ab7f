// corvane._corvane_testing: hooks for the Python tests, a module of their own so that the real module's
// registration stays exactly what users see, built into the same file so that both share one set of
// classes (python/CMakeLists.txt, CORVANE_PYTHON_TESTING). It drives a core in-memory storage directly
// (to make storage-backed PersistedTrial handles and live attribute views, discard trials, delete
// studies and poison the storage lock), also the core storage of an InMemoryStorage object, raises any
// core Error through the converter, trips an internal fault, and poisons a trial queue's lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <map>
#include <stdexcept>

#include "core/check.h"
#include "core/in_memory_storage.h"
#include "core/string_interner.h"
#include "python/binding/args.h"
#include "python/binding/gil.h"
#include "python/binding/module_def.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"
#include "python/distribution.h"
#include "python/exception.h"
#include "python/lock_wait_hook.h"
#include "python/persisted_study.h"
#include "python/persisted_trial.h"
#include "python/storage/arguments.h"
#include "python/storage/to_python.h"
#include "python/storage/trial_queue/arguments.h"
#include "python/trial_reader.h"
#include "python/trial_state.h"

namespace corvane::py {
namespace {

SharedStorage& storage_of(PyObject* self) { return unbox<SharedStorage>(self); }

// Runs `op` on the storage under its write lock and converts its failure.
template <typename Op>
PyObject* with_storage(PyObject* self, Op&& op) {
  auto guard = write_detached(*storage_of(self));
  if (!guard) return raise(PyExc_RuntimeError, "poisoned");
  auto result = op(*guard);
  guard.unlock();
  if (!result) return raise_error(result.error());
  if constexpr (std::is_same_v<decltype(result), Status>) {
    Py_RETURN_NONE;
  } else {
    return to_py(*result).release();
  }
}

constexpr Param kNewParams[] = {{"apply_discard", kOptional, "True"}};
constexpr Signature kNewSig("TestStorage", kNewParams);

PyObject* storage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  bool apply_discard = true;
  if (!a.parse(args, kwargs) || !a.get<"apply_discard">(&apply_discard)) return nullptr;
  return box(type, InMemoryStorage::make_shared(apply_discard)).release();
}

constexpr Param kNameParams[] = {{"name"}};
constexpr Signature kCreateStudySig("create_study", kNameParams, Receiver::kSelf);

PyObject* create_study(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kCreateStudySig> a;
  std::string name;
  if (!a.parse(args, nargs, kwnames) || !a.get<"name">(&name)) return nullptr;
  return with_storage(self, [&](Storage& s) -> Result<std::uint32_t> {
    auto study = s.create_new_study(name, {Direction::kMinimize});
    if (!study) return study.error();
    return (*study)->study_id;
  });
}

constexpr Param kIdParams[] = {{"id"}};
constexpr Signature kCreateTrialSig("create_trial", kIdParams, Receiver::kSelf);

PyObject* create_trial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kCreateTrialSig> a;
  std::uint32_t study_id = 0;
  if (!a.parse(args, nargs, kwnames) || !a.get<"id">(&study_id)) return nullptr;
  return with_storage(self, [&](Storage& s) -> Result<std::uint32_t> {
    auto trial = s.create_new_trial(study_id);
    if (!trial) return trial.error();
    return (*trial)->trial_id;
  });
}

constexpr Param kSetParamParams[] = {
    {"trial_id"}, {"name"}, {"distribution"}, {"value"}, {"store_labels", kOptional | kKeywordOnly, "True"}};
constexpr Signature kSetParamSig("set_param", kSetParamParams, Receiver::kSelf);

// Records a parameter; a categorical distribution's choices become the study's category labels unless
// store_labels is false.
PyObject* set_param(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kSetParamSig> a;
  std::uint32_t trial_id = 0;
  std::string name;
  PyDistribution d{CategoricalDistribution{0}, std::nullopt};
  double value = 0;
  bool store_labels = true;
  if (!a.parse(args, nargs, kwnames) || !a.get<"trial_id">(&trial_id) || !a.get<"name">(&name) ||
      !a.get<"distribution">(&d) || !a.get<"value">(&value) || !a.get<"store_labels">(&store_labels)) {
    return nullptr;
  }
  return with_storage(self, [&](Storage& s) -> Status {
    if (d.category_labels && store_labels) {
      auto number = s.get_trial(trial_id);
      if (!number) return number.error();
      Status labels = s.set_category_labels((*number)->study_id, name, *d.category_labels);
      if (!labels && labels.error().kind() != ErrorKind::kAttrOverwriteNotAllowed) return labels;
    }
    return s.set_trial_param(trial_id, name, d.distribution, value);
  });
}

constexpr Param kSetAttrParams[] = {{"trial_id"}, {"key"}, {"value"}, {"system", kOptional, "False"}};
constexpr Signature kSetAttrSig("set_attr", kSetAttrParams, Receiver::kSelf);

PyObject* set_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kSetAttrSig> a;
  std::uint32_t trial_id = 0;
  std::string key, value;
  bool system = false;
  if (!a.parse(args, nargs, kwnames) || !a.get<"trial_id">(&trial_id) || !a.get<"key">(&key) ||
      !a.get<"value">(&value) || !a.get<"system">(&system)) {
    return nullptr;
  }
  AttrMap attrs{{system ? AttrKey::system(key) : AttrKey::user(key), value}};
  return with_storage(self, [&](Storage& s) { return s.set_trial_attrs(trial_id, std::move(attrs), false); });
}

constexpr Param kTellParams[] = {{"trial_id"}, {"values", kOptional, "None"}};
constexpr Signature kTellSig("tell", kTellParams, Receiver::kSelf);

// Completes a trial with `values`, or fails it without.
PyObject* tell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kTellSig> a;
  std::uint32_t trial_id = 0;
  std::optional<std::vector<double>> values;
  if (!a.parse(args, nargs, kwnames) || !a.get<"trial_id">(&trial_id) || !a.get_optional<"values">(&values)) {
    return nullptr;
  }
  TrialStateValues state = values ? TrialStateValues::complete(*values) : TrialStateValues::fail();
  return with_storage(self, [&](Storage& s) { return s.set_trial_state_values(trial_id, state); });
}

constexpr Signature kDiscardSig("discard", kIdParams, Receiver::kSelf);

PyObject* discard(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kDiscardSig> a;
  std::uint32_t trial_id = 0;
  if (!a.parse(args, nargs, kwnames) || !a.get<"id">(&trial_id)) return nullptr;
  return with_storage(self, [&](Storage& s) { return s.discard_trials({trial_id}); });
}

constexpr Signature kDeleteStudySig("delete_study", kIdParams, Receiver::kSelf);

PyObject* delete_study(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kDeleteStudySig> a;
  std::uint32_t study_id = 0;
  if (!a.parse(args, nargs, kwnames) || !a.get<"id">(&study_id)) return nullptr;
  return with_storage(self, [&](Storage& s) { return s.delete_study(study_id); });
}

constexpr Signature kTrialSig("trial", kIdParams, Receiver::kSelf);

// A storage handle on the trial, as the study's trial listing makes them.
PyObject* trial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kTrialSig> a;
  std::uint32_t trial_id = 0;
  if (!a.parse(args, nargs, kwnames) || !a.get<"id">(&trial_id)) return nullptr;
  std::optional<PyPersistedTrial> handle;
  std::optional<Error> error;
  {
    auto guard = write_detached(*storage_of(self));
    if (!guard) return raise(PyExc_RuntimeError, "poisoned");
    auto t = guard->get_trial(trial_id);
    if (t) {
      handle.emplace(PyPersistedTrial::stored(**t, storage_of(self)));
    } else {
      error = t.error();
    }
  }
  if (error) return raise_error(*error);
  return persisted_trial_to_py(std::move(*handle)).release();
}

// Leaves `lock` poisoned, as a holder that failed with an internal fault does.
template <typename T>
PyObject* leave_poisoned(RwLock<T>& lock) {
  try {
    auto guard = write_detached(lock);
    throw std::runtime_error("failure inside the lock");
  } catch (const std::runtime_error&) {
  }
  Py_RETURN_NONE;
}

PyObject* poison(PyObject* self, PyObject*) { return leave_poisoned(*storage_of(self)); }

constexpr Param kCallParams[] = {{"callback"}};
constexpr Signature kCallSig("call_with_write_lock", kCallParams, Receiver::kSelf);
constexpr Signature kPoisonSig("poison", Receiver::kSelf);

// Calls `callback` while this thread holds the write side of the storage lock.
PyObject* call_with_write_lock(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kCallSig> a;
  if (!a.parse(args, nargs, kwnames)) return nullptr;
  auto guard = write_detached(*storage_of(self));
  if (!guard) return raise(PyExc_RuntimeError, "poisoned");
  return PyObject_CallNoArgs(a.arg<"callback">());
}

PyMethodDef kStorageMethods[] = {
    method_def<create_study, kCreateStudySig>(),
    method_def<create_trial, kCreateTrialSig>(),
    method_def<set_param, kSetParamSig>(),
    method_def<set_attr, kSetAttrSig>(),
    method_def<tell, kTellSig>(),
    method_def<discard, kDiscardSig>(),
    method_def<delete_study, kDeleteStudySig>(),
    method_def<trial, kTrialSig>(),
    method_def<poison, kPoisonSig>(),
    method_def<call_with_write_lock, kCallSig>(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kStorageSlots[] = {
    {Py_tp_new, slot<storage_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<SharedStorage>)},
    {Py_tp_methods, kStorageMethods},
    {0, nullptr},
};
PyType_Spec kStorageSpec = {"corvane._corvane_testing.TestStorage", sizeof(Boxed<SharedStorage>), 0, Py_TPFLAGS_DEFAULT,
                            kStorageSlots};
constinit TypeCell storage_class(&kStorageSpec);

constexpr Param kRaiseParams[] = {{"kind"}, {"message"}};
constexpr Signature kRaiseSig("raise_error", kRaiseParams);

// Raises Error(kind, message) through the converter.
PyObject* raise_core_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kRaiseSig> a;
  std::uint8_t kind = 0;
  std::string message;
  if (!a.parse(args, nargs, kwnames) || !a.get<"kind">(&kind) || !a.get<"message">(&message)) return nullptr;
  return raise_error(Error(static_cast<ErrorKind>(kind), message));
}

constexpr Param kFaultParams[] = {{"message"}};
constexpr Signature kFaultSig("internal_fault", kFaultParams);

PyObject* trip_internal_fault(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kFaultSig> a;
  std::string message;
  if (!a.parse(args, nargs, kwnames) || !a.get<"message">(&message)) return nullptr;
  CORVANE_CHECK(false, message);
  Py_RETURN_NONE;
}

constexpr Param kReportWaitParams[] = {{"fd"}};
constexpr Signature kReportWaitSig("report_next_wait", kReportWaitParams);

// The next wait for a lock of this process writes "waiting\n" to descriptor `fd` (python/lock_wait_hook.h).
PyObject* report_next_wait(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kReportWaitSig> a;
  int fd = -1;
  if (!a.parse(args, nargs, kwnames) || !a.get<"fd">(&fd)) return nullptr;
  test_report_next_wait(fd);
  Py_RETURN_NONE;
}

constexpr Param kInternedParams[] = {{"name"}};
constexpr Signature kInternedSig("is_interned", kInternedParams);

// Whether `name` is in the process's table of attribute names (looked up without interning it).
PyObject* is_interned(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kInternedSig> a;
  std::string name;
  if (!a.parse(args, nargs, kwnames) || !a.get<"name">(&name)) return nullptr;
  return PyBool_FromLong(InternedString::find(name).has_value());
}

constexpr Param kReadTrialParams[] = {{"obj"}, {"study_id"}};
constexpr Signature kReadTrialSig("read_trial", kReadTrialParams);

// A trial-like object read by attribute name: (owned PersistedTrial, category-label attributes dict).
PyObject* read_trial(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kReadTrialSig> a;
  std::uint32_t study_id = 0;
  if (!a.parse(args, nargs, kwnames) || !a.get<"study_id">(&study_id)) return nullptr;
  PersistedTrial record;
  AttrMap labels;
  if (!trial_from_py_object(a.arg<"obj">(), study_id, &record, &labels)) return nullptr;
  std::map<std::string, std::string> by_name;
  for (const auto& [key, value] : labels) by_name.emplace(key.name.as_str(), value);
  PyRef label_dict = dict_of(by_name, [](const std::string& text) { return to_py(text); });
  if (!label_dict) return nullptr;
  PyRef trial = persisted_trial_to_py(PyPersistedTrial::owned(std::move(record), std::move(labels)));
  return trial ? PyTuple_Pack(2, trial.get(), label_dict.get()) : nullptr;
}

constexpr Param kReadStudyParams[] = {{"obj"}};
constexpr Signature kReadStudySig("read_study", kReadStudyParams);

// A study-like object read by attribute name, given back as a PersistedStudy.
PyObject* read_study(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kReadStudySig> a;
  PersistedStudy study;
  if (!a.parse(args, nargs, kwnames) || !persisted_study_from_py(a.arg<"obj">(), &study)) return nullptr;
  return persisted_study_to_py(study).release();
}

constexpr Param kShareParams[] = {{"storage"}};
constexpr Signature kShareSig("share_storage", kShareParams);

// A TestStorage over the core storage of a built-in storage object or of the storage view a user's
// sampler receives, so that tests can fill, inspect and poison what the object holds.
PyObject* share_storage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kShareSig> a;
  if (!a.parse(args, nargs, kwnames)) return nullptr;
  PyObject* given = a.arg<"storage">();
  std::optional<SharedStorage> storage = is_instance(given, to_python_storage_type())
                                             ? std::optional(unbox<SharedStorage>(given))
                                             : builtin_storage_of(given);
  if (!storage) return raise_not_instance(given, "InMemoryStorage");
  return box(storage_class.get(), std::move(*storage)).release();
}

constexpr Param kQueueParams[] = {{"queue"}};
constexpr Signature kPoisonQueueSig("poison_trial_queue", kQueueParams);

// Leaves the queue lock of a built-in trial-queue object poisoned, as a holder that failed does.
PyObject* poison_trial_queue(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kPoisonQueueSig> a;
  if (!a.parse(args, nargs, kwnames)) return nullptr;
  std::optional<SharedTrialQueue> queue = builtin_trial_queue_of(a.arg<"queue">());
  if (!queue) return raise_not_instance(a.arg<"queue">(), "InMemoryTrialQueue");
  return leave_poisoned(**queue);
}

}  // namespace

// storage/testing_hooks.cc: the storage contract suite over storages made in Python, and a storage view.
PyMethodDef storage_contract_def();
PyMethodDef storage_view_def();

namespace {

PyMethodDef kFunctions[] = {
    storage_contract_def(),
    storage_view_def(),
    method_def<share_storage, kShareSig>(),
    method_def<poison_trial_queue, kPoisonQueueSig>(),
    method_def<read_trial, kReadTrialSig>(),
    method_def<read_study, kReadStudySig>(),
    method_def<raise_core_error, kRaiseSig>(),
    method_def<trip_internal_fault, kFaultSig>(),
    method_def<is_interned, kInternedSig>(),
    method_def<report_next_wait, kReportWaitSig>(),
    {nullptr, nullptr, 0, nullptr},
};

int testing_exec(PyObject* module) {
  PyTypeObject* type = storage_class.get();
  return type == nullptr ? -1 : PyModule_AddObjectRef(module, "TestStorage", reinterpret_cast<PyObject*>(type));
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(sealed<testing_exec>)}, {0, nullptr}};
PyModuleDef testing_def = module_def("_corvane_testing", "Test hooks of corvane.", kFunctions, kSlots);

}  // namespace
}  // namespace corvane::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__corvane_testing() {
  return PyModuleDef_Init(&corvane::py::testing_def);
}
