// _corvane_bench: the baseline of bench/trial_cost.py. Its Study and Trial classes take the same
// calls with the same arguments as corvane's (ask; suggest_float(name, low, high, step=None, log=False);
// the trial's number; tell(number, values=None, state=None)) and only parse them, with the binding
// layer of corvane._corvane. A trial through corvane costs what this costs plus sampling and storage.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "python/binding/args.h"
#include "python/binding/module_def.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"

namespace corvane::py {
namespace {

PyObject* trial_number(PyObject* self, void*) { return to_py(unbox<std::uint32_t>(self)).release(); }

constexpr Param kSuggestFloatParams[] = {
    {"name"}, {"low"}, {"high"}, {"step", kOptional, "None"}, {"log", kOptional, "False"}};
constexpr Signature kSuggestFloatSig("suggest_float", kSuggestFloatParams);

PyObject* suggest_float(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kSuggestFloatSig> a;
  std::string name;
  double low = 0, high = 0;
  std::optional<double> step;
  bool log = false;
  if (!a.parse(args, nargs, kwnames) || !a.get<"name">(&name) || !a.get<"low">(&low) || !a.get<"high">(&high) ||
      !a.get_optional<"step">(&step) || !a.get<"log">(&log)) {
    return nullptr;
  }
  return to_py(low).release();
}

PyMethodDef kTrialMethods[] = {
    {"suggest_float", method<suggest_float>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef kTrialGetSet[] = {
    {"number", sealed<trial_number>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot kTrialSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<std::uint32_t>)},
    {Py_tp_methods, kTrialMethods},
    {Py_tp_getset, kTrialGetSet},
    {0, nullptr},
};
PyType_Spec kTrialSpec = {"_corvane_bench.Trial", sizeof(Boxed<std::uint32_t>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kTrialSlots};
constinit TypeCell trial_class(&kTrialSpec);

constexpr Signature kNewSig("Study");

PyObject* study_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  if (!a.parse(args, kwargs)) return nullptr;
  return box(type, std::uint32_t{0}).release();
}

constexpr Signature kAskSig("ask");

// A new trial object with the next number, as the real ask returns one.
PyObject* ask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kAskSig> a;
  if (!a.parse(args, nargs, kwnames)) return nullptr;
  return box(trial_class.get(), unbox<std::uint32_t>(self)++).release();
}

constexpr Param kTellParams[] = {{"number"}, {"values", kOptional, "None"}, {"state", kOptional, "None"}};
constexpr Signature kTellSig("tell", kTellParams);

// `values` as the timing loop gives it, one float; a state is not expected.
PyObject* tell(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kTellSig> a;
  std::uint32_t number = 0;
  std::optional<double> value;
  if (!a.parse(args, nargs, kwnames) || !a.get<"number">(&number) || !a.get_optional<"values">(&value)) {
    return nullptr;
  }
  if (a.given<"state">()) return raise(PyExc_TypeError, "the baseline takes no state");
  Py_RETURN_NONE;
}

PyMethodDef kStudyMethods[] = {
    {"ask", method<ask>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"tell", method<tell>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kStudySlots[] = {
    {Py_tp_new, slot<study_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<std::uint32_t>)},
    {Py_tp_methods, kStudyMethods},
    {0, nullptr},
};
PyType_Spec kStudySpec = {"_corvane_bench.Study", sizeof(Boxed<std::uint32_t>), 0, Py_TPFLAGS_DEFAULT, kStudySlots};
constinit TypeCell study_class(&kStudySpec);

int bench_exec(PyObject* module) {
  for (auto [name, cls] : {std::pair{"Study", &study_class}, std::pair{"Trial", &trial_class}}) {
    PyTypeObject* type = cls->get();
    if (type == nullptr || PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(sealed<bench_exec>)}, {0, nullptr}};
PyModuleDef bench_def = module_def("_corvane_bench", "Baseline of the trial-cost benchmark.", nullptr, kSlots);

}  // namespace
}  // namespace corvane::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__corvane_bench() {
  return PyModuleDef_Init(&corvane::py::bench_def);
}
