// Small tools for Python errors shared by every conversion: the binding layer's own messages, notes,
// and the text forms of a pending exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

#include "python/binding/py_ref.h"

namespace corvane::py {

// What the raising helpers return: false in a function returning bool, null in one returning a
// pointer, so that every conversion can `return raise(...)`.
struct Raised {
  constexpr operator bool() const { return false; }
  template <typename T>
  constexpr operator T*() const {
    return nullptr;
  }
};

// Sets TypeError "'{}' object is not an instance of '{}'" with the short name of o's type and `expected`.
Raised raise_not_instance(PyObject* o, std::string_view expected);

// A message as a Python str. Texts that reach Python carry bytes from outside (a file's contents, a
// path, another library's message) that need not be UTF-8; those bytes are escaped (as \xff) rather than
// failing the conversion, which would replace the error being reported by a UnicodeDecodeError. Null
// with the Python error set only when memory runs out.
PyRef message_text(std::string_view message);

// Sets `type` with `message` (as message_text).
Raised raise(PyObject* type, std::string_view message);

// The pending exception, normalised and with its traceback attached, now cleared; null when none.
PyRef take_exception();
// Makes `exception` (from take_exception) pending again.
void restore_exception(PyRef exception);

// Sets `type` with `message`, caused by (__cause__) the pending exception.
Raised raise_from_pending(PyObject* type, std::string_view message);

// Adds `note` (as message_text) to the pending exception (BaseException.add_note). A failure to add it
// is ignored: the original exception matters more than its note.
void add_note(std::string_view note);

// The pending exception as "{type qualname}: {str(value)}", with "<exception str() failed>" in place of
// the string form when that fails; the exception is cleared. REQUIRES: an exception is pending.
std::string take_error_display();

// str() of the pending exception; the exception is cleared. When str() itself fails, that failure is
// reported as unraisable (sys.unraisablehook) and the text is "<unprintable {type name} object>", as the
// interpreter prints such an exception. REQUIRES: an exception is pending.
std::string take_error_str();

// The pending exception in the layer's debug form, "PyErr { type: <class 'X'>, value: X('...'),
// traceback: None }"; the exception is cleared. The form is fixed, like the "i64" and "f64" of the
// messages that embed it: Python callers match these texts word for word. REQUIRES: an exception is
// pending.
std::string take_error_debug();

}  // namespace corvane::py
