// Running statements on a Connection: preparing, binding, stepping, reading checked columns (one at a
// time, a row at a time, or one value by query), transactions, the error wording, and running an
// operation again while the database is busy.
//
// Every failure of SQLite is reported as kStorageError "{prefix}{SQLite's error text}", the prefix being
// "Database query failed: " unless the operation words it otherwise; each failure is raised at the place
// of the call that failed. A column that does not hold the type read fails the same way, with a short
// description in place of SQLite's text. An operation still locked out when its retries run out also names
// the database file and the lock's holder after SQLite's text (name_lock_holder).
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"
#include "storage/sqlite3/connection.h"

namespace corvane::sqlite {

inline constexpr std::string_view kQueryFailed = "Database query failed: ";

// The error for a call that returned `rc`; notes a busy database on the connection.
Error failure(Connection& connection, int rc, std::string_view prefix,
              std::source_location location = std::source_location::current());

// A value for one parameter of a statement: an integer of any width (bound as a 64-bit integer), a double,
// or a text, which is viewed and must outlive the binding call.
class BindValue {
 public:
  template <std::integral I>
  BindValue(I value) : v_(static_cast<std::int64_t>(value)) {}
  BindValue(double value) : v_(value) {}
  BindValue(std::string_view text) : v_(text) {}
  BindValue(const char* text) : v_(std::string_view(text)) {}
  BindValue(const std::string& text) : v_(std::string_view(text)) {}

  const std::variant<std::int64_t, double, std::string_view>& variant() const { return v_; }

 private:
  std::variant<std::int64_t, double, std::string_view> v_;
};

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

  // Columns first, first + 1, ... of the current row, each read as its type is by the readers above:
  // std::uint32_t, std::int64_t, std::string_view, std::string (a copy of the text), or std::optional of
  // one of them for a column that may be NULL; and std::optional<double> as column_number reads it.
  // Stops at the first column that does not hold its type, and fails with that column's error.
  template <typename... T>
  Result<std::tuple<T...>> columns(int first = 0, std::source_location location = std::source_location::current());

  // Calls `read_row` (which reads the current row and returns a Status) on each row in turn, until the
  // rows end or a step or `read_row` fails.
  template <typename ReadRow>
  Status each_row(ReadRow&& read_row, std::source_location location = std::source_location::current());

  // Drops the rows not read yet.
  void reset();

 private:
  Statement(Connection* connection, sqlite3_stmt* stmt, Connection::Kept* kept, std::string_view prefix)
      : connection_(connection), stmt_(stmt), kept_(kept), prefix_(prefix) {}
  Error column_error(int column, std::string_view wanted, std::source_location location) const;
  template <typename T>
  Result<T> column(int index, std::source_location location);

  Connection* connection_;
  sqlite3_stmt* stmt_;
  Connection::Kept* kept_;  // null for a statement of its own, finalized at the end
  std::string_view prefix_;
  int bind_rc_ = SQLITE_OK;
};

// Runs one statement text that gives no rows.
Status execute(Connection& connection, const std::string& sql, std::string_view prefix = kQueryFailed,
               std::source_location location = std::source_location::current());

