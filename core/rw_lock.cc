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
namespace {

constinit thread_local EnteredLocks t_entered_locks{};

}  // namespace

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

  static void before_fork() {
    mutex_.lock();
    forking_tid_ = static_cast<int>(gettid());
  }
  static void after_fork_in_parent() { mutex_.unlock(); }

  // The only thread of the child is the forking one; every other thread that was inside a lock is gone,
  // and what it held or counted stays so. A lock whose count is more than the forking thread's own entries
  // in it (those it counts as the lock's owner, and those in the thread's list) had such a thread inside and
  // refuses from now on rather than be waited for; one the forking thread alone was inside goes on with it,
  // and a free one is whole.
  static void after_fork_in_child() {
    const EnteredLocks& own = t_entered_locks;
    const std::uintptr_t self = this_thread_token();
    for (LockState* state = head_; state != nullptr; state = state->next_) {
      const int inside = state->inside_.load(std::memory_order_relaxed);
      if (inside == 0) continue;
      int mine =
          state->owner_.load(std::memory_order_relaxed) == self ? state->owned_.load(std::memory_order_relaxed) : 0;
      for (int i = 0; i < own.count; ++i) mine += own.entries[i] == state ? 1 : 0;
      if (inside != mine) {
        LockRefusal none = LockRefusal::kNone;
        state->refusal_.compare_exchange_strong(none, LockRefusal::kForked, std::memory_order_relaxed);
      }
      // The C library marks a reader-writer mutex's write side with the writing thread's id, and its release
      // checks the mark; this thread has another id here than at the fork, where its release would be taken
      // for a reader's. A write side marked with its id of then is this thread's, held on in the child
      // (refused or not): the mark is moved to its id now.
#ifdef __GLIBC__
      if (state->rw_ == nullptr) continue;
      auto* native = static_cast<pthread_rwlock_t*>(state->rw_->native_handle());
      if (native->__data.__cur_writer == forking_tid_) native->__data.__cur_writer = static_cast<int>(gettid());
#endif
    }
    mutex_.unlock();
  }

  static constinit std::mutex mutex_;
  static constinit LockState* head_;  // guarded by mutex_
  static constinit int forking_tid_;  // the forking thread's id in the parent, guarded by mutex_
};

constinit std::mutex LockRegistry::mutex_;
constinit LockState* LockRegistry::head_ = nullptr;
constinit int LockRegistry::forking_tid_ = 0;

LockState::LockState(std::shared_mutex* rw) : rw_(rw) { LockRegistry::add(this); }
LockState::~LockState() { LockRegistry::remove(this); }

void LockState::note_refused(LockRefusal refusal) { t_last_refusal = refusal; }

Entered LockState::enter_shared() {
  const int owned = owned_.load(std::memory_order_acquire);
  if (owned > 0 && owner_.load(std::memory_order_relaxed) == this_thread_token()) {
    owned_.store(owned + 1, std::memory_order_release);
    return {Entered::Where::kOwner, nullptr};
  }
  EnteredLocks* list = &t_entered_locks;
  if (list->count < EnteredLocks::kCapacity) list->entries[list->count++] = this;
  return {Entered::Where::kListed, list};
}

void LockState::drop_listed(EnteredLocks* list) {
  for (int i = list->count - 1; i >= 0; --i) {
    if (list->entries[i] != this) continue;
    for (int j = i + 1; j < list->count; ++j) list->entries[j - 1] = list->entries[j];
    --list->count;
    return;
  }
}

}  // namespace detail
}  // namespace corvane
