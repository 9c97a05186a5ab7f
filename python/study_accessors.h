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

// Methods (vectorcall form).
PyObject* study_get_trials(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* study_get_user_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* study_set_user_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* study_set_user_attrs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* study_enqueue_trial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* study_add_trial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace corvane::py
