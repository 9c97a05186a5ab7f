// The class slots shared by the classes whose instances hold one value and offer one method table: the
// storage and trial-queue classes, whose objects hold nothing but a shared handle.
//
//   PyType_Spec kSpec = {"corvane.MyStorage", sizeof(Boxed<SharedStorage>), 0, Py_TPFLAGS_DEFAULT,
//                        boxed_class_slots<SharedStorage, my_storage_new, kNewSig, storage_methods>()};
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding/args.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"

namespace corvane::py {

// The slots of a class laid out as Boxed<T>: instances made by New (a tp_new, sealed here), destroyed by
// dealloc_boxed<T>, with the methods of Methods() and the class doc made from New's signature S. Made
// once per class; lives for the life of the process.
template <typename T, auto New, const Signature& S, PyMethodDef* (*Methods)()>
PyType_Slot* boxed_class_slots() {
  static PyType_Slot slots[] = {
      {Py_tp_new, slot<New>()},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<T>)},
      {Py_tp_methods, Methods()},
      {Py_tp_doc, const_cast<char*>(signature_doc<S>())},
      {0, nullptr},
  };
  return slots;
}

}  // namespace corvane::py
