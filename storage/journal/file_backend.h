// A journal kept in one file that any number of processes read and append to at once.
//
// Appends are whole batches of lines written at the end of the file under the journal's lock
// (storage/journal/file_lock.h) and synced before the lock is given up. Readers take no lock: they read
// whole lines only, and only up to the size the file had when the read began, so a line still being
// written is never delivered in part.
//
// A failed or killed append can leave an unfinished last line. Under the lock, before writing and after
// a failed write, the file is cut back to just after its last line feed, so the next batch does not
// join that fragment into one line that no reader could decode. A complete line is never cut: a reader
// may already have applied it.
//
// On a local file system the backend keeps the file open from one call to the next: every process's
// appends reach the one file, so the descriptor sees them all, and a trial's dozen appends and two dozen
// reads would otherwise cost as many opens and closes as the appends' own writes. Each call still looks
// the path up first and opens it again when it names another file (the journal was replaced) or none
// (it was deleted), so the path keeps deciding where records go. On any other file system (a network
// one serves a reopen fresher data than a descriptor kept open) each call opens and closes the file.
//
// Thread safety: none of its own; its journal storage calls it under the storage lock.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/journal/backend.h"

namespace corvane {

class JournalFileBackend : public JournalBackend {
 public:
  // A backend for the file at `path`, with the default lock unless `lock` is given. When the file's
  // metadata cannot be read the file is created, empty (permission bits 0666 before the umask); an
  // existing file is never truncated. Failures carry the operating system's text alone, but for a path
  // that holds a NUL byte, refused before anything is created (os_error.h).
  static Result<std::unique_ptr<JournalFileBackend>> open(std::string path,
                                                          std::unique_ptr<JournalFileLock> lock = nullptr);

  // Delivers the lines that lay wholly within the file when the read began. The first read after an
  // append of this backend looks no further than that append's end and hands over the batch's records
  // as they were given; lines appended by others since come with the next read. A line that cannot be
  // decoded, or a last line without its line feed, is an error only once another line follows it; until
  // then reads succeed without it. Errors: the open and size failures (the OS text), "Failed to read log
  // file: {}", "Invalid log format.", the decoder's errors, and the callback's unchanged.
  Status read_logs(std::uint64_t from, const std::function<Status(JournalLog)>& callback) override;
  // Errors: the lock's, "Failed to open a file: {}", "Failed to write logs: {}", "Failed to fsync: {}",
  // "Failed to cut an unfinished last line: {}". A failed write may leave whole lines of the batch in
  // the file; they are applied by later reads like any other.
  Status append_logs(std::span<const JournalLog> logs) override;
  ~JournalFileBackend() override;
  JournalFileBackend(const JournalFileBackend&) = delete;
  JournalFileBackend& operator=(const JournalFileBackend&) = delete;

  const std::string& path() const { return path_; }
  // The start offsets of lines 0, 4096, 8192, ... read so far.
  const std::vector<std::uint64_t>& test_offsets() const { return offsets_; }
  std::uint64_t test_last_line() const { return last_line_; }

 private:
  // A descriptor on the file the path names now, and that file's metadata; errors carry the OS text.
  struct Opened {
    int fd;
    struct stat st;
  };

  JournalFileBackend(std::string path, std::unique_ptr<JournalFileLock> lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  // The kept descriptor while the path still names its file, else a new one (writable when `for_append`,
  // which a read also tries first, so that one descriptor serves both). Hand it back with done_with.
  // `looked_up`: the path's metadata, when the caller has just read it.
  Result<Opened> open_file(bool for_append, const struct stat* looked_up = nullptr);
  void done_with(int fd);
  // Whether the kept descriptor still names the file it was opened on.
  bool still_holds_file() const;
  // Closes the kept descriptor, if it is still this backend's, and forgets what was known of its file.
  void forget_file();
  // Records that the line ending at `offset`, numbered `line_number` - 1, was read past.
  void passed_line(std::uint64_t line_number, std::uint64_t offset);
  // Delivers the lines from `line_number` at `offset` that lie wholly within `size` bytes, from line
  // `from` on; `size_is_end` when the file is known to hold that many bytes, so that nothing past them
  // is read. `followed`: a line follows the last one, so that a damaged last line is an error too.
  Status read_lines(int fd, std::uint64_t from, std::uint64_t line_number, std::uint64_t offset, std::uint64_t size,
                    bool size_is_end, const std::function<Status(JournalLog)>& callback, bool followed = false);
  // The read that follows an append of this backend: the lines before the batch from the file, then the
  // batch's records as they were given, without reading their lines back.
  Status read_through_own(std::uint64_t from, const std::function<Status(JournalLog)>& callback,
                          std::vector<JournalLog> own);
  Status write_locked(std::span<const JournalLog> logs);

  static constexpr std::uint64_t kLinesPerOffset = 4096;

  std::string path_;
  std::unique_ptr<JournalFileLock> lock_;
  std::vector<std::uint64_t> offsets_{0};  // entry k: the offset of line kLinesPerOffset * k
  std::uint64_t last_line_ = 0;  // lines read past so far, delivered or skipped
  std::uint64_t last_offset_ = 0;  // where line last_line_ begins

  int fd_ = -1;  // kept open between calls on a local file system; -1 when none is kept
  bool fd_writable_ = false;
  struct stat kept_ {};  // the kept file's metadata at its open: its device and inode name it
  // The size the kept file had after this backend's last append: the file is only appended to, so while
  // it still has that size it ends with a whole line and needs no look at its end.
  std::optional<std::uint64_t> whole_up_to_;
  // The records of the kept file's last append, with the lengths of their lines and where the first
  // begins, until the next read takes them: they need no decoding, and the read that follows an append
  // needs to look no further than its end (lines appended after it come with the next read).
  std::vector<JournalLog> appended_;
  std::vector<std::uint64_t> appended_lengths_;
  std::uint64_t appended_at_ = 0;
};

}  // namespace corvane
