#include "storage/sqlite3/connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "storage/linux_calls.h"

namespace corvane::sqlite {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Statement texts are fixed but for the lengths of IN lists, which come in a few padded sizes.
constexpr std::size_t kMaxKept = 256;

// See Connection::use_sqlite. Never destroyed: connections may close during the process's exit.
RwLock<bool>& sqlite_users() {
  static auto* users = new RwLock<bool>(std::in_place, true);
  return *users;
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

// Holders' ranges run from 1 to this many bytes long.
constexpr std::int64_t kTurnLengths = 4096;

// A holder that keeps the turn longer than this is passed over. With 16 and 32 processes writing trials on
// disk a turn lasted about a millisecond, the longest under 0.3 s with the machine loaded; a longer turn
// that is passed over by mistake costs pace, not data.
constexpr nanoseconds kHolderBudget = std::chrono::milliseconds(500);

// A waiter pauses a quarter of the time it has waited so far, within these bounds: a short wait stays
// short, and a long one costs few wake-ups.
constexpr nanoseconds kShortestPause = microseconds(20);
constexpr nanoseconds kLongestPause = microseconds(2'000);

// Set by Connection::test_set_turn_policy; read as each connection opens.
std::atomic<Connection::TurnPolicy> g_turn_policy{Connection::TurnPolicy::kAuto};

// The turn lock's range on `lane` for a holder whose range is `length` bytes long. Each of the
// Connection::kTurnLanes lanes is a run of kTurnLengths bytes of its own, lane 0 first.
FileRange turn_range(int lane, std::int64_t length) {
  return {static_cast<off_t>(Connection::kTurnByte + lane * kTurnLengths), static_cast<off_t>(length)};
}

// Who holds the turn on `lane`, as far as a waiter can tell: the length of the holder's range plus one (a lock
// that runs to the end of the file has none), or 0 when the turn is free or cannot be looked at.
std::int64_t turn_holder(int fd, int lane) {
  const std::optional<FileRange> holder = range_lock_holder(fd, turn_range(lane, 1));
  return holder ? holder->length + 1 : 0;
}

// A range length for this process's next turn: consecutive turns differ, and two processes' rarely match.
std::int64_t next_turn_length() {
  static std::atomic<std::uint32_t> turns{0};
  const std::uint32_t mixed = static_cast<std::uint32_t>(getpid()) * 2654435761u + turns.fetch_add(1);
  return 1 + static_cast<std::int64_t>(mixed % kTurnLengths);
}

// Whether the file is in WAL mode now: the read and write versions in its header are 2. Any process may
// switch a file's mode at any time, so this is looked at for each turn.
bool in_wal_mode(int fd) {
  unsigned char versions[2] = {};
  return pread(fd, versions, sizeof versions, 18) == 2 && versions[0] == 2 && versions[1] == 2;
}

enum class TurnWait { kTaken, kPassedOver, kBroken, kInterrupted };

// Waits for the turn on `lane`, taking it over a range `length` bytes long, with its time counted by
// `waited` (times below are spans of it). Passes it over when one holder keeps it `holder_budget` (*holder
// tells which) or when it is not had by `deadline` (*holder is 0). Ends when the embedding program says so
// (*interrupted).
TurnWait wait_for_turn(Connection& connection, int fd, int lane, std::int64_t length, nanoseconds holder_budget,
                       nanoseconds deadline, std::int64_t* holder, std::optional<Error>* interrupted) {
  WaitedTime& waited = connection.waited();
  waited.skip();
  const nanoseconds start = waited.waited();
  std::int64_t seen = 0;
  nanoseconds seen_since = start;
  nanoseconds looked_at = start;
  nanoseconds pause{0};
  for (bool first = true;; first = false) {
    if (try_lock_range(fd, turn_range(lane, length))) return TurnWait::kTaken;
    if (errno != EAGAIN && errno != EACCES) return TurnWait::kBroken;
    if (!first) {
      (void)waited.count(pause);
      if (Status go_on = connection.may_go_on_waiting(); !go_on) {
        interrupted->emplace(std::move(go_on).error());
        return TurnWait::kInterrupted;
      }
    }
    const nanoseconds now = waited.waited();
    // The holder is looked at as the wait starts and four times per budget, and passed over once every look
    // for a budget has found it: a holder that has changed in between (two holders rarely have ranges of
    // one length) starts the budget again. Looking once per budget instead, a waiter that first saw the
    // holder before a stopped one waited two budgets, not one.
    if (first || now - looked_at >= holder_budget / 4) {
      looked_at = now;
      const std::int64_t current = turn_holder(fd, lane);
      if (current == 0 || current != seen) {
        seen = current;
        seen_since = now;
      } else if (now - seen_since >= holder_budget) {
        *holder = seen;
        return TurnWait::kPassedOver;
      }
    }
    if (now >= deadline) {
      *holder = 0;
      return TurnWait::kPassedOver;
    }
    pause = std::clamp((now - start) / 4, kShortestPause, kLongestPause);
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

Result<RwLock<bool>::ReadGuard> Connection::use_sqlite() {
  auto held = sqlite_users().read();
  if (!held) return Error(ErrorKind::kStorageError, "SQLite " + std::string(kForkedLockText));
  return held;
}

Result<Connection> Connection::open(std::string_view path) {
  const std::string name(path);
  if (name.find('\0') != std::string::npos) return Error(ErrorKind::kStorageError, "the path contains a NUL byte");
  auto using_sqlite = use_sqlite();
  if (!using_sqlite) return using_sqlite.error();
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  std::unique_lock opening(open_mutex());
  const auto before = descriptor_files();
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_extended_result_codes(db, 1);
  auto connection = Connection(db);
  if (rc == SQLITE_OK) connection.find_turn_fd(before);
  opening.unlock();
  if (rc == SQLITE_OK) connection.set_busy_wait(5000, 60'000);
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
      retry_budget_(other.retry_budget_),
      busy_timeout_(other.busy_timeout_),
      waited_(other.waited_),
      operation_start_(other.operation_start_),
      busy_start_(other.busy_start_),
      busy_pause_(other.busy_pause_),
      interrupted_(std::move(other.interrupted_)),
      files_seen_(other.files_seen_),
      test_on_busy_(std::move(other.test_on_busy_)),
      test_on_turn_wait_(std::move(other.test_on_turn_wait_)),
      turn_fd_(std::exchange(other.turn_fd_, -1)),
      turn_dev_(other.turn_dev_),
      turn_ino_(other.turn_ino_),
      turn_in_memory_(other.turn_in_memory_),
      turn_always_(other.turn_always_),
      turn_depth_(other.turn_depth_),
      turn_held_(other.turn_held_),
      turn_lane_(other.turn_lane_),
      turn_length_(other.turn_length_),
      passed_over_(other.passed_over_) {
  other.kept_.clear();
  // The busy handler is told which object it serves.
  if (db_ != nullptr) sqlite3_busy_handler(db_, &Connection::on_busy, this);
}

Connection::~Connection() {
  // In a process forked while SQLite was in use, closing could wait on what the gone thread held: the
  // connection is left to the process's end.
  auto using_sqlite = use_sqlite();
  if (!using_sqlite) return;
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.stmt);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Each descriptor is looked at through its /proc/self/fd entry, never used: another thread's SQLite may be
// opening or closing that very descriptor, and the kernel says which file the number names at that instant
// (nothing once it is closed) without this thread touching the descriptor.
std::vector<Connection::DescriptorFile> Connection::descriptor_files() {
  std::vector<DescriptorFile> files;
  for (int fd : open_descriptors()) {
    struct stat st = {};
    if (stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st) == 0) files.push_back({fd, st.st_dev, st.st_ino});
  }
  return files;
}

void Connection::find_turn_fd(const std::vector<DescriptorFile>& before) {
  // SQLite opens the main database file as the connection opens; an in-memory or temporary database has
  // no file name. Its descriptor is the one that names the file now and did not before: a number another
  // thread closed meanwhile may have been given to it. Only descriptors are looked at (descriptor_files), none
  // is used, and whatever other threads open or close meanwhile can only add a second descriptor of the file,
  // after which this gives up, or hide SQLite's (a descriptor of the file closed and its number taken by
  // SQLite at once), after which the connection goes without turns; the turn sets the pace, not the data.
  const char* file = sqlite3_db_filename(db_, "main");
  struct stat named = {};
  if (file == nullptr || *file == '\0' || stat(file, &named) != 0) return;
  int found = -1;
  for (const DescriptorFile& now : descriptor_files()) {
    if (now.dev != named.st_dev || now.ino != named.st_ino) continue;
    if (std::binary_search(before.begin(), before.end(), now)) continue;
    // Another thread opened the same file meanwhile (outside this system): which is SQLite's is not known.
    if (found >= 0) return;
    found = now.fd;
  }
  const TurnPolicy policy = g_turn_policy.load();
  if (found < 0 || policy == TurnPolicy::kNever) return;
  turn_fd_ = found;
  turn_dev_ = named.st_dev;
  turn_ino_ = named.st_ino;
  turn_in_memory_ = on_memory_file_system(found);
  turn_always_ = policy == TurnPolicy::kAlways;
}

Connection::Turn::Turn(Connection& connection) : connection_(connection), outermost_(connection.turn_depth_++ == 0) {
  if (outermost_) connection_.take_turn();
}

Connection::Turn::~Turn() {
  --connection_.turn_depth_;
  if (!outermost_ || !connection_.turn_held_) return;
  unlock_range(connection_.turn_fd_, turn_range(connection_.turn_lane_, connection_.turn_length_));
  connection_.turn_held_ = false;
  connection_.release_claim();
}

void Connection::take_turn() {
  if (turn_fd_ < 0) return;
  // In WAL mode readers and the writer overlap; where commits cost no disk sync either, turns cost more
  // than they save: 16 processes on tmpfs took 1.2-1.3 s without them against 1.8-2.0 s with them, while
  // on disk turns halved the time.
  if (turn_in_memory_ && !turn_always_ && in_wal_mode(turn_fd_)) return;
  const std::pair key{turn_dev_, turn_ino_};
  {
    TurnHolders& holders = turn_holders();
    std::lock_guard guard(holders.mutex);
    if (holders.count[key]++ > 0) {
      --holders.count[key];
      return;
    }
  }
  struct stat st = {};
  // The lock is a matter of pace alone: where it cannot be taken, the operation runs on SQLite's locks.
  if (fstat(turn_fd_, &st) != 0 || st.st_dev != turn_dev_ || st.st_ino != turn_ino_) {
    release_claim();
    turn_fd_ = -1;
    return;
  }
  turn_length_ = next_turn_length();
  // Known once a wait starts: the path that finds the turn free reads no clock.
  std::optional<nanoseconds> deadline;
  const nanoseconds holder_budget = std::min(kHolderBudget, busy_timeout_);
  for (int lane = 0; lane < kTurnLanes; ++lane) {
    TurnWait waited = TurnWait::kBroken;
    if (try_lock_range(turn_fd_, turn_range(lane, turn_length_))) {
      waited = TurnWait::kTaken;
    } else if (errno == EAGAIN || errno == EACCES) {
      // While the holder passed over on this lane keeps it, the turns are taken on the next one.
      if (passed_over_[lane] != 0 && turn_holder(turn_fd_, lane) == passed_over_[lane]) continue;
      passed_over_[lane] = 0;
      if (test_on_turn_wait_) test_on_turn_wait_();
      if (!deadline) {
        waited_.skip();
        deadline = waited_.waited() + busy_timeout_;
      }
      waited = wait_for_turn(*this, turn_fd_, lane, turn_length_, holder_budget, *deadline, &passed_over_[lane],
                             &interrupted_);
    }
    if (waited == TurnWait::kTaken) {
      // Holders passed over on the lanes below keep them; what was known of this lane and those above is old.
      std::fill(passed_over_.begin() + lane, passed_over_.end(), 0);
      turn_lane_ = lane;
      turn_held_ = true;
      return;
    }
    if (waited == TurnWait::kBroken) {
      release_claim();
      turn_fd_ = -1;
      return;
    }
    if (waited == TurnWait::kInterrupted) break;
    // Passed over because the wait as a whole reached the busy timeout, not one holder: no lane is tried.
    if (passed_over_[lane] == 0) break;
  }
  release_claim();
}

void Connection::test_set_turn_policy(TurnPolicy policy) { g_turn_policy.store(policy); }

void Connection::release_claim() {
  TurnHolders& holders = turn_holders();
  std::lock_guard guard(holders.mutex);
  --holders.count[{turn_dev_, turn_ino_}];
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
  busy_timeout_ = std::chrono::milliseconds(timeout_ms);
  retry_budget_ = std::chrono::milliseconds(retry_budget_ms);
  sqlite3_busy_handler(db_, &Connection::on_busy, this);
}

void Connection::begin_operation() {
  if (turn_depth_ > 0) return;
  operation_start_ = waited_.waited();
  interrupted_.reset();
  // An operation starts once the last one is over: that is progress, and what it wrote is no other's.
  waited_.progressed();
  files_seen_.reset();
}

bool Connection::database_moved() {
  // A commit writes the database file in rollback mode and the -wal file in WAL mode; either way its size or
  // times change. Looked at only as the interrupt hook is due (a tenth of a second of waiting), so the two
  // stats cost nothing beside the wait.
  const std::string database(file_name());
  if (database.empty()) return false;
  const std::array now{file_mark(database), file_mark(database + "-wal")};
  const bool moved = files_seen_ && now != *files_seen_;
  files_seen_ = now;
  return moved;
}

Status Connection::interruption() const {
  if (interrupted_) return *interrupted_;
  return ok_status();
}

int Connection::on_busy(void* self, int count) {
  auto* connection = static_cast<Connection*>(self);
  if (connection->test_on_busy_) connection->test_on_busy_();
  if (connection->interrupted_) return 0;
  WaitedTime& waited = connection->waited_;
  if (count == 0) {
    waited.skip();
    connection->busy_start_ = waited.waited();
  } else {
    (void)waited.count(connection->busy_pause_);
    if (Status go_on = connection->may_go_on_waiting(); !go_on) {
      connection->note_interruption(std::move(go_on).error());
      return 0;
    }
  }
  const nanoseconds waited_here = waited.waited() - connection->busy_start_;
  if (waited_here >= connection->busy_timeout_) return 0;
  // Pauses of at most half a millisecond: a lock held for one commit is free again within a millisecond
  // or two, and waiters that sleep longer (SQLite's own handler goes up to 100 ms) leave the file idle
  // while many processes take turns; with 32 processes on one file this cut the run time by a third.
  const nanoseconds pause = std::min({nanoseconds(microseconds(100) * (count + 1)), nanoseconds(microseconds(500)),
                                      connection->busy_timeout_ - waited_here});
  connection->busy_pause_ = pause;
  std::this_thread::sleep_for(pause);
  return 1;
}

std::string_view Connection::file_name() const {
  const char* file = sqlite3_db_filename(db_, "main");
  return file != nullptr ? file : "";
}

std::optional<pid_t> Connection::lock_holder() const {
  // SQLite locks with POSIX record locks. In rollback mode all of them lie on the database file's 512 lock
  // bytes from 0x40000000: a writer holds a write lock there (reserved, pending or exclusive), and each
  // reader a read lock, which keeps a commit waiting. In WAL mode the writer holds a write lock on byte 120
  // of the -shm file (121 and 122 for a checkpoint or a recovery), while the connections in WAL mode hold
  // read locks on the database file and on other bytes of the -shm file: those name nobody in particular,
  // and the database file's read locks count only while no lock on the -shm file shows WAL in use.
  const std::string file(file_name());
  if (file.empty()) return std::nullopt;
  constexpr off_t kLockBytes = 0x40000000;
  // How well `lock` names the holder of `first` to `last`: a writer of another process 0, of this one 1; a
  // reader (where `readers` count) 2 and 3; nullopt for a lock that names none there.
  const auto rank_of = [](const ListedLock& lock, off_t first, off_t last, bool readers) -> std::optional<int> {
    if (lock.kind != ListedLock::Kind::kPosix || lock.pid <= 0 || (!lock.write && !readers)) return std::nullopt;
    if (lock.first > last || (lock.last && *lock.last < first)) return std::nullopt;
    return (lock.write ? 0 : 2) + (lock.pid == getpid() ? 1 : 0);
  };
  // A writer of another process is the answer wherever it is found: the list is read no further once one is.
  const auto locks_of = [&rank_of](const std::string& path, off_t first, off_t last) {
    const auto enough = [&](const std::vector<ListedLock>& found) {
      return std::any_of(found.begin(), found.end(),
                         [&](const ListedLock& lock) { return rank_of(lock, first, last, false) == 0; });
    };
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? listed_locks(st.st_dev, st.st_ino, enough) : std::vector<ListedLock>{};
  };
  const std::vector<ListedLock> database = locks_of(file, kLockBytes, kLockBytes + 511);
  const std::vector<ListedLock> shm = locks_of(file + "-shm", 120, 122);
  const bool wal_in_use =
      std::any_of(shm.begin(), shm.end(), [](const ListedLock& lock) { return lock.kind == ListedLock::Kind::kPosix; });
  std::optional<pid_t> holder;
  int best = 4;
  const auto consider = [&](const std::vector<ListedLock>& locks, off_t first, off_t last, bool readers) {
    for (const ListedLock& lock : locks) {
      const std::optional<int> rank = rank_of(lock, first, last, readers);
      if (rank && *rank < best) {
        best = *rank;
        holder = lock.pid;
      }
    }
  };
  consider(database, kLockBytes, kLockBytes + 511, !wal_in_use);
  consider(shm, 120, 122, false);
  return holder;
}

void Connection::note_failure(int rc) {
  last_rc_ = rc;
  if ((rc & 0xff) == SQLITE_BUSY) busy_ = true;
}

}  // namespace corvane::sqlite
