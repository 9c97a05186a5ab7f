// The Python class NSGAIISampler over the core NSGA-II sampler.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::py {

PyTypeObject* nsgaii_sampler_type();

}  // namespace corvane::py
