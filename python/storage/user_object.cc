/*
 * Implements the helpers that storage adapters use to call a user's Python object. They cover a
 * vectorcall of a named method with optional states keyword, lookups where failure counts as
 * absence, conversions of attribute maps, and the translation of a pending exception into a core
 * Error.
 */
#include "python/storage/user_object.h"

#include <algorithm>
#include <array>
#include <string>

#include "python/binding/convert.h"
#include "python/binding/stop_request.h"
#include "python/trial_state.h"

namespace corvane::py {

PyRef call_method(PyObject* object, const char* name, std::initializer_list<PyObject*> args, PyObject* states) {
  // Slot 0 holds the receiver. Positional arguments fill slots 1 to 4, and a fifth one (n reaching
  // 5) returns null. The last slot is kept for the keyword value.
  constexpr std::size_t kMaxArgs = 5;  // the receiver, four positional arguments, the keyword
  std::array<PyObject*, kMaxArgs + 1> vector{object};
  std::size_t n = 1;
  for (PyObject* arg : args) {
    if (arg == nullptr || n == kMaxArgs) return PyRef();
    vector[n++] = arg;
  }
  // positional includes the receiver in slot 0, as PyObject_VectorcallMethod expects; the states
  // value sits after it and is named by kwnames.
  const std::size_t positional = n;
  PyRef kwnames;
  if (states != nullptr) {
    kwnames = PyRef::steal(Py_BuildValue("(s)", "states"));
    if (!kwnames) return PyRef();
    vector[n++] = states;
  }
  PyRef method_name = PyRef::steal(PyUnicode_InternFromString(name));
  if (!method_name) return PyRef();
  return PyRef::steal(PyObject_VectorcallMethod(method_name.get(), vector.data(),
                                                positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

PyRef optional_method(PyObject* object, const char* name) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(object, name));
  // Every lookup failure, AttributeError or not, is dropped, so the caller sees only absence.
  if (!method) PyErr_Clear();
  return method;
}

bool count_trials(PyObject* object, std::uint32_t study_id, const std::optional<std::vector<TrialState>>& states,
                  std::uint32_t* count) {
  PyRef filter;
  if (states) {
    filter = list_of(*states, [](TrialState s) { return trial_state_to_py(s); });
    if (!filter) return false;
  }
  // The to_py temporary lives until the full expression ends, so its borrowed pointer stays valid
  // for the call; if it is null, call_method makes no call.
  PyRef answer = call_method(object, "get_n_trials", {to_py(study_id).get()}, filter.get());
  return answer && from_py(answer.get(), count);
}

bool answers_true(PyObject* object, const char* method) {
  PyRef answer = call_method(object, method, {});
  bool yes = false;
  if (!answer || !from_py(answer.get(), &yes)) {
    PyErr_Clear();
    return false;
  }
  return yes;
}

PyRef attrs_dict(const AttrMap& attrs, AttrKind kind) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, value] : attrs) {
    if (key.kind != kind) continue;
    if (!dict_set(dict.get(), key.name.as_str(), to_py(value))) return PyRef();
  }
  return dict;
}

bool has_any_key(const AttrMap& held, const AttrMap& attrs) {
  return std::any_of(attrs.begin(), attrs.end(), [&](const auto& entry) { return held.contains(entry.first); });
}

Error user_object_error(ErrorKind (*kind_of)(std::string_view class_name), std::source_location location) {
  keep_stop_request();
  PyRef exception = take_exception();
  // With no pending exception, SystemError is the class whose name picks the kind.
  PyObject* type = exception ? reinterpret_cast<PyObject*>(Py_TYPE(exception.get())) : PyExc_SystemError;
  // A copy is restored so that exception keeps the object, and with it the class that type
  // borrows, alive after take_error_display clears it.
  restore_exception(exception.copy());
  std::string display = take_error_display();
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  Py_ssize_t size = 0;
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  // If __name__ is missing or not a str, the display of that second failure is added to the
  // message.
  if (text == nullptr) {
    return Error(ErrorKind::kStorageError,
                 display + "; failed to inspect Python exception type: " + take_error_display(), location);
  }
  return Error(kind_of(std::string_view(text, static_cast<std::size_t>(size))), std::move(display), location);
}

}  // namespace corvane::py
