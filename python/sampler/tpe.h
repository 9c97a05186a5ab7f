// The Python class TPESampler over the core TPE sampler.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding/py_ref.h"
#include "sampler/tpe/sampler.h"

namespace corvane::py {

PyTypeObject* tpe_sampler_type();

// A new TPESampler object over a new core sampler built from `config`; that core sampler in *out.
PyRef new_tpe_sampler(const TpeSamplerConfig& config, SharedSampler* out);

}  // namespace corvane::py
