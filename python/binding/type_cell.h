// Python classes whose instances hold one C++ value, and the cells that make each class once.
//
// A class is declared as a PyType_Spec with static storage (CPython keeps pointers into it) and a
// TypeCell that creates it from its PyType_Spec on first request:
//
//   PyType_Slot kSlots[] = {{Py_tp_dealloc, slot<dealloc_boxed<MyValue>>}, ..., {0, nullptr}};
//   PyType_Spec kSpec = {"corvane.MyClass", sizeof(Boxed<MyValue>), 0, Py_TPFLAGS_DEFAULT, kSlots};
//   constinit TypeCell kMyClass(&kSpec);
//   PyTypeObject* my_class_type() { return kMyClass.get(); }
//
// The PyType_Spec's name gives the class's module ("corvane.MyClass" reports __module__ "corvane"). A class
// that Python cannot instantiate adds Py_TPFLAGS_DISALLOW_INSTANTIATION. Instances are made only by
// box(), which constructs the C++ value in place; dealloc_boxed destroys it with the interpreter held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <new>
#include <optional>
#include <utility>

#include "python/binding/once_cell.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

template <typename T>
struct Boxed {
  PyObject_HEAD T value;
};

// The C++ value inside `self`. REQUIRES: self is an instance of a class made for Boxed<T>.
template <typename T>
T& unbox(PyObject* self) {
  return reinterpret_cast<Boxed<T>*>(self)->value;
}

// A new instance of `type` (or of a subclass) holding `value`; null with the Python error set.
template <typename T>
PyRef box(PyTypeObject* type, T value) {
  if (type == nullptr) return PyRef();
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return self;
  new (&unbox<T>(self.get())) T(std::move(value));
  return self;
}

// box() of a shared handle that the caller keeps too: on success *out holds the same handle.
template <typename T>
PyRef box_shared(PyTypeObject* type, T value, T* out) {
  PyRef self = box(type, value);
  if (self) *out = std::move(value);
  return self;
}

// tp_dealloc for Boxed<T>: destroys the value, frees the object and drops the reference that every
// instance of a heap class holds on its class.
template <typename T>
void dealloc_boxed(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  unbox<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// tp_dealloc for Boxed<T> in a class with Py_TPFLAGS_HAVE_GC: untracked first, so that no collection
// visits a value being destroyed.
template <typename T>
void dealloc_gc_boxed(PyObject* self) {
  PyObject_GC_UnTrack(self);
  dealloc_boxed<T>(self);
}

// Sets RuntimeError "An error occurred while initializing class {}" with the class's short name,
// caused by the pending error.
void raise_class_init_error(const char* qualified_name);

// A new class from `spec`, on which `finish(type)` (false with the Python error set) then adds class
// attributes; null with the error of raise_class_init_error.
template <typename Finish>
PyRef make_type(PyType_Spec* spec, Finish&& finish) {
  PyRef made = PyRef::steal(PyType_FromSpec(spec));
  if (made && !finish(reinterpret_cast<PyTypeObject*>(made.get()))) made = PyRef();
  if (!made) raise_class_init_error(spec->name);
  return made;
}

// Creates one class from its spec on first request and keeps it for the life of the process.
class TypeCell {
 public:
  // `finish` runs once on the new class, for class attributes; false with the Python error set.
  constexpr explicit TypeCell(PyType_Spec* spec, bool (*finish)(PyTypeObject*) = nullptr)
      : spec_(spec), finish_(finish) {}

  // The class, borrowed; null with RuntimeError "An error occurred while initializing class {}"
  // (caused by the original error) when it cannot be made.
  PyTypeObject* get();

 private:
  PyType_Spec* spec_;
  bool (*finish_)(PyTypeObject*);
  OnceCell cell_;
};

// Whether `o` is an instance of `type` or of a subclass; false with no error when type is null.
inline bool is_instance(PyObject* o, PyTypeObject* type) { return type != nullptr && PyObject_TypeCheck(o, type); }

// A class's getter, as each class's header declares one (in_memory_storage_type(), tpe_sampler_type(), ...).
using ClassGetter = PyTypeObject* (*)();

// A copy of the value held by `o` when it is an instance of one of `classes` (class getters, tried in
// order), all of them laid out as Boxed<T>; nullopt, no error set, otherwise. For arguments that any of
// several classes sharing one layout may fill, such as a storage or a sampler.
template <typename T, std::size_t N>
std::optional<T> unbox_if_instance(PyObject* o, const ClassGetter (&classes)[N]) {
  for (auto cls : classes) {
    if (is_instance(o, cls())) return unbox<T>(o);
  }
  return std::nullopt;
}

}  // namespace corvane::py
