#include "python/storage/cached.h"

#include <memory>

#include "python/binding/args.h"
#include "python/binding/boxed_class.h"
#include "python/binding/type_cell.h"
#include "python/storage/binding.h"

namespace corvane::py {
namespace {

constexpr Param kNewParams[] = {{"backend"}};
constexpr Signature kNewSig("CachedStorage", kNewParams);

// Nothing about the object is checked here: a method it lacks fails when the storage first needs it.
PyObject* storage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  if (!a.parse(args, kwargs)) return nullptr;
  SharedStorage storage = CachedStorage::make_shared(std::make_unique<PyCachedStorageBackend>(a.arg<"backend">()));
  return box(type, std::move(storage)).release();
}

PyType_Spec kSpec = {"corvane.CachedStorage", sizeof(Boxed<SharedStorage>), 0, Py_TPFLAGS_DEFAULT,
                     boxed_class_slots<SharedStorage, storage_new, kNewSig, storage_methods>()};
constinit TypeCell cached_storage_class(&kSpec);

}  // namespace

PyTypeObject* cached_storage_type() { return cached_storage_class.get(); }

}  // namespace corvane::py
