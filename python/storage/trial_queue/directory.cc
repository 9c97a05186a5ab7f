/*
 * Defines the Python class DirectoryTrialQueue. Its constructor reads base_dir, opens the
 * directory queue through open_trial_queue with the interpreter released, and boxes the result
 * behind a new lock. The class's methods come from the shared enqueue and dequeue table.
 */
#include "python/storage/trial_queue/directory.h"

#include <memory>
#include <string>
#include <utility>

#include "python/binding/args.h"
#include "python/binding/boxed_class.h"
#include "python/binding/type_cell.h"
#include "python/storage/trial_queue/methods.h"
#include "storage/directory_queue.h"

namespace corvane::py {
namespace {

constexpr Param kNewParams[] = {{"base_dir"}};
constexpr Signature kNewSig("DirectoryTrialQueue", kNewParams);

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  FilePath base_dir;
  // A failure to parse the arguments or convert base_dir returns null with the Python error
  // already set, before anything is opened.
  if (!a.parse(args, kwargs) || !a.get<"base_dir">(&base_dir)) return nullptr;
  return open_trial_queue(type, "DirectoryTrialQueue", [&]() -> Result<std::unique_ptr<TrialQueue>> {
    // A failure to open is returned as the lambda's error, which open_trial_queue raises as
    // RuntimeError "Failed to create DirectoryTrialQueue: {message}".
    auto queue = DirectoryTrialQueue::open(base_dir.text);
    if (!queue) return queue.error();
    return std::unique_ptr<TrialQueue>(std::make_unique<DirectoryTrialQueue>(std::move(*queue)));
  });
}

PyType_Spec kSpec = {"corvane.DirectoryTrialQueue", sizeof(Boxed<SharedTrialQueue>), 0, Py_TPFLAGS_DEFAULT,
                     boxed_class_slots<SharedTrialQueue, queue_new, kNewSig, trial_queue_methods>()};
constinit TypeCell directory_trial_queue_class(&kSpec);

}  // namespace

PyTypeObject* directory_trial_queue_type() { return directory_trial_queue_class.get(); }

}  // namespace corvane::py
