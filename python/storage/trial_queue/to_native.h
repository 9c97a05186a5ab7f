// ToNativeTrialQueue: any Python object given as a study's trial queue, seen by the core as a TrialQueue.
// Each queue operation calls the object's method of the same name, looked up at every call:
//
//   enqueue(trial_id)   the id as one positional int; the result is ignored
//   dequeue()           an int that fits an unsigned 32-bit id, or None when the queue is empty
//
// An exception from either method, and a dequeue result that is neither None nor an int in range, becomes
// a kUnexpected error "TrialQueueProtocol.{method} failed: {str(exception)}" (a conversion's own
// OverflowError or TypeError text for a bad result); None becomes kTrialQueueEmpty, so the study creates
// a new trial.
//
// Thread safety: the core calls it under the queue lock (each adapter has its own: a new one is made for
// every study built from the object), and it attaches to the interpreter for each call: queue lock first,
// interpreter second. While the interpreter shuts down nothing runs in it, and both operations fail.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "core/trial_queue.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

class ToNativeTrialQueue : public TrialQueue {
 public:
  // Takes a reference to `object`. REQUIRES: the interpreter is held.
  explicit ToNativeTrialQueue(PyObject* object) : object_(PyRef::new_ref(object)) {}
  // Drops the reference, attached to the interpreter, from any thread.
  ~ToNativeTrialQueue() override;
  ToNativeTrialQueue(const ToNativeTrialQueue&) = delete;
  ToNativeTrialQueue& operator=(const ToNativeTrialQueue&) = delete;

  Status enqueue(std::uint32_t trial_id) override;
  Result<std::uint32_t> dequeue() override;

 private:
  PyRef object_;
};

// A new ToNativeTrialQueue over `o`, behind a lock of its own. REQUIRES: the interpreter is held.
SharedTrialQueue to_native_trial_queue(PyObject* o);

}  // namespace corvane::py
