#include "storage/journal/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"
#include "storage/linux_calls.h"
#include "storage/lock_wait.h"
#include "storage/os_error.h"
#include "storage/thread_and_clock.h"

namespace corvane {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// What lstat says of `path`; nullopt when nothing is there (or it cannot be looked at).
std::optional<struct stat> look_at(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The link at `path`; nullopt when there is no link there.
std::optional<struct stat> look_at_link(const std::string& path) {
  std::optional<struct stat> st = look_at(path);
  if (st && !S_ISLNK(st->st_mode)) return std::nullopt;
  return st;
}

// How long ago, by the wall clock, `link` was made: negative for a link dated ahead.
std::chrono::nanoseconds age_by_date(const struct stat& link) {
  const std::int64_t made = static_cast<std::int64_t>(link.st_mtim.tv_sec) * 1000000000 + link.st_mtim.tv_nsec;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(unix_nanos_now()) - made);
}

// A link that a waiter has seen at the lock path without a break since `since`. A holder's link is a new one
// each time (a new inode, made at a new time), so one seen unchanged for the grace period was held that long.
struct WatchedLink {
  struct stat link;
  SteadyTime since;
};

bool same_link(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether `link` is older than `stale_after`: by its date, or, for a link dated ahead (a clock stepped back
// since it was made; another host's clock running ahead on a shared file system), by how long `watched` has
// seen it unchanged, which no clock can move.
bool stale(const struct stat& link, const WatchedLink* watched, std::chrono::nanoseconds stale_after) {
  if (age_by_date(link) >= stale_after) return true;
  return watched != nullptr && same_link(watched->link, link) &&
         std::chrono::steady_clock::now() - watched->since >= stale_after;
}

// What the process's waits have done so far (test_journal_wait_counts).
std::atomic<std::uint64_t> g_pauses{0};
std::atomic<std::int64_t> g_waited_ns{0};

// A wait's pace (JournalWaitPace) and what its budget counts (WaitedTime). Rule: the budget counts from the
// journal's last change on: a wait fails only once nothing was appended for the whole budget, whoever holds
// the lock or its link meanwhile (a program that only renews the link makes no progress).
class Waiter {
 public:
  Waiter(std::chrono::nanoseconds top, bool ranked, std::chrono::nanoseconds waited_before)
      : pace_(top, ranked), waited_before_(waited_before) {}

  // After each failed try, with what the journal looked like then (file_mark): each holder of this system
  // writes to it, so a change seen between two tries means that the lock changed hands and the journal's
  // appends make progress. The clock is read from the first failed try on: a lock had at the first try
  // costs none.
  void looked(const std::optional<FileMark>& mark, bool held_back = false) {
    const bool changed = waited_.has_value() && !(mark == seen_);
    if (!waited_) waited_.emplace();
    seen_ = mark;
    pace_.looked(changed, held_back);
    if (!changed) return;
    waited_before_ = std::chrono::nanoseconds(0);
    waited_->restart();
  }

  std::chrono::nanoseconds waited() const {
    return waited_before_ + (waited_ ? waited_->waited() : std::chrono::nanoseconds(0));
  }
  int rank() const { return pace_.rank(); }

  // Sleeps the next pause, cut to `left`, and counts it; the interrupt hook's error when it ends the wait.
  // The hook is asked before the pause, just after the look: it is told of a change of the journal as soon
  // as one is seen, however long the pauses have grown. REQUIRES: looked() was called.
  Status pause(std::chrono::nanoseconds left) {
    if (Status go_on = waited_->interrupted(); !go_on) return go_on;
    const std::chrono::nanoseconds planned = pace_.next(left);
    std::this_thread::sleep_for(planned);
    const std::chrono::nanoseconds counted = waited_->count(planned);
    g_pauses.fetch_add(1, std::memory_order_relaxed);
    g_waited_ns.fetch_add(counted.count(), std::memory_order_relaxed);
    return ok_status();
  }

 private:
  JournalWaitPace pace_;
  std::chrono::nanoseconds waited_before_;
  std::optional<WaitedTime> waited_;
  std::optional<FileMark> seen_;
};

// A POSIX lock request on the sign byte of `rank` (1 to kRanks), or (`above`) on the span of the ranks
// above `rank`; the answer (for F_SETLK, `type` when it was granted, else F_UNLCK).
struct flock sign_request(int fd, int command, short type, int rank, bool above) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kJournalWaitersSignByte + (above ? rank : rank - 1);
  lock.l_len = above ? JournalWaitPace::kRanks - rank : 1;
  if (::fcntl(fd, command, &lock) != 0) lock.l_type = F_UNLCK;
  return lock;
}

// A starving waiter's sign of its rank (kJournalWaitersSignByte), shown while this object lives. Where it
// cannot be shown (another program's lock over that byte, a file system without such locks), the waiter
// waits without it. A POSIX lock is the process's: another thread of it that closes an open of the journal
// takes it down, and the waiter goes on waiting without it.
class WaitersSign {
 public:
  explicit WaitersSign(int fd) : fd_(fd) {}
  WaitersSign(const WaitersSign&) = delete;
  WaitersSign& operator=(const WaitersSign&) = delete;
  ~WaitersSign() { show(0); }

  // Shows `rank` in place of the rank shown so far; 0 for none.
  void show(int rank) {
    if (rank == shown_) return;
    if (rank > 0 && sign_request(fd_, F_SETLK, F_RDLCK, rank, false).l_type != F_RDLCK) return;
    if (shown_ > 0) (void)sign_request(fd_, F_SETLK, F_UNLCK, shown_, false);
    shown_ = rank;
  }

 private:
  int fd_;
  int shown_ = 0;
};

// Whether process `pid` is stopped (Ctrl-Z, a debugger), by /proc; false when that cannot be told.
bool process_stopped(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat_file, text);
  // "pid (name) state ...": the name may hold spaces and parentheses, the state follows the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] == 'T' || text[close + 2] == 't';
}

// The files whose lock the calling thread holds, with what the budget had counted of its wait for each:
// an appender breaks a stale link while it holds the lock on the file, and taking it again on another
// descriptor would wait for itself; its wait for the link goes on from its wait for the file.
struct HeldFile {
  dev_t dev;
  ino_t ino;
  std::chrono::nanoseconds waited;
};
thread_local std::vector<HeldFile> held_files;

std::vector<HeldFile>::iterator held_entry(const struct stat& st) {
  return std::find_if(held_files.begin(), held_files.end(),
                      [&](const HeldFile& held) { return held.dev == st.st_dev && held.ino == st.st_ino; });
}

bool held_by_this_thread(const struct stat& st) { return held_entry(st) != held_files.end(); }

// What the budget counted of the calling thread's wait for the lock on the file at `path`, if it holds it.
std::chrono::nanoseconds waited_for_held(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::chrono::nanoseconds(0);
  const auto held = held_entry(st);
  return held == held_files.end() ? std::chrono::nanoseconds(0) : held->waited;
}

std::string seconds_text(std::chrono::nanoseconds duration) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "");
}

