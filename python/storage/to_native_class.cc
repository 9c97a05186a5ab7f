// The Python class ToNativeStorage: a user's storage object behind the adapter, as a storage that the
// sampler classes' methods accept, listing its trials with get_trials and get_n_trials.
#include "python/binding/args.h"
#include "python/binding/boxed_class.h"
#include "python/binding/type_cell.h"
#include "python/exception.h"
#include "python/storage/binding.h"
#include "python/storage/to_native.h"

namespace corvane::py {
namespace {

constexpr Param kNewParams[] = {{"storage"}};
constexpr Signature kNewSig("ToNativeStorage", kNewParams);

PyObject* storage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  if (!a.parse(args, kwargs)) return nullptr;
  SharedStorage storage = to_native_storage(a.arg<"storage">());
  if (!storage) return nullptr;
  return box(type, std::move(storage)).release();
}

PyType_Spec kSpec = {"corvane.ToNativeStorage", sizeof(Boxed<SharedStorage>), 0, Py_TPFLAGS_DEFAULT,
                     boxed_class_slots<SharedStorage, storage_new, kNewSig, storage_listing_methods>()};
constinit TypeCell to_native_storage_class(&kSpec);

}  // namespace

PyTypeObject* to_native_storage_type() { return to_native_storage_class.get(); }

SharedStorage to_native_storage(PyObject* o) {
  Result<std::unique_ptr<ToNativeStorage>> adapter = ToNativeStorage::make(o);
  if (!adapter) {
    raise_error(adapter.error());
    return nullptr;
  }
  return std::make_shared<RwLock<Storage>>(std::unique_ptr<Storage>(std::move(*adapter)));
}

}  // namespace corvane::py
