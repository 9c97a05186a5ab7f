// One SQLite connection, with the statements it keeps prepared.
//
// A connection is opened read-write (creating the file, URI names accepted) without SQLite's own
// per-connection mutex: its owner keeps it behind a mutex of its own (core/rw_lock.h) and uses it from one
// thread at a time. Extended result codes are on and busy locks are waited for up to 5,000 ms. Nothing
// is changed by PRAGMA: the journal mode, synchronous mode and foreign-key enforcement stay as the file
// and SQLite's defaults have them, since other programs share the file.
//
// The processes of this system that share a file also take turns through a lock of their own: an
// open-file-description lock on a byte SQLite never locks (past the 512 lock bytes that start at offset
// 0x40000000), held on SQLite's own descriptor of the file for the whole of each attempt of an operation
// (retry_while_busy). A process waiting for it sleeps in the kernel and is woken when it is free, where
// SQLite's busy waits poll: with 16 processes on one file they spent nine tenths of their time asleep and
// handed the file over after every transaction. The lock only orders turns; SQLite's own locks still keep
// the data safe, and other programs, which do not take it, meet SQLite's locks and busy handling as before.
// The kernel drops it with the descriptor, so a killed process never leaves it held.
//
// Statements are prepared once and kept, keyed by their text: a trial costs dozens of statements, and
// preparing them costs more than running them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace corvane::sqlite {

class Connection {
 public:
  // kStorageError whose message is SQLite's error text alone (or a description of a path holding a NUL
  // byte); callers put it into their own wording.
  static Result<Connection> open(std::string_view path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }

  // A statement kept for later calls with the same text; `in_use` while a Statement holds it, so that a
  // statement nested inside a running one of the same text gets a fresh one.
  struct Kept {
    sqlite3_stmt* stmt;
    bool in_use;
  };
  // The statement kept for `sql`, or nullptr when there is none.
  Kept* find_kept(const std::string& sql);
  // Keeps `stmt` (already prepared for `sql`); nullptr when the connection keeps enough already.
  Kept* keep(const std::string& sql, sqlite3_stmt* stmt);

  // Whether a statement failed because another connection held a lock (SQLITE_BUSY) since the last
  // clear_busy(): such a failure passes, and the whole operation is worth running again.
  bool busy() const { return busy_; }
  void clear_busy() { busy_ = false; }
  // Records a failed call's result code (extended); see last_failure().
  void note_failure(int rc);
  // The extended result code of the latest failed call, such as SQLITE_CONSTRAINT_UNIQUE.
  int last_failure() const { return last_rc_; }

  // How long one statement waits for a lock held elsewhere, and how long an operation keeps running again
  // while the database stays busy (statement.h). Tests shorten both.
  void set_busy_wait(int timeout_ms, std::int64_t retry_budget_ms);
  std::int64_t retry_budget_ms() const { return retry_budget_ms_; }
  // Calls `hook` (null for none) on the connection's thread each time a statement finds the database locked
  // by another connection, before it waits: a test learns that an operation is waiting for a lock.
  void test_set_on_busy(std::function<void()> hook) { test_on_busy_ = std::move(hook); }

  // Holds the turn lock (above) from construction to destruction; nested holds on one connection share it.
  class Turn {
   public:
    explicit Turn(Connection& connection);
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    static void release(Connection& connection);
    Connection& connection_;
  };
  // The byte the turn lock covers.
  static constexpr std::int64_t kTurnByte = 0x40000000 + 1024;
  // Whether the connection found its own descriptor of the database file to take turns on (none for an
  // in-memory or temporary database).
  bool takes_turns() const { return turn_fd_ >= 0; }

  // The most host parameters a statement may hold on this connection.
  int max_variables() const { return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  // Finds the descriptor SQLite opened for the database file among `before`, the descriptors open before.
  void find_turn_fd(const std::vector<int>& before);
  // The busy handler: waits in short pauses, up to the busy timeout.
  static int on_busy(void* self, int count);

  sqlite3* db_;
  std::unordered_map<std::string, Kept> kept_;
  bool busy_ = false;
  int last_rc_ = SQLITE_OK;
  std::int64_t retry_budget_ms_ = 60'000;
  std::int64_t busy_timeout_us_ = 5'000'000;
  std::int64_t busy_since_us_ = 0;
  std::function<void()> test_on_busy_;
  int turn_fd_ = -1;  // SQLite's descriptor of the file, or -1
  std::uint64_t turn_dev_ = 0;
  std::uint64_t turn_ino_ = 0;
  int turn_depth_ = 0;
  bool turn_held_ = false;  // by this connection, in the kernel
};

}  // namespace corvane::sqlite
