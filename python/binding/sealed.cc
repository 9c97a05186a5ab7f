/*
 * Makes the internal-error class once and turns the C++ exception being handled into a Python
 * error. An allocation failure becomes MemoryError. Any other exception becomes the internal
 * error, carrying what() or a fixed text.
 */
#include "python/binding/sealed.h"

#include <exception>
#include <new>
#include <string>

#include "python/binding/once_cell.h"
#include "python/binding/py_error.h"

namespace corvane::py {
namespace {

constinit OnceCell internal_error_cell;

}  // namespace

PyObject* internal_error_type() {
  return internal_error_cell.get_or_init([] {
    return PyRef::steal(PyErr_NewExceptionWithDoc(
        "corvane.InternalError", "A broken invariant inside corvane: a bug, never a fault of the caller's arguments.",
        PyExc_BaseException, nullptr));
  });
}

void raise_internal_error(std::string_view message) {
  PyObject* type = internal_error_type();
  if (type == nullptr) return;  // the failure to make the class is the error that stays set
  PyRef text = message_text(message);
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

void raise_current_exception() noexcept {
  try {
    // Rethrowing the exception being handled lets the catch clauses sort it by type. bad_alloc
    // comes before std::exception, which it derives from, so it is not taken for an internal
    // error.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
  } catch (...) {
    raise_internal_error("unknown C++ exception");
  }
}

}  // namespace corvane::py
