#include "python/storage/trial_queue/in_memory.h"

#include "python/binding/args.h"
#include "python/binding/sealed.h"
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

PyType_Slot kSlots[] = {
    {Py_tp_new, slot<queue_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<SharedTrialQueue>)},
    {Py_tp_methods, trial_queue_methods()},
    {Py_tp_doc, const_cast<char*>(signature_doc<kNewSig>())},
    {0, nullptr},
};

PyType_Spec kSpec = {"corvane.InMemoryTrialQueue", sizeof(Boxed<SharedTrialQueue>), 0, Py_TPFLAGS_DEFAULT, kSlots};
constinit TypeCell in_memory_trial_queue_class(&kSpec);

}  // namespace

PyTypeObject* in_memory_trial_queue_type() { return in_memory_trial_queue_class.get(); }

PyRef new_in_memory_trial_queue(SharedTrialQueue* out) {
  SharedTrialQueue queue = InMemoryTrialQueue::make_shared();
  PyRef o = box(in_memory_trial_queue_type(), queue);
  if (o) *out = std::move(queue);
  return o;
}

}  // namespace corvane::py
