#include "core/rw_lock.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/error.h"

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

}  // namespace
}  // namespace corvane
