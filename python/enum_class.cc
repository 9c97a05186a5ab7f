#include "python/enum_class.h"

#include "python/binding/convert.h"
#include "python/binding/py_error.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"

namespace corvane::py {
namespace {

// The integer that `other` stands for: a member's value, or the interpreter's integer conversion of
// anything with __index__. Nothing (and no error) when neither applies, so the comparison is declined.
bool comparable_value(PyObject* self, PyObject* other, long long* out) {
  if (Py_TYPE(other) == Py_TYPE(self)) {
    *out = EnumClass::value_of(other).value;
    return true;
  }
  PyRef index = PyRef::steal(PyNumber_Index(other));
  if (!index) {
    PyErr_Clear();
    return false;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if ((v == -1 && PyErr_Occurred()) || overflow != 0) {
    PyErr_Clear();
    return false;
  }
  *out = v;
  return true;
}

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  long long v = 0;
  if ((op != Py_EQ && op != Py_NE) || !comparable_value(self, other, &v)) Py_RETURN_NOTIMPLEMENTED;
  bool equal = v == EnumClass::value_of(self).value;
  return to_py(op == Py_EQ ? equal : !equal).release();
}

PyObject* enum_int(PyObject* self) {
  return to_py(static_cast<std::int64_t>(EnumClass::value_of(self).value)).release();
}

Py_hash_t enum_hash(PyObject* self) { return EnumClass::value_of(self).value; }

PyObject* enum_repr(PyObject* self) {
  PyRef class_name = PyRef::steal(PyType_GetName(Py_TYPE(self)));
  if (!class_name) return nullptr;
  return PyUnicode_FromFormat("%U.%s", class_name.get(), EnumClass::value_of(self).name);
}

}  // namespace

const EnumValue& EnumClass::value_of(PyObject* self) { return unbox<EnumValue>(self); }

PyTypeObject* EnumClass::type() {
  PyObject* made = type_cell_.get_or_init([this] {
    int n = 0;
    slots_[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<EnumValue>)};
    slots_[n++] = {Py_tp_richcompare, slot<enum_richcompare>()};
    slots_[n++] = {Py_nb_int, slot<enum_int>()};
    slots_[n++] = {Py_tp_repr, slot<enum_repr>()};
    if (hashable_) slots_[n++] = {Py_tp_hash, slot<enum_hash>()};
    if (methods_ != nullptr) slots_[n++] = {Py_tp_methods, methods_};
    if (getset_ != nullptr) slots_[n++] = {Py_tp_getset, getset_};
    slots_[n] = {0, nullptr};
    spec_ = {qualified_name_, static_cast<int>(sizeof(Boxed<EnumValue>)), 0,
             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots_};
    return make_type(&spec_, [this](PyTypeObject* t) { return add_members(t); });
  });
  if (made != nullptr && members_type_ != made) {
    // Two threads may both have built a class (the interpreter can switch threads inside the
    // initialiser); only the class that won the cell hands out members, so take them from it.
    auto* dict = reinterpret_cast<PyTypeObject*>(made)->tp_dict;
    for (std::size_t v = 0; v < names_.size(); ++v) {
      PyObject* member = PyDict_GetItemString(dict, names_[v]);  // borrowed
      Py_XINCREF(member);  // kept for the life of the process, like the class
      members_[v] = member;
    }
    members_type_ = made;
  }
  return reinterpret_cast<PyTypeObject*>(made);
}

bool EnumClass::add_members(PyTypeObject* type) {
  PyRef made[kMaxMembers];
  for (std::size_t v = 0; v < names_.size(); ++v) {
    made[v] = box(type, EnumValue{static_cast<std::uint8_t>(v), names_[v]});
    if (!made[v] || PyDict_SetItemString(type->tp_dict, names_[v], made[v].get()) < 0) return false;
  }
  PyType_Modified(type);
  return true;
}

PyRef EnumClass::member(std::uint8_t value) {
  if (type() == nullptr) return PyRef();
  return PyRef::new_ref(members_[value]);
}

bool EnumClass::extract(PyObject* o, std::uint8_t* out) {
  PyTypeObject* cls = type();
  if (cls == nullptr) return false;
  if (Py_TYPE(o) != cls) {
    PyRef class_name = PyRef::steal(PyType_GetName(cls));
    const char* text = class_name ? PyUnicode_AsUTF8(class_name.get()) : nullptr;
    if (text == nullptr) return false;
    return raise_not_instance(o, text);
  }
  *out = value_of(o).value;
  return true;
}

}  // namespace corvane::py
