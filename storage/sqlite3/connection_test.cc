#include "storage/sqlite3/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "storage/sqlite3/statement.h"
#include "storage/sqlite3/test_db.h"

namespace corvane::sqlite {
namespace {

using testing_fakes::RawDb;
using testing_fakes::TempDir;

// The owner of the turn lock on the file as another descriptor sees it: F_WRLCK while some connection
// holds it, F_UNLCK when it is free.
short turn_lock_state(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = Connection::kTurnByte;
  lock.l_len = 1;
  EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &lock), 0);
  close(fd);
  return lock.l_type;
}

// Forks a process that opens `path`, takes its turn, runs `statements` and then waits to be killed;
// returns its id once it holds the turn, or -1 when it never got there.
pid_t child_holding_the_turn(const std::string& path, std::initializer_list<const char*> statements) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    auto connection = Connection::open(path);
    if (!connection || !connection->takes_turns()) _exit(1);
    Connection::Turn turn(*connection);
    for (const char* sql : statements) {
      if (!execute(*connection, sql)) _exit(2);
    }
    if (write(ready[1], "x", 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  const bool held = child > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (held || child <= 0) return held ? child : -1;
  waitpid(child, nullptr, 0);
  return -1;
}

// A process killed in the middle of its turn, inside a write transaction, leaves neither the turn nor
// SQLite's lock behind: the next process's write goes through, and the killed one's row is not there.
TEST(ConnectionTurnTest, KilledHolderLeavesTheTurnFree) {
  TempDir dir;
  const std::string path = dir.file("turns.db");
  RawDb(path).exec("CREATE TABLE t (who TEXT)");
  const pid_t child = child_holding_the_turn(path, {"BEGIN IMMEDIATE", "INSERT INTO t VALUES ('killed')"});
  ASSERT_GT(child, 0) << "the child never reached its write";
  EXPECT_EQ(turn_lock_state(path), F_WRLCK) << "the child's turn is not seen from outside";
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(turn_lock_state(path), F_UNLCK);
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

// A holder that never gives its turn back (a stopped process, say) makes another process wait no longer than
// its busy timeout; the write then goes through on SQLite's locks alone, and later writes do not give up on
// turns.
TEST(ConnectionTurnTest, AHeldTurnDelaysButNeverStopsAWriter) {
  TempDir dir;
  const std::string path = dir.file("turns.db");
  RawDb(path).exec("CREATE TABLE t (who TEXT)");
  const pid_t child = child_holding_the_turn(path, {});
  ASSERT_GT(child, 0) << "the child never took its turn";
  ASSERT_EQ(turn_lock_state(path), F_WRLCK);

  auto connection = Connection::open(path);
  ASSERT_TRUE(connection);
  connection->set_busy_wait(/*timeout_ms=*/50, /*retry_budget_ms=*/5000);
  for (const char* who : {"first", "second"}) {
    Status written = retry_while_busy(*connection, [&]() -> Status {
      return execute(*connection, std::string("INSERT INTO t VALUES ('") + who + "')");
    });
    EXPECT_TRUE(written) << written.error().to_string();
  }
  EXPECT_TRUE(connection->takes_turns());
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(RawDb(path).rows("SELECT who FROM t"), (std::vector<std::vector<std::string>>{{"first"}, {"second"}}));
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

}  // namespace
}  // namespace corvane::sqlite
