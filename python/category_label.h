// Categorical choices at the Python boundary: Python values to CategoryLabel and back.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/attr.h"
#include "python/binding/convert.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

// A choice, tested in this order: exactly bool -> Bool; int (or subclass) -> Int (signed 64-bit);
// float (or subclass, NumPy's float64 included) -> Float; str (or subclass) -> String; None -> None.
// Anything else raises RuntimeError "Unsupported type for categorical choice"; a failed reading raises
// RuntimeError "Failed to extract i64: {}" (or bool, f64, String) with the interpreter's error in the
// layer's debug form.
template <>
struct FromPy<CategoryLabel> {
  static bool convert(PyObject* o, CategoryLabel* out);
};

template <>
struct Placeholder<CategoryLabel> {
  static CategoryLabel make() { return CategoryLabel::none(); }
};

// A new Python float, int, str, bool or None.
PyRef category_label_to_py(const CategoryLabel& label);

}  // namespace corvane::py
