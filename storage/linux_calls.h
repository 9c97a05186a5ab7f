// The Linux-only calls the storages make, each behind one plainly named function. corvane builds and runs
// on Linux only, because its storages need what only Linux gives them. Open-file-description locks belong
// to one open of a file, not to the process: closing some other descriptor of the file leaves them alone,
// where it drops every POSIX record lock the process holds on the file (SQLite's included), and two opens
// in one process exclude each other like two processes. The SQLite storage takes its turns on SQLite's own
// descriptor of the file, which it finds among the process's descriptors in /proc/self/fd. The journal's
// appenders lock the file with flock(2); /proc/locks names the holder that a waiter gives up on, a journal's
// or SQLite's. The file system's
// magic number tells a file system in memory from one on disk, and a local one, where every append reaches a descriptor
// kept open, from a network file system or an overlay. memrchr finds a journal's last line feed.
#pragma once

#if !defined(__linux__)
#error "corvane builds on Linux only"
#endif

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

// `length` bytes of a file from offset `start`; a length of 0 runs to the end of the file's offsets.
struct FileRange {
  off_t start = 0;
  off_t length = 0;
};

// Takes an exclusive open-file-description lock on `range` of the file open at `fd`, without waiting, and
// returns true once it is held. On false errno says why: EAGAIN or EACCES when another open of the file
// holds a lock over part of the range; anything else where the lock cannot be had at all (a file opened
// read-only, a file system without such locks). A signal that interrupts the call does not end it.
bool try_lock_range(int fd, FileRange range);

// Gives up whatever lock the open file description of `fd` holds on `range` (a range it does not hold is
// no fault).
void unlock_range(int fd, FileRange range);

// The range of a lock that another open of the file (or another process's POSIX record lock) holds over
// part of `range`, such that an exclusive lock on `range` would be refused; nullopt when there is none, or
// when the question cannot be asked of `fd`. The open file description of `fd` never meets its own locks.
std::optional<FileRange> range_lock_holder(int fd, FileRange range);

// A lock held on a file, as /proc/locks lists it.
struct ListedLock {
  enum class Kind { kFlock, kPosix, kOpenFileDescription, kOther };
  Kind kind = Kind::kOther;
  bool write = false;
  pid_t pid = 0;  // -1 for an open-file-description lock, 0 for a process outside this PID namespace
  off_t first = 0;  // the first byte locked
  std::optional<off_t> last;  // the last byte locked; nullopt to the end of the file's offsets

  bool operator==(const ListedLock&) const = default;
};

// The locks held on the file with device `dev` and inode `ino`, from /proc/locks (requests still waiting
// are left out), each once; empty when there are none or the list cannot be read. Where others' locks come
// and go, the list is read several times (see the rule beside it), until `enough` says the locks found so
// far answer the caller, so that a lock held throughout is not missed.
std::vector<ListedLock> listed_locks(dev_t dev, ino_t ino,
                                     const std::function<bool(const std::vector<ListedLock>&)>& enough = {});

// The process holding a flock(2) lock on the file with device `dev` and inode `ino`, from /proc/locks;
// nullopt when none does or the list cannot be read.
std::optional<pid_t> whole_file_lock_holder(dev_t dev, ino_t ino);

// The descriptors open in this process, in increasing order, from /proc/self/fd: the one that reads the
// list is not among them. Empty where there is no /proc.
std::vector<int> open_descriptors();

// Whether the file open at `fd` lies in memory, on tmpfs or ramfs; false when that cannot be told.
bool on_memory_file_system(int fd);

// Whether the file open at `fd` lies on a local file system known to pass every process's appends to a
// descriptor kept open on the file as soon as they are written: ext2/3/4, XFS, Btrfs, F2FS or tmpfs.
// False for any other (a network file system promises that only to a new open; an overlay may move a
// written file to another layer than the one a descriptor opened before holds), and when it cannot be told.
bool on_local_file_system(int fd);

// The offset of the last `byte` in `bytes`, or std::string_view::npos when there is none.
std::size_t last_byte_at(std::string_view bytes, char byte);

}  // namespace corvane
