// The Python class StudyDirection: the single objects MINIMIZE 0 and MAXIMIZE 1 of the core Direction.
// Directions compare equal by value but are not hashable.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/values.h"
#include "python/binding/convert.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

PyTypeObject* direction_type();

// The single object of `direction`, as a new reference.
PyRef direction_to_py(Direction direction);

// A new list of the single objects of `directions`, in order.
PyRef directions_to_py(const std::vector<Direction>& directions);

// Only members of StudyDirection are read; anything else raises the layer's TypeError. A list of
// directions is read with FromPy<std::vector<Direction>>, which refuses a str.
template <>
struct FromPy<Direction> {
  static bool convert(PyObject* o, Direction* out);
};

}  // namespace corvane::py
