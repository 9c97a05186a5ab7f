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
// counts the threads inside it (from the start of an acquisition to the end of the release), and the child
// compares that count with the forking thread's own part of it. That part is kept where it is cheapest: a
// thread that enters a lock nobody is inside becomes the lock's owner, and the lock itself counts the
// owner's entries (a nested read, say); only a thread that enters while another is inside notes the lock in
// a list of its own (LockState::enter). An unshared lock, the usual case, so costs no thread-local access.
// The child's marking waits for nothing (no other thread exists there); the parent's side of a fork only
// takes the registry's own mutex, which is held for a list update at a time and never while anything else
// is waited for. A guard is given up on the thread that took it.
//
// Thread safety: any thread may acquire. Acquisition blocks; the Python layer releases the interpreter
// before it waits on one of these locks.
#pragma once

#include <pthread.h>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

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

// The locks the calling thread entered while another thread was inside them, in the order it entered them,
// for a forked child (whose one thread is the forking one) to tell that thread's part of each lock's count
// from the others'. Past kCapacity such acquisitions the deeper ones are not noted; a lock entered so counts
// in the child as one another thread was inside and refuses, which is cautious, never unsafe. An entry is
// dropped when its lock is left, so a lock left out of order leaves no stale entry behind.
struct EnteredLocks {
  static constexpr int kCapacity = 32;
  LockState* entries[kCapacity];
  int count;  // noted entries, at most kCapacity
};

// The calling thread, told apart from every other live thread of the process, and the same value for the
// forking thread in a forked child: the address its thread's control block has in both.
inline std::uintptr_t this_thread_token() {
#if defined(__x86_64__) || defined(__aarch64__)
  return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
  return static_cast<std::uintptr_t>(pthread_self());
#endif
}

// Where enter() counted the calling thread for the child to find: in the lock as its owner, in the thread's
// list (`list`), or nowhere, since the lock refuses.
struct Entered {
  enum class Where : std::uint8_t { kRefused, kOwner, kListed };
  Where where;
  EnteredLocks* list;  // the entering thread's, when kListed
};

// What every lock keeps beside its mutex: how many threads are inside it, why it refuses, and its place
// in the process's list of live locks, which a forked child walks (rw_lock.cc).
class LockState {
 public:
  // `rw`: the reader-writer mutex beside this state, if it is one (see after_fork_in_child, rw_lock.cc).
  explicit LockState(std::shared_mutex* rw = nullptr);
  ~LockState();
  LockState(const LockState&) = delete;
  LockState& operator=(const LockState&) = delete;

