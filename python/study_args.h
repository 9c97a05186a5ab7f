// The arguments a study is built from: directions given as texts or StudyDirection members, and the
// storage, sampler and trial-queue objects, each resolved into the shared core handle a study holds
// plus the Python object the study keeps beside it (its `_storage`, `sampler` and `trial_queue`).
//
// An object of one of corvane's own classes contributes the handle it already holds, so that studies and
// Python objects built from one object share its trials, sampler state and queue. Any other object given
// as a sampler is a sampler written in Python, wrapped in a new ToNativeSampler; any other object given as
// a storage is a storage written in Python, wrapped in a new ToNativeStorage that mirrors its studies at
// once; and any other object given as a trial queue is wrapped in a new ToNativeTrialQueue. Nothing here
// takes a storage or queue lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "core/sampler.h"
#include "core/storage.h"
#include "core/trial_queue.h"
#include "core/values.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

// A core handle and the Python object that stands for it.
template <typename Handle>
struct Resolved {
  Handle handle;
  PyRef object;
};

// A StudyDirection member, or exactly the text "minimize" or "maximize"; anything else raises
// ValueError "Invalid direction. Please specify either `minimize` or `maximize`".
bool direction_from_py(PyObject* o, Direction* out);
// Each item of the sequence `seq` (already checked to be one) as by direction_from_py, in order; the
// first refused item raises.
bool directions_from_py(PyObject* seq, std::vector<Direction>* out);

// The storage of a storage object, or a new ToNativeStorage over any other object (false with the
// failure to mirror its studies raised); the returned object is `o` itself.
bool resolve_storage(PyObject* o, Resolved<SharedStorage>* out);
// `o` (may be null, which stands for "not given") resolved as by resolve_storage, or a new
// InMemoryStorage object when absent.
bool into_storage(PyObject* o, Resolved<SharedStorage>* out);
// The sampler of a built-in sampler object, or a new ToNativeSampler over any other object (None
// included); the returned object is `o` itself. Never fails.
bool resolve_sampler(PyObject* o, Resolved<SharedSampler>* out);
// As resolve_sampler, or a new TPESampler with default settings when `o` is null.
bool into_sampler(PyObject* o, Resolved<SharedSampler>* out);
// The queue of a built-in trial-queue object, a new ToNativeTrialQueue over any other object, or a new
// InMemoryTrialQueue when `o` is null; the returned object is `o` itself, or the new InMemoryTrialQueue.
bool into_trial_queue(PyObject* o, Resolved<SharedTrialQueue>* out);

}  // namespace corvane::py
