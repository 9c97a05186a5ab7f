#include "python/objective_result.h"

#include <string>

#include "python/binding/py_error.h"
#include "python/binding/py_ref.h"

namespace corvane::py {
namespace {

constexpr std::string_view kNotValues =
    "Objective function must return either int, float or tuple[int | float]. error=";

// Replaces the pending Python error by RuntimeError `prefix` followed by its debug form. An exception
// that is no Exception (KeyboardInterrupt, SystemExit, GeneratorExit) stays as it is: it asks to stop,
// and the caller's `except Exception` or the loop's catch classes must not take it for a bad result.
void wrap_pending_error(std::string_view prefix) {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
  raise(PyExc_RuntimeError, std::string(prefix) + take_error_debug());
}

// Whether `result` is a mapping (a dict, or anything collections.abc.Mapping takes for one), which
// iterates over its keys: those are no objective values. -1 with the Python error set.
int is_mapping(PyObject* result) {
  if (PyDict_Check(result)) return 1;
  if (PyList_Check(result) || PyTuple_Check(result)) return 0;  // the usual results, without the import
  PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
  PyRef mapping = abc ? PyRef::steal(PyObject_GetAttrString(abc.get(), "Mapping")) : PyRef();
  if (!mapping) return -1;
  return PyObject_IsInstance(result, mapping.get());
}

// Sets TypeError "{type} is a mapping, not a number or a sequence of numbers", wrapped as any other result
// that gives no values is.
void raise_mapping(PyObject* result) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(result)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) return;  // the interpreter's error is the one to report
  raise(PyExc_TypeError, std::string(text) + " is a mapping, not a number or a sequence of numbers");
  wrap_pending_error(kNotValues);
}

}  // namespace

std::optional<std::vector<double>> objective_result_to_values(PyObject* result) {
  if (PyFloat_Check(result) || PyLong_Check(result)) {
    double v = PyFloat_AsDouble(result);
    if (v == -1.0 && PyErr_Occurred()) {
      wrap_pending_error("Failed to extract f64: ");
      return std::nullopt;
    }
    return std::vector<double>{v};
  }
  if (int mapping = is_mapping(result); mapping != 0) {
    if (mapping > 0) raise_mapping(result);
    return std::nullopt;
  }
  PyRef it = PyRef::steal(PyObject_GetIter(result));
  if (!it) {
    wrap_pending_error(kNotValues);
    return std::nullopt;
  }
  std::vector<double> values;
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    double v = 0;
    if (PyLong_Check(item.get())) {
      long long n = PyLong_AsLongLong(item.get());
      if (n == -1 && PyErr_Occurred()) return std::nullopt;
      v = static_cast<double>(n);
    } else {
      v = PyFloat_AsDouble(item.get());
      if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
    }
    values.push_back(v);  // an endless iterator ends here, in MemoryError
  }
  if (PyErr_Occurred()) {
    wrap_pending_error(kNotValues);
    return std::nullopt;
  }
  return values;
}

bool warn_user(std::string_view text) {
  // The warning machinery takes a C string: a text with a zero byte inside cannot be passed whole.
  std::string message = text.find('\0') == std::string_view::npos ? std::string(text) : "invalid warning message";
  return PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) == 0;
}

}  // namespace corvane::py
