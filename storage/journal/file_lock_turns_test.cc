// Who takes the journal's lock next: the pace of a waiter's tries, and the sign by which a waiter that has
// waited long has fresh appends give way to it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/journal/file_backend.h"
#include "storage/journal/file_lock.h"
#include "storage/journal/test_util.h"
#include "storage/linux_calls.h"
#include "storage/lock_wait.h"
#include "storage/test_processes.h"

namespace corvane {
namespace {

using journal_testing::line;
using journal_testing::lines_of;
using journal_testing::log_for;
using journal_testing::read_file;
using journal_testing::TempDir;
using journal_testing::write_file;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using test_processes::ChildProcess;
using test_processes::exit_code;
using test_processes::PipedChild;

// The pauses a waiter takes over shapes of a wait: each look is '.' (the lock stayed with its holder) or
// 'c' (it changed hands), and each is followed by a pause, cut to what is left of the budget.
TEST(JournalWaitPaceTest, PausesFollowTheRule) {
  struct Case {
    const char* name;
    nanoseconds top;
    std::string looks;
    nanoseconds left;
    std::vector<double> last_pauses_ms;
  };
  const nanoseconds a_lot = std::chrono::hours(1);
  const std::string patient = "." + std::string(7, 'c');  // 255 ms of pauses, the last change seen
  const Case cases[] = {
      // One holder keeps the lock: the pause doubles to the top, and stays there.
      {"one_holder", JournalWaitPace::kFileTop, std::string(10, '.'), a_lot, {1, 2, 4, 8, 16, 32, 64, 128, 128, 128}},
      {"one_holder_of_the_link", JournalWaitPace::kLinkTop, std::string(11, '.'), a_lot, {128, 256, 512, 1000}},
      // The same while the lock goes round, as long as the waiter is patient; past that, each turn lost
      // lowers the ceiling to 128 ms / (8 x turns lost + 1)...
      {"going_round",
       JournalWaitPace::kFileTop,
       patient + "cccc.",
       a_lot,
       {128, 128.0 / 73, 128.0 / 81, 128.0 / 89, 128.0 / 89}},
      // ...down to 250 us...
      {"many_turns_lost", JournalWaitPace::kFileTop, patient + std::string(70, 'c'), a_lot, {0.25, 0.25}},
      // ...until the lock stays with one holder for a second.
      {"then_one_holder", JournalWaitPace::kFileTop, patient + "cc" + std::string(2000, '.'), a_lot, {128, 128}},
      // No pause outlasts the budget.
      {"cut_at_the_budget", JournalWaitPace::kFileTop, std::string(4, '.'), milliseconds(3), {1, 2, 3, 3}},
      {"no_budget_left", JournalWaitPace::kLinkTop, ".", nanoseconds(0), {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalWaitPace pace(c.top);
    std::vector<nanoseconds> pauses;
    for (const char look : c.looks) {
      pace.looked(look == 'c');
      pauses.push_back(pace.next(c.left));
    }
    ASSERT_GE(pauses.size(), c.last_pauses_ms.size());
    std::vector<nanoseconds> expected;
    for (const double ms : c.last_pauses_ms) expected.push_back(nanoseconds(static_cast<std::int64_t>(ms * 1e6)));
    EXPECT_EQ(std::vector<nanoseconds>(pauses.end() - static_cast<std::ptrdiff_t>(expected.size()), pauses.end()),
              expected);
  }
}

// A lock of this process's own on one byte of the file open at `fd` (`ofd`: of the open itself, as a waiter's
// sign is; else a POSIX lock of the process, as another program's lockf takes one), over the whole file
// when `length` is 0.
bool read_lock(int fd, bool ofd, off_t start, off_t length) {
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return ::fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &lock) == 0;
}

// A fresh append pauses once before its first try where a waiter shows its sign, and only there: not for
// another program's read lock over the whole journal, nor for a sign on another byte. On tmpfs, where an
// append that does not pause never sleeps (its sync returns at once): the count of voluntary context
// switches tells.
TEST(JournalLockGiveWayTest, AFreshAppendGivesWayToAWaitersSign) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
  std::string pattern = "/dev/shm/corvane-give-way-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  struct RemoveDir {
    std::string path;
    ~RemoveDir() { std::filesystem::remove_all(path); }
  } dir{pattern};
  const std::string path = dir.path + "/journal.log";
  struct Case {
    const char* name;
    bool ofd;
    off_t start;
    off_t length;
    bool gives_way;
  };
  const Case cases[] = {
      {"waiters_sign", true, kJournalWaitersSignByte, 1, true},
      {"nothing", true, 0, -1, false},
      {"another_programs_lock_on_the_whole_journal", false, 0, 0, false},
      {"a_lock_on_another_byte", true, kJournalWaitersSignByte + 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, "");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.length >= 0) {
      ASSERT_TRUE(read_lock(fd, c.ofd, c.start, c.length));
    }
    ChildProcess appender = ChildProcess::fork([&] {
      alarm(20);
      auto backend = JournalFileBackend::open(path);
      if (!backend || !(*backend)->append_logs(std::vector{log_for(1)}).ok()) return 2;
      rusage before, after;
      ::getrusage(RUSAGE_SELF, &before);
      const bool appended = (*backend)->append_logs(std::vector{log_for(2)}).ok();
      ::getrusage(RUSAGE_SELF, &after);
      return !appended ? 2 : after.ru_nvcsw > before.ru_nvcsw ? 1 : 0;
    });
    EXPECT_EQ(exit_code(appender.wait()), c.gives_way ? 1 : 0);
    EXPECT_EQ(read_file(path), line(1) + line(2));
    ::close(fd);
  }
}

