/*
 * Wraps SQLite's statement calls so that each failure becomes a kStorageError raised where its
 * caller stands. Statement::prepare hands out the statement the Connection keeps for the same text
 * when no live Statement holds it, and otherwise prepares a new one. The destructor resets a kept
 * statement and gives it back, but finalizes one of its own. Bind failures wait in bind_rc_ until
 * the next step, and column readers check the storage class (and UTF-8 for text) before reading.
 * Transaction pairs BEGIN with a rollback unless commit ran, and BusyBackoff sleeps with growing,
 * jittered pauses drawn from the connection's retry budget.
 */
#include "storage/sqlite3/statement.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <thread>
#include <utility>

#include "core/format.h"

namespace corvane::sqlite {
namespace {

// Walks the text one sequence at a time: a lead byte sets the length (2, 3 or 4) and its payload
// bits, and each continuation byte must be 10xxxxxx and adds six bits. For example, C3 A9 gives cp
// = (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so it passes; a stray continuation byte as
// a lead fails at the else branch.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails instead of reading past it.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // kSmallest is indexed by length: C0 AF decodes to 0x2F, below the two-byte minimum 0x80, so
    // it fails.
    if (cp < kSmallest[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// Words for the storage class found, used in column_error messages; any other type reads as NULL.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

// Used only to seed the jitter generator.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Tells the connection the failing code first, which is how a busy result reaches
// retry_while_busy, then builds "{prefix}{message}".
Error failure(Connection& connection, int rc, std::string_view prefix, std::source_location location) {
  connection.note_failure(rc);
  const char* text = sqlite3_errmsg(connection.handle());
  // The connection's message belongs to its latest failed call; a code that is not its own gets the
  // generic text of the code.
  if ((sqlite3_extended_errcode(connection.handle()) & 0xff) != (rc & 0xff)) text = sqlite3_errstr(rc);
  return Error(ErrorKind::kStorageError, std::string(prefix) + text, location);
}

Error name_lock_holder(const Connection& connection, Error error) {
  const std::string_view locked = sqlite3_errstr(SQLITE_BUSY);
  const std::string_view file = connection.file_name();
  // Only an error ending in SQLite's SQLITE_BUSY wording is extended, and only when the connection
  // reports a file name; otherwise it comes back untouched.
  if (!error.message().ends_with(locked) || file.empty()) return error;
  std::string message = error.message() + " (database " + quote_debug(file);
  if (const std::optional<pid_t> holder = connection.lock_holder()) {
    message += ", held by process " + std::to_string(*holder);
  }
  return Error(error.kind(), message + ")", error.location());
}

// A kept statement that no live Statement holds is handed out marked in_use; the destructor clears
// the mark.
Result<Statement> Statement::prepare(Connection& connection, const std::string& sql, std::string_view prefix,
                                     std::source_location location) {
  Connection::Kept* kept = connection.find_kept(sql);
  if (kept != nullptr && !kept->in_use) {
    kept->in_use = true;
    return Statement(&connection, kept->stmt, kept, prefix);
  }
  // A text kept but in use (a second statement of the same text while the first still reads) gets a
  // statement of its own, finalized at its end.
  const bool to_keep = kept == nullptr;
  sqlite3_stmt* stmt = nullptr;
  // Only a statement that will be kept and reused is prepared with the persistent hint.
  const unsigned flags = to_keep ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(connection.handle(), sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) return failure(connection, rc, prefix, location);
  Connection::Kept* mine = to_keep ? connection.keep(sql, stmt) : nullptr;
  if (mine != nullptr) mine->in_use = true;
  return Statement(&connection, stmt, mine, prefix);
}

// The moved-from object loses stmt_ and kept_, so its destructor does nothing; bind_rc_ carries
// over so that a pending bind failure still surfaces.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      kept_(std::exchange(other.kept_, nullptr)),
      prefix_(other.prefix_),
      bind_rc_(other.bind_rc_) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (kept_ != nullptr) {
    // Resetting releases the statement's rows and read lock before the next user takes it, and
    // clearing the bindings keeps old values out of that user's statement.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    kept_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  // Only the first failing bind is remembered; step() reports it before running anything.
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need outlive only this call.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Result<bool> Statement::step(std::source_location location) {
  if (bind_rc_ != SQLITE_OK) return failure(*connection_, bind_rc_, prefix_, location);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    // Resetting on done releases the read lock now rather than at destruction.
    sqlite3_reset(stmt_);
    return false;
  }
  // The error is built before the reset so that the message read belongs to the failed step.
  Error error = failure(*connection_, rc, prefix_, location);
  sqlite3_reset(stmt_);
  return error;
}

Status Statement::run(std::source_location location) {
  auto row = step(location);
  if (!row) return row.error();
  // run expects no rows; a row that does come is dropped by this reset.
  reset();
  return ok_status();
}

void Statement::reset() { sqlite3_reset(stmt_); }

Error Statement::column_error(int column, std::string_view wanted, std::source_location location) const {
  // Gives for example "Database query failed: column 3 (s) holds NULL, not text".
  return Error(ErrorKind::kStorageError,
               std::string(prefix_) + "column " + std::to_string(column) + " (" + sqlite3_column_name(stmt_, column) +
                   ") holds " + type_name(sqlite3_column_type(stmt_, column)) + ", not " + std::string(wanted),
               location);
}

Result<std::int64_t> Statement::column_i64(int column, std::source_location location) {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return column_error(column, "an integer", location);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::uint32_t> Statement::column_u32(int column, std::source_location location) {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return column_error(column, "an unsigned 32-bit integer", location);
  }
  const sqlite3_int64 v = sqlite3_column_int64(stmt_, column);
  // Both -1 and 4294967296 fail here, with the value itself in the message.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    return Error(ErrorKind::kStorageError,
                 std::string(prefix_) + "column " + std::to_string(column) + " (" + sqlite3_column_name(stmt_, column) +
                     ") holds " + std::to_string(v) + ", outside the unsigned 32-bit range",
                 location);
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<double> Statement::column_number(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    // Integers beyond 2^53 in magnitude can lose precision in this conversion.
    case SQLITE_INTEGER: return static_cast<double>(sqlite3_column_int64(stmt_, column));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, column);
    default: return std::nullopt;
  }
}

Result<std::string_view> Statement::column_text(int column, std::source_location location) {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return column_error(column, "text", location);
  // The view points into SQLite's buffer and lasts until the next step or reset.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  std::string_view text(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  // The type check alone does not prove the bytes are UTF-8, so they are checked here.
  if (!valid_utf8(text)) return column_error(column, "valid UTF-8 text", location);
  return text;
}

Status execute(Connection& connection, const std::string& sql, std::string_view prefix, std::source_location location) {
  auto stmt = Statement::prepare(connection, sql, prefix, location);
  if (!stmt) return stmt.error();
  // A kept statement is reused here too, so running the same text again needs no new prepare.
  return stmt->run(location);
}

void rollback_if_open(Connection& connection) {
  // Autocommit off means a transaction is open; the result of the ROLLBACK is dropped.
  if (sqlite3_get_autocommit(connection.handle()) == 0) {
    (void)execute(connection, "ROLLBACK");
  }
}

Result<Transaction> Transaction::begin(Connection& connection, Kind kind, std::string_view prefix,
                                       std::source_location location) {
  const std::string sql = kind == Kind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  // IMMEDIATE takes the write lock at BEGIN, while DEFERRED takes locks only at the first read or
  // write.
  if (auto status = execute(connection, sql, prefix, location); !status) return status.error();
  return Transaction(&connection);
}

// The moved-from transaction holds null, so only the new one rolls back.
Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  if (connection_ != nullptr) rollback_if_open(*connection_);
}

Status Transaction::commit(std::string_view prefix, std::source_location location) {
  // connection_ is cleared first so that the destructor never acts after a commit, whether the
  // commit succeeded or not.
  Connection* connection = std::exchange(connection_, nullptr);
  Status status = execute(*connection, "COMMIT", prefix, location);
  if (!status) rollback_if_open(*connection);
  return status;
}

bool BusyBackoff::wait() {
  constexpr std::int64_t kLongestPauseUs = 250'000;
  // Returns false at once when the connection's retry budget is spent.
  const std::chrono::nanoseconds left = connection_.retry_budget_left();
  if (left <= std::chrono::nanoseconds(0)) return false;
  // Processes that met the same lock must not come back in step.
  thread_local std::minstd_rand jitter(static_cast<std::uint32_t>(steady_ns() ^ (getpid() * 2654435761u)));
  // Each pause is drawn from [p/2, 3p/2]: the first call waits 500 to 1500 µs, the next 1000 to
  // 3000, with p doubling until it reaches 250 ms.
  std::uniform_int_distribution<std::int64_t> spread(pause_us_ / 2, pause_us_ + pause_us_ / 2);
  const std::chrono::nanoseconds pause =
      std::min<std::chrono::nanoseconds>(std::chrono::microseconds(spread(jitter)), left);
  pause_us_ = std::min(pause_us_ * 2, kLongestPauseUs);
  WaitedTime& waited = connection_.waited();
  waited.skip();
  std::this_thread::sleep_for(pause);
  (void)waited.count(pause);
  // The embedding program may end the wait during the sleep; its error is stored on the connection
  // for retry_while_busy to return.
  if (Status go_on = connection_.may_go_on_waiting(); !go_on) {
    connection_.note_interruption(std::move(go_on).error());
    return false;
  }
  return true;
}

}  // namespace corvane::sqlite
