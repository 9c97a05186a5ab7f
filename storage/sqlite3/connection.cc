#include "storage/sqlite3/connection.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace corvane::sqlite {
namespace {

std::int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Statement texts are fixed but for the lengths of IN lists, which come in a few padded sizes.
constexpr std::size_t kMaxKept = 256;

}  // namespace

Result<Connection> Connection::open(std::string_view path) {
  const std::string name(path);
  if (name.find('\0') != std::string::npos) return Error(ErrorKind::kStorageError, "the path contains a NUL byte");
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_extended_result_codes(db, 1);
  auto connection = Connection(db);
  if (rc == SQLITE_OK) connection.set_busy_wait(5000, connection.retry_budget_ms_);
  if (rc != SQLITE_OK) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error(ErrorKind::kStorageError, std::move(text));
  }
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      kept_(std::move(other.kept_)),
      busy_(other.busy_),
      last_rc_(other.last_rc_),
      retry_budget_ms_(other.retry_budget_ms_),
      busy_timeout_us_(other.busy_timeout_us_),
      test_on_busy_(std::move(other.test_on_busy_)) {
  other.kept_.clear();
  // The busy handler is told which object it serves.
  if (db_ != nullptr) sqlite3_busy_handler(db_, &Connection::on_busy, this);
}

Connection::~Connection() {
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.stmt);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection::Kept* Connection::find_kept(const std::string& sql) {
  auto found = kept_.find(sql);
  return found == kept_.end() ? nullptr : &found->second;
}

Connection::Kept* Connection::keep(const std::string& sql, sqlite3_stmt* stmt) {
  if (kept_.size() >= kMaxKept) return nullptr;
  return &kept_.emplace(sql, Kept{stmt, false}).first->second;
}

void Connection::set_busy_wait(int timeout_ms, std::int64_t retry_budget_ms) {
  busy_timeout_us_ = std::int64_t{timeout_ms} * 1000;
  retry_budget_ms_ = retry_budget_ms;
  sqlite3_busy_handler(db_, &Connection::on_busy, this);
}

int Connection::on_busy(void* self, int count) {
  auto* connection = static_cast<Connection*>(self);
  if (connection->test_on_busy_) connection->test_on_busy_();
  const std::int64_t now = steady_us();
  if (count == 0) connection->busy_since_us_ = now;
  const std::int64_t waited = now - connection->busy_since_us_;
  if (waited >= connection->busy_timeout_us_) return 0;
  // Pauses of at most half a millisecond: a lock held for one commit is free again within a millisecond
  // or two, and waiters that sleep longer (SQLite's own handler goes up to 100 ms) leave the file idle
  // while many processes take turns; with 32 processes on one file this cut the run time by a third.
  const std::int64_t pause =
      std::min({std::int64_t{100} * (count + 1), std::int64_t{500}, connection->busy_timeout_us_ - waited});
  std::this_thread::sleep_for(std::chrono::microseconds(pause));
  return 1;
}

void Connection::note_failure(int rc) {
  last_rc_ = rc;
  if ((rc & 0xff) == SQLITE_BUSY) busy_ = true;
}

}  // namespace corvane::sqlite
