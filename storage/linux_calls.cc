#include "storage/linux_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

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

// One reading of /proc/locks, to its end; nullopt when it cannot be opened.
std::optional<std::string> read_lock_list() {
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  // The kernel fills a read with a page of lines at most, whatever the buffer; a larger one only spares reads
  // where pages are larger.
  std::string chunk(std::size_t{1} << 16, '\0');
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The locks on the file with device `dev` and inode `ino` that `text` lists, each added to `found` unless
// already there.
void add_listed_locks(std::string_view text, dev_t dev, ino_t ino, std::vector<ListedLock>& found) {
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = std::min(text.find('\n', start), text.size());
    const std::string line(text.substr(start, end - start));
    // "1: POSIX  ADVISORY  WRITE 1234 08:02:5678 1073741824 1073742335", the last byte "EOF" for a lock
    // that runs to the end. A waiter's line has "->" before its kind, and so reads as none.
    char kind[16], mode[16], type[16], last[24];
    int pid = 0;
    unsigned major_number = 0, minor_number = 0;
    unsigned long inode = 0;
    long long first = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %d %x:%x:%lu %lld %23s", kind, mode, type, &pid, &major_number,
                    &minor_number, &inode, &first, last) != 9 ||
        ::makedev(major_number, minor_number) != dev || inode != ino) {
      continue;
    }
    ListedLock lock;
    if (::strcmp(kind, "FLOCK") == 0) {
      lock.kind = ListedLock::Kind::kFlock;
    } else if (::strcmp(kind, "POSIX") == 0) {
      lock.kind = ListedLock::Kind::kPosix;
    } else if (::strcmp(kind, "OFDLCK") == 0) {
      lock.kind = ListedLock::Kind::kOpenFileDescription;
    }
    lock.write = ::strcmp(type, "WRITE") == 0;
    lock.pid = pid;
    lock.first = static_cast<off_t>(first);
    if (::strcmp(last, "EOF") != 0) lock.last = static_cast<off_t>(std::strtoll(last, nullptr, 10));
    if (std::find(found.begin(), found.end(), lock) == found.end()) found.push_back(lock);
  }
}

}  // namespace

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

std::vector<ListedLock> listed_locks(dev_t dev, ino_t ino,
                                     const std::function<bool(const std::vector<ListedLock>&)>& enough) {
  // Rule: the kernel lists the locks as they are at each read of the list, a page of lines at a time, and
  // each read goes on from the count of lines the last one reached: a lock let go between two reads moves the
  // lines after it up, and one of them goes unlisted (or the list ends early). So the list is read again
  // until two readings in a row are alike, or the locks found are `enough`, up to kReadings times, and the
  // locks of every reading count. A lock held throughout is then missed only if every reading skipped it; one
  // let go meanwhile may be listed, as held a moment ago.
  constexpr int kReadings = 16;
  std::vector<ListedLock> found;
  std::optional<std::string> last;
  for (int reading = 0; reading < kReadings; ++reading) {
    std::optional<std::string> list = read_lock_list();
    if (!list) break;
    add_listed_locks(*list, dev, ino, found);
    if (list == last || (enough && enough(found))) break;
    last = std::move(list);
  }
  return found;
}

std::optional<pid_t> whole_file_lock_holder(dev_t dev, ino_t ino) {
  const auto is_flock = [](const ListedLock& lock) { return lock.kind == ListedLock::Kind::kFlock; };
  const std::vector<ListedLock> locks = listed_locks(dev, ino, [&](const std::vector<ListedLock>& found) {
    return std::any_of(found.begin(), found.end(), is_flock);
  });
  const auto holder = std::find_if(locks.begin(), locks.end(), is_flock);
  if (holder == locks.end()) return std::nullopt;
  return holder->pid;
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
