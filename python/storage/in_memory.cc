/*
 * Exposes InMemoryStorage to Python. Its constructor reads the keyword-only apply_discard flag and
 * boxes a freshly made in-memory core storage into the requested type. The class is built from
 * kSpec through the TypeCell. new_in_memory_storage makes an instance with default settings from
 * native code and passes the shared core handle back through out.
 */
#include "python/storage/in_memory.h"

#include "core/in_memory_storage.h"
#include "python/binding/args.h"
#include "python/binding/boxed_class.h"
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
  // The box takes ownership of the new shared handle, and release hands its reference to Python; a
  // null box becomes a null return.
  return box(type, InMemoryStorage::make_shared(apply_discard)).release();
}

PyType_Spec kSpec = {"corvane.InMemoryStorage", sizeof(Boxed<SharedStorage>), 0, Py_TPFLAGS_DEFAULT,
                     boxed_class_slots<SharedStorage, storage_new, kNewSig, storage_methods>()};
constinit TypeCell in_memory_storage_class(&kSpec);

}  // namespace

PyTypeObject* in_memory_storage_type() { return in_memory_storage_class.get(); }

// Goes through in_memory_storage_type, so it builds the same class that Python code constructs.
PyRef new_in_memory_storage(SharedStorage* out) {
  return box_shared(in_memory_storage_type(), InMemoryStorage::make_shared(), out);
}

}  // namespace corvane::py
