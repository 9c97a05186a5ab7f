// The one wrapper around every function that CPython calls: methods, slots, getters, setters and the
// module's execution step.
//
// No C++ exception may cross into the interpreter. `sealed<f>` is a function with f's exact C signature
// that runs f and, when a C++ exception escapes it (an internal fault of the core, core/check.h, or an
// allocation failure), sets the matching Python error and returns the error value of that signature:
// null for objects, -1 for integers and sizes. The interpreter's forced unwinding of a thread it ends at
// shutdown is no exception of ours and passes through. Each call is also the scope in which a user
// object's request to stop (KeyboardInterrupt, SystemExit) is kept and then raised as itself when the
// call fails (stop_request.h).
//
//   PyType_Slot slots[] = {{Py_tp_repr, reinterpret_cast<void*>(sealed<state_repr>)}, ...};
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <string_view>
#include <type_traits>

#include "python/binding/stop_request.h"

namespace corvane::py {

// The internal-error exception class, `corvane.InternalError`, derived from BaseException so that an
// objective's `except Exception` does not swallow a bug. Made on first use; borrowed.
PyObject* internal_error_type();

// Sets the internal-error exception with `message`.
void raise_internal_error(std::string_view message);

// Sets the Python error for the C++ exception being handled. REQUIRES: called inside a catch block.
void raise_current_exception() noexcept;

namespace detail {

template <typename R>
R error_result() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

template <auto F>
struct Sealed;

}  // namespace detail

// Runs f(). A C++ exception escaping it is turned into the matching Python error and false is returned.
// Not noexcept: the one unwinding that must pass is the interpreter's own, when at shutdown it ends a
// thread that runs corvane code (see py_ref.h); swallowing it aborts the process.
template <typename F>
__attribute__((no_sanitize("null")))  // the forced unwinding carries no object to bind the reference to
bool run_sealed(F&& f) {
  try {
    f();
    return true;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    raise_current_exception();
    return false;
  }
}

namespace detail {

template <typename R, typename... A, R (*F)(A...)>
struct Sealed<F> {
  static R call(A... args) {
    StopRequestScope scope;
    R result = error_result<R>();
    run_sealed([&] { result = F(args...); });  // on failure `result` keeps the error value
    scope.raise_kept();
    return result;
  }
};

}  // namespace detail

// `f` sealed against C++ exceptions, with f's own signature.
template <auto F>
inline constexpr auto sealed = &detail::Sealed<F>::call;

// `sealed<f>` as the untyped pointer of a PyType_Slot or the PyCFunction of a PyMethodDef.
template <auto F>
void* slot() {
  return reinterpret_cast<void*>(sealed<F>);
}
template <auto F>
PyCFunction method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sealed<F>));
}

}  // namespace corvane::py
