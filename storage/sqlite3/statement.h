// Running statements on a Connection: preparing, binding, stepping, reading checked columns,
// transactions, the error wording, and running an operation again while the database is busy.
//
// Every failure of SQLite is reported as kStorageError "{prefix}{SQLite's error text}", the prefix being
// "Database query failed: " unless the operation words it otherwise; each failure is raised at the place
// of the call that failed. A column that does not hold the type read fails the same way, with a short
// description in place of SQLite's text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/sqlite3/connection.h"

namespace corvane::sqlite {

inline constexpr std::string_view kQueryFailed = "Database query failed: ";

// The error for a call that returned `rc`; notes a busy database on the connection.
Error failure(Connection& connection, int rc, std::string_view prefix,
              std::source_location location = std::source_location::current());

// One statement in use. Its rows are read until step() answers false, or until it goes out of scope; it
// is reset then, so that it holds no read lock while the connection writes.
class Statement {
 public:
  // `prefix` must outlive the statement (the operations pass literals).
  static Result<Statement> prepare(Connection& connection, const std::string& sql,
                                   std::string_view prefix = kQueryFailed,
                                   std::source_location location = std::source_location::current());
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds by position from 1. A failure to bind is reported by the next step().
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_null(int index);

  // True with a row to read, false once done.
  Result<bool> step(std::source_location location = std::source_location::current());
  // Runs a statement that gives no rows.
  Status run(std::source_location location = std::source_location::current());

  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // An INTEGER within the unsigned 32-bit range.
  Result<std::uint32_t> column_u32(int column, std::source_location location = std::source_location::current());
  Result<std::int64_t> column_i64(int column, std::source_location location = std::source_location::current());
  // A REAL, or an INTEGER converted to the nearest double; nullopt for NULL and every other storage class.
  // Never fails: SQLite stores a NaN double as NULL, and another program sharing the file may leave text
  // or a blob in a number column, so the caller says what such a value reads as.
  std::optional<double> column_number(int column) const;
  // TEXT holding valid UTF-8; the view lasts until the next step.
  Result<std::string_view> column_text(int column, std::source_location location = std::source_location::current());
  Result<std::optional<std::string_view>> column_optional_text(
      int column, std::source_location location = std::source_location::current());

  // Drops the rows not read yet.
  void reset();

 private:
  Statement(Connection* connection, sqlite3_stmt* stmt, Connection::Kept* kept, std::string_view prefix)
      : connection_(connection), stmt_(stmt), kept_(kept), prefix_(prefix) {}
  Error column_error(int column, std::string_view wanted, std::source_location location) const;

  Connection* connection_;
  sqlite3_stmt* stmt_;
  Connection::Kept* kept_;  // null for a statement of its own, finalized at the end
  std::string_view prefix_;
  int bind_rc_ = SQLITE_OK;
};

// Runs one statement text that gives no rows.
Status execute(Connection& connection, const std::string& sql, std::string_view prefix = kQueryFailed,
               std::source_location location = std::source_location::current());

// Sends ROLLBACK when the connection is inside a transaction; a failure of the rollback is ignored, since
// the caller is already reporting the failure that led to it.
void rollback_if_open(Connection& connection);

// An explicit transaction, rolled back unless committed.
class Transaction {
 public:
  enum class Kind { kDeferred, kImmediate };

  static Result<Transaction> begin(Connection& connection, Kind kind, std::string_view prefix = kQueryFailed,
                                   std::source_location location = std::source_location::current());
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Sends COMMIT. A failed commit (a busy database) leaves the transaction open in SQLite: it is rolled
  // back here, or every other process would keep waiting for its lock.
  Status commit(std::string_view prefix = kQueryFailed,
                std::source_location location = std::source_location::current());

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;  // null once committed or moved from
};

// Paces the attempts of an operation that failed only because another connection held the database.
// SQLite waits out the busy timeout inside each attempt, except where waiting could deadlock (a read
// transaction that must become a write); and under a long queue of writers the timeout itself can pass.
// Neither is a failure of the operation: it is run again, whole, after a growing pause with jitter, for up
// to a minute in all.
class BusyBackoff {
 public:
  explicit BusyBackoff(std::int64_t budget_ms);
  // Pauses and answers true while time is left; false once the budget is spent.
  bool wait();

 private:
  std::int64_t deadline_ns_;
  std::int64_t pause_us_ = 1000;
};

// Runs `attempt` (an operation that leaves no transaction open when it fails) until it succeeds, fails
// for another reason than a busy database, or the back-off gives up.
template <typename Attempt>
auto retry_while_busy(Connection& connection, Attempt&& attempt) {
  BusyBackoff backoff(connection.retry_budget_ms());
  for (;;) {
    connection.clear_busy();
    auto result = attempt();
    if (result.ok() || !connection.busy() || !backoff.wait()) return result;
  }
}

}  // namespace corvane::sqlite