// A waiter that waited past its patience while the lock goes round shows its sign, and takes it down once
// it holds the lock. The lock here stays with another program that appends to the journal all the while.
TEST(JournalLockSignTest, AWaiterPressingShowsItsSignUntilItHoldsTheLock) {
  TempDir dir;
  const std::string path = dir.file("journal.log");
  write_file(path, "");
  PipedChild holder([&](int commands, int replies) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(replies, "l", 1) != 1) return 1;
    ::fcntl(commands, F_SETFL, O_NONBLOCK);
    char byte;
    while (::read(commands, &byte, 1) < 0) {
      if (::write(fd, "x", 1) != 1) return 1;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return ::ftruncate(fd, 0) == 0 ? 0 : 1;
  });
  ASSERT_EQ(holder.receive(), 'l');
  // The waiter keeps its open of the journal after the append, as a worker does; ending would drop its locks.
  PipedChild waiter([&](int commands, int replies) {
    alarm(20);
    auto backend = JournalFileBackend::open(path);
    const bool appended = backend && (*backend)->append_logs(std::vector{log_for(1)}).ok();
    char byte = appended ? 'a' : 'f';
    return ::write(replies, &byte, 1) == 1 && ::read(commands, &byte, 1) >= 0 ? 0 : 1;
  });
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const auto sign_shown = [&] {
    const std::vector<ListedLock> locks = listed_locks(st.st_dev, st.st_ino);
    return std::any_of(locks.begin(), locks.end(), [](const ListedLock& lock) {
      return lock.kind == ListedLock::Kind::kOpenFileDescription && !lock.write &&
             lock.first == kJournalWaitersSignByte;
    });
  };
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    shown = sign_shown();
  }
  EXPECT_TRUE(shown) << "no sign in 5 s";
  ASSERT_TRUE(holder.send('r'));
  EXPECT_EQ(holder.receive(), 0);  // the holder ended, its lock with it
  EXPECT_EQ(waiter.receive(), 'a');
  EXPECT_EQ(read_file(path), line(1));
  EXPECT_FALSE(sign_shown());
}

}  // namespace
}  // namespace corvane
