// The members that every built-in sampler class shows to Python: before_trial, sample_independent,
// sample_joint, after_trial and the property support_joint_sampling, over the object's core sampler.
//
// A sampler object holds exactly its shared core sampler (Boxed<SharedSampler>), set by its constructor
// and never replaced, so studies built from the object and direct calls share one generator and one set
// of caches. A full call converts every argument, then the storage (extract_storage), copies what the
// core needs, and runs the core operation with the interpreter released; a core error becomes
// RuntimeError in the prefixed wording (exception.h), for example "Failed to sample independent: ...".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/sampler.h"
#include "python/binding/args.h"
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

template <bool Full>
PyObject* before_trial(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* sample_independent(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template <bool Full, bool ErrorsByKind>
PyObject* sample_joint(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template <bool Full>
PyObject* after_trial(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline constexpr Param kBeforeTrialParams[] = {{"ctx"}, {"storage"}};
inline constexpr Signature kBeforeTrialSig("before_trial", kBeforeTrialParams, Receiver::kSelf);
inline constexpr Param kSampleIndependentParams[] = {{"ctx"}, {"storage"}, {"name"}, {"distribution"}};
inline constexpr Signature kSampleIndependentSig("sample_independent", kSampleIndependentParams, Receiver::kSelf);
inline constexpr Param kSampleJointParams[] = {{"ctx"}, {"storage"}, {"search_space"}};
inline constexpr Signature kSampleJointSig("sample_joint", kSampleJointParams, Receiver::kSelf);
inline constexpr Param kAfterTrialParams[] = {{"ctx"}, {"storage"}, {"state"}, {"values", kOptional, "None"}};
inline constexpr Signature kAfterTrialSig("after_trial", kAfterTrialParams, Receiver::kSelf);

}  // namespace sampler_methods_detail

// The Py_tp_methods table of a sampler class whose skipped hooks are `Skipped` (SkippedHooks bits).
template <unsigned Skipped>
PyMethodDef* sampler_methods() {
  namespace d = sampler_methods_detail;
  static PyMethodDef table[] = {
      method_def<d::before_trial<!(Skipped & kSkipBeforeTrial)>, d::kBeforeTrialSig>(),
      method_def<d::sample_independent, d::kSampleIndependentSig>(),
      method_def<d::sample_joint<!(Skipped & kSkipSampleJoint), (Skipped & kJointErrorsByKind) != 0>,
                 d::kSampleJointSig>(),
      method_def<d::after_trial<!(Skipped & kSkipAfterTrial)>, d::kAfterTrialSig>(),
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
