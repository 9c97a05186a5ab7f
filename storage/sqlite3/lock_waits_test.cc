// An operation waiting for a database another process holds, as the waiter's own process sees the wait:
// stopped and continued (Ctrl-Z, then fg), or asked to stop (Ctrl-C) through the wait hook (lock_wait.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "storage/lock_wait.h"
#include "storage/sqlite3/connection.h"
#include "storage/sqlite3/statement.h"
#include "storage/sqlite3/test_db.h"
#include "storage/test_processes.h"
#include "storage/test_wait_reports.h"

namespace corvane::sqlite {
namespace {

using std::chrono::milliseconds;
using testing_fakes::RawDb;
using testing_fakes::TempDir;
using Clock = std::chrono::steady_clock;

// Another process holding the database's write lock (BEGIN IMMEDIATE) until told to let go: as another
// program does, or, `with_turn`, as a process of this system does, holding its turn as well. `touching`: it
// changes the database file's times meanwhile, every 20 ms, as the commits of writers that hold the lock in
// turn would.
class LockHolder {
 public:
  LockHolder(const std::string& path, bool with_turn, bool touching = false)
      : child_([&](int commands, int replies) -> int {
          auto connection = Connection::open(path);
          if (!connection) return 1;
          std::optional<Connection::Turn> turn;
          if (with_turn) {
            if (!connection->takes_turns()) return 2;
            turn.emplace(*connection);
          }
          if (!execute(*connection, "BEGIN IMMEDIATE")) return 3;
          char command = 0;
          if (write(replies, "h", 1) != 1) return 4;
          if (touching) {
            fcntl(commands, F_SETFL, O_NONBLOCK);
            while (read(commands, &command, 1) != 1) {
              if (utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) return 4;
              std::this_thread::sleep_for(milliseconds(20));
            }
          } else if (read(commands, &command, 1) != 1) {
            return 4;
          }
          if (!execute(*connection, "COMMIT")) return 5;
          turn.reset();
          if (write(replies, "r", 1) != 1) return 6;
          for (;;) pause();
        }) {
    holding_ = child_.receive() == 'h';
  }

  pid_t pid() const { return child_.pid(); }
  bool holding() const { return holding_; }
  bool let_go() { return child_.send('g') && child_.receive() == 'r'; }

