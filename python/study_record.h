// The record inside every Study object: the core study (name, directions, id and the shared storage,
// sampler and trial-queue handles), the Python objects the study was built from, which its `_storage`,
// `sampler` and `trial_queue` properties return, and the borrow flag its members share.
//
// The class itself (study.h) lists members that live in study.cc, study_accessors.cc and optimize.cc; they
// all reach the record through this file, so that none of them needs the class that lists it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

#include "core/study.h"
#include "core/values.h"
#include "python/binding/borrow.h"
#include "python/binding/py_ref.h"
#include "python/binding/type_cell.h"
#include "python/sampler/to_native.h"

namespace corvane::py {

// Every member borrows the object through `borrow` for the whole call, also while the interpreter is
// released: ask, tell, optimize and the accessors shared, set_user_attrs exclusively, so that
// set_user_attrs fails at once with "Already borrowed" while any other call on the same object runs, in
// any thread.
struct PyStudy {
  PyStudy(Study core, PyRef storage_object, PyRef sampler_object, PyRef queue_object)
      : study(std::move(core)),
        sampler_share(study.sampler()),
        storage(std::move(storage_object)),
        sampler(std::move(sampler_object)),
        trial_queue(std::move(queue_object)) {}

  Study study;
  SamplerObjectShare sampler_share;  // a user sampler's reference, shown to the garbage collector
  // The objects the study was built from (or made in their place), visited by the garbage collector.
  PyRef storage;
  PyRef sampler;
  PyRef trial_queue;
  BorrowFlag borrow;
};

// The record inside `self`. REQUIRES: self is a Study (or subclass) instance.
inline PyStudy& study_of(PyObject* self) { return unbox<PyStudy>(self); }

// The note of a KeyboardInterrupt raised once a tell it came into had stored the trial anyway (StoringResult):
// "Trial 3 was stored as COMPLETE before the call stopped".
inline std::string stored_before_stop(const TrialRef& told) {
  return "Trial " + std::to_string(told.number) + " was stored as " + std::string(trial_state_name(told.state)) +
         " before the call stopped";
}

}  // namespace corvane::py
