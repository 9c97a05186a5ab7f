// Who takes the journal's lock next: the pace of a waiter's tries, and the signs by which waiters that have
// waited long have the others hold back for them.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "storage/test_wait_reports.h"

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

// The pauses a waiter takes over shapes of a wait, and its rank at the end: each look is '.' (the lock
// stayed with its holder), 'c' (it changed hands), 'h' or 'H' (the same, the waiter holding back for a waiter
// of a higher rank), and each is followed by a pause, cut to what is left of the budget.
TEST(JournalWaitPaceTest, PausesAndRanksFollowTheRule) {
  struct Case {
    const char* name;
    nanoseconds top;
    std::string looks;
    nanoseconds left;
    std::vector<double> last_pauses_ms;
    int rank;
  };
  const nanoseconds a_lot = std::chrono::hours(1);
  // 1 + 2 + ... + 128 + 6 x 128 = 1023 ms of pauses: starving, at rank 1.
  const std::string starving(14, '.');
  const Case cases[] = {
      // One holder keeps the lock: the pause doubles to the top, and stays there.
      {"one_holder",
       JournalWaitPace::kFileTop,
       std::string(10, '.'),
       a_lot,
       {1, 2, 4, 8, 16, 32, 64, 128, 128, 128},
       0},
      // The link's waiters never starve: a program that keeps the link is tried as seldom as ever.
      {"the_link", JournalWaitPace::kLinkTop, std::string(11, '.') + "cc", a_lot, {512, 1000, 1000, 1000}, 0},
      // The lock going round does not hasten a waiter that does not starve...
      {"going_round",
       JournalWaitPace::kFileTop,
       std::string(10, 'c'),
       a_lot,
       {1, 2, 4, 8, 16, 32, 64, 128, 128, 128},
       0},
      // ...but a starving one tries soon after each change of hands, and at least each millisecond while the
      // lock changed hands within the last second...
      {"starving_while_it_goes_round",
       JournalWaitPace::kFileTop,
       starving + "c..c.",
       a_lot,
       {0.1, 0.2, 0.4, 0.1, 0.2},
       1},
      {"starving_while_it_goes_round_slowly",
       JournalWaitPace::kFileTop,
       starving + "c" + std::string(6, '.'),
       a_lot,
       {0.1, 0.2, 0.4, 0.8, 1, 1, 1},
       1},
      // ...and past that second less and less often.
      {"starving_under_one_holder",
       JournalWaitPace::kFileTop,
       starving + "c" + std::string(1005, '.'),
       a_lot,
       {1, 1, 2, 4, 8},
       JournalWaitPace::kRanks},
      // Holding back starts short, and each time again; the pace then doubles, the lock going round or not.
      {"holding_back",
       JournalWaitPace::kFileTop,
       "hhhhhH..h",
       a_lot,
       {0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 12.8, 0.1},
       0},
      // The rank rises with every 50 ms paused past the first second, up to its top.
      {"rank_4", JournalWaitPace::kFileTop, starving + ".", a_lot, {128}, 4},
      {"rank_6", JournalWaitPace::kFileTop, starving + "..", a_lot, {128}, 6},
      {"top_rank", JournalWaitPace::kFileTop, starving + std::string(30, '.'), a_lot, {128}, JournalWaitPace::kRanks},
      // No pause outlasts the budget.
      {"cut_at_the_budget", JournalWaitPace::kFileTop, std::string(4, '.'), milliseconds(3), {1, 2, 3, 3}, 0},
      {"no_budget_left", JournalWaitPace::kLinkTop, ".", nanoseconds(0), {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalWaitPace pace(c.top, /*ranked=*/c.top == JournalWaitPace::kFileTop);
    std::vector<nanoseconds> pauses;
    for (const char look : c.looks) {
      pace.looked(look == 'c' || look == 'H', look == 'h' || look == 'H');
      pauses.push_back(pace.next(c.left));
    }
    ASSERT_GE(pauses.size(), c.last_pauses_ms.size());
    std::vector<nanoseconds> expected;
    for (const double ms : c.last_pauses_ms) {
      expected.push_back(nanoseconds(static_cast<std::int64_t>(std::llround(ms * 1e6))));
    }
    EXPECT_EQ(std::vector<nanoseconds>(pauses.end() - static_cast<std::ptrdiff_t>(expected.size()), pauses.end()),
              expected);
    EXPECT_EQ(pace.rank(), c.rank);
  }
}

// A read lock on `length` bytes from `start` of the file open at `fd` (`ofd`: of the open itself, as earlier
// builds showed a waiter's sign; else a POSIX lock of the process, as a starving waiter's sign is and as
// another program's lockf takes one), to the end of the file's offsets when `length` is 0.
bool read_lock(int fd, bool ofd, off_t start, off_t length) {
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return ::fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &lock) == 0;
}

// The state letter of process `pid` in /proc ('T' when stopped).
char process_state(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool stop_and_see(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  for (int i = 0; i < 500; ++i) {
    if (process_state(pid) == 'T') return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Which locks on the journal hold an append of a given rank back: only a sign of a higher rank, shown by a
// process that runs. The locks are held by a child process (or by this one), the question asked by this one.
TEST(JournalWaitersSignTest, OnlyARunningWaitersSignOfAHigherRankHoldsBack) {
  TempDir dir;
  const std::string path = dir.file("journal.log");
  write_file(path, "");
  constexpr off_t kSign = kJournalWaitersSignByte;
  constexpr int kTop = JournalWaitPace::kRanks;
  enum class Holder { kWaiter, kStoppedWaiter, kThisProcess, kOpenOfTheFile };
  struct Case {
    const char* name;
    Holder holder;
    off_t start;
    off_t length;
    int rank;  // the asking append's
    bool held_back;
  };
  const Case cases[] = {
      {"rank_1_holds_back_a_fresh_append", Holder::kWaiter, kSign, 1, 0, true},
      {"rank_3_holds_back_rank_2", Holder::kWaiter, kSign + 2, 1, 2, true},
      {"the_top_rank_holds_back_the_one_below", Holder::kWaiter, kSign + kTop - 1, 1, kTop - 1, true},
      {"not_the_same_rank", Holder::kWaiter, kSign + 2, 1, 3, false},
      {"not_a_higher_rank", Holder::kWaiter, kSign + 1, 1, 5, false},
      {"not_at_the_top_rank", Holder::kWaiter, kSign + kTop - 1, 1, kTop, false},
      {"not_a_stopped_waiter", Holder::kStoppedWaiter, kSign, 1, 0, false},
      {"not_this_processes_own", Holder::kThisProcess, kSign, 1, 0, false},
      {"not_an_earlier_builds_sign", Holder::kOpenOfTheFile, kSign, 1, 0, false},
      {"not_a_lock_on_the_whole_journal", Holder::kWaiter, 0, 0, 0, false},
      {"not_a_lock_over_two_ranks", Holder::kWaiter, kSign + 1, 2, 0, false},
      {"not_a_lock_past_the_ranks", Holder::kWaiter, kSign + kTop, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::optional<PipedChild> holder;
    if (c.holder == Holder::kThisProcess) {
      ASSERT_TRUE(read_lock(fd, false, c.start, c.length));
    } else {
      holder.emplace([&](int commands, int replies) {
        const int own = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char byte = own >= 0 && read_lock(own, c.holder == Holder::kOpenOfTheFile, c.start, c.length) ? 'l' : 'f';
        return ::write(replies, &byte, 1) == 1 && ::read(commands, &byte, 1) >= 0 ? 0 : 1;
      });
      ASSERT_EQ(holder->receive(), 'l');
      if (c.holder == Holder::kStoppedWaiter) {
        ASSERT_TRUE(stop_and_see(holder->pid()));
      }
    }
    const std::optional<pid_t> ahead = journal_waiter_ranked_above(fd, c.rank);
    if (c.held_back) {
      EXPECT_EQ(ahead, holder->pid());
    } else {
      EXPECT_EQ(ahead, std::nullopt);
    }
    if (holder) {
      ::kill(holder->pid(), SIGCONT);
      holder->kill();
    }
    ::close(fd);
  }
}

// An append holds back while a running waiter shows a higher rank, and not for a stopped one's sign: with
// the lock on the file free, the append reports that it waits (its interrupt hook asked, after a tenth of a
// second of waiting) only when it holds back, and appends once the sign goes; for a stopped waiter it
// appends at once, without a wait to report. The sign is shown by a child as a starving waiter shows it.
TEST(JournalWaitersSignTest, AnAppendHoldsBackWhileARunningWaiterShowsAHigherRank) {
  TempDir dir;
  const std::string path = dir.file("journal.log");
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "waiter_stopped" : "waiter_running");
    write_file(path, "");
    PipedChild waiter([&](int commands, int replies) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char byte = fd >= 0 && read_lock(fd, false, kJournalWaitersSignByte, 1) ? 'l' : 'f';
      if (::write(replies, &byte, 1) != 1 || ::read(commands, &byte, 1) != 1) return 1;
      struct flock unlock = {};
      unlock.l_type = F_UNLCK;
      unlock.l_whence = SEEK_SET;
      unlock.l_start = kJournalWaitersSignByte;
      unlock.l_len = 1;
      byte = ::fcntl(fd, F_SETLK, &unlock) == 0 ? 'u' : 'f';
      return ::write(replies, &byte, 1) == 1 && ::read(commands, &byte, 1) >= 0 ? 0 : 1;
    });
    ASSERT_EQ(waiter.receive(), 'l');
    if (stopped) {
      ASSERT_TRUE(stop_and_see(waiter.pid()));
    }
    PipedChild append([&](int commands, int replies) {
      alarm(60);
      test_processes::report_wait_hook_calls(replies);
      auto backend = JournalFileBackend::open(path);
      char byte = backend ? 'o' : 'f';
      if (::write(replies, &byte, 1) != 1 || ::read(commands, &byte, 1) != 1) return 1;
      byte = (*backend)->append_logs(std::vector{log_for(1)}).ok() ? 'a' : 'f';
      return ::write(replies, &byte, 1) == 1 ? 0 : 1;
    });
    ASSERT_EQ(append.receive(), 'o');
    ASSERT_TRUE(append.send('g'));
    if (stopped) {
      EXPECT_EQ(append.receive(), 'a') << "the append waited for a stopped waiter";
      EXPECT_EQ(read_file(path), line(1));
      ASSERT_EQ(::kill(waiter.pid(), SIGCONT), 0);
    } else {
      EXPECT_EQ(append.receive(), 'w') << "the append did not hold back";
      EXPECT_EQ(read_file(path), "");
      ASSERT_TRUE(waiter.send('r'));
      EXPECT_EQ(waiter.receive(), 'u');
      EXPECT_EQ(append.receive(), 'a');
      EXPECT_EQ(read_file(path), line(1));
    }
  }
}

// A waiter that has waited long while the lock went round (another program held it, touching the journal
// all the while) shows its rank; a busy worker's appends hold back for it, and it appends first.
TEST(JournalWaitersSignTest, FreshAppendsHoldBackForAStarvingWaiter) {
  TempDir dir;
  const std::string path = dir.file("journal.log");
  constexpr int kFreshLines = 20;
  write_file(path, "");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  PipedChild holder([&](int commands, int replies) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(replies, "l", 1) != 1) return 1;
    ::fcntl(commands, F_SETFL, O_NONBLOCK);
    char byte;
    while (::read(commands, &byte, 1) < 0) {
      if (::futimens(fd, nullptr) != 0) return 1;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return 0;
  });
  ASSERT_EQ(holder.receive(), 'l');
  // The waiter keeps its open of the journal after the append, as a worker does; ending would drop its locks.
  PipedChild waiter([&](int commands, int replies) {
    alarm(60);
    auto backend = JournalFileBackend::open(path);
    const bool appended = backend && (*backend)->append_logs(std::vector{log_for(1)}).ok();
    char byte = appended ? 'a' : 'f';
    return ::write(replies, &byte, 1) == 1 && ::read(commands, &byte, 1) >= 0 ? 0 : 1;
  });
  PipedChild fresh([&](int commands, int replies) {
    alarm(60);
    auto backend = JournalFileBackend::open(path);
    char byte = backend ? 'o' : 'f';
    if (::write(replies, &byte, 1) != 1 || ::read(commands, &byte, 1) != 1) return 1;
    // Appends as a busy worker does, one line after another, taking the lock again the moment it let go.
    bool appended = true;
    for (int k = 2; appended && k < 2 + kFreshLines; ++k) {
      appended = (*backend)->append_logs(std::vector{log_for(k)}).ok();
    }
    byte = appended ? 'a' : 'f';
    return ::write(replies, &byte, 1) == 1 ? 0 : 1;
  });
  ASSERT_EQ(fresh.receive(), 'o');
  const auto signs_of_waiter = [&] {
    const std::vector<ListedLock> locks = listed_locks(st.st_dev, st.st_ino);
    return std::count_if(locks.begin(), locks.end(), [&](const ListedLock& lock) {
      return lock.kind == ListedLock::Kind::kPosix && !lock.write && lock.pid == waiter.pid() &&
             lock.first >= kJournalWaitersSignByte && lock.first < kJournalWaitersSignByte + JournalWaitPace::kRanks &&
             lock.last == lock.first;
    });
  };
  // The waiter starves after a second of pauses; 30 s is far past that on any machine.
  bool shown = false;
  for (int i = 0; i < 600 && !shown; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    shown = signs_of_waiter() == 1;
  }
  ASSERT_TRUE(shown) << "no sign in 30 s";
  ASSERT_TRUE(holder.send('r'));
  EXPECT_EQ(holder.receive(), 0);  // the holder ended, its lock with it
  ASSERT_TRUE(fresh.send('g'));
  // Each of the busy worker's appends held back for the waiter while it showed its sign, or found the
  // waiter's line in place: the waiter's line comes first whatever the timing.
  EXPECT_EQ(fresh.receive(), 'a');
  EXPECT_EQ(waiter.receive(), 'a');
  std::string expected = line(1);
  for (int k = 2; k < 2 + kFreshLines; ++k) expected += line(k);
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(signs_of_waiter(), 0);
}

}  // namespace
}  // namespace corvane