 private:
  test_processes::PipedChild child_;
  bool holding_ = false;
};

// What the waiter's operation answered: "done", or the error's message.
constexpr std::string_view kDone = "done";

volatile std::sig_atomic_t g_interrupted = 0;

// The hook of a program that ends waits on Ctrl-C.
Status interrupted_by_sigint(std::chrono::nanoseconds) {
  if (g_interrupted == 0) return ok_status();
  return Error(ErrorKind::kStorageError, "interrupted by SIGINT");
}

// A process that inserts a row as an operation does, with the busy timeout and retry budget given. It
// reports its waits through the wait interrupt hook (test_wait_reports.h): 'w' once it has waited some time
// for the database or the turn, and its asks after each continue; then the operation's answer. `on_sigint`:
// it ends its waits on SIGINT (interrupted_by_sigint).
class Waiter {
 public:
  Waiter(const std::string& path, int timeout_ms, int budget_ms, bool on_sigint = false,
         WaitInterruptHook hook = nullptr)
      : child_([&](int, int replies) -> int {
          if (on_sigint) std::signal(SIGINT, [](int) { g_interrupted = 1; });
          test_processes::report_wait_hook_calls(replies, hook != nullptr ? hook
                                                          : on_sigint     ? &interrupted_by_sigint
                                                                          : nullptr);
          auto connection = Connection::open(path);
          if (!connection) return 1;
          connection->set_busy_wait(timeout_ms, budget_ms);
          const Status inserted = retry_while_busy(
              *connection, [&]() -> Status { return execute(*connection, "INSERT INTO t VALUES ('waiter')"); });
          const std::string answer = inserted ? std::string(kDone) : inserted.error().message();
          return write(replies, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 2;
        }) {
    waiting_ = child_.receive() == 'w';
  }

  pid_t pid() const { return child_.pid(); }
  bool waiting() const { return waiting_; }
  // After a continue: true once the waiter has asked its hook `calls` times since (reported_after_continue).
  bool went_on(int calls) { return test_processes::reported_after_continue(child_, calls, &first_); }
  // The operation's answer, once it has one; empty when the child died without one.
  std::string answer() {
    std::string text;
    for (char c = first_ != 0 ? first_ : test_processes::next_message(child_); c != 0; c = child_.receive()) {
      text += c;
    }
    first_ = 0;
    return text;
  }

 private:
  test_processes::PipedChild child_;
  bool waiting_ = false;
  char first_ = 0;  // the answer's first byte, where went_on() read it
};

bool stop(pid_t pid) {
  int status = 0;
  return kill(pid, SIGSTOP) == 0 && waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

std::string locked_text(const std::string& path, pid_t holder) {
  return "Database query failed: database is locked (database " +
         quote_debug(std::filesystem::canonical(path).string()) + ", held by process " + std::to_string(holder) + ")";
}

// The time a waiter was stopped is not spent from its budgets: stopped longer than its whole retry budget
// while another process holds the database, it goes on waiting when continued and writes once the lock is
// let go, in the busy handler's wait and in the turn's. Its budget still ends a wait for a lock that is never
// let go, after a stop as without one, in about the budget it had left.
//
// The test stops the waiter once it waits, stops it again as soon as it has counted a stop and gone on, and
// lets go once it has gone on for four asks of its hook (some 400 ms of waiting) after the last continue: past
// a busy timeout (200 ms) and a look at its retry budget, which a waiter that counted the stop whole would
// have failed by its third. Until then the waiter counts some 0.6 to 0.8 s: 100 ms to its first ask, each stop
// as its pause plus the slack (100 ms), and 400 ms at the end. Its 2 s budget leaves 1.2 s for the delays of
// a busy machine, a few milliseconds when quiet.
TEST(LockWaitTest, TheTimeAWaiterIsStoppedIsNotWaitedTime) {
  constexpr int kTimeoutMs = 200;
  constexpr int kBudgetMs = 2000;
  struct Case {
    const char* name;
    bool holder_takes_turns;
    std::vector<milliseconds> stops;  // one after another, each once the waiter went on from the last
    bool let_go;  // once the waiter went on from the last stop
  };
  const Case cases[] = {
      {"stopped past the budget in the busy handler's wait", false, {milliseconds(2500)}, true},
      {"stopped past the budget in the turn's wait", true, {milliseconds(2500)}, true},
      {"several stops, past the budget together",
       false,
       {milliseconds(1200), milliseconds(1200), milliseconds(1200)},
       true},
      {"never stopped, the lock never let go", false, {}, false},
      {"stopped past the budget, the lock never let go", false, {milliseconds(2500)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("locked.db");
    RawDb(path).exec("CREATE TABLE t (who TEXT)");
    LockHolder holder(path, c.holder_takes_turns);
    ASSERT_TRUE(holder.holding()) << "the holder never held the database";
    Waiter waiter(path, kTimeoutMs, kBudgetMs);
    ASSERT_TRUE(waiter.waiting()) << "the waiter never waited";
    for (std::size_t i = 0; i < c.stops.size(); ++i) {
      ASSERT_TRUE(stop(waiter.pid()));
      std::this_thread::sleep_for(c.stops[i]);
      ASSERT_EQ(kill(waiter.pid(), SIGCONT), 0);
      const bool last = i + 1 == c.stops.size();
      ASSERT_TRUE(waiter.went_on(last && c.let_go ? 4 : 1)) << "the waiter gave up: " << waiter.answer();
    }
    const auto continued = Clock::now();
    if (c.let_go) {
      ASSERT_TRUE(holder.let_go());
      EXPECT_EQ(waiter.answer(), kDone);
      EXPECT_EQ(RawDb(path).one("SELECT who FROM t"), "waiter");
    } else {
      EXPECT_EQ(waiter.answer(), locked_text(path, holder.pid()));
      // Not unbounded: what was left of the budget (under 2 s), with the slack of each stop; 30 s is 15 times
      // that, and half the retry budget the connection would have had by default.
      EXPECT_LT(Clock::now() - continued, std::chrono::seconds(30));
    }
  }
}

// The program embedding corvane ends a wait through its hook: Ctrl-C in a waiter whose budget is a minute
// ends its operation within moments, with the hook's error, wherever the operation waits: in the busy
// handler, between attempts (a busy timeout far shorter than the budget), for the turn. The row is not
// written afterwards. The hook is asked each 100 ms of waiting, or after a pause between attempts (at most
// 250 ms): the answer comes within 0.4 s on a quiet machine; 20 s is 50 times that, and a third of the budget.
// Ctrl-C comes once the waiter has asked its hook, or some time later: where a busy machine delays it, it
// meets the waiter in another of its waits, which ends the same way.
TEST(LockWaitTest, TheHookEndsAWaitWithItsError) {
  struct Case {
    const char* name;
    bool holder_takes_turns;
    int timeout_ms;
    milliseconds later;  // Ctrl-C comes this long after the waiter first asked its hook
  };
  const Case cases[] = {
      {"in the busy handler", false, 60'000, milliseconds(0)},
      // Mostly pausing by then: the pauses between attempts double up to 250 ms, the attempts wait 20 ms.
      {"between attempts", false, 20, milliseconds(500)},
      // At once: the waiter passes over a holder of the turn after half a second, and waits in the busy
      // handler after that.
      {"for the turn", true, 60'000, milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("locked.db");
    RawDb(path).exec("CREATE TABLE t (who TEXT)");
    LockHolder holder(path, c.holder_takes_turns);
    ASSERT_TRUE(holder.holding()) << "the holder never held the database";
    Waiter waiter(path, c.timeout_ms, 60'000, true);
    ASSERT_TRUE(waiter.waiting()) << "the waiter never waited";
    std::this_thread::sleep_for(c.later);
    const auto interrupted = Clock::now();
    ASSERT_EQ(kill(waiter.pid(), SIGINT), 0);
    EXPECT_EQ(waiter.answer(), "interrupted by SIGINT");
    EXPECT_LT(Clock::now() - interrupted, std::chrono::seconds(20));
    ASSERT_TRUE(holder.let_go());
    EXPECT_EQ(RawDb(path).one("SELECT COUNT(*) FROM t"), "0");
  }
}

// Tells "progress" the first time it is told of a stall shorter than the waiting it has seen (a wait without
// progress has stalled for all of it, at least kInterruptEvery per call), else "none" at its 20th call.
Status progress_hook(std::chrono::nanoseconds stalled) {
  static int asked = 0;
  ++asked;
  if (stalled < asked * WaitedTime::kInterruptEvery) return Error(ErrorKind::kStorageError, "progress");
  return asked < 20 ? ok_status() : Status(Error(ErrorKind::kStorageError, "none"));
}

// What the hook is told of a wait's progress: the database's files changing while another process holds the
// lock (other writers' commits) is progress, in the busy handler's wait and in the turn's (which passes the
// holder over after half a second and goes on in the busy handler's); files that stay as they are, none.
TEST(LockWaitTest, TheHookIsToldWhetherTheDatabaseChanges) {
  struct Case {
    const char* name;
    bool holder_takes_turns;
    bool touching;
    const char* want;
  };
  const Case cases[] = {
      {"busy handler, nothing written", false, false, "none"},
      {"busy handler, the database changing", false, true, "progress"},
      {"turn, nothing written", true, false, "none"},
      {"turn, the database changing", true, true, "progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("locked.db");
    RawDb(path).exec("CREATE TABLE t (who TEXT)");
    LockHolder holder(path, c.holder_takes_turns, c.touching);
    ASSERT_TRUE(holder.holding()) << "the holder never held the database";
    Waiter waiter(path, 60'000, 60'000, false, &progress_hook);
    ASSERT_TRUE(waiter.waiting()) << "the waiter never waited";
    EXPECT_EQ(waiter.answer(), c.want);
    ASSERT_TRUE(holder.let_go());
    EXPECT_EQ(RawDb(path).one("SELECT COUNT(*) FROM t"), "0");
  }
}

int g_hook_calls = 0;

// An operation that finds the database free calls no hook.
TEST(LockWaitTest, NoWaitNoHookCall) {
  TempDir dir;
  const std::string path = dir.file("free.db");
  RawDb(path).exec("CREATE TABLE t (who TEXT)");
  set_wait_interrupt_hook([](std::chrono::nanoseconds) {
    ++g_hook_calls;
    return ok_status();
  });
  auto connection = Connection::open(path);
  ASSERT_TRUE(connection);
  for (int i = 0; i < 10; ++i) {
    Status inserted =
        retry_while_busy(*connection, [&]() -> Status { return execute(*connection, "INSERT INTO t VALUES ('x')"); });
    EXPECT_TRUE(inserted);
  }
  set_wait_interrupt_hook(nullptr);
  EXPECT_EQ(g_hook_calls, 0);
}

}  // namespace
}  // namespace corvane::sqlite
