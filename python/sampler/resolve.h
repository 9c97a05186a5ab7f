// Reading the core sampler back out of the Python sampler classes, and the default sampler a study gets
// when it is given none.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "core/sampler.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

// The shared core sampler of a TPESampler, NSGAIISampler, CmaEsSampler or RandomSampler object (or
// subclass); nullopt, no error set, otherwise.
std::optional<SharedSampler> builtin_sampler_of(PyObject* o);

// A new TPESampler object with default settings (no seed, 10 start-up trials, multivariate None); its core
// sampler in *out. Null with an error set on failure.
PyRef new_default_tpe_sampler(SharedSampler* out);

}  // namespace corvane::py
