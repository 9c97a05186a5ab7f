#include "storage/sqlite3/connection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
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

// The descriptors open in this process, from /proc/self/fd; empty where there is no such directory.
std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd != own) fds.push_back(static_cast<int>(fd));
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Opens of this system's connections one at a time, so that a descriptor new after one open is its own.
std::mutex& open_mutex() {
  static std::mutex mutex;
  return mutex;
}

// How many connections of this process hold or wait for the turn lock of each file, by device and inode.
// A connection does not wait while another of the same process has it: that other may be waiting for
// this thread (the lock is one for the whole process, not for each thread), and SQLite orders the two.
struct TurnHolders {
  std::mutex mutex;
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> count;
};
TurnHolders& turn_holders() {
  static TurnHolders holders;
  return holders;
}

bool set_turn_lock(int fd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = Connection::kTurnByte;
  lock.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc == -1 && errno == EINTR);
  return rc == 0;
}

// Takes the turn, waiting at most `budget_us`: a holder that is stopped (a debugger, a suspended job) must
// not stop the others for ever, so past the budget the operation runs on SQLite's locks alone, which bound
// their own waits. The pauses stay short, since a turn lasts one attempt of one operation.
// Returns whether the turn was taken; *broken is set where the lock cannot be had at all.
bool lock_turn(int fd, std::int64_t budget_us, bool* broken) {
  const std::int64_t start = steady_us();
  std::int64_t pause_us = 20;
  while (!set_turn_lock(fd, F_WRLCK)) {
    if (errno != EAGAIN && errno != EACCES) {
      *broken = true;
      return false;
    }
    if (steady_us() - start >= budget_us) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    pause_us = std::min<std::int64_t>(pause_us * 2, 500);
  }
  return true;
}

}  // namespace

Result<Connection> Connection::open(std::string_view path) {
  const std::string name(path);
  if (name.find('\0') != std::string::npos) return Error(ErrorKind::kStorageError, "the path contains a NUL byte");
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  std::unique_lock opening(open_mutex());
  const std::vector<int> before = open_fds();
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_extended_result_codes(db, 1);
  auto connection = Connection(db);
  if (rc == SQLITE_OK) connection.find_turn_fd(before);
  opening.unlock();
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
      test_on_busy_(std::move(other.test_on_busy_)),
      turn_fd_(std::exchange(other.turn_fd_, -1)),
      turn_dev_(other.turn_dev_),
      turn_ino_(other.turn_ino_),
      turn_depth_(other.turn_depth_),
      turn_held_(other.turn_held_) {
  other.kept_.clear();
  // The busy handler is told which object it serves.
  if (db_ != nullptr) sqlite3_busy_handler(db_, &Connection::on_busy, this);
}

Connection::~Connection() {
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.stmt);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::find_turn_fd(const std::vector<int>& before) {
  // SQLite opens the main database file as the connection opens; an in-memory or temporary database has
  // no file name.
  const char* file = sqlite3_db_filename(db_, "main");
  struct stat named = {};
  if (file == nullptr || *file == '\0' || stat(file, &named) != 0) return;
  int found = -1;
  for (int fd : open_fds()) {
    if (std::binary_search(before.begin(), before.end(), fd)) continue;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || st.st_dev != named.st_dev || st.st_ino != named.st_ino) continue;
    // Another thread opened the same file meanwhile (outside this system): which is SQLite's is not known.
    if (found >= 0) return;
    found = fd;
  }
  if (found < 0) return;
  turn_fd_ = found;
  turn_dev_ = named.st_dev;
  turn_ino_ = named.st_ino;
}

Connection::Turn::Turn(Connection& connection) : connection_(connection) {
  if (connection_.turn_fd_ < 0 || connection_.turn_depth_++ > 0) return;
  const std::pair key{connection_.turn_dev_, connection_.turn_ino_};
  {
    TurnHolders& holders = turn_holders();
    std::lock_guard guard(holders.mutex);
    if (holders.count[key]++ > 0) {
      --holders.count[key];
      connection_.turn_depth_ = 0;
      return;
    }
  }
  connection_.turn_held_ = true;
  struct stat st = {};
  // The lock is a matter of pace alone: where it cannot be taken, the operation runs on SQLite's locks.
  bool broken =
      fstat(connection_.turn_fd_, &st) != 0 || st.st_dev != connection_.turn_dev_ || st.st_ino != connection_.turn_ino_;
  if (broken || !lock_turn(connection_.turn_fd_, connection_.busy_timeout_us_, &broken)) {
    release(connection_);
    if (broken) connection_.turn_fd_ = -1;
  }
}

Connection::Turn::~Turn() {
  if (!connection_.turn_held_ || --connection_.turn_depth_ > 0) return;
  set_turn_lock(connection_.turn_fd_, F_UNLCK);
  release(connection_);
}

void Connection::Turn::release(Connection& connection) {
  connection.turn_held_ = false;
  connection.turn_depth_ = 0;
  TurnHolders& holders = turn_holders();
  std::lock_guard guard(holders.mutex);
  --holders.count[{connection.turn_dev_, connection.turn_ino_}];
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
