// The members that every built-in sampler class shows to Python: before_trial, sample_independent,
// sample_joint, after_trial and the property support_joint_sampling, over the object's core sampler.
//
// A sampler object holds exactly its shared core sampler (Boxed<SharedSampler>), set by its constructor
// and never replaced, so studies built from the object and direct calls share one generator and one set
// of caches. A full call converts every argument, then the storage (extract_storage), copies what the
// core needs, and runs the core operation with the interpreter released; a core error becomes
// RuntimeError "{prefix}{error display}", for example "Failed to sample independent: ...".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/sampler.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"

namespace corvane::py {

// Hooks that a class answers without its core, because the core hook does nothing (before_trial,
// after_trial) or is never reached (sample_joint of a sampler without joint sampling): the arguments
// other than `storage` are converted, the storage is not looked at, the interpreter stays held, and the
// result is None or an empty dict. A skipped after_trial accepts COMPLETE without values.
enum SkippedHooks : unsigned {
  kSkipNone = 0,
  kSkipBeforeTrial = 1,
  kSkipSampleJoint = 2,
  kSkipAfterTrial = 4,
  // Not a skipped hook: sample_joint raises the converter's exception for the core error's kind
  // (raise_error) instead of the prefixed RuntimeError.
  kJointErrorsByKind = 8,
};

namespace sampler_methods_detail {

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template <bool Full>
PyObject* before_trial(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* sample_independent(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template <bool Full, bool ErrorsByKind>
PyObject* sample_joint(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template <bool Full>
PyObject* after_trial(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline constexpr char kBeforeTrialDoc[] = "before_trial($self, ctx, storage)\n--\n\n";
inline constexpr char kSampleIndependentDoc[] = "sample_independent($self, ctx, storage, name, distribution)\n--\n\n";
inline constexpr char kSampleJointDoc[] = "sample_joint($self, ctx, storage, search_space)\n--\n\n";
inline constexpr char kAfterTrialDoc[] = "after_trial($self, ctx, storage, state, values=None)\n--\n\n";

template <Fast F>
PyMethodDef def(const char* name, const char* doc) {
  return {name, method<F>(), METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace sampler_methods_detail

// The Py_tp_methods table of a sampler class whose skipped hooks are `Skipped` (SkippedHooks bits).
template <unsigned Skipped>
PyMethodDef* sampler_methods() {
  namespace d = sampler_methods_detail;
  static PyMethodDef table[] = {
      d::def<d::before_trial<!(Skipped & kSkipBeforeTrial)>>("before_trial", d::kBeforeTrialDoc),
      d::def<d::sample_independent>("sample_independent", d::kSampleIndependentDoc),
      d::def<d::sample_joint<!(Skipped & kSkipSampleJoint), (Skipped & kJointErrorsByKind) != 0>>("sample_joint",
                                                                                                  d::kSampleJointDoc),
      d::def<d::after_trial<!(Skipped & kSkipAfterTrial)>>("after_trial", d::kAfterTrialDoc),
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

// The Py_tp_getset table of every sampler class: the read-only support_joint_sampling.
PyGetSetDef* sampler_getset();

// The type spec of a sampler class named `name` ("corvane.TPESampler"): constructor `New` (a tp_new
// that boxes a SharedSampler), the doc string, and the shared members with the hooks `Skipped`.
// Subclasses are allowed; they share the base's core sampler.
template <auto New, unsigned Skipped>
PyType_Spec sampler_spec(const char* name, const char* doc) {
  static PyType_Slot slots[] = {
      {Py_tp_new, slot<New>()},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<SharedSampler>)},
      {Py_tp_methods, sampler_methods<Skipped>()},
      {Py_tp_getset, sampler_getset()},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  return {name, sizeof(Boxed<SharedSampler>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
}

// The core sampler of a sampler object. REQUIRES: `self` is an instance of a sampler class.
inline const SharedSampler& core_sampler(PyObject* self) { return unbox<SharedSampler>(self); }

}  // namespace corvane::py
