/*
 * Keeps queued trial ids in a deque, appended at the back and taken from the front, so the oldest
 * id comes out first.
 */
#include "core/trial_queue.h"

namespace corvane {

Status InMemoryTrialQueue::enqueue(std::uint32_t trial_id) {
  ids_.push_back(trial_id);
  return ok_status();
}

Result<std::uint32_t> InMemoryTrialQueue::dequeue() {
  if (ids_.empty()) return Error(ErrorKind::kTrialQueueEmpty);
  std::uint32_t id = ids_.front();
  ids_.pop_front();
  return id;
}

SharedTrialQueue InMemoryTrialQueue::make_shared() {
  return std::make_shared<RwLock<TrialQueue>>(std::make_unique<InMemoryTrialQueue>());
}

}  // namespace corvane
