// How appenders wait for the journal's lock, in processes: who gets the lock next, when a wait fails, and what
// a stop of the waiter or the embedding program's interrupt hook does to a wait.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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
using test_processes::report_wait_hook_calls;
using test_processes::reported_after_continue;

// Whether the child `pid` stopped.
bool stopped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

// The journal's lock, held `hold` longer than it takes, as a slow disk's sync would hold it; given `replies`,
// its first holder tells the test through it and stops itself (Ctrl-Z, a debugger).
class SlowLock : public JournalFileSymlinkLock {
 public:
  SlowLock(const std::string& path, nanoseconds hold, nanoseconds budget, int replies = -1)
      : JournalFileSymlinkLock(path, kDefaultStaleAfter, budget), hold_(hold), replies_(replies) {}
  Status acquire() override {
    if (auto status = JournalFileSymlinkLock::acquire(); !status) return status;
    if (replies_ >= 0) {
      if (::write(replies_, "h", 1) != 1) return Error(ErrorKind::kStorageError, "the test went away");
      replies_ = -1;
      ::raise(SIGSTOP);
    }
    std::this_thread::sleep_for(hold_);
    return ok_status();
  }

 private:
  nanoseconds hold_;
  int replies_;
};

// An appender that appends `appends` records (log_for(id * 1000 + k)) once `go` closes, and reports the
// first error it met and the most turns it lost in one append: the lines that others appended between the
// start of its call and its own line.
int append_in_turn(const std::string& path, int id, int appends, nanoseconds hold, nanoseconds budget,
                   nanoseconds pause, int go, const std::string& report, int replies = -1) {
  alarm(120);
  char byte;
  if (go >= 0 && ::read(go, &byte, 1) != 0) return 3;
  auto backend = JournalFileBackend::open(path, std::make_unique<SlowLock>(path, hold, budget, replies));
  if (!backend) return 2;
  long most_lost = 0;
  std::string error;
  for (int k = 0; k < appends && error.empty(); ++k) {
    struct stat before;
    if (::stat(path.c_str(), &before) != 0) return 2;
    if (Status status = (*backend)->append_logs(std::vector{log_for(id * 1000 + k)}); !status) {
      error = status.error().message();
      break;
    }
    const std::string text = read_file(path);
    std::this_thread::sleep_for(pause);  // a worker's own work between two appends
    const std::size_t own = text.find(line(id * 1000 + k));
    if (own == std::string::npos || own < static_cast<std::size_t>(before.st_size)) return 2;
    most_lost = std::max<long>(most_lost, std::count(text.begin() + before.st_size, text.begin() + own, '\n'));
  }
  write_file(report, std::to_string(most_lost) + "\n" + error);
  return 0;
}

class JournalLockWaitTest : public testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("journal.log");
};

