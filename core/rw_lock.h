// Locks that remember a holder's failure, and a fork that happened while a thread was inside them.
//
// A holder that leaves its scope by an exception (an internal fault, or running out of memory) may have
// left the guarded value half-changed, so the lock is marked as poisoned and every later acquisition is
// refused; the caller reports that with an error of its own naming the refusal's text (core/error.h).
// An ordinary Error returned by the holder is not a failure of the lock and does not poison it.
//
// fork() copies a lock as it stands, but only the forking thread goes on in the child. The rule: a forked
// child refuses for good every lock that a thread other than the forking one was inside at the fork (held,
// or waited for: a waiter may have counted itself into the mutex already), since that thread is gone there and
// what it held or counted would never be given up, and the value may be half-changed. A lock that only the
// forking thread was inside is whole in the child: that thread goes on in its call there and gives the lock
// up as usual, and the lock keeps working; so does a lock nobody was inside. An acquisition of a refusing
// lock returns at once, refused like a poisoned lock, instead of waiting. To tell the two apart, each lock
// counts the threads inside it (from the start of an acquisition to the end of the release), and each thread
// notes the locks it is inside; the child compares the two. The child's marking waits for nothing (no other
// thread exists there); the parent's side of a fork only takes the registry's own mutex, which is held for a
// list update at a time and never while anything else is waited for.
//
// Thread safety: any thread may acquire. Acquisition blocks; the Python layer releases the interpreter
// before it waits on one of these locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace corvane {

// Why a lock refuses every acquisition.
enum class LockRefusal : std::uint8_t {
  kNone,
  kPoisoned,  // a holder left by an exception
  kForked,  // this process was forked while another thread was inside the lock
};

// The refusal of the latest acquisition refused on the calling thread, kNone if there was none: the error
// built right after a refusal (poisoned_lock_error, core/error.h) names its cause through this.
LockRefusal last_lock_refusal();

namespace detail {

class LockState;

// The locks the calling thread is inside, in the order it entered them, for a forked child (whose one thread
// is the forking one) to tell that thread's part of each lock's count from the others'. Past kCapacity
// nested acquisitions the deeper ones are not noted; a lock entered so counts in the child as one another
// thread was inside and refuses, which is cautious, never unsafe. An entry is dropped when its lock is left,
// so a lock left out of order leaves no stale entry behind.
//
// An entry also names the reader-writer mutex when the thread takes its write side: the C library marks that
// side with the writing thread's id, and the forking thread has another id in the child, where its release
// would be taken for a reader's. The child moves the mark to its own id (rw_lock.cc) before the thread goes
// on.
struct EnteredLocks {
  struct Entry {
    LockState* lock;
    std::shared_mutex* written;  // the mutex whose write side the thread holds or waits for, else null
  };
  static constexpr int kCapacity = 32;
  Entry entries[kCapacity];
  int count;  // noted entries, at most kCapacity
};
inline constinit thread_local EnteredLocks t_entered_locks{};

// What every lock keeps beside its mutex: how many threads are inside it, why it refuses, and its place
// in the process's list of live locks, which a forked child walks (rw_lock.cc).
class LockState {
 public:
  LockState();
  ~LockState();
  LockState(const LockState&) = delete;
  LockState& operator=(const LockState&) = delete;

  // Counts the calling thread in before it waits for the mutex, and notes the lock among the thread's, which
  // it returns for leave(); `written` is the reader-writer mutex whose write side is to be taken, if that is
  // what the thread waits for. Null (counted out again) when a fork has made the lock refuse: the mutex must
  // not be waited for then.
  EnteredLocks* enter(std::shared_mutex* written = nullptr) {
    inside_.fetch_add(1, std::memory_order_seq_cst);
    if (refusal_.load(std::memory_order_acquire) == LockRefusal::kForked) {
      inside_.fetch_sub(1, std::memory_order_release);
      return nullptr;
    }
    EnteredLocks* entered = &t_entered_locks;
    if (entered->count < EnteredLocks::kCapacity) entered->entries[entered->count++] = {this, written};
    return entered;
  }
  // Counts the calling thread out, once it holds the mutex no more; `entered` is what enter() returned on
  // this thread.
  void leave(EnteredLocks* entered) {
    for (int i = entered->count - 1; i >= 0; --i) {
      if (entered->entries[i].lock != this) continue;
      for (int j = i + 1; j < entered->count; ++j) entered->entries[j - 1] = entered->entries[j];
      --entered->count;
      break;
    }
    inside_.fetch_sub(1, std::memory_order_release);
  }

  LockRefusal refusal() const { return refusal_.load(std::memory_order_acquire); }
  // Marks the lock as poisoned unless it refuses already.
  void poison() {
    LockRefusal none = LockRefusal::kNone;
    refusal_.compare_exchange_strong(none, LockRefusal::kPoisoned, std::memory_order_acq_rel);
  }