// The error of a wait for the lock on the journal at `path` that `holder` kept for the whole `budget`.
std::string held_too_long(const std::string& path, std::optional<pid_t> holder, std::chrono::nanoseconds budget) {
  std::string text = "The journal " + quote_debug(path) + " stayed locked by " +
                     (holder ? "process " + std::to_string(*holder) : std::string("another process")) + " for " +
                     seconds_text(budget) + " s, so nothing was appended; ";
  if (holder && !process_stopped(*holder)) {
    return text +
           "that process is running: it waits for a lock link left in place, or it is another program "
           "that locks the journal";
  }
  return text + "a process stopped while it appends (Ctrl-Z, a debugger) holds the lock until it goes on or ends";
}

// A lock link that cannot be made (a folder that cannot be written, a name too long): the link, the journal
// it locks, and why.
Error link_error(const std::string& lock_path, const std::string& file_path, int err) {
  return Error(ErrorKind::kStorageError, "Failed to create a symlink filej " + quote_debug(lock_path) +
                                             " to lock the journal " + quote_debug(file_path) + ": " +
                                             os_error_text(err));
}

// Removes the link at `lock_path` when it is stale, under the lock on the journal file (see
// JournalFileSymlinkLock::break_stale_link).
Result<bool> break_if_stale(const std::string& file_path, const std::string& lock_path,
                            std::chrono::nanoseconds stale_after, std::chrono::nanoseconds budget,
                            const WatchedLink* watched) {
  std::optional<struct stat> link = look_at_link(lock_path);
  if (!link || !stale(*link, watched, stale_after)) return false;
  const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(ErrorKind::kStorageError, "Failed to open a file: " + os_error_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error(ErrorKind::kStorageError, "Failed to open a file: " + os_error_text(err));
  }
  const bool already_held = held_by_this_thread(st);
  if (!already_held) {
    Result<bool> locked = lock_journal_file(fd, file_path, st, budget);
    if (!locked || !*locked) {
      ::close(fd);
      if (!locked) return locked.error();
      return false;
    }
  }
  // Under the lock on the file no live appender of this system holds a link, and no other breaker
  // looks: the link found now, if still stale, is a dead holder's (or another program's past the grace).
  link = look_at_link(lock_path);
  const bool broke = link && stale(*link, watched, stale_after) && ::unlink(lock_path.c_str()) == 0;
  if (!already_held) unlock_journal_file(fd, st);
  ::close(fd);
  return broke;
}

}  // namespace