namespace detail {
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace detail

// What lookup<T> answers: T in an optional, unless T is one already.
template <typename T>
using LookupResult = std::conditional_t<detail::kIsOptional<T>, T, std::optional<T>>;

// Runs the query `sql` with `args` bound from 1 and reads column 0 of its first row as T, as
// Statement::columns reads it (a text as std::string: the statement ends here). nullopt when the query
// gives no row, and, where T is an optional, when the value is NULL, as an aggregate such as MAX answers
// over no rows.
template <typename T>
Result<LookupResult<T>> lookup(Connection& connection, const std::string& sql, std::initializer_list<BindValue> args,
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
// Neither is a failure of the operation: it is run again, whole, after a growing pause with jitter, until
// its waits (the busy handler's, the turn's and these pauses, as the connection counts them) have counted
// the connection's retry budget, a minute.
class BusyBackoff {
 public:
  explicit BusyBackoff(Connection& connection) : connection_(connection) {}
  // Pauses and answers true while budget is left; false once it is spent, or when the embedding program
  // ended the pause (connection.interruption() then says with what).
  bool wait();

 private:
  Connection& connection_;
  std::int64_t pause_us_ = 1000;
};

// `error` with the database file named, and the process holding its lock where /proc/locks names one, when
// the error ends in SQLite's "database is locked": "Database query failed: database is locked (database
// "/data/study.db", held by process 1234)". Any other error comes back as it is.
Error name_lock_holder(const Connection& connection, Error error);

// Runs `attempt` (an operation that leaves no transaction open when it fails) until it succeeds, fails
// for another reason than a busy database, or the back-off gives up, when the busy error names the file and
// its holder (name_lock_holder); fails at once, running nothing, in a process forked while another thread
// used SQLite (Connection::use_sqlite). When the embedding program ends one of its waits
// (wait_interrupted), it fails with that error and runs no attempt more.
template <typename Attempt>
auto retry_while_busy(Connection& connection, Attempt&& attempt) -> decltype(attempt()) {
  using Answer = decltype(attempt());
  auto using_sqlite = Connection::use_sqlite();
  if (!using_sqlite) return using_sqlite.error();
  connection.begin_operation();
  BusyBackoff backoff(connection);
  for (;;) {
    connection.clear_busy();
    Answer result = [&]() -> Answer {
      Connection::Turn turn(connection);
      if (Status go_on = connection.interruption(); !go_on) return std::move(go_on).error();
      return attempt();
    }();
    if (result.ok()) return result;
    if (Status go_on = connection.interruption(); !go_on) return std::move(go_on).error();
    if (!connection.busy()) return result;
    if (!backoff.wait()) {
      if (Status go_on = connection.interruption(); !go_on) return std::move(go_on).error();
      return Answer(name_lock_holder(connection, std::move(result).error()));
    }
  }
}

// Template definitions.

template <typename T>
Result<T> Statement::column(int index, std::source_location location) {
  if constexpr (std::is_same_v<T, std::optional<double>>) {
    return column_number(index);
  } else if constexpr (detail::kIsOptional<T>) {
    if (is_null(index)) return T();
    auto value = column<typename T::value_type>(index, location);
    if (!value) return value.error();
    return T(std::move(*value));
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return column_u32(index, location);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return column_i64(index, location);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return column_text(index, location);
  } else {
    static_assert(std::is_same_v<T, std::string>, "no column reader for this type");
    auto text = column_text(index, location);
    if (!text) return text.error();
    return std::string(*text);
  }
}

template <typename... T>
Result<std::tuple<T...>> Statement::columns(int first, std::source_location location) {
  std::tuple<T...> row;
  std::optional<Error> failed;
  int index = first;
  auto read = [&]<typename U>(U& field) {
    auto value = column<U>(index++, location);
    if (!value) {
      failed.emplace(std::move(value).error());
      return false;
    }
    field = std::move(*value);
    return true;
  };
  std::apply([&](auto&... fields) { (void)(read(fields) && ...); }, row);
  if (failed) return std::move(*failed);
  return row;
}

template <typename ReadRow>
Status Statement::each_row(ReadRow&& read_row, std::source_location location) {
  for (;;) {
    auto row = step(location);
    if (!row) return row.error();
    if (!*row) return ok_status();
    if (Status status = read_row(); !status) return status;
  }
}

template <typename T>
Result<LookupResult<T>> lookup(Connection& connection, const std::string& sql, std::initializer_list<BindValue> args,
                               std::source_location location) {
  static_assert(!std::is_same_v<typename LookupResult<T>::value_type, std::string_view>,
                "the view would outlive its statement: read std::string");
  auto stmt = Statement::prepare(connection, sql, kQueryFailed, location);
  if (!stmt) return stmt.error();
  int index = 1;
  for (const BindValue& arg : args) {
    std::visit([&](const auto& value) { stmt->bind(index, value); }, arg.variant());
    ++index;
  }
  auto row = stmt->step(location);
  if (!row) return row.error();
  if (!*row) return LookupResult<T>();
  auto value = stmt->columns<T>(0, location);
  if (!value) return value.error();
  return LookupResult<T>(std::get<0>(std::move(*value)));
}

}  // namespace corvane::sqlite
