#include "storage/sqlite3/connection.h"

#include <utility>

namespace corvane::sqlite {
namespace {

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
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 5000);
  if (rc != SQLITE_OK) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Error(ErrorKind::kStorageError, std::move(text));
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      kept_(std::move(other.kept_)),
      busy_(other.busy_),
      last_rc_(other.last_rc_),
      retry_budget_ms_(other.retry_budget_ms_) {
  other.kept_.clear();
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
  sqlite3_busy_timeout(db_, timeout_ms);
  retry_budget_ms_ = retry_budget_ms;
}

void Connection::note_failure(int rc) {
  last_rc_ = rc;
  if ((rc & 0xff) == SQLITE_BUSY) busy_ = true;
}

}  // namespace corvane::sqlite
