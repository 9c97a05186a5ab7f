#include "storage/journal/file_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <source_location>
#include <tuple>
#include <utility>

#include <simdjson.h>

#include "core/format.h"
#include "storage/journal/file_lock.h"
#include "storage/journal/json_scan.h"
#include "storage/journal/tail.h"
#include "storage/linux_calls.h"
#include "storage/os_error.h"

namespace corvane {
namespace {

// `what`, then the file's path and the system's description of `err`: "Failed to read log file: "x": Is a
// directory (os error 21)". Whoever reads it may have several journals open.
Error file_error(std::string_view what, const std::string& path, int err,
                 std::source_location location = std::source_location::current()) {
  return Error(ErrorKind::kStorageError, std::string(what) + quote_debug(path) + ": " + os_error_text(err), location);
}

// A line no longer than this that is refused is decoded whole, for the reason in the decoder's own words.
constexpr off_t kDecodeForReason = 1 << 20;

// The refusal to append to `path`, whose last line is no record for `reason` (the decoder's error).
Error not_a_record(const std::string& path, const Error& reason) {
  return Error(ErrorKind::kStorageError, "The file " + quote_debug(path) +
                                             " ends with a line that is not a journal record, so nothing was "
                                             "appended to it: " +
                                             reason.message());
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

// The bytes of the file at `fd` from `start` to `end`, or nullopt when they cannot all be read.
std::optional<std::string> read_bytes(int fd, std::uint64_t start, std::uint64_t end) {
  std::string bytes;
  // Room for the JSON validator's padding, so that decoding them does not copy them again.
  bytes.reserve(end - start + simdjson::SIMDJSON_PADDING);
  bytes.resize(end - start);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Reads a file line by line through one buffer, from a byte offset on. The file ends for it at `limit`
// when that falls between buffers: its caller takes no line past it, and need not ask for more.
class LineReader {
 public:
  // How many of the bytes last read stay in the buffer when it is filled again, for bytes_between.
  static constexpr std::size_t kKeep = 256;

  LineReader(int fd, const std::string& path, std::uint64_t offset, std::uint64_t limit)
      : fd_(fd), path_(path), offset_(static_cast<off_t>(offset)), limit_(limit) {}

  // Before any line: whether the bytes that end at the start offset are `expected`. They come with the
  // first lines, in the same read. REQUIRES: `expected` is no longer than the start offset or kKeep.
  Result<bool> preceded_by(std::string_view expected) {
    offset_ -= static_cast<off_t>(expected.size());
    auto filled = fill();
    if (!filled) return filled.error();
    if (end_ - pos_ < expected.size() || std::memcmp(buf_ + pos_, expected.data(), expected.size()) != 0) {
      return false;
    }
    pos_ += expected.size();
    return true;
  }

  // The next line, line feed included, or the rest of the file when no line feed follows; its bytes go
  // to `line` only when `keep`. Returns the line's length, 0 at the end of the file, or the read error.
  // A line longer than kLongLine is kept only once its line feed is found, read again whole: the last
  // line of a file that is no journal (a large JSON file without a final line feed) is never kept.
  Result<std::size_t> next(std::string& line, bool keep, bool* ends_in_newline) {
    const auto line_start = static_cast<std::uint64_t>(offset_) - (end_ - pos_);
    std::size_t length = 0;
    *ends_in_newline = false;
    while (true) {
      if (pos_ == end_) {
        if (static_cast<std::uint64_t>(offset_) >= limit_) return length;
        auto filled = fill();
        if (!filled) return filled.error();
        if (*filled == 0) return length;
      }
      const char* start = buf_ + pos_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
      const std::size_t take = newline ? static_cast<std::size_t>(newline - start) + 1 : end_ - pos_;
      if (keep && length + take <= kLongLine) {
        // Room for the JSON validator's padding, so that decoding does not copy the line again.
        if (line.empty()) line.reserve(take + simdjson::SIMDJSON_PADDING);
        line.append(start, take);
      }
      length += take;
      pos_ += take;
      if (newline) {
        *ends_in_newline = true;
        if (keep && length > kLongLine) {
          std::optional<std::string> whole = read_bytes(fd_, line_start, line_start + length);
          if (!whole) return file_error("Failed to read log file: ", path_, EIO);
          line = std::move(*whole);
        }
        return length;
      }
    }
  }

  // The bytes from file offset `start` to `end`, while the buffer still holds them.
  std::optional<std::string_view> bytes_between(std::uint64_t start, std::uint64_t end) const {
    const auto first = static_cast<std::uint64_t>(offset_) - end_;  // the offset of buf_[0]
    if (start < first || end > static_cast<std::uint64_t>(offset_) || start > end) return std::nullopt;
    return std::string_view(buf_ + (start - first), end - start);
  }

 private:
  // Reads the next bytes after the last kKeep bytes of the buffer, which move to its front; the number of
  // bytes read, 0 at the end of the file.
  Result<std::size_t> fill() {
    const std::size_t kept = std::min(kKeep, end_);
    std::memmove(buf_, buf_ + end_ - kept, kept);
    pos_ = end_ = kept;
    ssize_t n;
    do {
      n = ::pread(fd_, buf_ + kept, kRead, offset_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return file_error("Failed to read log file: ", path_, errno);
    offset_ += n;
    end_ += static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
  }

  static constexpr std::size_t kRead = 8192;
  static constexpr std::size_t kLongLine = std::size_t{1} << 20;

  int fd_;
  const std::string& path_;
  off_t offset_;  // of the byte after the buffer's last
  std::uint64_t limit_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  char buf_[kKeep + kRead];
};

// Reads up to `want` bytes at `offset` into `buf`, repeating an interrupted read.
ssize_t pread_some(int fd, char* buf, std::size_t want, off_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, want, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The whole line that ends `block` (the file's bytes from offset `start`, its last byte a line feed),
// from where it begins, at `unread_from` at the earliest (the start of a line); empty when it cannot be read.
std::string last_line_of(int fd, std::string_view block, off_t start, off_t unread_from) {
  const std::size_t floor = unread_from > start ? static_cast<std::size_t>(unread_from - start) : 0;
  const std::string_view before = block.substr(floor, block.size() - 1 - floor);
  if (const std::size_t newline = last_byte_at(before, '\n'); newline != std::string_view::npos) {
    return std::string(before.substr(newline + 1)) + '\n';
  }
  if (floor > 0 || start == 0) return std::string(block.substr(floor));
  // A line longer than the block: only where it begins is looked for, then it is read whole.
  off_t line_start = start;
  char buf[8192];
  while (line_start > unread_from) {
    const off_t from = std::max<off_t>(unread_from, line_start - static_cast<off_t>(sizeof buf));
    const auto want = static_cast<std::size_t>(line_start - from);
    if (pread_some(fd, buf, want, from) != static_cast<ssize_t>(want)) return {};
    if (const std::size_t newline = last_byte_at(std::string_view(buf, want), '\n');
        newline != std::string_view::npos) {
      line_start = from + static_cast<off_t>(newline) + 1;
      break;
    }
    line_start = from;
  }
  std::optional<std::string> line = read_bytes(fd, static_cast<std::uint64_t>(line_start), start + block.size());
  return line ? std::move(*line) : std::string();
}

// Where the whole lines of the file, `size` bytes long, end: just after its last line feed, found by
// reading back from its end; `size` when the file shrank meanwhile. When the last whole line begins at or
// after `unread_from` (the start of a line: the lines before were read already) it goes to `last_line`,
// mostly with the bytes the line feed was found in; it stays empty when the line cannot be read.
Result<off_t> end_of_whole_lines(int fd, off_t size, off_t unread_from, const std::string& path,
                                 std::string* last_line) {
  off_t end = size;
  char buf[8192];
  while (end > 0) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof buf));
    const auto want = static_cast<std::size_t>(end - start);
    const ssize_t n = pread_some(fd, buf, want, start);
    if (n < 0) return file_error("Failed to cut an unfinished last line: ", path, errno);
    if (static_cast<std::size_t>(n) < want) break;  // the file shrank under us; leave it alone
    const std::size_t newline = last_byte_at(std::string_view(buf, want), '\n');
    if (newline != std::string_view::npos) {
      end = start + static_cast<off_t>(newline) + 1;
      if (last_line != nullptr && end > unread_from) {
        *last_line = last_line_of(fd, std::string_view(buf, newline + 1), start, unread_from);
      }
      break;
    }
    end = start;
  }
  return end;
}

// Cuts the file, `size` bytes long, back to `end`, dropping an unfinished last line.
Status cut_to(int fd, off_t size, off_t end, const std::string& path) {
  if (end == size || ::ftruncate(fd, end) == 0) return ok_status();
  return file_error("Failed to cut an unfinished last line: ", path, errno);
}

// The same, after a failed write, from the size the file has now; the error the write gives is reported.
void cut_after_failed_write(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  const std::string unnamed;
  auto end = end_of_whole_lines(fd, st.st_size, st.st_size, unnamed, nullptr);
  if (end) (void)cut_to(fd, st.st_size, *end, unnamed);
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
    if (fd < 0) return file_error("", path, errno);
    ::close(fd);
  }
  if (!lock) lock = default_journal_file_lock(path);
  const auto* symlink_lock = dynamic_cast<const JournalFileSymlinkLock*>(lock.get());
  const std::chrono::nanoseconds budget =
      symlink_lock != nullptr ? symlink_lock->wait_budget() : JournalFileSymlinkLock::kDefaultWaitBudget;
  return std::unique_ptr<JournalFileBackend>(new JournalFileBackend(std::move(path), std::move(lock), budget));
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
      return file_error("", path_, err);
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
  if (fd < 0) return file_error("", path_, errno);
  if (::fstat(fd, &opened.st) != 0) {
    const int err = errno;
    ::close(fd);
    return file_error("", path_, err);
  }
  opened.fd = fd;
  // A descriptor is kept only where every process's appends reach it as soon as they are written.
  if (on_local_file_system(fd)) {
    fd_ = fd;
    fd_pid_ = ::getpid();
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

Error JournalFileBackend::cut_or_replaced(const std::string& how) const {
  return Error(ErrorKind::kStorageError, "The journal " + quote_debug(path_) +
                                             " was cut or replaced since this process read it (" + how +
                                             "), so this storage no longer matches it and writes nothing to it; "
                                             "open the storage again to use the file as it is now");
}

Status JournalFileBackend::check_last_line(int fd, off_t start, const std::string& line) {
  // A line no read of this backend decoded, but shaped as this format's writers write a record, is left to
  // the reads, which deliver it or fail naming it: an append after others' records then decodes nothing
  // while it holds the lock, where every microsecond holds up every other appender.
  const bool read_as_no_record = undecodable_ == std::pair{static_cast<std::uint64_t>(start), line.size()};
  if (!read_as_no_record && line.starts_with(kRecordStart) && (line.ends_with("}\n") || line.ends_with("}\r\n"))) {
    return ok_status();
  }
  if (!read_as_no_record && decode_log_line(line).ok()) return ok_status();
  const std::uint64_t number = line_number_at(fd, start);
  // A blank line (`echo >> journal`): the decoder's words would only say that the line ends too soon.
  if (journal_scan::trim(line).empty()) {
    return not_a_record(path_, Error(ErrorKind::kStorageError,
                                     "line " + std::to_string(number) +
                                         " is blank; delete it, and any blank lines just before it, to append again"));
  }
  return not_a_record(path_, decode_log_line(line, number).error());
}

// What becomes of the bytes after the file's last line feed (tail.cc gives the rule). A refused line
// no longer than kDecodeForReason bytes is decoded whole, for the decoder's own words. The refusal then
// says how to mend the file, for whoever looks at it to decide, and never in a way that loses a record: a
// record joined to what comes before it gets a line feed; after records, the file may be cut back to the
// last of them; a file without one may be anyone's (what an interrupted first append of ours leaves is
// cut, not refused), so it is left to its owner, and the journal needs a path of its own.
Result<off_t> JournalFileBackend::judge_unfinished_line(int fd, off_t start, off_t size) {
  const auto from = static_cast<std::uint64_t>(start);
  const auto tail_size = static_cast<std::uint64_t>(size - start);
  auto read = [&](std::uint64_t begin, std::uint64_t end) -> Result<std::string> {
    std::optional<std::string> bytes = read_bytes(fd, from + begin, from + end);
    if (!bytes) return file_error("Failed to cut an unfinished last line: ", path_, EIO);
    return std::move(*bytes);
  };
  auto fate = judge_tail(tail_size, start > 0, read);
  if (!fate) return fate.error();
  if (fate->action == TailFate::Action::kCut) return start;
  if (fate->action == TailFate::Action::kKeep) return start + static_cast<off_t>(fate->kept);
  const std::uint64_t number = line_number_at(fd, start);
  if (fate->whole_record_at) {
    const std::string column = std::to_string(*fate->whole_record_at + 1);
    return not_a_record(path_, Error(ErrorKind::kStorageError,
                                     "line " + std::to_string(number) + " holds a whole record from column " + column +
                                         " on, joined without a line feed to what comes before it, which no "
                                         "crash leaves; put a line feed before column " +
                                         column + " to append again"));
  }
  const journal_scan::ValueScanner& scanner = fate->scan;
  using Shape = journal_scan::ValueScanner::Shape;
  const Shape shape = scanner.shape();
  std::string reason;
  std::size_t column = 0;
  const std::optional<std::pair<std::string, std::size_t>> fault =
      shape == Shape::kWhole ? scanner.record_fault() : std::nullopt;
  if ((shape == Shape::kWhole && !fault) || tail_size <= kDecodeForReason) {
    auto line = read(0, tail_size);
    if (!line) return line.error();
    auto log = decode_log_line(std::move(*line), number);
    // A record that more follows is refused for what follows it, which the decoder may take for the end.
    reason = log ? "more follows the record on its line" : log.error().message();
    if (log) column = scanner.whole_until().value_or(0) + 1;
  } else if (fault) {
    // Too long to decode for words alone: the scan tells why, with the decoder's words where it can.
    std::tie(reason, column) = *fault;
  } else if (shape == Shape::kNotJson) {
    reason = "invalid JSON";
    column = scanner.fault_at() + 1;
  } else {
    reason = "unexpected end of input";
    column = static_cast<std::size_t>(tail_size);
  }
  if (column > 0) reason += " at line " + std::to_string(number) + " column " + std::to_string(column);
  // The record the line begins with, if any, is kept too.
  const std::uint64_t records_end = from + fate->record_until;
  if (records_end > 0) {
    reason += ". The file's last " + std::to_string(static_cast<std::uint64_t>(size) - records_end) +
              " bytes after its last record are not what an interrupted append leaves; truncate it to " +
              std::to_string(records_end) + " bytes to append again";
  } else {
    reason += ". Its " + std::to_string(tail_size) +
              " bytes hold no journal record: the file is not a journal, and a journal needs a path of its own";
  }
  return not_a_record(path_, Error(ErrorKind::kStorageError, reason));
}

std::uint64_t JournalFileBackend::line_number_at(int fd, off_t start) {
  std::uint64_t number = last_line_ + 1;
  char buf[8192];
  for (off_t at = static_cast<off_t>(last_offset_); at < start;) {
    const ssize_t n = pread_some(fd, buf, std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(start - at)), at);
    if (n <= 0) break;
    number += static_cast<std::uint64_t>(std::count(buf, buf + n, '\n'));
    at += n;
  }
  return number;
}

Status JournalFileBackend::write_line_feed(int fd) {
  ssize_t n;
  do {
    n = ::write(fd, "\n", 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) return ok_status();
  if (n < 0) return file_error("Failed to write logs: ", path_, errno);
  return Error(ErrorKind::kStorageError,
               "Failed to write logs: " + quote_debug(path_) + ": failed to write whole buffer");
}

Status JournalFileBackend::check_still_read(int fd, const struct stat& st, bool look_inside) {
  const std::pair<dev_t, ino_t> file{st.st_dev, st.st_ino};
  // A line that another file holds where this one held no record is judged anew.
  if (read_file_ != file) undecodable_.reset();
  if (last_offset_ == 0) {
    read_file_ = file;  // nothing read, nothing to lose
    return ok_status();
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < last_offset_) {
    return cut_or_replaced("it holds " + std::to_string(size) + " bytes, fewer than the " +
                           std::to_string(last_offset_) + " read");
  }
  const bool other = read_file_ != file;
  if (other || look_inside) {
    const std::optional<std::string> tail = read_bytes(fd, last_offset_ - tail_.size(), last_offset_);
    const std::optional<std::string> head = other ? read_bytes(fd, 0, head_.size()) : head_;
    if (tail != tail_ || head != head_) return cut_or_replaced("it no longer begins with the bytes read");
  }
  read_file_ = file;
  return ok_status();
}

void JournalFileBackend::remember(std::uint64_t start, std::string_view bytes) {
  if (head_.size() < kFingerprintBytes && start <= head_.size() && head_.size() < start + bytes.size()) {
    head_.append(bytes.substr(head_.size() - start, kFingerprintBytes - head_.size()));
  }
  // The tail ended where these bytes begin.
  if (bytes.size() >= kFingerprintBytes) {
    tail_.assign(bytes.substr(bytes.size() - kFingerprintBytes));
  } else {
    tail_.append(bytes);
    if (tail_.size() > kFingerprintBytes) tail_.erase(0, tail_.size() - kFingerprintBytes);
  }
}

Status JournalFileBackend::read_logs(std::uint64_t from, const std::function<Status(JournalLog)>& callback) {
  std::vector<JournalLog> own = std::exchange(appended_, {});
  if (!own.empty() && fd_ >= 0 && from >= last_line_ && last_offset_ <= appended_at_) {
    return read_through_own(from, callback, std::move(own));
  }
  // Most reads come right before a write and find nothing new: the path still naming the file read, kept
  // open, at the size read up to is enough to tell, without looking at the descriptor, which is not read.
  struct stat looked_up;
  bool have_looked_up = false;
  if (fd_ >= 0 && from >= last_line_) {
    have_looked_up = ::stat(path_.c_str(), &looked_up) == 0;
    if (have_looked_up && same_file(looked_up, kept_) && S_ISREG(looked_up.st_mode) &&
        read_file_ == std::pair{looked_up.st_dev, looked_up.st_ino} &&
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
  // A read from the counters on looks at the bytes before them with its first lines; one from before
  // them passes them without looking, so it looks now.
  if (auto status = check_still_read(fd, opened->st, /*look_inside=*/from < last_line_); !status) return status;
  // Nothing new since the last read: the common case of a read right before a write.
  if (size == offset) return ok_status();
  return read_lines(fd, from, line_number, offset, size, true, callback);
}

Status JournalFileBackend::read_lines(int fd, std::uint64_t from, std::uint64_t line_number, std::uint64_t offset,
                                      std::uint64_t size, bool size_is_end,
                                      const std::function<Status(JournalLog)>& callback, bool followed) {
  if (size_is_end && offset >= size) return ok_status();
  LineReader reader(fd, path_, offset, size_is_end ? size : std::numeric_limits<std::uint64_t>::max());
  // Reading on from where the last read stopped: the bytes before must still be those it read, or the
  // journal was cut and written again from the start (copytruncate, and then any appender).
  if (size_is_end && offset == last_offset_ && !tail_.empty()) {
    auto same = reader.preceded_by(tail_);
    if (!same) return same.error();
    if (!*same) return cut_or_replaced("it no longer begins with the bytes read");
  }
  const std::uint64_t passed_from = last_offset_;
  Status read = [&]() -> Status {
    // Only lines that lay wholly inside the size seen at the start are read: later bytes may be half written.
    std::int64_t budget = static_cast<std::int64_t>(size) - static_cast<std::int64_t>(offset);
    std::optional<Error> pending;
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
        pending =
            Error(ErrorKind::kStorageError, "Invalid log format. Line " + std::to_string(line_number + 1) +
                                                " of the journal " + quote_debug(path_) + " ends without a line feed");
        ++line_number;
        continue;
      }
      if (line_number >= from) {
        auto log = decode_log_line(std::move(line), line_number + 1);
        if (!log) {
          undecodable_ = {offset, *length};
          pending = Error(ErrorKind::kStorageError, log.error().message() + " of the journal " + quote_debug(path_));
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
  }();
  static_assert(LineReader::kKeep >= kFingerprintBytes);
  if (last_offset_ != passed_from) {
    // The fingerprint follows the counters; bytes the buffer no longer holds are read again, which only a
    // line longer than the buffer makes necessary.
    const std::uint64_t head_end = std::min<std::uint64_t>(kFingerprintBytes, last_offset_);
    const std::uint64_t tail_start = last_offset_ - std::min<std::uint64_t>(kFingerprintBytes, last_offset_);
    auto take = [&](std::uint64_t start, std::uint64_t end) {
      if (auto held = reader.bytes_between(start, end)) return std::optional<std::string>(std::string(*held));
      return read_bytes(fd, start, end);
    };
    std::optional<std::string> head = head_.size() < head_end ? take(head_.size(), head_end) : std::string();
    std::optional<std::string> tail = take(tail_start, last_offset_);
    if (head) head_ += *head;
    // Without its tail the file can still be checked for its length.
    tail_ = tail ? std::move(*tail) : std::string();
  }
  return read;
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
  Status status = ok_status();
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (last_line_ >= from) {
      if (status = callback(std::move(own[i])); !status) break;
    }
    offset += appended_lengths_[i];
    passed_line(last_line_ + 1, offset);
  }
  remember(appended_at_, std::string_view(appended_bytes_).substr(0, last_offset_ - appended_at_));
  return status;
}

Status JournalFileBackend::append_logs(std::span<const JournalLog> logs) {
  appended_.clear();
  // A process forked from the one that opened the descriptor opens its own: the lock on the file belongs
  // to an open of the file, and the parent's and the child's would be one holder.
  if (fd_ >= 0 && fd_pid_ != ::getpid()) forget_file();
  std::string bytes = encode_logs(logs);
  // The first try appends through the descriptor kept open, should the path still name its file; one
  // that finds another file there, or none, tries again through open_file.
  for (bool through_kept = true;; through_kept = false) {
    std::optional<Status> result = append_locked(bytes, logs, through_kept);
    if (result) return *result;
  }
}

std::optional<Status> JournalFileBackend::append_locked(std::string& bytes, std::span<const JournalLog> logs,
                                                        bool through_kept) {
  // The lock on the file comes first and the link second, as every appender takes them; the file's size
  // is read under both, as every other appender left it, and so tells where this batch will land.
  const bool kept = through_kept && fd_ >= 0 && fd_writable_ && still_holds_file();
  int fd = fd_;
  struct stat st = kept_;
  if (!kept) {
    // Read access too: finding the last line feed of an unfinished last line reads the file's end.
    auto opened = open_file(/*for_append=*/true);
    if (!opened) return Error(ErrorKind::kStorageError, "Failed to open a file: " + opened.error().message());
    fd = opened->fd;
    st = opened->st;
  }
  AtExit give_back([this, fd] { done_with(fd); });
  Result<bool> file_locked = lock_journal_file(fd, path_, st, lock_wait_budget_);
  if (!file_locked) return file_locked.error();
  const struct stat locked_file = st;
  AtExit unlock([fd, locked_file, held = *file_locked] {
    if (held) unlock_journal_file(fd, locked_file);
  });
  if (auto status = lock_->acquire(); !status) return status;
  // A failed release leaves the link behind; it is taken as stale once its grace has passed.
  AtExit release([this] { (void)lock_->release(); });
  if (kept) {
    // The path looked up under the locks: the journal may have been replaced or deleted meanwhile.
    if (::stat(path_.c_str(), &st) != 0 || !same_file(st, kept_)) return std::nullopt;
  } else if (::fstat(fd, &st) != 0) {
    return Error(ErrorKind::kStorageError, "Failed to open a file: " + os_error_text(errno));
  }
  return write_locked(bytes, logs, fd, st, *file_locked);
}

Status JournalFileBackend::write_locked(std::string& bytes, std::span<const JournalLog> logs, int fd,
                                        const struct stat& st, bool file_locked) {
  auto size = static_cast<off_t>(st.st_size);
  if (S_ISREG(st.st_mode)) {
    // Others' lines since the last read are read only by the next read; the bytes before them are
    // looked at now, so that no record goes into a journal that was cut and written again.
    const bool others_appended = static_cast<std::uint64_t>(size) != last_offset_;
    if (auto status = check_still_read(fd, st, others_appended); !status) return status;
  }
  if (fd != fd_ || whole_up_to_ != static_cast<std::uint64_t>(size)) {
    std::string last_line;
    auto end = end_of_whole_lines(fd, size, static_cast<off_t>(last_offset_), path_, &last_line);
    if (!end) return end.error();
    if (!last_line.empty()) {
      if (auto status = check_last_line(fd, *end - static_cast<off_t>(last_line.size()), last_line); !status) {
        return status;
      }
    }
    if (*end != size) {
      auto kept = judge_unfinished_line(fd, *end, size);
      if (!kept) return kept.error();
      if (auto status = cut_to(fd, size, *kept, path_); !status) return status;
      size = *kept;
      // A record kept gets its line feed, so that the batch starts a line.
      if (*kept != *end) {
        if (auto status = write_line_feed(fd); !status) return status;
        size += 1;
      }
    }
  }
  whole_up_to_.reset();

  std::size_t written = 0;
  // Where the batch ends. Every appender of this system waits for the lock on the file, so under it the
  // batch lands where the file ends. Without it (a file system without such locks) the descriptor's
  // offset after each write says where that piece went, each to the end of the file as it was then; a
  // batch whose pieces did not land one after another is read back from the file like others' lines.
  off_t batch_end = file_locked ? size : -1;
  bool in_one_piece = true;
  while (written < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, INT_MAX);
    const ssize_t n = ::write(fd, bytes.data() + written, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error error = n == 0 ? Error(ErrorKind::kStorageError,
                                   "Failed to write logs: " + quote_debug(path_) + ": failed to write whole buffer")
                           : file_error("Failed to write logs: ", path_, errno);
      cut_after_failed_write(fd);
      return error;
    }
    if (file_locked) {
      batch_end += n;
    } else {
      const off_t after = ::lseek(fd, 0, SEEK_CUR);
      in_one_piece = in_one_piece && after >= n && (written == 0 || after - n == batch_end);
      batch_end = after;
    }
    written += static_cast<std::size_t>(n);
  }
  int synced;
  do {
    synced = ::fsync(fd);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return file_error("Failed to fsync: ", path_, errno);
  if (fd != fd_ || !in_one_piece) return ok_status();
  whole_up_to_ = static_cast<std::uint64_t>(batch_end);
  appended_lengths_.clear();
  for (std::size_t start = 0, end; start < bytes.size(); start = end) {
    end = std::min(bytes.find('\n', start), bytes.size() - 1) + 1;
    appended_lengths_.push_back(end - start);
  }
  // One line per record, as the encoder writes them; anything else is read from the file like others' lines.
  if (appended_lengths_.size() == logs.size()) {
    appended_.assign(logs.begin(), logs.end());
    appended_at_ = static_cast<std::uint64_t>(batch_end) - bytes.size();
    appended_bytes_ = std::move(bytes);
  }
  return ok_status();
}

}  // namespace corvane
