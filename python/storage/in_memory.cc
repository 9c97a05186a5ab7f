#include "python/storage/in_memory.h"

#include "core/in_memory_storage.h"
#include "python/binding/args.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"
#include "python/storage/binding.h"

namespace corvane::py {
namespace {

constexpr Param kNewParams[] = {{"apply_discard", kOptional | kKeywordOnly, "False"}};
constexpr Signature kNewSig("InMemoryStorage", kNewParams);

PyObject* storage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  bool apply_discard = false;
  if (!a.parse(args, kwargs) || !a.get<"apply_discard">(&apply_discard)) return nullptr;
  return box(type, InMemoryStorage::make_shared(apply_discard)).release();
}

PyType_Slot kSlots[] = {
    {Py_tp_new, slot<storage_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<SharedStorage>)},
    {Py_tp_methods, storage_methods()},
    {Py_tp_doc, const_cast<char*>(signature_doc<kNewSig>())},
    {0, nullptr},
};

PyType_Spec kSpec = {"corvane.InMemoryStorage", sizeof(Boxed<SharedStorage>), 0, Py_TPFLAGS_DEFAULT, kSlots};
constinit TypeCell in_memory_storage_class(&kSpec);

}  // namespace

PyTypeObject* in_memory_storage_type() { return in_memory_storage_class.get(); }

PyRef new_in_memory_storage(SharedStorage* out) {
  SharedStorage storage = InMemoryStorage::make_shared();
  PyRef o = box(in_memory_storage_type(), storage);
  if (o) *out = std::move(storage);
  return o;
}

}  // namespace corvane::py
