/*
 * Builds the short-name class-initialization error and creates each TypeCell's class once through
 * its OnceCell, running the optional finish step on it.
 */
#include "python/binding/type_cell.h"

#include <cstring>
#include <string>

#include "python/binding/py_error.h"

namespace corvane::py {

void raise_class_init_error(const char* qualified_name) {
  // Only the part after the last dot is named: "corvane.MyClass" gives MyClass, and a name without
  // a dot is used whole.
  const char* dot = std::strrchr(qualified_name, '.');
  raise_from_pending(PyExc_RuntimeError, std::string("An error occurred while initializing class ") +
                                             (dot != nullptr ? dot + 1 : qualified_name));
}

PyTypeObject* TypeCell::get() {
  PyObject* type = cell_.get_or_init(
      [this] { return make_type(spec_, [this](PyTypeObject* t) { return finish_ == nullptr || finish_(t); }); });
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace corvane::py
