// Calling a user's Python object from core code: the storage adapters (a user's storage mirrored in
// memory, a user's backend behind the caching storage) look the object's methods up by name at every
// call, read what comes back item by item, and turn a Python failure into a core Error whose kind the
// name of the exception's class chooses.
//
// Every function here needs the interpreter: callers attach with GilAcquire around a whole step.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string_view>
#include <vector>

#include "core/attr.h"
#include "core/error.h"
#include "core/values.h"
#include "python/binding/py_error.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

// object.name(*args), or object.name(*args, states=...) when `states` is given: the keyword, when given,
// follows the positional arguments. Arguments are borrowed; a null one stands for a conversion that
// failed (its Python error is set), and then no call is made. Null with the Python error set.
PyRef call_method(PyObject* object, const char* name, std::initializer_list<PyObject*> args,
                  PyObject* states = nullptr);

// The bound method `name` of `object` when the lookup succeeds; null, with whatever the lookup raised
// dropped, otherwise: a method that cannot be looked up counts as absent.
PyRef optional_method(PyObject* object, const char* name);

// f(item) for each item of the list (or list subclass) `list`, in order, each held by a reference of its
// own while f runs. The length is read again before each item and never past the length at the start, so
// a list that shrinks meanwhile ends the walk early. False with the Python error set when f fails; when
// `list` is no list, RuntimeError `not_a_list`, or without one the layer's TypeError naming PyList.
template <typename F>
bool for_each_list_item(PyObject* list, const char* not_a_list, F&& f) {
  if (!PyList_Check(list)) {
    return not_a_list != nullptr ? raise(PyExc_RuntimeError, not_a_list) : raise_not_instance(list, "PyList");
  }
  const Py_ssize_t size = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < size && i < PyList_GET_SIZE(list); ++i) {
    PyRef item = PyRef::new_ref(PyList_GET_ITEM(list, i));
    if (!f(item.get())) return false;
  }
  return true;
}

// object.get_n_trials(study_id), with the keyword `states` (a list of TrialState members) only when a
// filter is given, read as a count into `*count`. False with the Python error set.
bool count_trials(PyObject* object, std::uint32_t study_id, const std::optional<std::vector<TrialState>>& states,
                  std::uint32_t* count);

// Whether object.method() answers a bool (NumPy's included) that is true; a missing method, an exception
// or any other answer is false, and nothing is reported.
bool answers_true(PyObject* object, const char* method);

// A new dict of the entries of `attrs` of one kind, keyed by the attributes' names.
PyRef attrs_dict(const AttrMap& attrs, AttrKind kind);

// Whether `held` has any key of `attrs`: a write refusing overwrites is refused before the object sees it.
bool has_any_key(const AttrMap& held, const AttrMap& attrs);

// The pending exception as an Error. Its message is the exception's display text, "{class qualified
// name}: {str(exception)}" ("<exception str() failed>" in place of the str() when that fails); its kind
// is `kind_of` the plain name of the exception's own class (`__name__`: no module, no base class). When
// that name cannot be read, the kind is kStorageError and the message "{display text}; failed to inspect
// Python exception type: {display text of what reading it raised}". The exception is cleared, after one
// that asks to stop was kept (keep_stop_request).
// REQUIRES: an exception is pending.
Error user_object_error(ErrorKind (*kind_of)(std::string_view class_name),
                        std::source_location location = std::source_location::current());

}  // namespace corvane::py
