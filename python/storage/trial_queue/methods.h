// The methods of every Python trial-queue class (InMemoryTrialQueue, SQLite3TrialQueue,
// DirectoryTrialQueue), over the shared queue handle that the object holds, and the opening of a queue
// object. The classes include this file; which of them a study shares is decided above them, in
// arguments.h.
//
// A queue class is laid out as Boxed<SharedTrialQueue> (python/binding/type_cell.h), holding nothing but
// its shared handle, and puts trial_queue_methods() in its Py_tp_methods slot. Both methods release the
// interpreter before they wait for the queue lock (the one that studies sharing the queue take in ask and
// enqueue_trial) and take it back after giving the lock up:
//   enqueue(trial_id)  queues an unsigned 32-bit id; returns None.
//   dequeue()          the oldest queued id, removed, or None when the queue is empty.
// A lock left poisoned raises RuntimeError "Failed to acquire trial queue lock: poisoned lock: another
// task failed inside"; any other queue error goes through the one converter (python/exception.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/trial_queue.h"
#include "python/binding/gil.h"
#include "python/binding/py_error.h"
#include "python/binding/type_cell.h"

namespace corvane::py {

// enqueue and dequeue, ending with the sentinel row. Lives for the life of the process.
PyMethodDef* trial_queue_methods();

// A new object of `type` holding the queue that open() (returning Result<std::unique_ptr<TrialQueue>>, run
// with the interpreter released: it may wait on files or other processes) makes; null with RuntimeError
// "Failed to create {class_name}: {message}" when it fails.
template <typename Open>
PyObject* open_trial_queue(PyTypeObject* type, std::string_view class_name, Open&& open) {
  auto queue = detached(std::forward<Open>(open));
  if (!queue) {
    return raise(PyExc_RuntimeError, "Failed to create " + std::string(class_name) + ": " + queue.error().message());
  }
  return box(type, std::make_shared<RwLock<TrialQueue>>(std::move(*queue))).release();
}

}  // namespace corvane::py
