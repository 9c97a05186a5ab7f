// Locks that remember a holder's failure.
//
// A holder that leaves its scope by an exception (an internal fault, or running out of memory) may have
// left the guarded value half-changed, so the lock is marked as poisoned and every later acquisition is
// refused; the caller reports that with an error of its own naming kPoisonedLockText (core/error.h).
// An ordinary Error returned by the holder is not a failure of the lock and does not poison it.
//
// Thread safety: any thread may acquire. Acquisition blocks; the Python layer releases the interpreter
// before it waits on one of these locks.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace corvane {

// Holds one acquisition. Empty (false) when the lock was poisoned; the lock is then not held.
template <typename T, typename Lock>
class [[nodiscard]] LockGuard {
 public:
  LockGuard(T* value, Lock lock, std::atomic<bool>* poisoned)
      : value_(value), lock_(std::move(lock)), poisoned_(poisoned), uncaught_(std::uncaught_exceptions()) {
    if (poisoned_->load(std::memory_order_acquire)) {
      lock_.unlock();
      value_ = nullptr;
    }
  }
  LockGuard(LockGuard&& other) noexcept
      : value_(std::exchange(other.value_, nullptr)),
        lock_(std::move(other.lock_)),
        poisoned_(other.poisoned_),
        uncaught_(other.uncaught_) {}
  LockGuard& operator=(LockGuard&&) = delete;
  ~LockGuard() {
    if (value_ != nullptr && std::uncaught_exceptions() > uncaught_) {
      poisoned_->store(true, std::memory_order_release);
    }
  }

  explicit operator bool() const { return value_ != nullptr; }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  T* get() const { return value_; }

  // Gives the lock up early; the guard is empty afterwards.
  void unlock() {
    if (value_ != nullptr) {
      value_ = nullptr;
      lock_.unlock();
    }
  }

 private:
  T* value_;
  Lock lock_;
  std::atomic<bool>* poisoned_;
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

  WriteGuard write() { return WriteGuard(value_.get(), std::unique_lock(mu_), &poisoned_); }
  ReadGuard read() { return ReadGuard(value_.get(), std::shared_lock(mu_), &poisoned_); }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
  std::unique_ptr<T> value_;  // Guarded by mu_.
};

// A mutex around one value held in place.
template <typename T>
class Mutex {
 public:
  using Guard = LockGuard<T, std::unique_lock<std::mutex>>;

  template <typename... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guard lock() { return Guard(&value_, std::unique_lock(mu_), &poisoned_); }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;  // Guarded by mu_.
};

}  // namespace corvane
