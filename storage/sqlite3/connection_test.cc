#include "storage/sqlite3/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "storage/linux_calls.h"
#include "storage/sqlite3/statement.h"
#include "storage/sqlite3/test_db.h"
#include "storage/test_processes.h"
#include "storage/test_wait_reports.h"

namespace corvane::sqlite {
namespace {

using testing_fakes::RawDb;
using testing_fakes::TempDir;

// Whether some connection holds the turn lock on the file, as another descriptor sees it. Opening and
// closing a descriptor of the file drops this process's SQLite locks on it, so a test looks only while its
// own connections hold none.
bool turn_is_held(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const bool held = range_lock_holder(fd, {Connection::kTurnByte, 1}).has_value();
  close(fd);
  return held;
}

// A process forked to take its turn on a file and keep it. It is killed and reaped when this goes out of
// scope (PipedChild), so that no failed assertion leaves it running or the test runner waiting for it.
class TurnHolder {
 public:
  // The child opens `path`, takes its turn and runs `statements` in it, then keeps the turn until let_go(),
  // which has it run `before_letting_go` first.
  TurnHolder(const std::string& path, std::vector<std::string> statements,
             std::vector<std::string> before_letting_go = {})
      : child_(
            [&](int commands, int replies) -> int { hold(path, statements, before_letting_go, commands, replies); }) {
    holding_ = child_.pid() > 0 && child_.receive() == 'h';
  }

  pid_t pid() const { return child_.pid(); }
  // Whether the child got as far as holding its turn, its statements run.
  bool holding() const { return holding_; }
  // Tells the child to let go of its turn and take another, running no statements; true once it holds it.
  // Its range has another length, as each turn of a process has.
  bool take_again() { return child_.send('a') && child_.receive() == 'h'; }
  // Tells the child to run its last statements and let go of its turn; true once it has.
  bool let_go() { return child_.send('g') && child_.receive() == 'r'; }
  // Kills the child (a stopped one too) and reaps it; returns its wait status, or -1 when there is none.
  int kill_child() { return child_.kill(); }

