#include "storage/linux_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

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