// Appenders that keep the lock longer than usual (a slow disk's sync), so many that the queue behind one
// holder takes longer than the budget: none fails, since a wait fails only when one holder kept the lock
// for the whole budget, and the turns go round: no append loses many more turns than there are appenders,
// though each appender tries its next append soon after its last (where the waiters that lost turns did
// not press, one lost nearly every turn of the run). Also when the first holder stops (Ctrl-Z) for most of
// the budget and then goes on.
//
// A wait would fail where one hold outlasted the budget: the hold asked for (40 or 5 ms) plus the holder's
// write, sync and turn on the processor, a millisecond or two on a quiet machine. Each budget is at least 10
// times a hold; the stopped holder's stop takes half its budget, and leaves the other half for those delays.
TEST_F(JournalLockWaitTest, ALockThatGoesRoundFailsNobody) {
  struct Case {
    const char* name;
    int appenders;
    int appends;
    nanoseconds hold;
    nanoseconds budget;
    nanoseconds pause;  // between an appender's appends
    nanoseconds first_stopped;
  };
  const Case cases[] = {
      {"slow_sync", 16, 4, milliseconds(40), milliseconds(500), milliseconds(2), nanoseconds(0)},
      {"64_appenders", 64, 2, milliseconds(5), milliseconds(200), milliseconds(2), nanoseconds(0)},
      {"holder_stopped_then_going_on", 8, 3, milliseconds(40), milliseconds(600), milliseconds(2), milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    write_file(path_, "");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<ChildProcess> children;
    std::optional<PipedChild> first;
    if (c.first_stopped > nanoseconds(0)) {
      first.emplace([&](int, int replies) {
        ::close(go[1]);
        const int code =
            append_in_turn(path_, 0, c.appends, c.hold, c.budget, c.pause, -1, dir_.file("report-0"), replies);
        return ::write(replies, code == 0 ? "d" : "f", 1) == 1 ? code : 1;
      });
      ASSERT_EQ(first->receive(), 'h');
      ASSERT_TRUE(stopped(first->pid()));
    }
    for (int i = first ? 1 : 0; i < c.appenders; ++i) {
      children.push_back(ChildProcess::fork([&, i] {
        ::close(go[1]);
        return append_in_turn(path_, i, c.appends, c.hold, c.budget, c.pause, go[0],
                              dir_.file("report-" + std::to_string(i)));
      }));
    }
    ::close(go[0]);
    ::close(go[1]);
    if (first) {
      std::this_thread::sleep_for(c.first_stopped);
      ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);
      EXPECT_EQ(first->receive(), 'd');
    }
    long most_lost = 0;
    for (ChildProcess& child : children) EXPECT_EQ(exit_code(child.wait()), 0);
    for (int i = 0; i < c.appenders; ++i) {
      const std::vector<std::string> report = lines_of(read_file(dir_.file("report-" + std::to_string(i))));
      ASSERT_FALSE(report.empty()) << "appender " << i;
      EXPECT_EQ(report.size(), 1u) << "appender " << i << " failed: " << report.back();
      most_lost = std::max(most_lost, std::stol(report.front()));
    }
    EXPECT_EQ(lines_of(read_file(path_)).size(), static_cast<std::size_t>(c.appenders * c.appends));
    EXPECT_LE(most_lost, 3 * c.appenders) << "an appender lost " << most_lost << " turns in one append";
  }
}

// Another program's hold on the journal: a flock(2) lock on the whole file, as an appender's, that it keeps
// until the test says; it replies 'l' once it holds it. The body of a PipedChild.
auto program_holding(const std::string& path) {
  return [path](int commands, int replies) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(replies, "l", 1) != 1) return 1;
    char byte;
    return ::read(commands, &byte, 1) >= 0 ? 0 : 1;
  };
}

std::string held_past(const std::string& path, pid_t holder, const char* budget, bool holder_stopped) {
  return "The journal \"" + path + "\" stayed locked by process " + std::to_string(holder) + " for " + budget +
         " s, so nothing was appended; " +
         (holder_stopped ? "a process stopped while it appends (Ctrl-Z, a debugger) holds the lock until it goes "
                           "on or ends"
                         : "that process is running: it waits for a lock link left in place, or it is another "
                           "program that locks the journal");
}

// One holder keeps the lock for the whole budget: the wait fails, names the holder, says whether it is
// stopped, and tried seldom meanwhile, where trying every millisecond or two would pause hundreds of times.
// The pause doubles from 1 ms up to 128 ms, and the budget counts each at least as planned and at most 100 ms
// longer (WaitedTime's slack), however late a busy machine wakes the waiter: a second takes 14 pauses at
// most (1 + 2 + ... + 128 + 5 x 128, then what is left) and 8 at least (seven count 827 ms at most).
TEST_F(JournalLockWaitTest, OneHolderKeptForTheBudgetIsNamedAndTriedSeldom) {
  for (const bool stops : {true, false}) {
    SCOPED_TRACE(stops ? "appender_stopped" : "another_program_running");
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    write_file(path_, "");
    std::optional<PipedChild> holder;
    if (stops) {
      holder.emplace([&](int, int replies) {
        return append_in_turn(path_, 1, 1, nanoseconds(0), std::chrono::seconds(60), nanoseconds(0), -1, dir_.file("r"),
                              replies);
      });
      ASSERT_EQ(holder->receive(), 'h');
      ASSERT_TRUE(stopped(holder->pid()));
    } else {
      holder.emplace(program_holding(path_));
      ASSERT_EQ(holder->receive(), 'l');
    }
    ChildProcess waiter = ChildProcess::fork([&] {
      alarm(20);
      auto backend = JournalFileBackend::open(
          path_, std::make_unique<JournalFileSymlinkLock>(path_, JournalFileSymlinkLock::kDefaultStaleAfter,
                                                          std::chrono::seconds(1)));
      if (!backend) return 2;
      const std::uint64_t before = test_journal_wait_counts().pauses;
      Status status = (*backend)->append_logs(std::vector{log_for(2)});
      write_file(dir_.file("message"), status ? "" : status.error().message());
      write_file(dir_.file("pauses"), std::to_string(test_journal_wait_counts().pauses - before));
      return 0;
    });
    ASSERT_EQ(exit_code(waiter.wait()), 0);
    EXPECT_EQ(read_file(dir_.file("message")), held_past(path_, holder->pid(), "1", stops));
    const long pauses = std::stol(read_file(dir_.file("pauses")));
    EXPECT_GE(pauses, 8);
    EXPECT_LE(pauses, 14);
    EXPECT_EQ(read_file(path_), "");
    holder->kill();
  }
}

