/*
 * Implements enqueue and dequeue for every trial-queue class. Each one unboxes the object's shared
 * queue, runs one queue operation through under_queue_lock, and maps the outcome to Python. The
 * interpreter is released while the lock is awaited and while the operation runs, and no Python
 * error is raised until the interpreter is back.
 */
#include "python/storage/trial_queue/methods.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/error.h"
#include "python/binding/args.h"
#include "python/binding/gil.h"
#include "python/binding/type_cell.h"
#include "python/exception.h"

namespace corvane::py {
namespace {

// op(queue) under the write side of the queue lock, the interpreter released for the wait and the call
// and taken back after the lock is given up; nullopt with RuntimeError set when the lock refuses.
template <typename Op>
auto under_queue_lock(PyObject* self, Op&& op) -> std::optional<std::invoke_result_t<Op&, TrialQueue&>> {
  const SharedTrialQueue& queue = unbox<SharedTrialQueue>(self);
  std::optional<std::invoke_result_t<Op&, TrialQueue&>> result;
  {
    // unlocked is declared before guard, so guard is destroyed first: the queue lock is given up
    // before the interpreter is taken back.
    GilRelease unlocked;
    auto guard = queue->write();
    if (guard) result.emplace(op(*guard));
  }
  if (!result) {
    raise(PyExc_RuntimeError,
          refused_lock_text("Failed to acquire trial queue lock: " + std::string(kPoisonedLockText)));
  }
  return result;
}

constexpr Param kEnqueueParams[] = {{"trial_id"}};
constexpr Signature kEnqueueSig("enqueue", kEnqueueParams, Receiver::kSelf);
constexpr Signature kDequeueSig("dequeue", Receiver::kSelf);

PyObject* enqueue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kEnqueueSig> a;
  std::uint32_t trial_id = 0;
  if (!a.parse(args, nargs, kwnames) || !a.get<"trial_id">(&trial_id)) return nullptr;
  auto status = under_queue_lock(self, [&](TrialQueue& q) { return q.enqueue(trial_id); });
  if (!status) return nullptr;
  // The lock was taken but the operation failed; the core error goes through the shared converter.
  if (!*status) return raise_error(status->error());
  Py_RETURN_NONE;
}

PyObject* dequeue(PyObject* self, PyObject*) {
  auto id = under_queue_lock(self, [](TrialQueue& q) { return q.dequeue(); });
  if (!id) return nullptr;
  if (*id) return to_py(**id).release();
  // An empty queue is not an error in Python: dequeue answers None, and every other error kind is
  // raised.
  if (id->error().kind() == ErrorKind::kTrialQueueEmpty) Py_RETURN_NONE;
  return raise_error(id->error());
}

PyMethodDef kMethods[] = {
    method_def<enqueue, kEnqueueSig>(),
    method_def<dequeue, kDequeueSig>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* trial_queue_methods() { return kMethods; }

}  // namespace corvane::py
