/*
 * Picks out the built-in storage classes from the Python objects passed in: both functions unbox
 * through unbox_if_instance, trying the class getters of one table in order and returning the
 * first instance's shared handle. The study table accepts SQLite3Storage; the sampler-method table
 * takes ToNativeStorage in its place and raises when nothing matches.
 */
#include "python/storage/arguments.h"

#include "python/binding/py_error.h"
#include "python/binding/type_cell.h"
#include "python/storage/cached.h"
#include "python/storage/in_memory.h"
#include "python/storage/journal.h"
#include "python/storage/sqlite3.h"
#include "python/storage/to_native.h"

namespace corvane::py {
namespace {

// Tried in order; a class missing here is refused (sampler methods) or wrapped (studies).
constexpr ClassGetter kStudyStorageClasses[] = {
    in_memory_storage_type,
    cached_storage_type,
    journal_file_storage_type,
    sqlite3_storage_type,
};
// SQLite3Storage is left out here and ToNativeStorage added.
constexpr ClassGetter kSamplerStorageClasses[] = {
    in_memory_storage_type,
    cached_storage_type,
    journal_file_storage_type,
    to_native_storage_type,
};

}  // namespace

std::optional<SharedStorage> builtin_storage_of(PyObject* o) {
  // No match leaves the Python error unset, as the caller then wraps the object instead.
  return unbox_if_instance<SharedStorage>(o, kStudyStorageClasses);
}

std::optional<SharedStorage> extract_storage(PyObject* o) {
  std::optional<SharedStorage> handle = unbox_if_instance<SharedStorage>(o, kSamplerStorageClasses);
  // Only a failed match raises, and the empty optional is still returned for the caller to test.
  if (!handle) {
    raise(PyExc_RuntimeError,
          "Invalid storage type. Use corvane.Storage for built-in storages or corvane.PyObjectStorage for Python "
          "StorageProtocol implementations.");
  }
  return handle;
}

}  // namespace corvane::py
