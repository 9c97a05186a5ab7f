// The Python class Study: a user's handle on one stored study, holding a PyStudy record
// (python/study_record.h). The class lists members spread over study.cc (construction, ask, tell, text
// forms), study_accessors.cc and optimize.cc.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/study.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

PyTypeObject* study_type();

// A new Study object.
PyRef study_to_py(Study study, PyRef storage, PyRef sampler, PyRef trial_queue);

}  // namespace corvane::py
