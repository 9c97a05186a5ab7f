// The Python class SamplerContext: the directions, study id, trial number and trial id of the trial being
// sampled, read-only, as the built-in samplers' methods take it and a user's sampler receives it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/sampler.h"
#include "python/binding/convert.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

PyTypeObject* sampler_context_type();

// A new SamplerContext object holding a copy of `context`.
PyRef sampler_context_to_py(const SamplerContext& context);

// Only SamplerContext objects are read, as a copy of their fields.
template <>
struct FromPy<SamplerContext> {
  static bool convert(PyObject* o, SamplerContext* out);
};

}  // namespace corvane::py
