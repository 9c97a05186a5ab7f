/*
 * Defines the Python class SQLite3TrialQueue. Its constructor reads db_path and namespace as
 * strings, opens the SQLite queue through open_trial_queue with the interpreter released, and
 * boxes it behind a new lock. Its methods come from the shared enqueue and dequeue table.
 */
#include "python/storage/trial_queue/sqlite3.h"

#include <memory>
#include <string>
#include <utility>

#include "python/binding/args.h"
#include "python/binding/boxed_class.h"
#include "python/binding/type_cell.h"
#include "python/storage/trial_queue/methods.h"
#include "storage/sqlite3/trial_queue.h"

namespace corvane::py {
namespace {

constexpr Param kNewParams[] = {{"db_path"}, {"namespace"}};
constexpr Signature kNewSig("SQLite3TrialQueue", kNewParams);

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  std::string path, namespace_name;
  if (!a.parse(args, kwargs) || !a.get<"db_path">(&path) || !a.get<"namespace">(&namespace_name)) return nullptr;
  // The lambda captures path and namespace_name by reference. This is sound because
  // open_trial_queue runs it before queue_new returns.
  return open_trial_queue(type, "SQLite3TrialQueue", [&]() -> Result<std::unique_ptr<TrialQueue>> {
    auto queue = SQLite3TrialQueue::open(path, std::move(namespace_name));
    // An open failure becomes RuntimeError "Failed to create SQLite3TrialQueue: {message}" in
    // open_trial_queue.
    if (!queue) return queue.error();
    return std::unique_ptr<TrialQueue>(std::move(*queue));
  });
}

PyType_Spec kSpec = {"corvane.SQLite3TrialQueue", sizeof(Boxed<SharedTrialQueue>), 0, Py_TPFLAGS_DEFAULT,
                     boxed_class_slots<SharedTrialQueue, queue_new, kNewSig, trial_queue_methods>()};
constinit TypeCell sqlite3_trial_queue_class(&kSpec);

}  // namespace

PyTypeObject* sqlite3_trial_queue_type() { return sqlite3_trial_queue_class.get(); }

}  // namespace corvane::py
