#include "storage/journal/file_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include <simdjson.h>

#include "storage/journal/file_lock.h"
#include "storage/os_error.h"

namespace corvane {
namespace {

Error os_error(std::string_view what, int err) {
  return Error(ErrorKind::kStorageError, std::string(what) + os_error_text(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a file line by line through one buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, line feed included, or the rest of the file when no line feed follows; its bytes go
  // to `line` only when `keep`. Returns the line's length, 0 at the end of the file, or the read error.
  Result<std::size_t> next(std::string& line, bool keep, bool* ends_in_newline) {
    std::size_t length = 0;
    *ends_in_newline = false;
    while (true) {
      if (pos_ == end_) {
        ssize_t n;
        do {
          n = ::read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return os_error("Failed to read log file: ", errno);
        if (n == 0) return length;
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
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  char buf_[8192];
};

// Cuts the file back to just after its last line feed, dropping an unfinished last line.
Status cut_unfinished_tail(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error("Failed to cut an unfinished last line: ", errno);
  off_t end = st.st_size;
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
  if (end == st.st_size) return ok_status();
  if (::ftruncate(fd, end) != 0) return os_error("Failed to cut an unfinished last line: ", errno);
  return ok_status();
}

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

Status JournalFileBackend::read_logs(std::uint64_t from, const std::function<Status(JournalLog)>& callback) {
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error(ErrorKind::kStorageError, os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error(ErrorKind::kStorageError, os_error_text(errno));

  std::uint64_t line_number = last_line_;
  std::uint64_t offset = last_offset_;
  if (from < last_line_) {
    const std::uint64_t block = from / kLinesPerOffset;
    line_number = block < offsets_.size() ? block * kLinesPerOffset : 0;
    offset = block < offsets_.size() ? offsets_[block] : 0;
  }
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Error(ErrorKind::kStorageError, os_error_text(errno));
  }

  // Only lines that lay wholly inside the size seen at open are read: later bytes may be half written.
  std::int64_t budget = static_cast<std::int64_t>(st.st_size) - static_cast<std::int64_t>(offset);
  std::optional<Error> pending;
  LineReader reader(fd.get());
  auto advance = [&](std::size_t length) {
    offset += length;
    ++line_number;
    if (line_number > last_line_) {
      last_line_ = line_number;
      last_offset_ = offset;
    }
    if (line_number % kLinesPerOffset == 0 && line_number / kLinesPerOffset == offsets_.size()) {
      offsets_.push_back(offset);
    }
  };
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
    if (line_number < from) {
      advance(*length);
      continue;
    }
    auto log = decode_log_line(std::move(line));
    if (!log) {
      pending = std::move(log).error();
      ++line_number;
      continue;
    }
    if (auto status = callback(std::move(*log)); !status) return status;
    advance(*length);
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
  const std::string bytes = encode_logs(logs);
  // Read access too: finding the last line feed of an unfinished last line reads the file's end.
  Fd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (fd.get() < 0) return os_error("Failed to open a file: ", errno);
  if (auto status = cut_unfinished_tail(fd.get()); !status) return status;

  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, INT_MAX);
    const ssize_t n = ::write(fd.get(), bytes.data() + written, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error error = n == 0 ? Error(ErrorKind::kStorageError, "Failed to write logs: failed to write whole buffer")
                           : os_error("Failed to write logs: ", errno);
      (void)cut_unfinished_tail(fd.get());
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  int synced;
  do {
    synced = ::fsync(fd.get());
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return os_error("Failed to fsync: ", errno);
  return ok_status();
}

}  // namespace corvane
