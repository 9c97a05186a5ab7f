// The trial-queue interface and the in-memory queue that every study has unless given another.
//
// Enqueued trials wait in the storage; the queue holds their ids, oldest first. A queue is shared behind
// one reader-writer lock (SharedTrialQueue); callers take the write side for both operations.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "core/error.h"
#include "core/rw_lock.h"

namespace corvane {

class TrialQueue {
 public:
  virtual ~TrialQueue() = default;
  virtual Status enqueue(std::uint32_t trial_id) = 0;
  // The oldest queued id, removed; kTrialQueueEmpty when nothing is queued.
  virtual Result<std::uint32_t> dequeue() = 0;
};

using SharedTrialQueue = std::shared_ptr<RwLock<TrialQueue>>;

// First in, first out, in process memory. The same id may be queued more than once.
class InMemoryTrialQueue : public TrialQueue {
 public:
  Status enqueue(std::uint32_t trial_id) override;
  Result<std::uint32_t> dequeue() override;

  static SharedTrialQueue make_shared();

 private:
  std::deque<std::uint32_t> ids_;
};

}  // namespace corvane
