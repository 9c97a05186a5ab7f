#include "python/storage/to_python.h"

#include <utility>

#include "core/in_memory_storage.h"
#include "python/binding/args.h"
#include "python/binding/boxed_class.h"
#include "python/binding/type_cell.h"
#include "python/storage/binding.h"

namespace corvane::py {
namespace {

constexpr Signature kNewSig("ToPythonStorage");

// Called from Python, the class makes a view over a new, empty storage that nothing else shares.
PyObject* storage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  if (!a.parse(args, kwargs)) return nullptr;
  return box(type, InMemoryStorage::make_shared(false)).release();
}

PyType_Spec kSpec = {"corvane.ToPythonStorage", sizeof(Boxed<SharedStorage>), 0, Py_TPFLAGS_DEFAULT,
                     boxed_class_slots<SharedStorage, storage_new, kNewSig, storage_methods>()};
constinit TypeCell to_python_storage_class(&kSpec);

}  // namespace

PyTypeObject* to_python_storage_type() { return to_python_storage_class.get(); }

PyRef to_python_storage(SharedStorage storage) { return box(to_python_storage_type(), std::move(storage)); }

}  // namespace corvane::py
