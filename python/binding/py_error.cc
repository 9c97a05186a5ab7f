/*
 * Implements the error helpers. It raises with messages that tolerate bytes that are not UTF-8,
 * takes a pending exception as one normalised object and puts it back, and chains causes and
 * notes. It also renders a pending exception in display, str and debug forms. Each take_ function
 * clears the exception it reads, and text_of always yields a string by clearing any failure of
 * str() or repr().
 */
#include "python/binding/py_error.h"

#include <csignal>

#include "python/binding/py_ref.h"

namespace corvane::py {
namespace {

// The text of str(o) or repr(o); `fallback` when that call fails (its error is cleared).
std::string text_of(PyObject* o, PyObject* (*fn)(PyObject*), std::string_view fallback) {
  PyRef s = PyRef::steal(fn(o));
  if (s) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.get(), &size);
    if (data != nullptr) return std::string(data, static_cast<std::size_t>(size));
  }
  // This clears both a failed fn call and a failed UTF-8 encoding, so the caller never sees an
  // error left over from rendering.
  PyErr_Clear();
  return std::string(fallback);
}

}  // namespace

Raised raise_not_instance(PyObject* o, std::string_view expected) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  // The comma expression clears a failed name lookup and falls back to "?"; with a tuple and
  // "dict", the message reads "'tuple' object is not an instance of 'dict'".
  std::string type_name = name ? text_of(name.get(), PyObject_Str, "?") : (PyErr_Clear(), std::string("?"));
  std::string message = "'" + type_name + "' object is not an instance of '" + std::string(expected) + "'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return {};
}

PyRef message_text(std::string_view message) {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
}

Raised raise(PyObject* type, std::string_view message) {
  PyRef text = message_text(message);
  // When text is null, message_text has already set the memory error, and that error stays pending
  // in place of `type`.
  if (text) PyErr_SetObject(type, text.get());
  return {};
}

PyRef take_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising makes the value an instance of the type, so the value object alone can stand for
  // the whole exception.
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_tb = PyRef::steal(tb);
  // The traceback is stored on the exception itself, so dropping the type and traceback references
  // loses nothing that restore_exception needs.
  if (owned_tb && owned_value) PyException_SetTraceback(owned_value.get(), owned_tb.get());
  return owned_value;
}

void restore_exception(PyRef exception) {
  if (!exception) return;
  // The type is rebuilt from the instance and the traceback read back from it, reversing
  // take_exception; PyErr_Restore steals all three references.
  PyRef type = PyRef::new_ref(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
  PyRef tb = PyRef::steal(PyException_GetTraceback(exception.get()));
  PyErr_Restore(type.release(), exception.release(), tb.release());
}

Raised raise_from_pending(PyObject* type, std::string_view message) {
  // The pending error is taken first, because raise would overwrite it.
  PyRef cause = take_exception();
  raise(type, message);
  if (cause) {
    // The new exception is taken back out so that it is normalised and its instance can receive
    // __cause__.
    PyRef raised = take_exception();
    if (raised) PyException_SetCause(raised.get(), cause.release());  // steals the cause
    restore_exception(std::move(raised));
  }
  return {};
}

void add_note(std::string_view note) {
  PyRef e = take_exception();
  if (e) {
    PyRef text = message_text(note);
    PyRef done = text ? PyRef::steal(PyObject_CallMethod(e.get(), "add_note", "O", text.get())) : PyRef();
    // A failed call, including a missing add_note method, is cleared so that only e is restored.
    if (!done) PyErr_Clear();
  }
  restore_exception(std::move(e));
}

std::string take_error_display() {
  PyRef e = take_exception();
  // With no exception pending, the result is just "?: ".
  if (!e) return "?: ";
  // str() looks for pending signals first (PyObject_Str), and a Ctrl-C pending there would fail it with its
  // KeyboardInterrupt, the description lost: SIGINT's mark is set aside meanwhile, and set again after.
  struct SigintAside {
    // PyOS_InterruptOccurred reads and resets the SIGINT mark, which is why it is set aside here.
    bool taken = PyOS_InterruptOccurred() != 0;
    ~SigintAside() {
      // Setting the mark again in the destructor puts the signal back on every return path, after
      // both str() calls.
      if (taken) PyErr_SetInterruptEx(SIGINT);
    }
  } aside;
  // The qualified name includes enclosing classes, so the result reads like "ValueError: bad
  // value".
  PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(e.get())));
  std::string out = qualname ? text_of(qualname.get(), PyObject_Str, "?") : (PyErr_Clear(), std::string("?"));
  out += ": ";
  out += text_of(e.get(), PyObject_Str, "<exception str() failed>");
  return out;
}

std::string take_error_str() {
  PyRef e = take_exception();
  if (!e) return "";
  PyRef text = PyRef::steal(PyObject_Str(e.get()));
  if (text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data != nullptr) return std::string(data, static_cast<std::size_t>(size));
  }
  // The failure of str() goes to sys.unraisablehook with e as the object, which also clears that
  // failure.
  PyErr_WriteUnraisable(e.get());
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(e.get())));
  return "<unprintable " + (name ? text_of(name.get(), PyObject_Str, "?") : (PyErr_Clear(), std::string("?"))) +
         " object>";
}

std::string take_error_debug() {
  PyRef e = take_exception();
  // With no exception pending, the same debug form is returned with every field set to None.
  if (!e) return "PyErr { type: None, value: None, traceback: None }";
  PyRef tb = PyRef::steal(PyException_GetTraceback(e.get()));
  std::string out = "PyErr { type: ";
  // repr of the type gives "<class 'ValueError'>" for a ValueError.
  out += text_of(reinterpret_cast<PyObject*>(Py_TYPE(e.get())), PyObject_Repr, "?");
  out += ", value: ";
  out += text_of(e.get(), PyObject_Repr, "?");
  out += ", traceback: ";
  // A null tb means no traceback is attached, and it is shown as None.
  out += tb ? text_of(tb.get(), PyObject_Repr, "?") : "None";
  out += " }";
  return out;
}

}  // namespace corvane::py
