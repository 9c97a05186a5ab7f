#include "python/storage/trial_queue/arguments.h"

#include "python/binding/type_cell.h"
#include "python/storage/trial_queue/directory.h"
#include "python/storage/trial_queue/in_memory.h"
#include "python/storage/trial_queue/sqlite3.h"

namespace corvane::py {
namespace {

// The queue classes that share their queue with a study, tried in order; any other object is wrapped.
constexpr ClassGetter kQueueClasses[] = {
    in_memory_trial_queue_type,
    sqlite3_trial_queue_type,
    directory_trial_queue_type,
};

}  // namespace

std::optional<SharedTrialQueue> builtin_trial_queue_of(PyObject* o) {
  return unbox_if_instance<SharedTrialQueue>(o, kQueueClasses);
}

}  // namespace corvane::py
