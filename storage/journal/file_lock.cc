#include "storage/journal/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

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

// Where the ranges of the appenders' locks on the journal file begin: far past any journal's size, so that
// no lock another program takes on the journal's bytes meets them. A range runs from there plus the
// millisecond its lock was taken at to the end of the file's offsets, so that any two ranges overlap.
constexpr off_t kAppendRangeBase = off_t{1} << 62;

off_t append_range_start(std::uint64_t unix_nanos) {
  return kAppendRangeBase + static_cast<off_t>(unix_nanos / 1000000);
}

// A lock link that cannot be made (a folder that cannot be written, a name too long): the link, the journal
// it locks, and why.
Error link_error(const std::string& lock_path, const std::string& file_path, int err) {
  return Error(ErrorKind::kStorageError, "Failed to create a symlink filej " + quote_debug(lock_path) +
                                             " to lock the journal " + quote_debug(file_path) + ": " +
                                             os_error_text(err));
}

}  // namespace

JournalFileSymlinkLock::JournalFileSymlinkLock(std::string file_path, std::chrono::nanoseconds stale_after)
    : file_path_(std::move(file_path)), lock_path_(file_path_ + ".lock"), stale_after_(stale_after) {}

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
    // A failed break only means waiting on; the next round looks again.
    if (auto broke = break_stale_link(); broke && *broke) continue;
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
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int err = errno;
    ::close(fd);
    return Error(ErrorKind::kStorageError, "Failed to lock a file: " + os_error_text(err));
  }
  // Another breaker may have removed the link while this one waited, and a new holder made a fresh one:
  // only a link that is still stale is removed.
  age = link_age(lock_path_);
  const bool broke = age && *age >= stale_after_ && ::unlink(lock_path_.c_str()) == 0;
  ::close(fd);  // releases the advisory lock
  return broke;
}

bool lock_journal_file(int fd, std::chrono::nanoseconds stale_after, std::optional<std::uint64_t> now) {
  // The waits stay short: a holder keeps the lock for one write and one sync.
  std::chrono::microseconds pause(50);
  while (true) {
    if (try_lock_range(fd, {append_range_start(now ? *now : unix_nanos_now()), 0})) return true;
    // A file system without these locks: the link serialises the appends through each name, as it
    // always has.
    if (errno != EAGAIN && errno != EACCES) return false;
    if (const std::optional<FileRange> holder = range_lock_holder(fd, {kAppendRangeBase, 0})) {
      // A range below the base is no appender's: another program's lock on the whole file, which no
      // appender waits for either.
      const std::int64_t held_ms = static_cast<std::int64_t>(unix_nanos_now() / 1000000) -
                                   static_cast<std::int64_t>(holder->start - kAppendRangeBase);
      if (holder->start < kAppendRangeBase ||
          held_ms >= std::chrono::duration_cast<std::chrono::milliseconds>(stale_after).count()) {
        return false;
      }
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
  }
}

void unlock_journal_file(int fd) { unlock_range(fd, {kAppendRangeBase, 0}); }

std::unique_ptr<JournalFileLock> default_journal_file_lock(std::string file_path) {
  return std::make_unique<JournalFileSymlinkLock>(std::move(file_path));
}

}  // namespace corvane
