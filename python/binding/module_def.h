// The definition of an extension module, in one call: the main module, the test-hook entry point and the
// benchmarks' modules differ only in name, text, functions and slots.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::py {

// A module definition with no per-module state. The result must live in an object of static storage
// duration: CPython keeps a pointer to it for the module's life.
inline PyModuleDef module_def(const char* name, const char* doc, PyMethodDef* functions,
                              PyModuleDef_Slot* slots = nullptr) {
  return {PyModuleDef_HEAD_INIT, name, doc, 0, functions, slots, nullptr, nullptr, nullptr};
}

}  // namespace corvane::py
