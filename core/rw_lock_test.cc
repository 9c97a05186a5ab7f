#include "core/rw_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/error.h"
#include "storage/test_processes.h"

namespace corvane {
namespace {

// A holder that leaves by an exception may have left the value half-changed; a holder that returns,
// even with an ordinary Error, has not.
TEST(RwLockTest, PoisonedOnlyByAHolderLeavingByException) {
  using Lock = RwLock<int>;
  struct Case {
    const char* name;
    std::function<void(Lock&)> hold;
    bool want_poisoned;
  };
  const Case cases[] = {
      {"write_returns_error",
       [](Lock& l) {
         auto g = l.write();
         Status s = Error(ErrorKind::kStorageError, "ordinary");
         (void)s;
       },
       false},
      {"write_throws",
       [](Lock& l) {
         auto g = l.write();
         *g = 2;
         throw std::runtime_error("internal fault");
       },
       true},
      {"read_throws",
       [](Lock& l) {
         auto g = l.read();
         throw std::runtime_error("internal fault");
       },
       true},
      {"released_before_throw",
       [](Lock& l) {
         auto g = l.write();
         g.unlock();
         throw std::runtime_error("after release");
       },
       false},
      {"moved_guard_throws",
       [](Lock& l) {
         auto g = l.write();
         auto moved = std::move(g);
         throw std::runtime_error("internal fault");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lock lock(std::in_place, 1);
    try {
      c.hold(lock);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(lock.is_poisoned(), c.want_poisoned);
    EXPECT_EQ(static_cast<bool>(lock.write()), !c.want_poisoned);
    EXPECT_EQ(static_cast<bool>(lock.read()), !c.want_poisoned);
  }
}

// A guard taken and released normally while another exception unwinds (in a destructor) is not a failure.
TEST(RwLockTest, GuardTakenDuringUnwindingDoesNotPoison) {
  RwLock<int> lock(std::in_place, 0);
  struct TakesLockOnDestruction {
    RwLock<int>* lock;
    ~TakesLockOnDestruction() {
      auto g = lock->write();
      *g += 1;
    }
  };
  try {
    TakesLockOnDestruction t{&lock};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(*lock.read(), 1);
}

TEST(MutexTest, PoisonedByThrowingHolder) {
  Mutex<int> mutex(5);
  {
    auto g = mutex.lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, 5);
  }
  EXPECT_FALSE(mutex.is_poisoned());
  try {
    auto g = mutex.lock();
    throw std::runtime_error("internal fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.lock());
  // A refused acquisition does not hold the mutex: a second refusal does not deadlock.
  EXPECT_FALSE(mutex.lock());
}

// A thread that holds `acquire()`'s guard from construction until released (or destroyed).
class Holder {
 public:
  template <typename Acquire>
  explicit Holder(Acquire acquire)
      : thread_([this, acquire]() mutable {
          auto guard = acquire();
          held_.count_down();
          release_.wait();
        }) {
    held_.wait();
  }
  ~Holder() {
    release_.count_down();
    thread_.join();
  }

 private:
  std::latch held_{1};
  std::latch release_{1};
  std::thread thread_;
};

// The exit code of a child that ran `body` (true: all it checked held), bounded so that a child stuck on a
// lock fails the test instead of blocking it.
template <typename Body>
int in_forked_child(Body&& body) {
  auto child = test_processes::ChildProcess::fork([&] {
    ::alarm(20);  // a hang ends the child by SIGALRM
    return body() ? 0 : 1;
  });
  return test_processes::exit_code(child.wait());
}

// A lock that another thread held or waited for when the process forked can never be given up in the
// child: every acquisition there is refused at once, naming the fork. One that was free works, with the
// value it had.
TEST(ForkTest, LocksInUseAtTheForkRefuseInTheChildAndFreeOnesWork) {
  RwLock<int> written(std::in_place, 1);
  RwLock<int> read(std::in_place, 2);
  RwLock<int> waited(std::in_place, 3);
  Mutex<int> mutex(4);
  RwLock<int> used_before(std::in_place, 5);
  Mutex<int> free_mutex(6);
  std::thread([&] { *used_before.write() += 10; }).join();

  Holder write_holder([&] { return written.write(); });
  Holder read_holder([&] { return read.read(); });
  Holder mutex_holder([&] { return mutex.lock(); });
  auto held_by_this_thread = waited.write();
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    auto guard = waited.write();
  });
  while (!waiting) std::this_thread::yield();

  const int code = in_forked_child([&] {
    auto refused = [](const auto& guard) { return !guard && guard.refusal() == LockRefusal::kForked; };
    // Both sides, twice: a refusal holds nothing.
    for (int i = 0; i < 2; ++i) {
      if (!refused(written.write()) || !refused(written.read())) return false;
      if (!refused(read.write()) || !refused(read.read())) return false;
      if (!refused(waited.write()) || !refused(mutex.lock())) return false;
    }
    // The error built for a refusal names the fork, in the operation's own words.
    if (!refused(mutex.lock())) return false;
    const Error error = poisoned_lock_error(ErrorKind::kSamplerError, "Failed to acquire RNG guard");
    if (error.message() != "Failed to acquire RNG guard: " + std::string(kForkedLockText)) return false;
    // The forking thread's own guard still gives its lock up; the lock stays refused.
    held_by_this_thread.unlock();
    if (!refused(waited.write())) return false;
    auto fresh = used_before.write();
    if (!fresh || *fresh != 15) return false;
    fresh.unlock();
    auto free_guard = free_mutex.lock();
    return free_guard && *free_guard == 6 && used_before.read() && RwLock<int>(std::in_place, 7).write();
  });
  EXPECT_EQ(code, 0);

  // The parent's locks are as they were: each is given up and taken again.
  held_by_this_thread.unlock();
  waiter.join();
  EXPECT_EQ(waited.refusal(), LockRefusal::kNone);
  EXPECT_TRUE(free_mutex.lock());
}

}  // namespace
}  // namespace corvane