void JournalWaitPace::looked(bool changed, bool held_back) {
  if (changed) since_change_ = std::chrono::nanoseconds(0);
  if ((changed && rank() > 0) || (held_back && !held_back_)) next_ = kShort;
  held_back_ = held_back;
}

std::chrono::nanoseconds JournalWaitPace::next(std::chrono::nanoseconds left) {
  const bool prompt = rank() > 0 && since_change_ < kSettled;
  const std::chrono::nanoseconds pause = std::min(next_, prompt ? std::min(kStarvingTop, top_) : top_);
  next_ = pause * 2;
  paused_ += pause;
  since_change_ += pause;
  return std::clamp(left, std::chrono::nanoseconds(0), pause);
}

int JournalWaitPace::rank() const {
  if (!ranked_ || paused_ < kStarving) return 0;
  return static_cast<int>(std::min<std::int64_t>(kRanks, 1 + (paused_ - kStarving) / kRankStep));
}

std::optional<pid_t> journal_waiter_ranked_above(int fd, int rank) {
  if (rank >= JournalWaitPace::kRanks) return std::nullopt;
  const struct flock lock = sign_request(fd, F_GETLK, F_WRLCK, rank, /*above=*/true);
  // A lock of one byte that meets the span asked about lies within it: at a higher rank's place.
  if (lock.l_type != F_RDLCK || lock.l_pid <= 0 || lock.l_len != 1) return std::nullopt;
  // Looking at /proc costs more than the look at the lock: a verdict serves its thread for a while. A waiter
  // stopped within that is held back for a little longer; one that goes on is held back for again after it.
  struct Verdict {
    pid_t pid = 0;
    bool stopped = false;
    std::chrono::steady_clock::time_point at;
  };
  thread_local Verdict verdict;
  const auto now = std::chrono::steady_clock::now();
  if (verdict.pid != lock.l_pid || now - verdict.at > std::chrono::milliseconds(50)) {
    verdict = Verdict{lock.l_pid, process_stopped(lock.l_pid), now};
  }
  if (verdict.stopped) return std::nullopt;
  return lock.l_pid;
}

JournalFileSymlinkLock::JournalFileSymlinkLock(std::string file_path, std::chrono::nanoseconds stale_after,
                                               std::chrono::nanoseconds wait_budget)
    : file_path_(std::move(file_path)),
      lock_path_(file_path_ + ".lock"),
      stale_after_(stale_after),
      wait_budget_(wait_budget) {}