// A waiter stopped (Ctrl-Z) for longer than its budget while another program holds the lock, or a link
// left at the lock path: the time it was stopped is not waited time, and once it goes on and the lock is
// let go it appends. The test stops it once it waits (its hook was asked), and lets go once it has gone on
// for a second ask of its hook after the continue, past a look at its budget. Up to then the waiter counts
// some 0.6 s: 127 ms of pauses to the first ask, the pause it was stopped in (128 ms) plus the slack, and
// one more pause (128 or 256 ms). Its 2 s budget leaves 1.4 s for the delays of a busy machine, a few
// milliseconds when quiet.
TEST_F(JournalLockWaitTest, TheTimeAWaiterWasStoppedIsNotWaitedTime) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link_left" : "program_holding");
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    write_file(path_, "");
    const std::string lock_path = path_ + ".lock";
    std::optional<PipedChild> holder;
    if (link) {
      ASSERT_EQ(::symlink(path_.c_str(), lock_path.c_str()), 0);
    } else {
      holder.emplace(program_holding(path_));
      ASSERT_EQ(holder->receive(), 'l');
    }
    PipedChild waiter([&](int, int replies) {
      alarm(30);
      report_wait_hook_calls(replies);
      auto backend = JournalFileBackend::open(
          path_, std::make_unique<JournalFileSymlinkLock>(path_, std::chrono::hours(1), std::chrono::seconds(2)));
      Status status = backend ? (*backend)->append_logs(std::vector{log_for(1)}) : backend.error();
      write_file(dir_.file("message"), status ? "" : status.error().message());
      return 0;
    });
    ASSERT_EQ(waiter.receive(), 'w');
    ASSERT_EQ(::kill(waiter.pid(), SIGSTOP), 0);
    ASSERT_TRUE(stopped(waiter.pid()));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(::kill(waiter.pid(), SIGCONT), 0);
    ASSERT_TRUE(reported_after_continue(waiter, 2)) << "the waiter gave up: " << read_file(dir_.file("message"));
    if (link) {
      ASSERT_EQ(::unlink(lock_path.c_str()), 0);
    } else {
      holder->kill();
    }
    while (waiter.receive() != 0) {
    }
    ASSERT_EQ(exit_code(waiter.kill()), 0);
    EXPECT_EQ(read_file(dir_.file("message")), "");
    EXPECT_EQ(read_file(path_), line(1));
  }
}

// The program embedding corvane ends a wait through its hook (Python: Ctrl-C), for the lock on the file and
// for the link alike: the append ends with the hook's error at the hook's third ask, not at the end of its
// budget (60 s). The wait's own count tells, which a busy machine does not stretch: the hook is asked each
// 100 ms of waiting, or at the end of the pause that crosses them (at most 256 ms, and 100 ms of slack), so
// the third ask comes once the wait has counted 0.4 to 0.5 s, 1.4 s at the very most.
TEST_F(JournalLockWaitTest, TheInterruptHookEndsAWait) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link_left" : "program_holding");
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    write_file(path_, "");
    std::optional<PipedChild> holder;
    if (link) {
      ASSERT_EQ(::symlink(path_.c_str(), (path_ + ".lock").c_str()), 0);
    } else {
      holder.emplace(program_holding(path_));
      ASSERT_EQ(holder->receive(), 'l');
    }
    ChildProcess waiter = ChildProcess::fork([&] {
      alarm(30);
      static int asked = 0;
      set_wait_interrupt_hook([](std::chrono::nanoseconds) -> Status {
        return ++asked < 3 ? ok_status() : Status(Error(ErrorKind::kStorageError, "interrupted"));
      });
      auto backend = JournalFileBackend::open(path_);
      const std::chrono::nanoseconds before = test_journal_wait_counts().waited;
      Status status = backend ? (*backend)->append_logs(std::vector{log_for(1)}) : backend.error();
      write_file(dir_.file("message"), status ? "" : status.error().message());
      return test_journal_wait_counts().waited - before < std::chrono::seconds(2) ? 0 : 3;
    });
    ASSERT_EQ(exit_code(waiter.wait()), 0) << "the wait went on";
    EXPECT_EQ(read_file(dir_.file("message")), "interrupted");
    EXPECT_EQ(read_file(path_), "");
  }
}