 private:
  [[noreturn]] static void hold(const std::string& path, const std::vector<std::string>& statements,
                                const std::vector<std::string>& before_letting_go, int commands, int replies) {
    auto connection = Connection::open(path);
    if (!connection || !connection->takes_turns()) _exit(1);
    const auto run = [&](const std::vector<std::string>& sqls, int failed) {
      for (const std::string& sql : sqls) {
        if (!execute(*connection, sql)) _exit(failed);
      }
    };
    for (bool first = true;; first = false) {
      Connection::Turn turn(*connection);
      if (first) run(statements, 2);
      char command = 0;
      if (write(replies, "h", 1) != 1 || read(commands, &command, 1) != 1) _exit(3);
      if (command == 'g') {
        run(before_letting_go, 4);
        break;
      }
    }
    if (write(replies, "r", 1) != 1) _exit(5);
    for (;;) pause();
  }
  test_processes::PipedChild child_;
  bool holding_ = false;
};

// Inserts `who` into t, as an operation does: one attempt after another while the file is busy.
Status insert(Connection& connection, const std::string& who) {
  return retry_while_busy(connection,
                          [&]() -> Status { return execute(connection, "INSERT INTO t VALUES ('" + who + "')"); });
}

// Whether an operation of `connection` holds the turn while it runs, as another descriptor sees it.
bool operation_holds_the_turn(Connection& connection, const std::string& path) {
  bool seen = false;
  Status looked = retry_while_busy(connection, [&]() -> Status {
    seen = turn_is_held(path);
    return ok_status();
  });
  EXPECT_TRUE(looked);
  return seen;
}

// A process killed in the middle of its turn, inside a write transaction, leaves neither the turn nor
// SQLite's lock behind: the next process's write goes through, and the killed one's row is not there.
TEST(ConnectionTurnTest, KilledHolderLeavesTheTurnFree) {
  TempDir dir;
  const std::string path = dir.file("turns.db");
  RawDb(path).exec("CREATE TABLE t (who TEXT)");
  TurnHolder holder(path, {"BEGIN IMMEDIATE", "INSERT INTO t VALUES ('killed')"});
  ASSERT_TRUE(holder.holding()) << "the child never reached its write";
  EXPECT_TRUE(turn_is_held(path)) << "the child's turn is not seen from outside";
  const int status = holder.kill_child();
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_FALSE(turn_is_held(path));
  auto connection = Connection::open(path);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->takes_turns());
  Status written = retry_while_busy(*connection, [&]() -> Status {
    auto transaction = Transaction::begin(*connection, Transaction::Kind::kImmediate);
    if (!transaction) return transaction.error();
    if (auto inserted = execute(*connection, "INSERT INTO t VALUES ('next')"); !inserted) return inserted;
    return transaction->commit();
  });
  EXPECT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(RawDb(path).rows("SELECT who FROM t"), (std::vector<std::vector<std::string>>{{"next"}}));
}

// A writer that finds the turn held waits until the holder lets go: the holder, told to let go only once the
// writer waits, writes its row first.
TEST(ConnectionTurnTest, AWriterWaitsForAHeldTurn) {
  TempDir dir;
  const std::string path = dir.file("turns.db");
  RawDb(path).exec("CREATE TABLE t (who TEXT)");
  TurnHolder holder(path, {}, {"INSERT INTO t VALUES ('holder')"});
  ASSERT_TRUE(holder.holding()) << "the child never took its turn";

  auto connection = Connection::open(path);
  ASSERT_TRUE(connection);
  int waits = 0;
  connection->test_set_on_turn_wait([&] {
    ++waits;
    EXPECT_TRUE(holder.let_go());
  });
  Status written = insert(*connection, "writer");
  EXPECT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(RawDb(path).rows("SELECT who FROM t ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"holder"}, {"writer"}}));
}

// A process stopped while it holds its turn (and no SQLite lock) is passed over: a process that starts
// afterwards waits for it once, far less than the busy timeout, and its later operations do not wait at all.
// Once the holder goes on and lets go, operations take their turns again. The connection's own count of its
// waits tells how long it waited, which a busy machine does not stretch: the holder is passed over once the
// count finds it in place for half a second, at one of four looks per half second, each at most one pause and
// its slack late (WaitedTime): under a second in all.
TEST(ConnectionTurnTest, AStoppedHolderIsPassedOverUntilItLetsGo) {
  TempDir dir;
  const std::string path = dir.file("turns.db");
  RawDb(path).exec("CREATE TABLE t (who TEXT)");
  TurnHolder holder(path, {});
  ASSERT_TRUE(holder.holding()) << "the child never took its turn";
  ASSERT_EQ(kill(holder.pid(), SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(holder.pid(), &status, WUNTRACED), holder.pid());
  ASSERT_TRUE(WIFSTOPPED(status));

  auto connection = Connection::open(path);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->takes_turns());
  int waits = 0;
  connection->test_set_on_turn_wait([&] { ++waits; });
  constexpr int kWrites = 10;
  for (int i = 0; i < kWrites; ++i) {
    Status written = insert(*connection, "write " + std::to_string(i));
    EXPECT_TRUE(written) << written.error().to_string();
  }
  // Each write waited the whole busy timeout (5 s) before: ten of them took 50 s.
  EXPECT_LT(connection->waited().waited(), std::chrono::seconds(1));
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(RawDb(path).one("SELECT COUNT(*) FROM t"), std::to_string(kWrites));

  ASSERT_EQ(kill(holder.pid(), SIGCONT), 0);
  ASSERT_TRUE(holder.let_go());
  EXPECT_TRUE(operation_holds_the_turn(*connection, path));
  EXPECT_EQ(waits, 1);
}

// Stops the process and waits until it is stopped.
bool stop(pid_t pid) {
  int status = 0;
  return kill(pid, SIGSTOP) == 0 && waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

// While a holder stays stopped, the others take turns among themselves: a process that passed over the
// stopped holder and holds the turn now is waited for, not passed over as well. Passing over is for that
// holder's turn alone: once it goes on, its next turn is waited for as any other's. Then every row is there
// and operations take their turns as before.
TEST(ConnectionTurnTest, WhileAHolderStaysStoppedTheOthersTakeTurns) {
  TempDir dir;
  const std::string path = dir.file("turns.db");
  RawDb(path).exec("CREATE TABLE t (who TEXT)");
  TurnHolder stopped(path, {}, {"INSERT INTO t VALUES ('resumed')"});
  ASSERT_TRUE(stopped.holding()) << "the child never took its turn";
  ASSERT_TRUE(stop(stopped.pid()));

  auto connection = Connection::open(path);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->takes_turns());
  int waits = 0;
  connection->test_set_on_turn_wait([&] { ++waits; });
  ASSERT_TRUE(insert(*connection, "first"));
  EXPECT_EQ(waits, 1);

  // Another process passes over the stopped holder as well, and then holds its turn.
  TurnHolder other(path, {}, {"INSERT INTO t VALUES ('other')"});
  ASSERT_TRUE(other.holding()) << "the other child never took its turn";
  connection->test_set_on_turn_wait([&] {
    ++waits;
    EXPECT_TRUE(other.let_go());
  });
  Status written = insert(*connection, "after other");
  EXPECT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(waits, 2) << "the process holding its turn was not waited for";

  ASSERT_EQ(kill(stopped.pid(), SIGCONT), 0);
  ASSERT_TRUE(stopped.take_again()) << "the resumed child never took its next turn";
  ASSERT_TRUE(turn_is_held(path)) << "the resumed child's next turn is not on the first lane";
  connection->test_set_on_turn_wait([&] {
    ++waits;
    EXPECT_TRUE(stopped.let_go());
  });
  written = insert(*connection, "after resumed");
  EXPECT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(waits, 3) << "the resumed holder's next turn was not waited for";
  EXPECT_TRUE(operation_holds_the_turn(*connection, path));
  EXPECT_EQ(
      RawDb(path).rows("SELECT who FROM t ORDER BY rowid"),
      (std::vector<std::vector<std::string>>{{"first"}, {"other"}, {"after other"}, {"resumed"}, {"after resumed"}}));
}

// Live holders that follow one another keep a waiter waiting, however long they hold the turn together: each
// is told from the one before, so that none is passed over as a holder that kept the turn alone past the
// half second. The waiter, another process, is stopped while one holder hands over to the next, so that it
// never finds the turn free in between.
//
// Each holder's time is the waiter's own count, which a busy machine does not stretch: the waiter stays
// stopped past its pause and the slack (WaitedTime), so that the stop counts as about 100 ms, and is stopped
// again as soon as it has counted that and gone on (it asks its hook right after: test_wait_reports.h). A
// holder so keeps the turn for a fifth of the half second after which a holder is passed over, and the rest
// of the half second is left for the delays of a busy machine, well under a millisecond when quiet; together
// the holders keep it for twice that.
TEST(ConnectionTurnTest, HoldersInSuccessionAreWaitedFor) {
  TempDir dir;
  const std::string path = dir.file("turns.db");
  RawDb(path).exec("CREATE TABLE t (who TEXT)");
  constexpr int kHolders = 10;
  auto holder_writing = [&](int k) {
    return std::make_unique<TurnHolder>(
        path, std::vector<std::string>{},
        std::vector<std::string>{"INSERT INTO t VALUES ('holder " + std::to_string(k) + "')"});
  };
  std::unique_ptr<TurnHolder> holder = holder_writing(0);
  ASSERT_TRUE(holder->holding()) << "the first holder never took its turn";
  test_processes::PipedChild waiter([&](int, int replies) -> int {
    test_processes::report_wait_hook_calls(replies);
    auto connection = Connection::open(path);
    if (!connection || !connection->takes_turns()) return 1;
    if (!insert(*connection, "waiter")) return 2;
    if (write(replies, "d", 1) != 1) return 3;
    // Stays, so that the test goes on handing the turn over whether or not this waited for it.
    for (;;) pause();
  });
  ASSERT_EQ(waiter.receive(), 'w') << "the waiter never waited for the turn";
  for (int k = 1; k <= kHolders; ++k) {
    ASSERT_TRUE(stop(waiter.pid()));
    ASSERT_TRUE(holder->let_go());
    if (k < kHolders) {
      holder = holder_writing(k);
      ASSERT_TRUE(holder->holding()) << "holder " << k << " never took its turn";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(kill(waiter.pid(), SIGCONT), 0);
    if (k < kHolders) {
      ASSERT_TRUE(test_processes::reported_after_continue(waiter, 1)) << "the waiter stopped waiting";
    }
  }
  EXPECT_EQ(test_processes::next_message(waiter), 'd') << "the waiter's write failed";
  std::vector<std::vector<std::string>> expected;
  for (int k = 0; k < kHolders; ++k) expected.push_back({"holder " + std::to_string(k)});
  expected.push_back({"waiter"});
  EXPECT_EQ(RawDb(path).rows("SELECT who FROM t ORDER BY rowid"), expected);
}

// A new directory under `parent`, removed with everything in it.
class DirUnder {
 public:
  explicit DirUnder(const std::filesystem::path& parent) {
    std::string pattern = (parent / "corvane-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~DirUnder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  DirUnder(const DirUnder&) = delete;
  DirUnder& operator=(const DirUnder&) = delete;

  bool made() const { return !path_.empty(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

bool in_memory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool memory = fd >= 0 && on_memory_file_system(fd);
  if (fd >= 0) close(fd);
  return memory;
}

// Turns are taken where they pay: in rollback mode everywhere, in WAL mode on disk, where commits wait for
// the disk; not in WAL mode on tmpfs, where readers and the writer overlap and commits cost little. A file
// switched to WAL while the connection is open is seen at the next operation.
TEST(ConnectionTurnTest, TurnsAreTakenWhereTheyPay) {
  // The test runs in the build tree, which lies on disk where the project is built; /dev/shm is tmpfs.
  const std::string disk = std::filesystem::current_path().string();
  struct Case {
    const char* name;
    std::string parent;
    bool wal;
    bool turns;
  };
  const Case cases[] = {{"rollback on tmpfs", "/dev/shm", false, true},
                        {"WAL on tmpfs", "/dev/shm", true, false},
                        {"rollback on disk", disk, false, true},
                        {"WAL on disk", disk, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (in_memory(c.parent) != (c.parent == "/dev/shm")) {
      std::printf("skipped \"%s\": %s is not on the file system the case needs\n", c.name, c.parent.c_str());
      continue;
    }
    DirUnder dir(c.parent);
    ASSERT_TRUE(dir.made());
    const std::string path = dir.file("turns.db");
    RawDb(path).exec("CREATE TABLE t (who TEXT)");
    auto connection = Connection::open(path);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->takes_turns());
    EXPECT_TRUE(operation_holds_the_turn(*connection, path));
    if (c.wal) RawDb(path).exec("PRAGMA journal_mode=WAL");
    EXPECT_EQ(operation_holds_the_turn(*connection, path), c.turns);
    EXPECT_TRUE(insert(*connection, "after"));
  }
}

// A connection to a database with no file of its own has no turn to take, and its operations run.
TEST(ConnectionTurnTest, DatabasesWithoutAFileTakeNoTurns) {
  for (const char* name : {":memory:", ""}) {
    SCOPED_TRACE(name);
    auto connection = Connection::open(name);
    ASSERT_TRUE(connection);
    EXPECT_FALSE(connection->takes_turns());
    Status created = retry_while_busy(*connection, [&] { return execute(*connection, "CREATE TABLE t (x)"); });
    EXPECT_TRUE(created);
  }
}

// A connection finds its own descriptor of the file while another thread's SQLite opens and closes files of
// its own (a rollback journal for each write): a descriptor number given up meanwhile may be SQLite's new one,
// and another thread's descriptors are only looked at, never used, while they come and go.
TEST(ConnectionTurnTest, AConnectionOpenedWhileAnotherThreadWritesFindsItsDescriptor) {
  TempDir dir;
  const std::string path = dir.file("turns.db");
  const std::string other_path = dir.file("other.db");
  RawDb(path).exec("CREATE TABLE t (who TEXT)");
  RawDb(other_path).exec("CREATE TABLE t (who TEXT)");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto other = Connection::open(other_path);
    ASSERT_TRUE(other);
    while (!done) EXPECT_TRUE(insert(*other, "writer"));
  });
  int without_turns = 0;
  for (int i = 0; i < 500; ++i) {
    auto connection = Connection::open(path);
    ASSERT_TRUE(connection);
    without_turns += connection->takes_turns() ? 0 : 1;
    EXPECT_TRUE(insert(*connection, "opened"));
  }
  done = true;
  writer.join();
  EXPECT_EQ(without_turns, 0);
}

// An operation locked out past its retry budget fails with SQLite's text, then the database file and the
// process whose lock kept it out, found where SQLite keeps that lock in each journal mode: a writer's on
// the database file in rollback mode and on the -shm file in WAL mode, and in rollback mode a reader's,
// which keeps the commit waiting.
TEST(ConnectionLockedTest, TheBusyErrorNamesTheFileAndTheHolder) {
  struct Case {
    const char* name;
    bool wal;
    const char* held;  // what the other process holds open
  };
  const Case cases[] = {{"writer, rollback journal", false, "BEGIN IMMEDIATE"},
                        {"reader, rollback journal", false, "BEGIN; SELECT COUNT(*) FROM t"},
                        {"writer, WAL", true, "BEGIN IMMEDIATE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("locked.db");
    RawDb(path).exec(std::string(c.wal ? "PRAGMA journal_mode=WAL; " : "") + "CREATE TABLE t (who TEXT)");
    test_processes::PipedChild holder([&](int, int replies) -> int {
      sqlite3* db = nullptr;
      if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
      if (sqlite3_exec(db, c.held, nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
      if (write(replies, "h", 1) != 1) return 3;
      for (;;) pause();
    });
    ASSERT_EQ(holder.receive(), 'h') << "the other process never held the database";

    auto connection = Connection::open(path);
    ASSERT_TRUE(connection);
    connection->set_busy_wait(20, 100);
    Status written = insert(*connection, "locked out");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Database query failed: database is locked (database " +
                                             quote_debug(std::filesystem::canonical(path).string()) +
                                             ", held by process " + std::to_string(holder.pid()) + ")");
  }
}

// Keeps the calling thread, and the processes it forks meanwhile, on the CPU it runs on. The kernel lists the
// locks taken on one CPU newest first, so that holders listed in /proc/locks come in the reverse of the order
// they took their locks in, and a case of two holders does not pass by the luck of where each ran.
class OnOneCpu {
 public:
  OnOneCpu() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pinned_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0 && sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnOneCpu() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

// Which process the busy error names, over the shapes of SQLite's locks on a file: a writer before a reader,
// another process before this one (whose lock can only be another connection's), each whichever of the two
// took its lock first; in WAL mode the writer's lock on the -shm file, while the read locks that every
// connection in WAL mode holds on the database file name nobody.
TEST(ConnectionLockedTest, TheHolderNamedIsTheOneThatKeepsTheConnectionOut) {
  constexpr const char* kRead = "BEGIN; SELECT COUNT(*) FROM t";
  constexpr const char* kWrite = "BEGIN IMMEDIATE";
  struct Holder {
    bool here;  // a connection of this process, else another process's
    const char* held;
  };
  struct Case {
    const char* name;
    bool wal;
    std::vector<Holder> holders;  // in the order they take their locks
    int named;  // the index of the holder named, -1 for none
  };
  const Case cases[] = {
      {"nobody", false, {}, -1},
      {"a reader", false, {{false, kRead}}, 0},
      {"a reader, then a writer", false, {{false, kRead}, {false, kWrite}}, 1},
      {"a writer, then a reader", false, {{false, kWrite}, {false, kRead}}, 0},
      {"a reader here, then one elsewhere", false, {{true, kRead}, {false, kRead}}, 1},
      {"a reader elsewhere, then one here", false, {{false, kRead}, {true, kRead}}, 0},
      {"a writer here, then a reader elsewhere", false, {{true, kWrite}, {false, kRead}}, 0},
      {"a reader elsewhere, then a writer here", false, {{false, kRead}, {true, kWrite}}, 1},
      {"WAL, a writer", true, {{false, kWrite}}, 0},
      {"WAL, a reader", true, {{false, kRead}}, -1},
      {"WAL, readers here and elsewhere", true, {{true, kRead}, {false, kRead}}, -1},
      {"WAL, a reader, then a writer", true, {{false, kRead}, {false, kWrite}}, 1},
      {"WAL, a writer, then a reader", true, {{false, kWrite}, {false, kRead}}, 0},
  };
  const OnOneCpu pinned;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("locked.db");
    RawDb(path).exec(std::string(c.wal ? "PRAGMA journal_mode=WAL; " : "") + "CREATE TABLE t (who TEXT)");
    // The other processes are forked before this one holds anything of the file: SQLite's records of this
    // process's locks would otherwise be theirs too. Each takes its lock when told.
    std::vector<std::unique_ptr<test_processes::PipedChild>> children;
    for (const Holder& holder : c.holders) {
      if (holder.here) continue;
      children.push_back(std::make_unique<test_processes::PipedChild>([&](int commands, int replies) -> int {
        char command = 0;
        if (read(commands, &command, 1) != 1) return 1;
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 2;
        if (sqlite3_exec(db, holder.held, nullptr, nullptr, nullptr) != SQLITE_OK) return 3;
        if (write(replies, "h", 1) != 1) return 4;
        for (;;) pause();
      }));
    }
    auto connection = Connection::open(path);
    ASSERT_TRUE(connection);
    std::vector<std::unique_ptr<RawDb>> here;
    std::vector<pid_t> pids;
    auto child = children.begin();
    for (const Holder& holder : c.holders) {
      if (holder.here) {
        here.push_back(std::make_unique<RawDb>(path));
        here.back()->exec(holder.held);
        pids.push_back(getpid());
      } else {
        ASSERT_TRUE((*child)->send('t'));
        ASSERT_EQ((*child)->receive(), 'h') << "a holder never took its lock";
        pids.push_back((*child++)->pid());
      }
    }
    const std::optional<pid_t> named = connection->lock_holder();
    EXPECT_EQ(named, c.named < 0 ? std::nullopt : std::optional<pid_t>(pids[c.named]));
  }
}

// SQLite records, for the whole process, the file locks its connections hold. In a process forked while
// another thread was inside a write, a connection, new or inherited, would wait for that thread's lock for
// good: it fails at once instead. Forked once the thread is done, the child writes as any process does.
TEST(ConnectionForkTest, SQLiteInUseAtTheForkFailsAtOnceInTheChild) {
  TempDir dir;
  const std::string path = dir.file("fork.db");
  RawDb(path).exec("CREATE TABLE t (who TEXT)");
  auto write = [&path](Connection& connection, const char* who) -> Status {
    return retry_while_busy(connection, [&]() -> Status {
      auto transaction = Transaction::begin(connection, Transaction::Kind::kImmediate);
      if (!transaction) return transaction.error();
      if (auto inserted = execute(connection, std::string("INSERT INTO t VALUES ('") + who + "')"); !inserted) {
        return inserted;
      }
      return transaction->commit();
    });
  };
  auto parent = Connection::open(path);
  ASSERT_TRUE(parent);
  auto child_writes = [&] {
    ::alarm(20);  // a child that waits dies of SIGALRM and fails the test
    auto opened = Connection::open(path);
    if (!opened) return opened.error().message().starts_with("SQLite in use by another thread") ? 3 : 1;
    return write(*opened, "child") ? 0 : 2;
  };

  std::latch inside(1);
  std::latch leave(1);
  std::thread writer([&] {
    Status written = retry_while_busy(*parent, [&]() -> Status {
      auto transaction = Transaction::begin(*parent, Transaction::Kind::kImmediate);
      if (!transaction) return transaction.error();
      if (auto inserted = execute(*parent, "INSERT INTO t VALUES ('parent')"); !inserted) return inserted;
      inside.count_down();
      leave.wait();
      return transaction->commit();
    });
    EXPECT_TRUE(written);
  });
  inside.wait();
  auto during = test_processes::ChildProcess::fork([&] {
    const int opened = child_writes();
    ::alarm(20);
    Status inherited = write(*parent, "inherited");
    if (inherited || !inherited.error().message().starts_with("SQLite in use by another thread")) return 4;
    // Closing the inherited connection would roll back the gone thread's transaction, the parent's, and
    // delete its journal: it is left as it is.
    { Connection closing = std::move(*parent); }
    return opened;
  });
  EXPECT_EQ(test_processes::exit_code(during.wait()), 3);
  EXPECT_TRUE(std::filesystem::exists(path + "-journal")) << "the child touched the parent's transaction";
  leave.count_down();
  writer.join();

  // Forked once SQLite is free, a child closes an inherited connection as any process does.
  auto after = test_processes::ChildProcess::fork([&] {
    const int written = child_writes();
    const std::size_t open = open_descriptors().size();
    { Connection closing = std::move(*parent); }
    return written != 0 ? written : open_descriptors().size() < open ? 0 : 5;
  });
  EXPECT_EQ(test_processes::exit_code(after.wait()), 0);
  EXPECT_EQ(RawDb(path).rows("SELECT who FROM t"), (std::vector<std::vector<std::string>>{{"parent"}, {"child"}}));
}

}  // namespace
}  // namespace corvane::sqlite
