#include "core/rw_lock.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// A guard reads the count of exceptions in flight where the C++ runtime keeps it (detail::
// uncaught_exceptions_count): it must be the count std::uncaught_exceptions() gives, with none in flight,
// while one unwinds, and while a second unwinds inside the first's unwinding.
TEST(RwLockTest, TheExceptionCountAGuardReadsIsTheRuntimes) {
  struct Seen {
    int read;
    int runtime;
  };
  std::vector<Seen> seen;
  const auto look = [&] {
    seen.push_back({detail::uncaught_exceptions(detail::uncaught_exceptions_count()), std::uncaught_exceptions()});
  };
  struct LooksWhenDestroyed {
    std::function<void()> look;
    bool throw_inside;
    ~LooksWhenDestroyed() {
      look();
      if (!throw_inside) return;
      try {
        LooksWhenDestroyed inner{look, false};
        throw std::runtime_error("second");
      } catch (const std::runtime_error&) {
      }
    }
  };
  look();
  try {
    LooksWhenDestroyed outer{look, true};
    throw std::runtime_error("first");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].read, seen[i].runtime) << i;
  EXPECT_EQ(seen[0].runtime, 0);
  EXPECT_EQ(seen[1].runtime, 1);
  EXPECT_EQ(seen[2].runtime, 2);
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

// Whether the thread `tid` of this process sleeps in a futex wait on a word of `lock`, as a thread blocked on
// that lock's mutex does: inside an acquisition, past the point where it counts itself in. A futex wait
// elsewhere (a lock of the allocator, or of a sanitizer's runtime) is not taken for it.
template <typename Lock>
bool waits_on(pid_t tid, const Lock& lock) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string word;  // the first argument: the futex's address
  if (!(file >> number >> word) || number != SYS_futex) return false;
  const std::uintptr_t address = std::stoull(word, nullptr, 16);
  const auto start = reinterpret_cast<std::uintptr_t>(&lock);
  return address >= start && address < start + sizeof(Lock);
}

