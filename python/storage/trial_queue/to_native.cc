/*
 * Implements the adapter that lets the core drive any Python object as its trial queue. Each
 * operation first checks that the interpreter is still alive, then attaches with GilAcquire, calls
 * the object's method by name, and turns an exception or a bad result into a kUnexpected error.
 * to_native_trial_queue puts each new adapter behind a lock of its own.
 */
#include "python/storage/trial_queue/to_native.h"

#include <memory>
#include <source_location>
#include <string>

#include "python/binding/convert.h"
#include "python/binding/gil.h"
#include "python/binding/py_error.h"
#include "python/binding/stop_request.h"

namespace corvane::py {
namespace {

// The pending exception as the adapter's error for `method`; the exception is released here, after one
// that asks to stop was kept (keep_stop_request).
Error protocol_failure(const char* method, std::source_location location = std::source_location::current()) {
  keep_stop_request();
  return Error(ErrorKind::kUnexpected, "TrialQueueProtocol." + std::string(method) + " failed: " + take_error_str(),
               location);
}

bool interpreter_gone() {
#if PY_VERSION_HEX >= 0x030D0000
  // Python 3.13 made Py_IsFinalizing public; earlier versions offer only the underscored name.
  return !Py_IsInitialized() || Py_IsFinalizing();
#else
  return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

Error shutting_down(const char* method, std::source_location location = std::source_location::current()) {
  return Error(ErrorKind::kUnexpected,
               "TrialQueueProtocol." + std::string(method) + " failed: the interpreter is shutting down", location);
}

}  // namespace

ToNativeTrialQueue::~ToNativeTrialQueue() { release_attached(object_); }

Status ToNativeTrialQueue::enqueue(std::uint32_t trial_id) {
  // The check comes before attaching, so no Python runs while the interpreter shuts down.
  if (interpreter_gone()) return shutting_down("enqueue");
  GilAcquire attached;
  PyRef id = to_py(trial_id);
  // If converting the id fails, no call is made, and the conversion's pending error becomes the
  // protocol failure.
  PyRef result = id ? PyRef::steal(PyObject_CallMethod(object_.get(), "enqueue", "O", id.get())) : PyRef();
  if (!result) return protocol_failure("enqueue");
  return ok_status();
}

Result<std::uint32_t> ToNativeTrialQueue::dequeue() {
  if (interpreter_gone()) return shutting_down("dequeue");
  GilAcquire attached;
  PyRef result = PyRef::steal(PyObject_CallMethod(object_.get(), "dequeue", nullptr));
  if (!result) return protocol_failure("dequeue");
  // None maps to kTrialQueueEmpty, the core's empty-queue kind, and not to a protocol failure.
  if (result.get() == Py_None) return Error(ErrorKind::kTrialQueueEmpty);
  std::uint32_t trial_id = 0;
  // A result that is not an int, or does not fit 32 bits unsigned, leaves the conversion's error
  // pending for protocol_failure to take.
  if (!from_py(result.get(), &trial_id)) return protocol_failure("dequeue");
  return trial_id;
}

SharedTrialQueue to_native_trial_queue(PyObject* o) {
  return std::make_shared<RwLock<TrialQueue>>(std::make_unique<ToNativeTrialQueue>(o));
}

}  // namespace corvane::py
