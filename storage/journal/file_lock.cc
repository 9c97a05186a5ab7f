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

// How long ago the link at `path` was made; nullopt when there is no link there.
std::optional<std::chrono::nanoseconds> link_age(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  const std::int64_t made = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(unix_nanos_now()) - made);
}

// Whether something other than a symbolic link is at `path`.
bool holds_other_than_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}

// The files whose lock the calling thread holds: an appender breaks a stale link while it holds the lock
// on the file, and taking it again on another descriptor would wait for itself.
thread_local std::vector<std::pair<dev_t, ino_t>> held_files;

bool held_by_this_thread(const struct stat& st) {
  return std::find(held_files.begin(), held_files.end(), std::pair{st.st_dev, st.st_ino}) != held_files.end();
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

}  // namespace

JournalFileSymlinkLock::JournalFileSymlinkLock(std::string file_path, std::chrono::nanoseconds stale_after,
                                               std::chrono::nanoseconds wait_budget)
    : file_path_(std::move(file_path)),
      lock_path_(file_path_ + ".lock"),
      stale_after_(stale_after),
      wait_budget_(wait_budget) {}

Status JournalFileSymlinkLock::acquire() {
  if (auto status = check_os_path(lock_path_); !status) return status;
  std::chrono::microseconds delay(1000);
  while (true) {
    if (::symlink(file_path_.c_str(), lock_path_.c_str()) == 0) return ok_status();
    if (errno != EEXIST) return link_error(lock_path_, file_path_, errno);
    if (holds_other_than_link(lock_path_)) {
      return Error(ErrorKind::kStorageError, "Failed to acquire the journal lock: " + quote_debug(lock_path_) +
                                                 " exists but is not a symbolic link, so no append can take it; "
                                                 "remove it if no program needs it");
    }
    auto broke = break_stale_link();
    if (!broke) return broke.error();
    if (*broke) continue;
    std::this_thread::sleep_for(delay);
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
  auto age = link_age(lock_path_);
  if (!age || *age < stale_after_) return false;
  const int fd = ::open(file_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(ErrorKind::kStorageError, "Failed to open a file: " + os_error_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error(ErrorKind::kStorageError, "Failed to open a file: " + os_error_text(err));
  }
  const bool already_held = held_by_this_thread(st);
  if (!already_held) {
    Result<bool> locked = lock_journal_file(fd, file_path_, st, wait_budget_);
    if (!locked || !*locked) {
      ::close(fd);
      if (!locked) return locked.error();
      return false;
    }
  }
  // Under the lock on the file no live appender of this system holds a link, and no other breaker
  // looks: the link found now, if still stale, is a dead holder's (or another program's past the grace).
  age = link_age(lock_path_);
  const bool broke = age && *age >= stale_after_ && ::unlink(lock_path_.c_str()) == 0;
  if (!already_held) unlock_journal_file(fd, st);
  ::close(fd);
  return broke;
}

Result<bool> lock_journal_file(int fd, const std::string& path, const struct stat& st,
                               std::chrono::nanoseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  // The waits stay short: a holder keeps the lock for one write and one sync.
  std::chrono::microseconds pause(50);
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      held_files.emplace_back(st.st_dev, st.st_ino);
      return true;
    }
    if (errno == EINTR) continue;
    // A file system without these locks: the link serialises the appends through each name, as it
    // always has.
    if (errno != EWOULDBLOCK) return false;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= budget) {
      const std::optional<pid_t> holder = whole_file_lock_holder(st.st_dev, st.st_ino);
      // Let go of since the last try: try again.
      if (!holder && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        held_files.emplace_back(st.st_dev, st.st_ino);
        return true;
      }
      return Error(ErrorKind::kStorageError,
                   "The journal " + quote_debug(path) + " stayed locked by " +
                       (holder ? "process " + std::to_string(*holder) : std::string("another process")) + " for " +
                       seconds_text(budget) +
                       " s, so nothing was appended; a process stopped while it appends (Ctrl-Z, a debugger) "
                       "holds the lock until it goes on or ends");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
  }
}

void unlock_journal_file(int fd, const struct stat& st) {
  (void)::flock(fd, LOCK_UN);
  const auto held = std::find(held_files.begin(), held_files.end(), std::pair{st.st_dev, st.st_ino});
  if (held != held_files.end()) held_files.erase(held);
}

std::unique_ptr<JournalFileLock> default_journal_file_lock(std::string file_path) {
  return std::make_unique<JournalFileSymlinkLock>(std::move(file_path));
}

}  // namespace corvane