template <typename Lock>
void wait_until_blocked(const std::atomic<pid_t>& tid, const Lock& lock) {
  while (tid == 0 || !waits_on(tid, lock)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// A thread blocked in `acquire()` of `lock` from construction, which takes a guard and gives it up once the
// lock is free. Its destructor waits for that.
class Waiter {
 public:
  template <typename Lock, typename Acquire>
  Waiter(const Lock& lock, Acquire acquire)
      : thread_([this, acquire]() mutable {
          tid_ = gettid();
          acquire();
        }) {
    wait_until_blocked(tid_, lock);
  }
  ~Waiter() { thread_.join(); }

 private:
  std::atomic<pid_t> tid_{0};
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

template <typename Guard>
bool refused_for_the_fork(const Guard& guard) {
  return !guard && guard.refusal() == LockRefusal::kForked;
}

// Who is inside a lock at the fork, and how. A thread that enters a lock nobody is inside is counted in the
// lock, one that enters while another is inside in its own list (core/rw_lock.h): the last three put this
// thread in its list, the lock then left by the others.
enum class Inside {
  kThisWrites,
  kThisReads,
  kOtherWrites,
  kOtherReads,
  kOtherWaitsToWrite,
  kOtherWaitsToRead,
  kOthersLeave,  // the other threads holding locks give them up
  kThisWritesOnceOthersLeave,  // this thread waits to write while the other threads give their locks up
};
enum class Which { kRw, kMutex };  // a mutex is only written
struct Step {
  Which lock;
  Inside who;
};

// The locks of one case, each used by another thread before the fork, and who is inside them.
struct Scene {
  RwLock<int> rw{std::in_place, 0};
  Mutex<int> mutex{0};
  std::vector<RwLock<int>::WriteGuard> rw_written;
  std::vector<RwLock<int>::ReadGuard> rw_read;
  std::vector<Mutex<int>::Guard> mutex_held;
  std::vector<std::unique_ptr<Holder>> holders;
  std::vector<std::unique_ptr<Waiter>> waiters;

  Scene() {
    std::thread([this] {
      *rw.write() = 10;
      *mutex.lock() = 20;
    }).join();
  }
  void arrange(const Step& step) {
    const bool on_rw = step.lock == Which::kRw;
    switch (step.who) {
      case Inside::kThisWrites:
        if (on_rw) rw_written.push_back(rw.write());
        if (!on_rw) mutex_held.push_back(mutex.lock());
        break;
      case Inside::kThisReads: rw_read.push_back(rw.read()); break;
      case Inside::kOtherWrites:
        if (on_rw) holders.push_back(std::make_unique<Holder>([this] { return rw.write(); }));
        if (!on_rw) holders.push_back(std::make_unique<Holder>([this] { return mutex.lock(); }));
        break;
      case Inside::kOtherReads: holders.push_back(std::make_unique<Holder>([this] { return rw.read(); })); break;
      case Inside::kOtherWaitsToWrite:
        if (on_rw) waiters.push_back(std::make_unique<Waiter>(rw, [this] { auto g = rw.write(); }));
        if (!on_rw) waiters.push_back(std::make_unique<Waiter>(mutex, [this] { auto g = mutex.lock(); }));
        break;
      case Inside::kOtherWaitsToRead:
        waiters.push_back(std::make_unique<Waiter>(rw, [this] { auto g = rw.read(); }));
        break;
      case Inside::kOthersLeave: holders.clear(); break;
      case Inside::kThisWritesOnceOthersLeave: {
        std::atomic<pid_t> tid{gettid()};
        std::thread releaser([&] {
          if (on_rw) wait_until_blocked(tid, rw);
          if (!on_rw) wait_until_blocked(tid, mutex);
          holders.clear();
        });
        if (on_rw) rw_written.push_back(rw.write());
        if (!on_rw) mutex_held.push_back(mutex.lock());
        releaser.join();
        break;
      }
    }
  }
  // Gives everything up in the parent: this thread's guards first, then the holders, then the waiters,
  // which may wait for both.
  void release() {
    rw_written.clear();
    rw_read.clear();
    mutex_held.clear();
    holders.clear();
    waiters.clear();
  }
};

// The rule for a forked child: a lock that a thread other than the forking one was inside at the fork (held
// it, or waited for it) refuses there at once, naming the fork, however often it is asked; the forking
// thread's own guards, taken before the fork, go on in the child and are given up as usual, and a lock only
// they were in, or nobody, keeps working with its value. Each shape is forked on its own, from the thread
// named "this".
TEST(ForkTest, ALockRefusesInTheChildOnlyIfAnotherThreadWasInsideAtTheFork) {
  using enum Inside;
  using enum Which;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool rw_works;
    bool mutex_works;
  };
  const Case cases[] = {
      {"nobody inside", {}, true, true},
      {"this writes", {{kRw, kThisWrites}}, true, true},
      {"this reads", {{kRw, kThisReads}}, true, true},
      {"this reads twice", {{kRw, kThisReads}, {kRw, kThisReads}}, true, true},
      {"this holds the mutex", {{kMutex, kThisWrites}}, true, true},
      {"this writes, then holds the mutex", {{kRw, kThisWrites}, {kMutex, kThisWrites}}, true, true},
      {"another writes", {{kRw, kOtherWrites}}, false, true},
      {"another reads", {{kRw, kOtherReads}}, false, true},
      {"another holds the mutex", {{kMutex, kOtherWrites}}, true, false},
      {"this and another read", {{kRw, kThisReads}, {kRw, kOtherReads}}, false, true},
      {"this writes, another waits to write", {{kRw, kThisWrites}, {kRw, kOtherWaitsToWrite}}, false, true},
      {"this writes, another waits to read", {{kRw, kThisWrites}, {kRw, kOtherWaitsToRead}}, false, true},
      {"this reads, another waits to write", {{kRw, kThisReads}, {kRw, kOtherWaitsToWrite}}, false, true},
      {"this holds the mutex, another waits", {{kMutex, kThisWrites}, {kMutex, kOtherWaitsToWrite}}, true, false},
      {"another reads, a third waits to write", {{kRw, kOtherReads}, {kRw, kOtherWaitsToWrite}}, false, true},
      {"this writes, another holds the mutex", {{kRw, kThisWrites}, {kMutex, kOtherWrites}}, true, false},
      {"this holds the mutex, another reads", {{kMutex, kThisWrites}, {kRw, kOtherReads}}, false, true},
      // This thread in its own list, the others gone by the fork, or still there.
      {"this reads after another, which leaves",
       {{kRw, kOtherReads}, {kRw, kThisReads}, {kRw, kOthersLeave}},
       true,
       true},
      {"this reads after another, which stays", {{kRw, kOtherReads}, {kRw, kThisReads}}, false, true},
      {"this reads twice after another, which leaves",
       {{kRw, kOtherReads}, {kRw, kThisReads}, {kRw, kThisReads}, {kRw, kOthersLeave}},
       true,
       true},
      {"this writes once another's read ends", {{kRw, kOtherReads}, {kRw, kThisWritesOnceOthersLeave}}, true, true},
      {"this holds the mutex once another's hold ends",
       {{kMutex, kOtherWrites}, {kMutex, kThisWritesOnceOthersLeave}},
       true,
       true},
      {"this reads after another, which leaves, and a third waits to write",
       {{kRw, kOtherReads}, {kRw, kThisReads}, {kRw, kOthersLeave}, {kRw, kOtherWaitsToWrite}},
       false,
       true},
      // This thread counted in the lock while others come and go, or stay.
      {"this reads, another reads and leaves",
       {{kRw, kThisReads}, {kRw, kOtherReads}, {kRw, kOthersLeave}},
       true,
       true},
      {"this reads, another reads and leaves, this reads again",
       {{kRw, kThisReads}, {kRw, kOtherReads}, {kRw, kOthersLeave}, {kRw, kThisReads}},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    for (const Step& step : c.steps) scene.arrange(step);

    const int code = in_forked_child([&] {
      const auto failed = [&](const char* what) {
        std::fprintf(stderr, "%s: %s\n", c.name, what);
        return false;
      };
      // This thread's own guards go on: each is still held and is given up, in the order taken (not the
      // reverse, so that a lock left out of order is covered too).
      for (auto& guard : scene.rw_written) {
        if (!guard) return failed("own write guard lost");
        *guard += 1;
        guard.unlock();
      }
      for (auto& guard : scene.mutex_held) {
        if (!guard) return failed("own mutex guard lost");
        *guard += 1;
        guard.unlock();
      }
      for (auto& guard : scene.rw_read) {
        if (!guard || *guard != 10) return failed("own read guard lost");
        guard.unlock();
      }
      // Both sides, twice: a refusal holds nothing.
      for (int i = 0; i < 2; ++i) {
        if (c.rw_works) {
          const int want = scene.rw_written.empty() ? 10 : 11;
          if (auto g = scene.rw.read(); !g || *g != want) return failed("read refused or value lost");
          if (auto g = scene.rw.write(); !g || *g != want) return failed("write refused or value lost");
        } else {
          if (!refused_for_the_fork(scene.rw.read())) return failed("read not refused");
          if (!refused_for_the_fork(scene.rw.write())) return failed("write not refused");
        }
        if (c.mutex_works) {
          const int want = scene.mutex_held.empty() ? 20 : 21;
          if (auto g = scene.mutex.lock(); !g || *g != want) return failed("mutex refused or value lost");
        } else if (!refused_for_the_fork(scene.mutex.lock())) {
          return failed("mutex not refused");
        }
      }
      // A lock made in the child works.
      return RwLock<int>(std::in_place, 7).write() ? true : failed("new lock refused");
    });
    EXPECT_EQ(code, 0);

    // The parent's locks are as they were: each is given up and taken again.
    scene.release();
    EXPECT_EQ(scene.rw.refusal(), LockRefusal::kNone);
    EXPECT_EQ(scene.mutex.refusal(), LockRefusal::kNone);
    EXPECT_TRUE(scene.rw.write());
    EXPECT_TRUE(scene.mutex.lock());
  }
}

// The error built for a refusal names the fork, in the operation's own words.
TEST(ForkTest, TheRefusalsErrorNamesTheFork) {
  Mutex<int> mutex(4);
  Holder holder([&] { return mutex.lock(); });
  const int code = in_forked_child([&] {
    if (!refused_for_the_fork(mutex.lock())) return false;
    const Error error = poisoned_lock_error(ErrorKind::kSamplerError, "Failed to acquire RNG guard");
    return error.message() == "Failed to acquire RNG guard: " + std::string(kForkedLockText);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvane
