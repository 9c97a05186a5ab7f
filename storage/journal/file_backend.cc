#include "storage/journal/file_backend.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <simdjson.h>

#include "storage/journal/file_lock.h"
#include "storage/os_error.h"

namespace corvane {
namespace {

Error os_error(std::string_view what, int err) {
  return Error(ErrorKind::kStorageError, std::string(what) + os_error_text(err));
}

// Runs `f` when the scope ends.
template <typename F>
class AtExit {
 public:
  explicit AtExit(F f) : f_(std::move(f)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() { f_(); }

 private:
  F f_;
};

// Reads a file line by line through one buffer, from a byte offset on. The file ends for it at `limit`
// when that falls between buffers: its caller takes no line past it, and need not ask for more.
class LineReader {
 public:
  LineReader(int fd, std::uint64_t offset, std::uint64_t limit)
      : fd_(fd), offset_(static_cast<off_t>(offset)), limit_(limit) {}

  // The next line, line feed included, or the rest of the file when no line feed follows; its bytes go
  // to `line` only when `keep`. Returns the line's length, 0 at the end of the file, or the read error.
  Result<std::size_t> next(std::string& line, bool keep, bool* ends_in_newline) {
    std::size_t length = 0;
    *ends_in_newline = false;
    while (true) {
      if (pos_ == end_) {
        if (static_cast<std::uint64_t>(offset_) >= limit_) return length;
        ssize_t n;
        do {
          n = ::pread(fd_, buf_, sizeof buf_, offset_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return os_error("Failed to read log file: ", errno);
        if (n == 0) return length;
        offset_ += n;
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* start = buf_ + pos_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
      const std::size_t take = newline ? static_cast<std::size_t>(newline - start) + 1 : end_ - pos_;
      if (keep) {
        // Room for the JSON validator's padding, so that decoding does not copy the line again.
        if (line.empty()) line.reserve(take + simdjson::SIMDJSON_PADDING);
        line.append(start, take);
      }
      length += take;
      pos_ += take;
      if (newline) {
        *ends_in_newline = true;
        return length;
      }
    }
  }

 private:
  int fd_;
  off_t offset_;  // of the byte after the buffer's last
  std::uint64_t limit_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  char buf_[8192];
};

// Cuts the file, `size` bytes long, back to just after its last line feed, dropping an unfinished last
// line. Returns the size the file is left with.
Result<off_t> cut_unfinished_tail(int fd, off_t size) {
  off_t end = size;
  char buf[8192];
  while (end > 0) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof buf));
    const auto want = static_cast<std::size_t>(end - start);
    ssize_t n;
    do {
      n = ::pread(fd, buf, want, start);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return os_error("Failed to cut an unfinished last line: ", errno);
    if (static_cast<std::size_t>(n) < want) break;  // the file shrank under us; leave it alone
    const void* newline = ::memrchr(buf, '\n', want);
    if (newline != nullptr) {
      end = start + static_cast<off_t>(static_cast<const char*>(newline) - buf) + 1;
      break;
    }
    end = start;
  }
  if (end == size) return end;
  if (::ftruncate(fd, end) != 0) return os_error("Failed to cut an unfinished last line: ", errno);
  return end;
}

// The same, after a failed write, from the size the file has now.
void cut_after_failed_write(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0) (void)cut_unfinished_tail(fd, st.st_size);
}

// Whether every process's appends to a file on this file system reach a descriptor kept open on it as
// soon as they are written. A network file system promises that only to a new open, and an overlay may
// move a written file to another layer than the one a descriptor opened before holds.
bool keeps_descriptors(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC: return true;
    default: return false;
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<std::unique_ptr<JournalFileBackend>> JournalFileBackend::open(std::string path,
                                                                     std::unique_ptr<JournalFileLock> lock) {
  if (auto status = check_os_path(path); !status) return status.error();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Never O_TRUNC: another process may have created the file and appended to it since the stat.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Error(ErrorKind::kStorageError, os_error_text(errno));
    ::close(fd);
  }
  if (!lock) lock = default_journal_file_lock(path);
  return std::unique_ptr<JournalFileBackend>(new JournalFileBackend(std::move(path), std::move(lock)));
}

JournalFileBackend::~JournalFileBackend() { forget_file(); }

bool JournalFileBackend::still_holds_file() const {
  struct stat held;
  return fd_ >= 0 && ::fstat(fd_, &held) == 0 && same_file(held, kept_);
}

void JournalFileBackend::forget_file() {
  // A descriptor that no longer names the kept file was closed behind this backend's back (a daemon
  // closes every descriptor after fork) and its number may serve another file now: it is left alone.
  if (still_holds_file()) ::close(fd_);
  fd_ = -1;
  whole_up_to_.reset();
  appended_.clear();
}

Result<JournalFileBackend::Opened> JournalFileBackend::open_file(bool for_append, const struct stat* looked_up) {
  Opened opened{-1, {}};
  if (fd_ >= 0 && !still_holds_file()) forget_file();
  if (fd_ >= 0) {
    if (looked_up != nullptr) {
      opened.st = *looked_up;
    } else if (::stat(path_.c_str(), &opened.st) != 0) {
      const int err = errno;
      forget_file();
      return Error(ErrorKind::kStorageError, os_error_text(err));
    }
    if (same_file(kept_, opened.st) && (fd_writable_ || !for_append)) {
      opened.fd = fd_;
      return opened;
    }
    forget_file();
  }
  // A read tries for write access too, so that the descriptor it keeps serves appends as well; a file
  // this process may only read is read all the same.
  bool writable = true;
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0 && !for_append) {
    writable = false;
    fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return Error(ErrorKind::kStorageError, os_error_text(errno));
  if (::fstat(fd, &opened.st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error(ErrorKind::kStorageError, os_error_text(err));
  }
  opened.fd = fd;
  if (keeps_descriptors(fd)) {
    fd_ = fd;
    fd_writable_ = writable;
    kept_ = opened.st;
  }
  return opened;
}

void JournalFileBackend::done_with(int fd) {
  if (fd != fd_) ::close(fd);
}

void JournalFileBackend::passed_line(std::uint64_t line_number, std::uint64_t offset) {
  if (line_number > last_line_) {
    last_line_ = line_number;
    last_offset_ = offset;
  }
  if (line_number % kLinesPerOffset == 0 && line_number / kLinesPerOffset == offsets_.size()) {
    offsets_.push_back(offset);
  }
}

Status JournalFileBackend::read_logs(std::uint64_t from, const std::function<Status(JournalLog)>& callback) {
  std::vector<JournalLog> own = std::exchange(appended_, {});
  if (!own.empty() && fd_ >= 0 && from >= last_line_ && last_offset_ <= appended_at_) {
    return read_through_own(from, callback, std::move(own));
  }
  // Most reads come right before a write and find nothing new: the path still naming the kept file at
  // the size read up to is enough to tell, without looking at the descriptor, which is not read.
  struct stat looked_up;
  bool have_looked_up = false;
  if (fd_ >= 0 && from >= last_line_) {
    have_looked_up = ::stat(path_.c_str(), &looked_up) == 0;
    if (have_looked_up && same_file(looked_up, kept_) && S_ISREG(looked_up.st_mode) &&
        static_cast<std::uint64_t>(looked_up.st_size) == last_offset_) {
      return ok_status();
    }
  }

  auto opened = open_file(/*for_append=*/false, have_looked_up ? &looked_up : nullptr);
  if (!opened) return opened.error();
  const int fd = opened->fd;
  AtExit give_back([this, fd] { done_with(fd); });

  std::uint64_t line_number = last_line_;
  std::uint64_t offset = last_offset_;
  if (from < last_line_) {
    const std::uint64_t block = from / kLinesPerOffset;
    line_number = block < offsets_.size() ? block * kLinesPerOffset : 0;
    offset = block < offsets_.size() ? offsets_[block] : 0;
  }
  const auto size = static_cast<std::uint64_t>(opened->st.st_size);
  // Whatever else is at the path (a directory, a device) is read to find out what reading it gives.
  if (!S_ISREG(opened->st.st_mode)) return read_lines(fd, from, line_number, offset, size, false, callback);
  // Nothing new since the last read: the common case of a read right before a write.
  if (size == offset) return ok_status();
  return read_lines(fd, from, line_number, offset, size, true, callback);
}

Status JournalFileBackend::read_lines(int fd, std::uint64_t from, std::uint64_t line_number, std::uint64_t offset,
                                      std::uint64_t size, bool size_is_end,
                                      const std::function<Status(JournalLog)>& callback, bool followed) {
  // Only lines that lay wholly inside the size seen at the start are read: later bytes may be half written.
  std::int64_t budget = static_cast<std::int64_t>(size) - static_cast<std::int64_t>(offset);
  std::optional<Error> pending;
  LineReader reader(fd, offset, size_is_end ? size : std::numeric_limits<std::uint64_t>::max());
  while (true) {
    std::string line;
    bool complete = false;
    auto length = reader.next(line, line_number >= from, &complete);
    if (!length) return length.error();
    if (*length == 0 || static_cast<std::int64_t>(*length) > budget) break;
    // A damaged line is an error only once a line follows it; the counters never pass it, so every
    // later read stops there again.
    if (pending) return std::move(*pending);
    budget -= static_cast<std::int64_t>(*length);
    if (!complete) {
      pending = Error(ErrorKind::kStorageError, "Invalid log format.");
      ++line_number;
      continue;
    }
    if (line_number >= from) {
      auto log = decode_log_line(std::move(line));
      if (!log) {
        pending = std::move(log).error();
        ++line_number;
        continue;
      }
      if (auto status = callback(std::move(*log)); !status) return status;
    }
    offset += *length;
    passed_line(++line_number, offset);
  }
  if (followed && pending) return std::move(*pending);
  return ok_status();
}

Status JournalFileBackend::read_through_own(std::uint64_t from, const std::function<Status(JournalLog)>& callback,
                                            std::vector<JournalLog> own) {
  // Other processes' lines before the batch come from the file; the batch follows them, so a damaged
  // line among them is an error now.
  if (auto status = read_lines(fd_, from, last_line_, last_offset_, appended_at_, true, callback, true); !status) {
    return status;
  }
  // The batch's lines are read from the file by the next read, should the lines before it not end where
  // the batch begins (nothing this process wrote could make them).
  if (last_offset_ != appended_at_) return ok_status();
  std::uint64_t offset = last_offset_;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (last_line_ >= from) {
      if (auto status = callback(std::move(own[i])); !status) return status;
    }
    offset += appended_lengths_[i];
    passed_line(last_line_ + 1, offset);
  }
  return ok_status();
}

Status JournalFileBackend::append_logs(std::span<const JournalLog> logs) {
  if (auto status = lock_->acquire(); !status) return status;
  Status result = write_locked(logs);
  // A failed release leaves the link behind; the lock treats it as stale once its grace has passed.
  (void)lock_->release();
  return result;
}

Status JournalFileBackend::write_locked(std::span<const JournalLog> logs) {
  appended_.clear();
  const std::string bytes = encode_logs(logs);
  // Read access too: finding the last line feed of an unfinished last line reads the file's end.
  auto opened = open_file(/*for_append=*/true);
  if (!opened) return Error(ErrorKind::kStorageError, "Failed to open a file: " + opened.error().message());
  const int fd = opened->fd;
  AtExit give_back([this, fd] { done_with(fd); });

  auto size = static_cast<off_t>(opened->st.st_size);
  if (fd != fd_ || whole_up_to_ != static_cast<std::uint64_t>(size)) {
    auto cut = cut_unfinished_tail(fd, size);
    if (!cut) return cut.error();
    size = *cut;
  }
  whole_up_to_.reset();

  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, INT_MAX);
    const ssize_t n = ::write(fd, bytes.data() + written, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error error = n == 0 ? Error(ErrorKind::kStorageError, "Failed to write logs: failed to write whole buffer")
                           : os_error("Failed to write logs: ", errno);
      cut_after_failed_write(fd);
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  int synced;
  do {
    synced = ::fsync(fd);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return os_error("Failed to fsync: ", errno);
  if (fd != fd_) return ok_status();
  // Appenders hold the lock, so the batch went right after the `size` bytes.
  whole_up_to_ = static_cast<std::uint64_t>(size) + bytes.size();
  appended_lengths_.clear();
  for (std::size_t start = 0, end; start < bytes.size(); start = end) {
    end = std::min(bytes.find('\n', start), bytes.size() - 1) + 1;
    appended_lengths_.push_back(end - start);
  }
  // One line per record, as the encoder writes them; anything else is read from the file like others' lines.
  if (appended_lengths_.size() == logs.size()) {
    appended_.assign(logs.begin(), logs.end());
    appended_at_ = static_cast<std::uint64_t>(size);
  }
  return ok_status();
}

}  // namespace corvane
