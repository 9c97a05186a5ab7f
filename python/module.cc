// The extension module corvane._corvane: its entry points and the registration of every class and
// function, in one table.
//
// Python 3.11 imports the module through PyInit__corvane with multi-phase initialisation; the exec slot
// runs module_exec, which registers the table's rows in order. PyModExport__corvane hands out the
// same module description in the export-slot layout of newer interpreters. Both entry points are the
// only symbols the module file exports (exports.map).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "python/attrs.h"
#include "python/binding/convert.h"
#include "python/binding/module_def.h"
#include "python/binding/py_error.h"
#include "python/binding/sealed.h"
#include "python/create_trial.h"
#include "python/direction.h"
#include "python/distribution.h"
#include "python/importance.h"
#include "python/lock_wait_hook.h"
#include "python/persisted_study.h"
#include "python/persisted_trial.h"
#include "python/sampler/cmaes.h"
#include "python/sampler/context.h"
#include "python/sampler/nsgaii.h"
#include "python/sampler/random.h"
#include "python/sampler/tpe.h"
#include "python/storage/cached.h"
#include "python/storage/in_memory.h"
#include "python/storage/journal.h"
#include "python/storage/sqlite3.h"
#include "python/storage/to_native.h"
#include "python/storage/trial_queue/directory.h"
#include "python/storage/trial_queue/in_memory.h"
#include "python/storage/trial_queue/sqlite3.h"
#include "python/study.h"
#include "python/study_functions.h"
#include "python/trial.h"
#include "python/trial_state.h"

namespace corvane::py {
namespace {

// One row of the module: a class made by its getter, or a function bound to the module, registered
// under its own name.
struct Registration {
  const char* name;
  PyTypeObject* (*type)();
  PyMethodDef* function;
};

constexpr Registration class_row(const char* name, PyTypeObject* (*type)()) { return {name, type, nullptr}; }
constexpr Registration function_row(PyMethodDef* def) { return {nullptr, nullptr, def}; }

// The module's names, in the order of `__all__`. Classes of later features go in their place here.
constexpr Registration kRegistrations[] = {
    class_row("AttrsDictView", attrs_dict_view_type),
    class_row("Trial", trial_type),
    class_row("PersistedTrial", persisted_trial_type),
    class_row("TrialState", trial_state_type),
    function_row(&create_trial_def),
    function_row(&create_study_def),
    function_row(&load_study_def),
    function_row(&copy_study_def),
    class_row("Study", study_type),
    class_row("StudyDirection", direction_type),
    class_row("PersistedStudy", persisted_study_type),
    class_row("Distribution", distribution_type),
    class_row("InMemoryStorage", in_memory_storage_type),
    class_row("CachedStorage", cached_storage_type),
    class_row("JournalFileStorage", journal_file_storage_type),
    class_row("SQLite3Storage", sqlite3_storage_type),
    class_row("ToNativeStorage", to_native_storage_type),
    class_row("TPESampler", tpe_sampler_type),
    class_row("NSGAIISampler", nsgaii_sampler_type),
    class_row("SamplerContext", sampler_context_type),
    class_row("CmaEsSampler", cmaes_sampler_type),
    class_row("RandomSampler", random_sampler_type),
    function_row(&get_param_importances_def),
    class_row("PedAnovaImportanceEvaluator", ped_anova_importance_evaluator_type),
    class_row("DirectoryTrialQueue", directory_trial_queue_type),
    class_row("InMemoryTrialQueue", in_memory_trial_queue_type),
    class_row("SQLite3TrialQueue", sqlite3_trial_queue_type),
};

// Appends `name` to the module's `__all__` (made when missing), then sets the attribute.
bool add_to_module(PyObject* module, const char* name, PyRef value) {
  if (!value) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  PyRef text = to_py(name);
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, value.get()) == 0;
}

// _internal_error_class(): the class `corvane.InternalError`, which the module makes on first use, for
// the package to export under that name. Private, so not in `__all__`: the package's names are its own.
PyObject* internal_error_class(PyObject*, PyObject*) { return Py_XNewRef(internal_error_type()); }

PyMethodDef internal_error_class_def = {"_internal_error_class", method<internal_error_class>(), METH_NOARGS,
                                        "The class corvane.InternalError."};

int module_exec(PyObject* module) {
  if (module == nullptr) return -1;
  if (!PyModule_Check(module)) {
    raise_not_instance(module, "PyModule");
    return -1;
  }
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  install_lock_wait_hook();
  for (const Registration& row : kRegistrations) {
    PyRef value = row.type != nullptr ? PyRef::new_ref(reinterpret_cast<PyObject*>(row.type()))
                                      : PyRef::steal(PyCFunction_NewEx(row.function, module, module_name.get()));
    if (!add_to_module(module, row.type != nullptr ? row.name : row.function->ml_name, std::move(value))) return -1;
  }
  PyRef private_function = PyRef::steal(PyCFunction_NewEx(&internal_error_class_def, module, module_name.get()));
  if (!private_function ||
      PyObject_SetAttrString(module, internal_error_class_def.ml_name, private_function.get()) < 0) {
    return -1;
  }
  return 0;
}

// A 36-character sentence, as the export table's layout expects.
constexpr char kDoc[] = "A Python module, implemented in C++.";
static_assert(sizeof(kDoc) == 37);

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(sealed<module_exec>)},
    {0, nullptr},
};

PyModuleDef corvane_module_def = module_def("_corvane", kDoc, nullptr, module_slots);

// The export-slot layout: a 16-bit identifier, 16-bit flags and a pointer-sized value per slot.
struct ExportSlot {
  std::uint16_t id;
  std::uint16_t flags;
  const void* value;
};

// The interface record of slot 109: the stable interface that free-threaded builds can use.
struct AbiInfo {
  std::uint8_t abiinfo_major_version;
  std::uint8_t abiinfo_minor_version;
  std::uint16_t flags;
  std::uint32_t build_version;
  std::uint32_t abi_version;
};

constexpr std::uint16_t kFlagFunction = 0, kFlagStaticData = 2, kFlagInteger = 4;
constexpr AbiInfo kAbiInfo = {1, 0, 7, 0, 0};
constexpr char kModuleName[] = "_corvane";

const ExportSlot kExportSlots[] = {
    {85, kFlagFunction, reinterpret_cast<const void*>(sealed<module_exec>)},
    {109, kFlagStaticData, &kAbiInfo},
    {87, kFlagInteger, reinterpret_cast<const void*>(std::uintptr_t{1})},  // needs no interpreter lock
    {100, kFlagStaticData, kModuleName},
    {101, kFlagStaticData, kDoc},
    {0, 0, nullptr},
};

}  // namespace
}  // namespace corvane::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__corvane() {
  return PyModuleDef_Init(&corvane::py::corvane_module_def);
}

extern "C" __attribute__((visibility("default"))) const void* PyModExport__corvane() {
  return corvane::py::kExportSlots;
}
