#include "core/rw_lock.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <shared_mutex>

namespace corvane {
namespace {

thread_local LockRefusal t_last_refusal = LockRefusal::kNone;

}  // namespace

LockRefusal last_lock_refusal() { return t_last_refusal; }

namespace detail {

// The process's live locks, for a forked child to mark those that had a thread inside at the fork. The
// mutex is held only to link or unlink one lock, and by the forking thread from just before the fork
// until just after it, so that the list is whole when the child reads it.
class LockRegistry {
 public:
  static void add(LockState* state) {
    static const bool handlers = install_fork_handlers();
    (void)handlers;
    std::lock_guard held(mutex_);
    state->next_ = head_;
    if (head_ != nullptr) head_->prev_ = state;
    head_ = state;
  }

  static void remove(LockState* state) {
    std::lock_guard held(mutex_);
    if (state->prev_ != nullptr) state->prev_->next_ = state->next_;
    if (state->next_ != nullptr) state->next_->prev_ = state->prev_;
    if (head_ == state) head_ = state->next_;
  }

 private:
  static bool install_fork_handlers() {
    // Without the handlers a forked child could hang on a lock it inherited held; a process that cannot
    // register three handlers has run out of memory.
    if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) std::abort();
    return true;
  }

  static void before_fork() { mutex_.lock(); }
  static void after_fork_in_parent() { mutex_.unlock(); }

  // The only thread of the child is the forking one; every other thread that was inside a lock is gone,
  // and what it held or counted stays so. A lock whose count is more than the forking thread's own entries
  // in it had such a thread inside and refuses from now on rather than be waited for; one the forking thread
  // alone was inside goes on with it, and a free one is whole.
  static void after_fork_in_child() {
    const EnteredLocks& own = t_entered_locks;
    for (LockState* state = head_; state != nullptr; state = state->next_) {
      const int inside = state->inside_.load(std::memory_order_relaxed);
      if (inside == 0) continue;
      int mine = 0;
      for (int i = 0; i < own.count; ++i) mine += own.entries[i].lock == state ? 1 : 0;
      if (inside == mine) continue;
      LockRefusal none = LockRefusal::kNone;
      state->refusal_.compare_exchange_strong(none, LockRefusal::kForked, std::memory_order_relaxed);
    }
    // The write sides this thread holds are marked with its id in the parent; its release checks the mark,
    // and would be taken for a reader's under the child's id. The mark is moved to it: nobody else can hold
    // or wait for them here.
#ifdef __GLIBC__
    for (int i = 0; i < own.count; ++i) {
      if (own.entries[i].written == nullptr) continue;
      static_cast<pthread_rwlock_t*>(own.entries[i].written->native_handle())->__data.__cur_writer =
          static_cast<int>(gettid());
    }
#endif
    mutex_.unlock();
  }

  static constinit std::mutex mutex_;
  static constinit LockState* head_;  // guarded by mutex_
};

constinit std::mutex LockRegistry::mutex_;
constinit LockState* LockRegistry::head_ = nullptr;

LockState::LockState() { LockRegistry::add(this); }
LockState::~LockState() { LockRegistry::remove(this); }

void LockState::note_refused(LockRefusal refusal) { t_last_refusal = refusal; }

}  // namespace detail
}  // namespace corvane
