// Small enumeration classes whose members are single process-wide objects: TrialState and
// StudyDirection.
//
// An EnumClass makes its class on first use with one member object per value, set as class attributes
// under the member names, and hands out those same objects for every conversion of a value, so that
// `trial.state is TrialState.COMPLETE` holds. Python cannot instantiate the class. Members compare
// equal to their own class's members and to integers by value (ordering is declined), convert with
// int(), and show as "{Class}.{NAME}". The classes are not hashable unless `hashable` is set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "python/binding/once_cell.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

// What one member object holds.
struct EnumValue {
  std::uint8_t value;
  const char* name;  // "COMPLETE"
};

class EnumClass {
 public:
  static constexpr std::size_t kMaxMembers = 8;

  // `qualified_name` like "corvane.TrialState"; `names[v]` names the member of value v. `methods` and
  // `getset` (null-terminated arrays or null) add what one class has beyond the shared behaviour.
  template <std::size_t N>
  constexpr EnumClass(const char* qualified_name, const char* const (&names)[N], bool hashable,
                      PyMethodDef* methods = nullptr, PyGetSetDef* getset = nullptr)
      : qualified_name_(qualified_name), names_(names), hashable_(hashable), methods_(methods), getset_(getset) {
    static_assert(N <= kMaxMembers);
  }

  // The class, borrowed; null with the Python error set when it cannot be made.
  PyTypeObject* type();
  // A new reference to the member of `value`. REQUIRES: value < the number of names.
  PyRef member(std::uint8_t value);
  // The value of a member of this class; TypeError "'{}' object is not an instance of '{}'" otherwise.
  bool extract(PyObject* o, std::uint8_t* out);

  // The value and name inside a member object.
  static const EnumValue& value_of(PyObject* self);

 private:
  bool add_members(PyTypeObject* type);

  const char* qualified_name_;
  std::span<const char* const> names_;
  bool hashable_;
  PyMethodDef* methods_;
  PyGetSetDef* getset_;
  PyType_Spec spec_{};
  PyType_Slot slots_[10]{};
  OnceCell type_cell_;
  // Guarded by the interpreter lock: the members of the class in the cell, and that class.
  PyObject* members_[kMaxMembers]{};
  PyObject* members_type_ = nullptr;
};

}  // namespace corvane::py
