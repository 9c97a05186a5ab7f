#include "core/storage_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/in_memory_storage.h"
#include "core/test_fakes.h"
#include "storage/test_processes.h"

namespace corvane {
namespace {

// A poisoned lock gives the calling operation's kind and wording, and points at the call, not at the
// helper, on either side of the lock.
TEST(StorageLockTest, PoisonedLockIsTheCallersError) {
  SharedStorage storage = InMemoryStorage::make_shared();
  testing_fakes::poison(*storage);
  const unsigned write_line = __LINE__ + 1;
  auto written = lock_storage(*storage, ErrorKind::kStorageError, kStorageGuardText);
  const unsigned read_line = __LINE__ + 1;
  auto read = lock_storage_shared(*storage, ErrorKind::kUnexpected, kStudyStorageGuardText);
  ASSERT_FALSE(written);
  ASSERT_FALSE(read);
  struct Case {
    const char* name;
    const Error& error;
    ErrorKind kind;
    std::string message;
    unsigned line;
  };
  const Case cases[] = {
      {"write", written.error(), ErrorKind::kStorageError,
       "Failed to acquire storage guard: poisoned lock: another task failed inside", write_line},
      {"read", read.error(), ErrorKind::kUnexpected,
       "Failed to acquire a storage guard: poisoned lock: another task failed inside", read_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(std::string(c.error.location().file_name()), "core/storage_lock_test.cc");
    EXPECT_EQ(c.error.location().line(), c.line);
  }
}

// A holder that fails while holding a guard the helper handed out poisons the lock, as one holding the
// lock's own guard does: the guard keeps its watch inside the result.
TEST(StorageLockTest, AFailedHolderPoisonsTheLock) {
  struct Case {
    const char* name;
    std::function<void(RwLock<Storage>&)> hold;
  };
  const Case cases[] = {
      {"write",
       [](RwLock<Storage>& s) {
         auto locked = lock_storage(s, ErrorKind::kUnexpected, kStorageGuardText);
         ASSERT_TRUE(locked);
         throw std::runtime_error("internal fault");
       }},
      {"read",
       [](RwLock<Storage>& s) {
         auto locked = lock_storage_shared(s, ErrorKind::kUnexpected, kStorageGuardText);
         ASSERT_TRUE(locked);
         throw std::runtime_error("internal fault");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedStorage storage = InMemoryStorage::make_shared();
    EXPECT_THROW(c.hold(*storage), std::runtime_error);
    EXPECT_TRUE(storage->is_poisoned());
    EXPECT_FALSE(lock_storage(*storage, ErrorKind::kUnexpected, kStorageGuardText));
  }
}

// In a process forked while another thread held the storage, both sides of the lock give the operation's
// kind and wording with the fork's failure text, at once; the parent goes on with its storage.
TEST(StorageLockTest, AStorageInUseAtAForkIsTheChildsClearError) {
  SharedStorage storage = InMemoryStorage::make_shared();
  std::latch held(1);
  std::latch release(1);
  std::thread holder([&] {
    auto locked = lock_storage(*storage, ErrorKind::kUnexpected, kStorageGuardText);
    held.count_down();
    release.wait();
  });
  held.wait();
  auto child = test_processes::ChildProcess::fork([&] {
    ::alarm(20);  // a child stuck on the lock dies of SIGALRM and fails the test
    auto written = lock_storage(*storage, ErrorKind::kStorageError, kStorageGuardText);
    if (written || written.error().kind() != ErrorKind::kStorageError ||
        written.error().message() != "Failed to acquire storage guard: " + std::string(kForkedLockText)) {
      return 1;
    }
    auto read = lock_storage_shared(*storage, ErrorKind::kUnexpected, kStudyStorageGuardText);
    if (read || read.error().kind() != ErrorKind::kUnexpected ||
        read.error().message() != "Failed to acquire a storage guard: " + std::string(kForkedLockText)) {
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(test_processes::exit_code(child.wait()), 0);
  release.count_down();
  holder.join();
  EXPECT_TRUE(lock_storage(*storage, ErrorKind::kUnexpected, kStorageGuardText));
}

}  // namespace
}  // namespace corvane
