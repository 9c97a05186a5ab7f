// The Python class DirectoryTrialQueue(base_dir): a trial queue kept as files under base_dir, in the
// directories "pending" and "processing" (made when missing), which several processes feed and drain
// at once (storage/directory_queue.h). Methods enqueue and dequeue (methods.h). The object holds only
// its shared queue handle; it cannot be subclassed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::py {

PyTypeObject* directory_trial_queue_type();

}  // namespace corvane::py