// What the hook is told of a wait's progress: while another program holds the lock on the file or its link,
// the journal changing (its holder writing) is progress, and the journal staying as it is none. The hook
// ends the wait with "progress" the first time it is told of a stall shorter than the waiting it has seen (a
// wait without progress has stalled for all of it, at least kInterruptEvery per call), else with "none"
// at its 20th call. (The link's waiter shares the file's way of telling a change; its pauses grow to a
// second, so its wait without progress would take twenty.)
TEST_F(JournalLockWaitTest, TheInterruptHookIsToldWhetherTheJournalChanges) {
  struct Case {
    const char* name;
    bool link;  // the program holds the link, else the lock on the file
    bool writes;  // it changes the journal while it holds the lock
    const char* want;
  };
  const Case cases[] = {
      {"lock_on_the_file_held", false, false, "none"},
      {"lock_on_the_file_held_while_the_journal_changes", false, true, "progress"},
      {"link_held_while_the_journal_changes", true, true, "progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    write_file(path_, "");
    PipedChild holder([&](int commands, int replies) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 1;
      if (c.link ? ::symlink(path_.c_str(), (path_ + ".lock").c_str()) != 0 : ::flock(fd, LOCK_EX) != 0) return 1;
      if (::write(replies, "l", 1) != 1) return 1;
      ::fcntl(commands, F_SETFL, O_NONBLOCK);
      char byte;
      while (::read(commands, &byte, 1) < 0) {
        if (c.writes && ::futimens(fd, nullptr) != 0) return 1;
        std::this_thread::sleep_for(milliseconds(20));
      }
      return 0;
    });
    ASSERT_EQ(holder.receive(), 'l');
    ChildProcess waiter = ChildProcess::fork([&] {
      alarm(60);
      static int asked = 0;
      set_wait_interrupt_hook([](nanoseconds stalled) -> Status {
        ++asked;
        if (stalled < asked * WaitedTime::kInterruptEvery) return Error(ErrorKind::kStorageError, "progress");
        return asked < 20 ? ok_status() : Status(Error(ErrorKind::kStorageError, "none"));
      });
      auto backend = JournalFileBackend::open(path_);
      Status status = backend ? (*backend)->append_logs(std::vector{log_for(1)}) : backend.error();
      write_file(dir_.file("message"), status ? "" : status.error().message());
      return 0;
    });
    ASSERT_EQ(exit_code(waiter.wait()), 0);
    EXPECT_EQ(read_file(dir_.file("message")), c.want);
    EXPECT_EQ(read_file(path_), "");
    ASSERT_TRUE(holder.send('r'));
  }
}

