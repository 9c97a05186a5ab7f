#include "python/storage/journal.h"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "python/binding/args.h"
#include "python/binding/boxed_class.h"
#include "python/binding/gil.h"
#include "python/binding/type_cell.h"
#include "python/exception.h"
#include "python/storage/binding.h"
#include "storage/journal/file_backend.h"
#include "storage/journal/storage.h"

namespace corvane::py {
namespace {

constexpr Param kNewParams[] = {{"file_path"}, {"apply_discard", kOptional | kKeywordOnly, "False"}};
constexpr Signature kNewSig("JournalFileStorage", kNewParams);

// The journal storage over the file at `path`, or the RuntimeError that names the failed step.
std::variant<SharedStorage, PendingError> open_journal(std::string path, bool apply_discard) {
  // The backend creates a missing file without truncating: another process may create it and append
  // to it between the check and the open, and what it wrote must stay.
  auto backend = JournalFileBackend::open(std::move(path));
  if (!backend) return PendingError::prefixed("Failed to create journal file", backend.error());
  auto storage = JournalStorage::new_with_options(std::move(*backend), apply_discard);
  if (!storage) return PendingError::prefixed("Failed to create journal storage", storage.error());
  return std::make_shared<RwLock<Storage>>(std::move(*storage));
}

PyObject* storage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  FilePath path;
  bool apply_discard = false;
  if (!a.parse(args, kwargs) || !a.get<"file_path">(&path) || !a.get<"apply_discard">(&apply_discard)) {
    return nullptr;
  }
  // Nothing is shared yet, so the interpreter is free while the whole journal is replayed.
  auto opened = detached([&] { return open_journal(std::move(path.text), apply_discard); });
  if (auto* failure = std::get_if<PendingError>(&opened)) return failure->raise();
  return box(type, std::get<SharedStorage>(std::move(opened))).release();
}

PyType_Spec kSpec = {"corvane.JournalFileStorage", sizeof(Boxed<SharedStorage>), 0, Py_TPFLAGS_DEFAULT,
                     boxed_class_slots<SharedStorage, storage_new, kNewSig, storage_methods>()};
constinit TypeCell journal_file_storage_class(&kSpec);

}  // namespace

PyTypeObject* journal_file_storage_type() { return journal_file_storage_class.get(); }

}  // namespace corvane::py
