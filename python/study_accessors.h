// The members of Study that read and edit the stored study without running trials: trial lists, best
// trials, user attributes, enqueued and added trials, and the plain accessors. Their entry points, for
// the class's tables in study.cc.
//
// None of them runs Python code or makes a Python object while it holds the storage lock, and each
// waits for that lock (and runs any core call that takes it) with the interpreter released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::py {

// Properties.
PyObject* study_directions(PyObject* self, void*);
PyObject* study_storage(PyObject* self, void*);
PyObject* study_sampler(PyObject* self, void*);
PyObject* study_trial_queue(PyObject* self, void*);
PyObject* study_trials(PyObject* self, void*);
PyObject* study_best_trial(PyObject* self, void*);
PyObject* study_best_trials(PyObject* self, void*);
PyObject* study_user_attrs(PyObject* self, void*);

// Methods: each one's method-table row, named and documented from its signature.
PyMethodDef study_get_trials_method();
PyMethodDef study_get_user_attr_method();
PyMethodDef study_set_user_attr_method();
PyMethodDef study_set_user_attrs_method();
PyMethodDef study_enqueue_trial_method();
PyMethodDef study_add_trial_method();

}  // namespace corvane::py