// A link left at the lock path that no grace breaks, and appenders that come one after another: each waits
// its own budget in all, for the lock on the file and then for the link, and none waits a budget for each.
// The waits' own count tells, which a busy machine does not stretch: what each appender's waits counted is
// its budget, and at most the slack past it that the pause which spent it may count.
TEST_F(JournalLockWaitTest, TheLinkWaitSharesTheBudgetOfEachAppender) {
  write_file(path_, "");
  const std::string lock_path = path_ + ".lock";
  ASSERT_EQ(::symlink(path_.c_str(), lock_path.c_str()), 0);
  const int appenders = 4;
  const std::chrono::nanoseconds budget = std::chrono::seconds(2);
  std::vector<ChildProcess> children;
  for (int i = 0; i < appenders; ++i) {
    children.push_back(ChildProcess::fork([&, i] {
      alarm(30);
      auto backend = JournalFileBackend::open(
          path_, std::make_unique<JournalFileSymlinkLock>(path_, std::chrono::hours(1), budget));
      const std::chrono::nanoseconds before = test_journal_wait_counts().waited;
      Status status = backend ? (*backend)->append_logs(std::vector{log_for(i)}) : backend.error();
      write_file(dir_.file("message-" + std::to_string(i)), status ? "" : status.error().message());
      const auto waited = std::chrono::duration_cast<milliseconds>(test_journal_wait_counts().waited - before);
      write_file(dir_.file("waited-" + std::to_string(i)), std::to_string(waited.count()));
      return 0;
    }));
    std::this_thread::sleep_for(milliseconds(100));
  }
  const std::string link_message =
      "The journal \"" + path_ + "\" stayed locked by its lock link \"" + lock_path +
      "\" for 2 s, so nothing was appended; a program that shares the journal holds the link, or one that ended "
      "left it: remove it if no program is appending";
  for (int i = 0; i < appenders; ++i) {
    SCOPED_TRACE("appender " + std::to_string(i));
    EXPECT_EQ(exit_code(children[i].wait()), 0);
    const milliseconds waited(std::stol(read_file(dir_.file("waited-" + std::to_string(i)))));
    EXPECT_GE(waited, budget);
    EXPECT_LE(waited, budget + WaitedTime::kSlack) << "waited more than its budget";
    const std::string message = read_file(dir_.file("message-" + std::to_string(i)));
    // Those that wait for the lock on the file meanwhile find it kept by an appender waiting for the link.
    if (message != link_message) {
      EXPECT_NE(message.find("that process is running: it waits for a lock link left in place"), std::string::npos)
          << message;
    }
  }
  EXPECT_EQ(read_file(path_), "");
  EXPECT_TRUE(std::filesystem::is_symlink(lock_path));
}

// Another program that keeps the lock link for itself, making a new one in its place every 50 ms (a holder
// renewing its claim), before any appender comes: the append that holds the lock on the file waits for the link
// only while the journal grows. Where nothing is appended it gives up after its budget, though the link keeps
// changing; where the program appends a line with each new link, for twice the budget, the append waits on and
// lands after them once the program lets the link go. The budget (1 s) is 20 times the program's pace: a busy
// machine would have to hold the program back for a second between two lines to end the wait.
TEST_F(JournalLockWaitTest, ALinkRenewedWhileNothingIsAppendedEndsTheWaitAfterTheBudget) {
  struct Case {
    const char* name;
    int appends;  // lines the program appends, one with each new link; none: it renews until it is killed
  };
  const Case cases[] = {{"renewed_only", 0}, {"renewed_while_appending", 40}};
  const std::string lock_path = path_ + ".lock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    write_file(path_, "");
    PipedChild program([&](int, int replies) {
      const std::string fresh = lock_path + ".new";
      for (int k = 0; c.appends == 0 || k < c.appends; ++k) {
        if (::symlink(path_.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), lock_path.c_str()) != 0) return 1;
        if (c.appends > 0) write_file(path_, line(100 + k), /*append=*/true);
        if (k == 0 && ::write(replies, "l", 1) != 1) return 1;
        std::this_thread::sleep_for(milliseconds(50));
      }
      return ::unlink(lock_path.c_str()) == 0 ? 0 : 1;
    });
    ASSERT_EQ(program.receive(), 'l');
    ChildProcess appender = ChildProcess::fork([&] {
      alarm(20);
      auto backend = JournalFileBackend::open(
          path_, std::make_unique<JournalFileSymlinkLock>(path_, std::chrono::hours(1), std::chrono::seconds(1)));
      Status status = backend ? (*backend)->append_logs(std::vector{log_for(1)}) : backend.error();
      write_file(dir_.file("message"), status ? "" : status.error().message());
      return 0;
    });
    ASSERT_EQ(exit_code(appender.wait()), 0) << "the append went on waiting";
    if (c.appends == 0) {
      EXPECT_EQ(read_file(dir_.file("message")),
                "The journal \"" + path_ + "\" stayed locked by its lock link \"" + lock_path +
                    "\" for 1 s, so nothing was appended; a program that shares the journal holds the link, or one "
                    "that ended left it: remove it if no program is appending");
      EXPECT_EQ(read_file(path_), "");
      program.kill();
    } else {
      EXPECT_EQ(read_file(dir_.file("message")), "");
      std::string expected;
      for (int k = 0; k < c.appends; ++k) expected += line(100 + k);
      EXPECT_EQ(read_file(path_), expected + line(1));
      while (program.receive() != 0) {
      }
      EXPECT_EQ(exit_code(program.kill()), 0);
    }
  }
}

}  // namespace
}  // namespace corvane
