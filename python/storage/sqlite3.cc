#include "python/storage/sqlite3.h"

#include <optional>
#include <string>

#include "python/binding/args.h"
#include "python/binding/boxed_class.h"
#include "python/binding/gil.h"
#include "python/binding/type_cell.h"
#include "python/exception.h"
#include "python/storage/binding.h"
#include "storage/sqlite3/storage.h"

namespace corvane::py {
namespace {

constexpr Param kNewParams[] = {{"file_path"},
                                {"create_database", kOptional | kKeywordOnly, "True"},
                                {"apply_discard", kOptional | kKeywordOnly, "False"}};
constexpr Signature kNewSig("SQLite3Storage", kNewParams);

// The RuntimeError of each step of the open: the first two embed the error's display text, the refusal
// of apply_discard is that text alone.
PendingError open_failure(SQLite3OpenStep step, Error error) {
  switch (step) {
    case SQLite3OpenStep::kOpen: return PendingError::prefixed("Failed to open the SQLite3 file", std::move(error));
    case SQLite3OpenStep::kCreateDatabase:
      return PendingError::prefixed("Failed to create the database", std::move(error));
    case SQLite3OpenStep::kCheckDiscardColumn: break;
  }
  return PendingError(error.to_string());
}

PyObject* storage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  std::string path;
  bool create_database = true;
  bool apply_discard = false;
  if (!a.parse(args, kwargs) || !a.get<"file_path">(&path) || !a.get<"create_database">(&create_database) ||
      !a.get<"apply_discard">(&apply_discard)) {
    return nullptr;
  }
  SQLite3OpenStep step = SQLite3OpenStep::kOpen;
  // Nothing is shared yet, so the interpreter is free while SQLite opens the file and sets up the schema,
  // which may wait up to the busy timeout for other processes.
  Result<SharedStorage> storage =
      detached([&] { return open_sqlite3_storage(path, create_database, apply_discard, &step); });
  if (!storage) return open_failure(step, storage.error()).raise();
  return box(type, std::move(*storage)).release();
}

PyType_Spec kSpec = {"corvane.SQLite3Storage", sizeof(Boxed<SharedStorage>), 0, Py_TPFLAGS_DEFAULT,
                     boxed_class_slots<SharedStorage, storage_new, kNewSig, storage_methods>()};
constinit TypeCell sqlite3_storage_class(&kSpec);

}  // namespace

PyTypeObject* sqlite3_storage_type() { return sqlite3_storage_class.get(); }

}  // namespace corvane::py
