/*
 * Reads a Python value into a CategoryLabel by testing its type in a fixed order, and writes a
 * label back as the matching Python object.
 */
#include "python/category_label.h"

#include <string>

#include "python/binding/py_error.h"

namespace corvane::py {
namespace {

bool extraction_failed(const char* what) {
  return raise(PyExc_RuntimeError, std::string("Failed to extract ") + what + ": " + take_error_debug());
}

}  // namespace

bool FromPy<CategoryLabel>::convert(PyObject* o, CategoryLabel* out) {
  // Bool is tested before int, since bool subclasses int and would otherwise become an Int label.
  if (PyBool_Check(o)) {
    *out = CategoryLabel::from_bool(o == Py_True);
    return true;
  }
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // An int outside the signed 64-bit range sets OverflowError first, so that extraction_failed
    // has a pending error to fold into its RuntimeError text.
    if (overflow != 0) {
      raise(PyExc_OverflowError, "Python int too large to convert to C long");
      return extraction_failed("i64");
    }
    // -1 is a valid value, so only a pending error marks a failed reading.
    if (v == -1 && PyErr_Occurred()) return extraction_failed("i64");
    *out = CategoryLabel::from_int(v);
    return true;
  }
  if (PyFloat_Check(o)) {
    double v = PyFloat_AsDouble(o);
    // As with ints, a -1.0 result is a failure only when an error is pending.
    if (v == -1.0 && PyErr_Occurred()) return extraction_failed("f64");
    *out = CategoryLabel::from_float(v);
    return true;
  }
  if (PyUnicode_Check(o)) {
    std::string text;
    if (!from_py(o, &text)) return extraction_failed("String");
    *out = CategoryLabel::from_string(std::move(text));
    return true;
  }
  if (o == Py_None) {
    *out = CategoryLabel::none();
    return true;
  }
  return raise(PyExc_RuntimeError, "Unsupported type for categorical choice");
}

PyRef category_label_to_py(const CategoryLabel& label) {
  switch (label.kind()) {
    case CategoryLabel::Kind::kFloat: return to_py(label.float_value());
    case CategoryLabel::Kind::kInt: return to_py(label.int_value());
    case CategoryLabel::Kind::kString: return to_py(label.string_value());
    case CategoryLabel::Kind::kBool: return to_py(label.bool_value());
    case CategoryLabel::Kind::kNone: break;
  }
  // A None label, and any kind the switch does not return for, becomes None.
  return PyRef::none();
}

}  // namespace corvane::py
