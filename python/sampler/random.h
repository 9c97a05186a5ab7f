// The Python class RandomSampler over the core random sampler.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::py {

PyTypeObject* random_sampler_type();

}  // namespace corvane::py