  // Counts the calling thread in before it waits for the mutex, and notes its entry where the forked child
  // reads it, which it returns for leave(). kRefused (counted out again) when a fork has made the lock
  // refuse: the mutex must not be waited for then.
  //
  // The rule of the owner: a thread that finds nobody inside (the count was 0) becomes the owner and the
  // lock counts its entries from 1; the owner entering again while it is still inside adds one there.
  // Every other entry goes to the entering thread's list. Only the owner changes `owned_` while it is
  // above 0, and a new owner is made only when nobody is inside, so no two threads ever write those fields
  // at once. A thread that is not the owner can still read its own token in `owner_` from an ownership that
  // ended (`owned_` 0) or is being taken over by a new first thread: that thread writes `owner_` before
  // `owned_`, every store to `owned_` is a release, and the check reads `owned_` first (acquire), so a count
  // above 0 is never paired with a stale owner.
  Entered enter() {
    const int before = inside_.fetch_add(1, std::memory_order_seq_cst);
    if (refusal_.load(std::memory_order_acquire) == LockRefusal::kForked) {
      inside_.fetch_sub(1, std::memory_order_release);
      return {Entered::Where::kRefused, nullptr};
    }
    if (before == 0) {
      owner_.store(this_thread_token(), std::memory_order_relaxed);
      owned_.store(1, std::memory_order_release);
      return {Entered::Where::kOwner, nullptr};
    }
    return enter_shared();
  }
  // Counts the calling thread out, once it holds the mutex no more; `listed` is the list of what enter()
  // returned on this thread, null for the owner.
  void leave(EnteredLocks* list) {
    if (list == nullptr) {
      owned_.store(owned_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    } else {
      drop_listed(list);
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

  // enter() for a thread that found another entry inside: the owner's again, or else an entry in the
  // thread's list (unless it is full); and the listed entry dropped again. Out of line: the usual
  // acquisition finds the lock free.
  Entered enter_shared();
  void drop_listed(EnteredLocks* list);

  std::atomic<int> inside_{0};
  std::atomic<LockRefusal> refusal_{LockRefusal::kNone};
  std::atomic<std::uintptr_t> owner_{0};  // this_thread_token() of the owner, see enter()
  std::atomic<int> owned_{0};  // the owner's entries still inside
  std::shared_mutex* const rw_;
  LockState* prev_ = nullptr;  // in the registry's list, guarded by its mutex
  LockState* next_ = nullptr;
};

// Where the C++ runtime counts the calling thread's exceptions in flight, the count std::uncaught_exceptions()
// returns. A guard asks for it once, when it is taken, and reads the count there again when it is given up:
// each ask is a call into the runtime's thread-local data, and every guard would make two. The place is the
// Itanium C++ ABI's per-thread exception record, whose second field, after a pointer, is the count
// (rw_lock_test.cc checks it against std::uncaught_exceptions()); elsewhere a guard asks the runtime.
#if __has_include(<cxxabi.h>)
inline const unsigned int* uncaught_exceptions_count() {
  return reinterpret_cast<const unsigned int*>(reinterpret_cast<const char*>(abi::__cxa_get_globals()) + sizeof(void*));
}
inline int uncaught_exceptions(const unsigned int* count) { return static_cast<int>(*count); }
#else
inline const unsigned int* uncaught_exceptions_count() { return nullptr; }
inline int uncaught_exceptions(const unsigned int*) { return std::uncaught_exceptions(); }
#endif

}  // namespace detail

// Holds one acquisition. Empty (false) when the lock refused; the lock is then not held, and refusal()
// says why.
template <typename T, typename Lock>
class [[nodiscard]] LockGuard {
 public:
  // The guard of an acquisition that `state`'s lock refused for `refusal`.
  LockGuard(detail::LockState* state, LockRefusal refusal) : value_(nullptr), state_(state), refusal_(refusal) {
    detail::LockState::note_refused(refusal);
  }
  // The guard of `lock`, held, over `value`; the calling thread is counted inside `state`'s lock as
  // `entered` says (LockState::enter). Refused (and given up at once) when the lock is poisoned.
  LockGuard(T* value, Lock lock, detail::LockState* state, const detail::Entered& entered)
      : value_(value),
        lock_(std::move(lock)),
        state_(state),
        listed_(entered.list),
        uncaught_count_(detail::uncaught_exceptions_count()),
        uncaught_(detail::uncaught_exceptions(uncaught_count_)) {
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
        listed_(other.listed_),
        uncaught_count_(other.uncaught_count_),
        refusal_(other.refusal_),
        uncaught_(other.uncaught_) {}
  LockGuard& operator=(LockGuard&&) = delete;
  ~LockGuard() {
    if (value_ == nullptr) return;
    if (detail::uncaught_exceptions(uncaught_count_) > uncaught_) state_->poison();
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
    state_->leave(listed_);
  }

  T* value_;
  Lock lock_;
  detail::LockState* state_;
  detail::EnteredLocks* listed_ = nullptr;  // the holding thread's list if it is noted there, else null
  const unsigned int* uncaught_count_ = nullptr;  // the taking thread's (detail::uncaught_exceptions_count)
  LockRefusal refusal_ = LockRefusal::kNone;
  int uncaught_ = 0;  // exceptions in flight when the lock was taken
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
    const detail::Entered entered = state_.enter();
    if (entered.where == detail::Entered::Where::kRefused) return WriteGuard(&state_, LockRefusal::kForked);
    return WriteGuard(value_.get(), std::unique_lock(mu_), &state_, entered);
  }
  ReadGuard read() {
    const detail::Entered entered = state_.enter();
    if (entered.where == detail::Entered::Where::kRefused) return ReadGuard(&state_, LockRefusal::kForked);
    return ReadGuard(value_.get(), std::shared_lock(mu_), &state_, entered);
  }
  // Why every acquisition is refused, or kNone.
  LockRefusal refusal() const { return state_.refusal(); }
  bool is_poisoned() const { return refusal() == LockRefusal::kPoisoned; }

 private:
  detail::LockState state_{&mu_};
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
    const detail::Entered entered = state_.enter();
    if (entered.where == detail::Entered::Where::kRefused) return Guard(&state_, LockRefusal::kForked);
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
