#include "storage/linux_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace corvane {
namespace {

// One open-file-description lock request of `type` over `range`, asked again when a signal interrupts it.
int lock_request(int fd, int command, short type, FileRange range, struct flock* lock) {
  *lock = {};
  lock->l_type = type;
  lock->l_whence = SEEK_SET;
  lock->l_start = range.start;
  lock->l_len = range.length;
  int rc;
  do {
    rc = ::fcntl(fd, command, lock);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

// The magic number of the file system holding the file open at `fd`; nullopt when it cannot be read.
std::optional<unsigned long> file_system_magic(int fd) {
  struct statfs fs = {};
  if (::fstatfs(fd, &fs) != 0) return std::nullopt;
  return static_cast<unsigned long>(fs.f_type);
}

// Only interrupts the wait: the waiter reads the clock itself.
void on_lock_deadline(int) {}

bool lock_deadline_handler_is_ours() {
  struct sigaction current = {};
  return ::sigaction(lock_deadline_signal(), nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == on_lock_deadline;
}

// Whether the deadline's signal reaches this thread's handler, which is installed on the first call where the
// signal's disposition is the default. Asked on every wait: a program may take the signal later, or block it in
// the calling thread, and then its timer must not fire at all.
bool lock_deadline_signal_usable() {
  static const bool installed = [] {
    struct sigaction current = {};
    if (::sigaction(lock_deadline_signal(), nullptr, &current) != 0) return false;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return false;
    struct sigaction ours = {};
    ours.sa_handler = on_lock_deadline;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = 0;  // no SA_RESTART: the signal must end the flock(2) it lands in
    return ::sigaction(lock_deadline_signal(), &ours, nullptr) == 0;
  }();
  if (!installed || !lock_deadline_handler_is_ours()) return false;
  sigset_t blocked;
  return ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, lock_deadline_signal()) == 0;
}

timespec steady_timespec(std::chrono::steady_clock::time_point when) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  return timespec{static_cast<time_t>(since / 1000000000), static_cast<long>(since % 1000000000)};
}

}  // namespace

int lock_deadline_signal() { return SIGRTMAX - 3; }

WholeFileLockWait lock_whole_file_until(int fd, std::chrono::steady_clock::time_point deadline) {
  if (!lock_deadline_signal_usable()) return WholeFileLockWait::kCannotBound;
  struct sigevent event = {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = lock_deadline_signal();
  event._sigev_un._tid = ::gettid();  // glibc names this field sigev_notify_thread_id from 2.41 on
  timer_t timer;
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return WholeFileLockWait::kCannotBound;
  // std::chrono::steady_clock is CLOCK_MONOTONIC, so the timer and the waiter's look at the clock agree, and a
  // timer never fires early.
  struct itimerspec when = {};
  when.it_value = steady_timespec(deadline);
  when.it_interval = timespec{0, 10 * 1000 * 1000};
  if (::timer_settime(timer, TIMER_ABSTIME, &when, nullptr) != 0) {
    ::timer_delete(timer);
    return WholeFileLockWait::kCannotBound;
  }
  WholeFileLockWait result;
  int err = 0;
  while (true) {
    if (::flock(fd, LOCK_EX) == 0) {
      result = WholeFileLockWait::kHeld;
      break;
    }
    err = errno;
    if (err != EINTR) {
      result = WholeFileLockWait::kFailed;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result = WholeFileLockWait::kDeadlinePassed;
      break;
    }
  }
  // Deleting the timer also takes back a signal of its own still pending, so none reaches the caller's code.
  ::timer_delete(timer);
  errno = err;
  return result;
}

bool try_lock_range(int fd, FileRange range) {
  struct flock lock;
  return lock_request(fd, F_OFD_SETLK, F_WRLCK, range, &lock) == 0;
}

void unlock_range(int fd, FileRange range) {
  struct flock lock;
  (void)lock_request(fd, F_OFD_SETLK, F_UNLCK, range, &lock);
}

std::optional<FileRange> range_lock_holder(int fd, FileRange range) {
  struct flock lock;
  if (lock_request(fd, F_OFD_GETLK, F_WRLCK, range, &lock) != 0 || lock.l_type == F_UNLCK) return std::nullopt;
  return FileRange{lock.l_start, lock.l_len};
}

std::optional<pid_t> whole_file_lock_holder(dev_t dev, ino_t ino) {
  FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return std::nullopt;
  std::optional<pid_t> holder;
  char line[512];
  while (!holder && std::fgets(line, sizeof line, locks) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:02:5678 0 EOF"; a waiter's line has "->" before its kind.
    char kind[16], mode[16], type[16];
    int pid = 0;
    unsigned major_number = 0, minor_number = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%lu", kind, mode, type, &pid, &major_number, &minor_number,
                    &inode) == 7 &&
        ::strcmp(kind, "FLOCK") == 0 && ::makedev(major_number, minor_number) == dev && inode == ino) {
      holder = pid;
    }
  }
  std::fclose(locks);
  return holder;
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd != own) fds.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

bool on_memory_file_system(int fd) {
  const std::optional<unsigned long> magic = file_system_magic(fd);
  return magic && (*magic == TMPFS_MAGIC || *magic == RAMFS_MAGIC);
}

bool on_local_file_system(int fd) {
  switch (file_system_magic(fd).value_or(0)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC: return true;
    default: return false;
  }
}

std::size_t last_byte_at(std::string_view bytes, char byte) {
  // An empty view may have no data pointer at all, which memrchr must not be given.
  if (bytes.empty()) return std::string_view::npos;
  const void* found = ::memrchr(bytes.data(), byte, bytes.size());
  return found == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
}

}  // namespace corvane
