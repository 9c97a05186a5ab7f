/*
 * Defines the Python class InMemoryTrialQueue, whose constructor takes no arguments and boxes a
 * new in-process queue. It also defines new_in_memory_trial_queue, which makes such an object for
 * code that needs its core handle as well.
 */
#include "python/storage/trial_queue/in_memory.h"

#include "python/binding/args.h"
#include "python/binding/boxed_class.h"
#include "python/binding/type_cell.h"
#include "python/storage/trial_queue/methods.h"

namespace corvane::py {
namespace {

constexpr Signature kNewSig("InMemoryTrialQueue");

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  if (!a.parse(args, kwargs)) return nullptr;
  return box(type, InMemoryTrialQueue::make_shared()).release();
}

PyType_Spec kSpec = {"corvane.InMemoryTrialQueue", sizeof(Boxed<SharedTrialQueue>), 0, Py_TPFLAGS_DEFAULT,
                     boxed_class_slots<SharedTrialQueue, queue_new, kNewSig, trial_queue_methods>()};
constinit TypeCell in_memory_trial_queue_class(&kSpec);

}  // namespace

PyTypeObject* in_memory_trial_queue_type() { return in_memory_trial_queue_class.get(); }

// box_shared also writes the queue handle to *out, so the caller and the new object share one
// queue.
PyRef new_in_memory_trial_queue(SharedTrialQueue* out) {
  return box_shared(in_memory_trial_queue_type(), InMemoryTrialQueue::make_shared(), out);
}

}  // namespace corvane::py