  // Records `refusal` as the calling thread's latest (last_lock_refusal).
  static void note_refused(LockRefusal refusal);

 private:
  friend class LockRegistry;

  std::atomic<int> inside_{0};
  std::atomic<LockRefusal> refusal_{LockRefusal::kNone};
  LockState* prev_ = nullptr;  // in the registry's list, guarded by its mutex
  LockState* next_ = nullptr;
};

}  // namespace detail

// Holds one acquisition. Empty (false) when the lock refused; the lock is then not held, and refusal()
// says why.
template <typename T, typename Lock>
class [[nodiscard]] LockGuard {
 public:
  // The guard of an acquisition that `state`'s lock refused for `refusal`.
  LockGuard(detail::LockState* state, LockRefusal refusal)
      : value_(nullptr), state_(state), refusal_(refusal), uncaught_(std::uncaught_exceptions()) {
    detail::LockState::note_refused(refusal);
  }
  // The guard of `lock`, held, over `value`; the calling thread is counted inside `state`'s lock, noted in
  // `entered` (LockState::enter). Refused (and given up at once) when the lock is poisoned.
  LockGuard(T* value, Lock lock, detail::LockState* state, detail::EnteredLocks* entered)
      : value_(value), lock_(std::move(lock)), state_(state), entered_(entered), uncaught_(std::uncaught_exceptions()) {
    if (state_->refusal() != LockRefusal::kNone) {
      refusal_ = state_->refusal();
      release();
      detail::LockState::note_refused(refusal_);
    }
  }
  LockGuard(LockGuard&& other) noexcept
      : value_(std::exchange(other.value_, nullptr)),
        lock_(std::move(other.lock_)),
        state_(other.state_),
        entered_(other.entered_),
        refusal_(other.refusal_),
        uncaught_(other.uncaught_) {}
  LockGuard& operator=(LockGuard&&) = delete;
  ~LockGuard() {
    if (value_ == nullptr) return;
    if (std::uncaught_exceptions() > uncaught_) state_->poison();
    release();
  }

  explicit operator bool() const { return value_ != nullptr; }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  T* get() const { return value_; }
  // Why an empty guard was refused; kNone for a guard that held the lock.
  LockRefusal refusal() const { return refusal_; }

  // Gives the lock up early; the guard is empty afterwards.
  void unlock() {
    if (value_ != nullptr) release();
  }

 private:
  void release() {
    value_ = nullptr;
    lock_.unlock();
    state_->leave(entered_);
  }

  T* value_;
  Lock lock_;
  detail::LockState* state_;
  detail::EnteredLocks* entered_ = nullptr;  // the holding thread's
  LockRefusal refusal_ = LockRefusal::kNone;
  int uncaught_;
};

// A reader-writer lock around one value, possibly of an abstract type.
template <typename T>
class RwLock {
 public:
  using WriteGuard = LockGuard<T, std::unique_lock<std::shared_mutex>>;
  using ReadGuard = LockGuard<T, std::shared_lock<std::shared_mutex>>;

  explicit RwLock(std::unique_ptr<T> value) : value_(std::move(value)) {}
  template <typename... Args>
  explicit RwLock(std::in_place_t, Args&&... args) : value_(std::make_unique<T>(std::forward<Args>(args)...)) {}

  WriteGuard write() {
    detail::EnteredLocks* entered = state_.enter(&mu_);
    if (entered == nullptr) return WriteGuard(&state_, LockRefusal::kForked);
    return WriteGuard(value_.get(), std::unique_lock(mu_), &state_, entered);
  }
  ReadGuard read() {
    detail::EnteredLocks* entered = state_.enter();
    if (entered == nullptr) return ReadGuard(&state_, LockRefusal::kForked);
    return ReadGuard(value_.get(), std::shared_lock(mu_), &state_, entered);
  }
  // Why every acquisition is refused, or kNone.
  LockRefusal refusal() const { return state_.refusal(); }
  bool is_poisoned() const { return refusal() == LockRefusal::kPoisoned; }

 private:
  detail::LockState state_;
  std::shared_mutex mu_;
  std::unique_ptr<T> value_;  // Guarded by mu_.
};

// A mutex around one value held in place.
template <typename T>
class Mutex {
 public:
  using Guard = LockGuard<T, std::unique_lock<std::mutex>>;

  template <typename... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guard lock() {
    detail::EnteredLocks* entered = state_.enter();
    if (entered == nullptr) return Guard(&state_, LockRefusal::kForked);
    return Guard(&value_, std::unique_lock(mu_), &state_, entered);
  }
  LockRefusal refusal() const { return state_.refusal(); }
  bool is_poisoned() const { return refusal() == LockRefusal::kPoisoned; }

 private:
  detail::LockState state_;
  std::mutex mu_;
  T value_;  // Guarded by mu_.
};

}  // namespace corvane
