#include "storage/journal/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"
#include "storage/linux_calls.h"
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

// The files whose lock the calling thread holds, with when it began waiting for each: an appender breaks a
// stale link while it holds the lock on the file, and taking it again on another descriptor would wait for
// itself; its wait for the link is counted from the start of its wait for the file.
struct HeldFile {
  dev_t dev;
  ino_t ino;
  SteadyTime waited_from;
};
thread_local std::vector<HeldFile> held_files;

std::vector<HeldFile>::iterator held_entry(const struct stat& st) {
  return std::find_if(held_files.begin(), held_files.end(),
                      [&](const HeldFile& held) { return held.dev == st.st_dev && held.ino == st.st_ino; });
}

bool held_by_this_thread(const struct stat& st) { return held_entry(st) != held_files.end(); }

// When the calling thread began waiting for the lock on the file at `path`, if it holds it.
std::optional<SteadyTime> wait_start_of_held(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto held = held_entry(st);
  if (held == held_files.end()) return std::nullopt;
  return held->waited_from;
}

std::string seconds_text(std::chrono::nanoseconds duration) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "");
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

JournalFileSymlinkLock::JournalFileSymlinkLock(std::string file_path, std::chrono::nanoseconds stale_after,
                                               std::chrono::nanoseconds wait_budget)
    : file_path_(std::move(file_path)),
      lock_path_(file_path_ + ".lock"),
      stale_after_(stale_after),
      wait_budget_(wait_budget) {}

Status JournalFileSymlinkLock::acquire() {
  if (auto status = check_os_path(lock_path_); !status) return status;
  std::optional<SteadyTime> deadline;
  std::optional<WatchedLink> watched;
  std::chrono::microseconds delay(1000);
  while (true) {
    if (::symlink(file_path_.c_str(), lock_path_.c_str()) == 0) return ok_status();
    if (errno != EEXIST) return link_error(lock_path_, file_path_, errno);
    const std::optional<struct stat> there = look_at(lock_path_);
    if (there && !S_ISLNK(there->st_mode)) {
      return Error(ErrorKind::kStorageError, "Failed to acquire the journal lock: " + quote_debug(lock_path_) +
                                                 " exists but is not a symbolic link, so no append can take it; "
                                                 "remove it if no program needs it");
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    // An append's wait for the link is part of its wait for the lock, which began with its wait for the file.
    if (!deadline) deadline = wait_start_of_held(file_path_).value_or(now) + wait_budget_;
    if (there && !(watched && same_link(watched->link, *there))) watched = WatchedLink{*there, now};
    // A thread that does not hold the lock on the file yet waits for it within what is left of the budget.
    const auto budget_left = std::max<std::chrono::nanoseconds>(*deadline - now, std::chrono::nanoseconds(0));
    auto broke = break_if_stale(file_path_, lock_path_, stale_after_, budget_left, watched ? &*watched : nullptr);
    if (!broke) return broke.error();
    if (*broke) continue;
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) {
      return Error(ErrorKind::kStorageError,
                   "The journal " + quote_debug(file_path_) + " stayed locked by its lock link " +
                       quote_debug(lock_path_) + " for " + seconds_text(wait_budget_) +
                       " s, so nothing was appended; a program that shares the journal holds the link, or one "
                       "that ended left it: remove it if no program is appending");
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(delay, left));
    delay = std::min<std::chrono::microseconds>(delay * 2, std::chrono::seconds(1));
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
  const SteadyTime start = std::chrono::steady_clock::now();
  // Pauses from 1 ms, doubling to 128 ms: a holder keeps the lock for one write and one sync, but with many
  // appenders the lock is seldom free for long, and a waiter that tries again soon mostly finds another holder.
  // Waiting longer lets the appenders awake append in turn untroubled while the others sleep, where a waiter
  // sleeping in the kernel's queue of the lock's waiters (or polling every few tens of microseconds) was woken
  // for every append of every other process: many more wake-ups and CPU for the same wall time.
  std::chrono::microseconds pause(1000);
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    // A file system without these locks: the link serialises the appends through each name, as it always has.
    if (errno != EWOULDBLOCK) return false;
    const auto left = start + budget - std::chrono::steady_clock::now();
    if (left <= left.zero()) {
      const std::optional<pid_t> holder = whole_file_lock_holder(st.st_dev, st.st_ino);
      // The holder may have let go between the last try and the look at /proc/locks, which then names nobody:
      // one more try takes the lock it left, rather than failing with no holder to name.
      if (!holder && ::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      return Error(ErrorKind::kStorageError,
                   "The journal " + quote_debug(path) + " stayed locked by " +
                       (holder ? "process " + std::to_string(*holder) : std::string("another process")) + " for " +
                       seconds_text(budget) +
                       " s, so nothing was appended; a process stopped while it appends (Ctrl-Z, a debugger) "
                       "holds the lock until it goes on or ends");
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(128));
  }
  held_files.push_back(HeldFile{st.st_dev, st.st_ino, start});
  return true;
}

void unlock_journal_file(int fd, const struct stat& st) {
  (void)::flock(fd, LOCK_UN);
  const auto held = held_entry(st);
  if (held != held_files.end()) held_files.erase(held);
}

std::unique_ptr<JournalFileLock> default_journal_file_lock(std::string file_path) {
  return std::make_unique<JournalFileSymlinkLock>(std::move(file_path));
}

}  // namespace corvane