Status JournalFileSymlinkLock::acquire() {
  if (auto status = check_os_path(lock_path_); !status) return status;
  std::optional<Waiter> pace;
  std::optional<WatchedLink> watched;
  while (true) {
    if (::symlink(file_path_.c_str(), lock_path_.c_str()) == 0) return ok_status();
    if (errno != EEXIST) return link_error(lock_path_, file_path_, errno);
    const std::optional<struct stat> there = look_at(lock_path_);
    if (there && !S_ISLNK(there->st_mode)) {
      return Error(ErrorKind::kStorageError, "Failed to acquire the journal lock: " + quote_debug(lock_path_) +
                                                 " exists but is not a symbolic link, so no append can take it; "
                                                 "remove it if no program needs it");
    }
    // An append's wait for the link is part of its wait for the lock, which began with its wait for the file.
    if (!pace) pace.emplace(JournalWaitPace::kLinkTop, /*ranked=*/false, waited_for_held(file_path_));
    // The budget restarts only when the journal grew: a link that changes hands with nothing appended (a
    // program renewing its claim) keeps a wait no longer than one that stays.
    pace->looked(file_mark(file_path_));
    if (there && !(watched && same_link(watched->link, *there))) {
      watched = WatchedLink{*there, std::chrono::steady_clock::now()};
    }
    // A thread that does not hold the lock on the file yet waits for it within what is left of the budget.
    const auto left = std::max<std::chrono::nanoseconds>(wait_budget_ - pace->waited(), std::chrono::nanoseconds(0));
    auto broke = break_if_stale(file_path_, lock_path_, stale_after_, left, watched ? &*watched : nullptr);
    if (!broke) return broke.error();
    if (*broke) continue;
    if (pace->waited() >= wait_budget_) {
      return Error(ErrorKind::kStorageError,
                   "The journal " + quote_debug(file_path_) + " stayed locked by its lock link " +
                       quote_debug(lock_path_) + " for " + seconds_text(wait_budget_) +
                       " s, so nothing was appended; a program that shares the journal holds the link, or one "
                       "that ended left it: remove it if no program is appending");
    }
    if (auto status = pace->pause(wait_budget_ - pace->waited()); !status) return status;
  }
}

Status JournalFileSymlinkLock::release() {
  const std::string unique = lock_path_ + "." + std::to_string(unix_nanos_now()) + "-" + thread_identity() + ".rename";
  // Renaming first means the lock path is free the moment the link moves, whatever the removal does.
  if (::rename(lock_path_.c_str(), unique.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(unique.c_str());
    return Error(ErrorKind::kStorageError, "Failed to rename lock file: " + os_error_text(err));
  }
  if (::unlink(unique.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(unique.c_str());
    return Error(ErrorKind::kStorageError, "Failed to remove rename file: " + os_error_text(err));
  }
  return ok_status();
}

Result<bool> JournalFileSymlinkLock::break_stale_link() {
  return break_if_stale(file_path_, lock_path_, stale_after_, wait_budget_, nullptr);
}

Result<bool> lock_journal_file(int fd, const std::string& path, const struct stat& st,
                               std::chrono::nanoseconds budget) {
  // A holder keeps the lock for one write and one sync. Waiters poll at JournalWaitPace's pace rather than sleep
  // in the kernel's queue of the lock's waiters, which wakes every one of them at every release and hands the
  // lock round them all: there every call waits for the others' turns, where here most calls take the lock at
  // once. What polling risks, a waiter that loses turn after turn, the starving waiters' ranks bound.
  Waiter pace(JournalWaitPace::kFileTop, /*ranked=*/true, std::chrono::nanoseconds(0));
  WaitersSign sign(fd);
  while (true) {
    const bool held_back = journal_waiter_ranked_above(fd, pace.rank()).has_value();
    if (!held_back) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      // A file system without these locks: the link serialises the appends through each name, as it always has.
      if (errno != EWOULDBLOCK) return false;
    }
    pace.looked(file_mark(fd), held_back);
    sign.show(pace.rank());
    if (pace.waited() >= budget) {
      const std::optional<pid_t> holder = whole_file_lock_holder(st.st_dev, st.st_ino);
      // The holder may have let go between the last try and the look at /proc/locks, which then names nobody:
      // one more try takes the lock it left, rather than failing with no holder to name.
      if (!holder && ::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      return Error(ErrorKind::kStorageError, held_too_long(path, holder, budget));
    }
    if (auto status = pace.pause(budget - pace.waited()); !status) return status.error();
  }
  held_files.push_back(HeldFile{st.st_dev, st.st_ino, pace.waited()});
  return true;
}

void unlock_journal_file(int fd, const struct stat& st) {
  (void)::flock(fd, LOCK_UN);
  const auto held = held_entry(st);
  if (held != held_files.end()) held_files.erase(held);
}

JournalWaitCounts test_journal_wait_counts() {
  return {g_pauses.load(std::memory_order_relaxed),
          std::chrono::nanoseconds(g_waited_ns.load(std::memory_order_relaxed))};
}

std::unique_ptr<JournalFileLock> default_journal_file_lock(std::string file_path) {
  return std::make_unique<JournalFileSymlinkLock>(std::move(file_path));
}

}  // namespace corvane
