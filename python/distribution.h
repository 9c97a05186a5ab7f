// The Python class Distribution: a parameter's domain, and for a categorical one built from choices,
// those choices as category labels. Made by the class methods float, int and categorical, which refuse
// with ValueError what no value can be drawn from (sampling_fault, core/distribution.h), and read back
// with to_dict. Immutable, compared by identity, not constructible from Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "core/attr.h"
#include "core/distribution.h"
#include "python/binding/convert.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

struct PyDistribution {
  Distribution distribution;
  std::optional<std::vector<CategoryLabel>> category_labels;  // the choices, for a categorical one

  // "PyDistribution { distribution: Float { .. }, category_labels: Some([String(\"a\"), ..]) }".
  std::string debug_string() const;
};

PyTypeObject* distribution_type();

// A new Distribution object holding `value`.
PyRef distribution_to_py(PyDistribution value);

// Only instances of Distribution (or a subclass) are read, as a copy of both fields.
template <>
struct FromPy<PyDistribution> {
  static bool convert(PyObject* o, PyDistribution* out);
};

template <>
struct Placeholder<PyDistribution> {
  static PyDistribution make() { return {CategoricalDistribution{0}, std::nullopt}; }
};

}  // namespace corvane::py
