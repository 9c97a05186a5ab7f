/*
 * Implements the conversions and helpers declared in convert.h. The integer readers go through
 * __index__, then check the range and raise OverflowError through overflow(). The float, bool, str
 * and path readers fill an out parameter and return false with the Python error set. to_py wraps
 * plain values in new references, and dict_set builds on it.
 */
#include "python/binding/convert.h"

#include <cstring>

namespace corvane::py {
namespace {

// Always returns false, so callers can write `return overflow(...)`; too_large picks the message:
// true for values above the range, false for those below it.
bool overflow(bool too_large) {
  raise(PyExc_OverflowError,
        too_large ? "number too large to fit in target type" : "number too small to fit in target type");
  return false;
}

}  // namespace

bool int64_from_py(PyObject* o, std::int64_t* out, std::int64_t lo, std::int64_t hi) {
  // PyNumber_Index accepts only objects with __index__, so a float fails here with the
  // interpreter's TypeError instead of being truncated.
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) return false;
  int sign = 0;
  // When the int does not fit in long long, sign becomes +1 or -1 instead of an error being
  // raised, and v is -1 with no error pending; the next line tells that apart from a real -1.
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &sign);
  if (v == -1 && PyErr_Occurred()) return false;
  if (sign != 0) return overflow(sign > 0);
  // Example: for int8_t (lo -128, hi 127), 200 raises "too large" and -200 raises "too small".
  if (v < lo || v > hi) return overflow(v > hi);
  *out = v;
  return true;
}

bool uint64_from_py(PyObject* o, std::uint64_t* out, std::uint64_t hi) {
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) return false;
  int sign = 0;
  // Values up to LLONG_MAX come back directly; larger ones set sign to 1 and are read again below
  // as unsigned.
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &sign);
  if (v == -1 && PyErr_Occurred()) return false;
  // Any negative value, whether small or beyond long long, is too small for an unsigned target.
  if (sign < 0 || (sign == 0 && v < 0)) return overflow(false);
  std::uint64_t u = static_cast<std::uint64_t>(v);
  if (sign > 0) {
    // Values from 2^63 to 2^64-1 succeed here; larger ones raise the interpreter's own
    // OverflowError, which is replaced by the layer's message.
    u = PyLong_AsUnsignedLongLong(index.get());
    if (u == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return overflow(true);
    }
  }
  if (u > hi) return overflow(true);
  *out = u;
  return true;
}

bool FromPy<double>::convert(PyObject* o, double* out) {
  double v = PyFloat_AsDouble(o);
  // -1.0 is a valid result, so only a pending error marks a failure.
  if (v == -1.0 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

bool FromPy<bool>::convert(PyObject* o, bool* out) {
  if (PyBool_Check(o)) {
    *out = o == Py_True;
    return true;
  }
  // NumPy's Boolean scalar is accepted by name, without importing NumPy.
  const char* name = Py_TYPE(o)->tp_name;
  if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
    // A negative result means __bool__ raised; its error stays set.
    int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    *out = truth != 0;
    return true;
  }
  return raise_not_instance(o, "bool");
}

bool FromPy<std::string>::convert(PyObject* o, std::string* out) {
  if (!PyUnicode_Check(o)) return raise_not_instance(o, "str");
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so it is copied into out; size excludes the terminator
  // and can count embedded NULs.
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) return false;
  out->assign(data, static_cast<std::size_t>(size));
  return true;
}

bool FromPy<FilePath>::convert(PyObject* o, FilePath* out) {
  if (!from_py(o, &out->text)) return false;
  // The std::string conversion accepts a str containing NUL; only this path check refuses it.
  if (out->text.find('\0') != std::string::npos) return raise(PyExc_ValueError, "embedded null byte");
  return true;
}

bool check_sequence(PyObject* o) {
  // A str is itself a sequence, so it is refused before the general check.
  if (PyUnicode_Check(o)) return raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) return raise_not_instance(o, "Sequence");
  return true;
}

PyRef to_py(double v) { return PyRef::steal(PyFloat_FromDouble(v)); }
PyRef to_py(std::int64_t v) { return PyRef::steal(PyLong_FromLongLong(v)); }
PyRef to_py(std::uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }
// Py_True and Py_False are shared singletons, so a new reference is taken instead of stolen.
PyRef to_py(bool v) { return PyRef::new_ref(v ? Py_True : Py_False); }
PyRef to_py(std::string_view v) {
  return PyRef::steal(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}

bool dict_set(PyObject* dict, std::string_view key, PyRef value) {
  // A null value means its conversion already failed with the error set; that failure is passed on
  // and the dict is left alone.
  if (!value) return false;
  PyRef k = to_py(key);
  return k && PyDict_SetItem(dict, k.get(), value.get()) == 0;
}

}  // namespace corvane::py
