// The Python class Study: a user's handle on one stored study. It holds the core study (name,
// directions, id and the shared storage, sampler and trial-queue handles) and the Python objects the
// study was built from, which its `_storage`, `sampler` and `trial_queue` properties return.
//
// Every member borrows the object through its borrow flag for the whole call, also while the
// interpreter is released: ask, tell, optimize and the accessors shared, set_user_attrs exclusively,
// so that set_user_attrs fails at once with "Already borrowed" while any other call on the same object
// runs, in any thread. The members themselves are spread over study.cc (construction, ask, tell, text
// forms), study_accessors.cc and optimize.cc.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "core/study.h"
#include "python/binding/borrow.h"
#include "python/binding/py_ref.h"
#include "python/sampler/to_native.h"

namespace corvane::py {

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

PyTypeObject* study_type();

// A new Study object.
PyRef study_to_py(Study study, PyRef storage, PyRef sampler, PyRef trial_queue);

// The record inside `self`. REQUIRES: self is a Study (or subclass) instance.
PyStudy& study_of(PyObject* self);

}  // namespace corvane::py
