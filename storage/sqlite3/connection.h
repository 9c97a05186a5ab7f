// One SQLite connection, with the statements it keeps prepared.
//
// A connection is opened read-write (creating the file, URI names accepted) without SQLite's own
// per-connection mutex: its owner keeps it behind a mutex of its own (core/rw_lock.h) and uses it from one
// thread at a time. Extended result codes are on and busy locks are waited for up to 5,000 ms. Nothing
// is changed by PRAGMA: the journal mode, synchronous mode and foreign-key enforcement stay as the file
// and SQLite's defaults have them, since other programs share the file.
//
// The processes of this system that share a file also take turns through a lock of their own: an
// open-file-description lock on a range that starts at a byte SQLite never locks (past the 512 lock bytes
// that start at offset 0x40000000), held for the whole of each attempt of an operation (retry_while_busy).
// Without it, 16 processes on one file spent nine tenths of their time in SQLite's busy waits and handed
// the file over after every transaction. The lock only sets the pace: SQLite's own locks still keep the
// data safe, and other programs, which do not take it, meet SQLite's locks and busy handling as before.
//
// - The lock is taken on SQLite's own descriptor of the file, found among the process's descriptors as the
//   connection opens. A descriptor of our own would have to be closed one day, and closing any descriptor of
//   a file drops every POSIX lock the process holds on it, SQLite's included: never open one for this.
// - A waiter polls with a non-blocking request, pausing a quarter of the time it has waited so far (from
//   20 us up to 2 ms): a short wait stays short, and a long one costs few wake-ups. Against pauses that
//   doubled up to 0.5 ms, this took nearly half the wake-ups and a sixth of the CPU time off 16 processes
//   on tmpfs, and two thirds of the wake-ups and half the CPU time off 32 on disk; the longest waits grew
//   by about half, since a long sleeper more often misses a turn to one that has just come. A wait in the
//   kernel (a blocking lock request) would cost less still (16 Python workers on tmpfs: a third less CPU
//   time), but only a signal or a second thread could bound it, and this runs inside users' programs: a
//   signal handler would be ours in their process, and a thread blocked behind a stopped holder would
//   outlive the wait, cross fork() (which Python warns of) and, granted the lock late, could hand it back
//   only by dropping the connection's own turn with it, since the lock belongs to the open file description.
// - Each holder's range has a length of its own, so that a waiter tells one holder from the next
//   (range_lock_holder). A holder that keeps the turn past half a second (the longest turn seen with 16 to
//   32 processes on disk lasted under 0.3 s), or the busy timeout where that is shorter, is passed over:
//   holders that follow one another are waited for however long they take together.
// - The turn is taken on one of a few lanes, ranges of their own one after another from kTurnByte: on the
//   first while nobody is passed over, and on the next by the connections that passed over the holder of a
//   lane, for as long as that holder keeps it. A process stopped while it holds the turn (a debugger, a
//   suspended job) thus costs each connection one such wait, after which the others take turns among
//   themselves on the next lane. With 14 processes beside a stopped holder, that kept 0.85-1.0 of their pace
//   on tmpfs and their CPU time per trial on disk, where running on SQLite's locks alone kept 0.55-0.7 of
//   the pace and cost 1.6-2.1 times the CPU time. When the stopped one goes on and lets go, turns go back to
//   the first lane; the last turn on the next lane and the first on the first may overlap, which SQLite's
//   locks settle as between any two processes that do not take turns. Past the last lane a connection runs
//   on SQLite's locks alone.
// - However many holders come and go, a connection waits for the turn at most the busy timeout.
// - Every wait here (the busy handler's, the turn's, and the pauses between an operation's attempts) is
//   measured as lock_wait.h's WaitedTime counts it: a stretch that this process could not run (stopped by
//   Ctrl-Z or a debugger, the machine asleep) counts as the pause it planned plus a slack, so that a waiter
//   that goes on has the rest of its budgets, and blames no holder for its own stop. A wait asks the
//   embedding program (wait_interrupted) between pauses whether to go on: Ctrl-C in Python ends it.
// - There are no turns where the connection has no descriptor of its own to take them on (an in-memory or
//   temporary database, no /proc, or a second descriptor of the file opened by another thread meanwhile),
//   where the lock cannot be taken (a file opened read-only), and for a file in WAL mode on a file system in
//   memory (tmpfs, ramfs), where readers and the writer overlap, commits wait for no disk, and turns cost
//   more than they saved.
// The kernel drops the lock with the descriptor, so a killed process never leaves it held.
//
// Statements are prepared once and kept, keyed by their text: a trial costs dozens of statements, and
// preparing them costs more than running them.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/rw_lock.h"
#include "storage/lock_wait.h"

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

  // Held (on its shared side) by a thread for as long as it works with SQLite through a connection of this
  // process: an operation (retry_while_busy), an open, a close. SQLite keeps per-process records of the file
  // locks its connections hold, and mutexes of its own; in a process forked while another thread was inside,
  // they stay as that thread left them, and a connection there, new or inherited, would wait for locks that
  // nobody will give up. There it refuses at once with a kStorageError that says so (core/error.h's
  // kForkedLockText).
  static Result<RwLock<bool>::ReadGuard> use_sqlite();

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

  // The database file as SQLite opened it, an absolute path; empty for an in-memory or temporary database.
  std::string_view file_name() const;
  // The process holding the SQLite lock that keeps this connection from the database, as /proc/locks names
  // it: a writer before a reader, another process before this one (whose lock can only be another
  // connection's). nullopt when none is named: the lock was let go meanwhile, there is no /proc, or the
  // holder lives in another PID namespace.
  std::optional<pid_t> lock_holder() const;

  // How long one statement waits for a lock held elsewhere, and how long an operation keeps running again
  // while the database stays busy (statement.h). Tests shorten both.
  void set_busy_wait(int timeout_ms, std::int64_t retry_budget_ms);

  // An operation (retry_while_busy) begins: its retry budget counts from here, and no wait of it has been
  // ended. Nested operations belong to the outermost one. Reads no clock.
  void begin_operation();
  // What the operation's waits have not counted yet of its retry budget (none when negative).
  std::chrono::nanoseconds retry_budget_left() const { return retry_budget_ - (waited_.waited() - operation_start_); }
  // All the waits of this connection, counted as one (the busy handler's, the turn's and the operation's
  // pauses between attempts, statement.h): an operation's budgets are spans of it.
  WaitedTime& waited() { return waited_; }
  // Asks the embedding program (WaitedTime::interrupted) whether a wait of the operation goes on, the
  // database's files having changed since the last ask (another connection's commit) counting as progress.
  // Call it after each counted pause.
  Status may_go_on_waiting() {
    return waited_.interrupted([this] { return database_moved(); });
  }
  // The error that the embedding program ended one of the operation's waits with (wait_interrupted), OK when
  // none did: such an operation ends with it and runs no attempt more; its later waits end at once.
  Status interruption() const;
  void note_interruption(Error error) { interrupted_.emplace(std::move(error)); }
  // Calls `hook` (null for none) on the connection's thread each time a statement finds the database locked
  // by another connection, before it waits: a test learns that an operation is waiting for a lock.
  void test_set_on_busy(std::function<void()> hook) { test_on_busy_ = std::move(hook); }
  // Calls `hook` (null for none) each time the connection finds the turn (below) held by another process,
  // before it waits for it: a test learns that an operation waits for its turn.
  void test_set_on_turn_wait(std::function<void()> hook) { test_on_turn_wait_ = std::move(hook); }

  // Holds the turn lock (above) from construction to destruction, where it can be had; nested holds on one
  // connection share the outermost one's.
  class Turn {
   public:
    explicit Turn(Connection& connection);
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    Connection& connection_;
    bool outermost_;
  };
  // The first byte of the turn lock: every holder's range on the first lane starts there.
  static constexpr std::int64_t kTurnByte = 0x40000000 + 1024;
  // How many lanes the turn is taken on (above), one after another from kTurnByte. Each lane carries the
  // turns past one more holder stopped while those of the lanes below stay stopped: four keep the others'
  // pace through up to three such (workers suspended, or attached to by a debugger, one after another,
  // each while it held the turn), more than one expects at a time. A lane costs little: kTurnLengths bytes
  // of the range, an entry of passed_over_, and, while a holder passed over keeps it, one look at its
  // holder (range_lock_holder) for each turn taken above it. Past the last lane a connection runs on
  // SQLite's locks alone, which keep the data safe at a lower pace.
  static constexpr int kTurnLanes = 4;
  // Whether the connection found its own descriptor of the database file to take turns on (none for an
  // in-memory or temporary database).
  bool takes_turns() const { return turn_fd_ >= 0; }

  // Where the connections this process opens from now on take turns, for benchmarks that compare the two:
  // kAlways also for WAL on tmpfs, kNever nowhere; kAuto is the rule above.
  enum class TurnPolicy { kAuto, kAlways, kNever };
  static void test_set_turn_policy(TurnPolicy policy);

  // The most host parameters a statement may hold on this connection.
  int max_variables() const { return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  // A descriptor of this process and the file it named when looked at.
  struct DescriptorFile {
    int fd;
    std::uint64_t dev;
    std::uint64_t ino;
    auto operator<=>(const DescriptorFile&) const = default;
  };
  // This process's descriptors with their files, in increasing order (connection.cc).
  static std::vector<DescriptorFile> descriptor_files();
  // Finds the descriptor SQLite opened for the database file, given `before`, the process's descriptors and
  // their files before it opened.
  void find_turn_fd(const std::vector<DescriptorFile>& before);
  // The busy handler: waits in short pauses, up to the busy timeout.
  static int on_busy(void* self, int count);
  // Whether the database's files changed since the last call of this operation (false on its first).
  bool database_moved();

  sqlite3* db_;
  std::unordered_map<std::string, Kept> kept_;
  bool busy_ = false;
  int last_rc_ = SQLITE_OK;
  std::chrono::nanoseconds retry_budget_ = std::chrono::seconds(60);
  std::chrono::nanoseconds busy_timeout_ = std::chrono::seconds(5);
  WaitedTime waited_;
  std::chrono::nanoseconds operation_start_{0};  // waited_ as the outermost operation began
  std::chrono::nanoseconds busy_start_{0};  // waited_ as the busy handler began waiting for a statement
  std::chrono::nanoseconds busy_pause_{0};  // the busy handler's latest pause
  std::optional<Error> interrupted_;
  // The database file's mark and its -wal file's (database_moved), as last seen by the operation's waits;
  // nullopt before its first look.
  std::optional<std::array<std::optional<FileMark>, 2>> files_seen_;
  std::function<void()> test_on_busy_;
  std::function<void()> test_on_turn_wait_;
  // Takes the turn for the outermost Turn (turn_held_), or goes on without it.
  void take_turn();
  // Stops counting this connection as the process's holder of the file's turn, or its waiter for it.
  void release_claim();

  int turn_fd_ = -1;  // SQLite's descriptor of the file, or -1
  std::uint64_t turn_dev_ = 0;
  std::uint64_t turn_ino_ = 0;
  bool turn_in_memory_ = false;  // the file lies on tmpfs or ramfs
  bool turn_always_ = false;  // TurnPolicy::kAlways when the connection opened
  int turn_depth_ = 0;  // Turn objects alive on this connection
  bool turn_held_ = false;  // by this connection, in the kernel
  int turn_lane_ = 0;  // of the range held
  std::int64_t turn_length_ = 1;  // of the range held
  // By lane, the holder passed over last there, 0 for none; a holder is told by its range's length plus one
  // (turn_holder in connection.cc), so that 0 never names one. While it keeps that lane, this connection
  // takes its turns on the next one, and past the last runs on SQLite's locks without waiting.
  std::array<std::int64_t, kTurnLanes> passed_over_{};
};

}  // namespace corvane::sqlite
