// A journal kept in one file that any number of processes read and append to at once.
//
// Appends are whole batches of lines written at the end of the file under the journal's lock
// (storage/journal/file_lock.h) and synced before the lock is given up. Readers take no lock: they read
// whole lines only, and only up to the size the file had when they opened it, so a line still being
// written is never delivered in part.
//
// A failed or killed append can leave an unfinished last line. Under the lock, before writing and after
// a failed write, the file is cut back to just after its last line feed, so the next batch does not
// join that fragment into one line that no reader could decode. A complete line is never cut: a reader
// may already have applied it.
//
// Thread safety: none of its own; its journal storage calls it under the storage lock.
#pragma once

#include <cstdint>
#include <memory>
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

  // A line that cannot be decoded, or a last line without its line feed, is an error only once another
  // line follows it within the size read at open; until then reads succeed without it. Errors: the open,
  // size and seek failures (the OS text), "Failed to read log file: {}", "Invalid log format.", the
  // decoder's errors, and the callback's unchanged.
  Status read_logs(std::uint64_t from, const std::function<Status(JournalLog)>& callback) override;
  // Errors: the lock's, "Failed to open a file: {}", "Failed to write logs: {}", "Failed to fsync: {}",
  // "Failed to cut an unfinished last line: {}". A failed write may leave whole lines of the batch in
  // the file; they are applied by later reads like any other.
  Status append_logs(std::span<const JournalLog> logs) override;

  const std::string& path() const { return path_; }
  // The start offsets of lines 0, 4096, 8192, ... read so far.
  const std::vector<std::uint64_t>& test_offsets() const { return offsets_; }
  std::uint64_t test_last_line() const { return last_line_; }

 private:
  JournalFileBackend(std::string path, std::unique_ptr<JournalFileLock> lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  Status write_locked(std::span<const JournalLog> logs);

  static constexpr std::uint64_t kLinesPerOffset = 4096;

  std::string path_;
  std::unique_ptr<JournalFileLock> lock_;
  std::vector<std::uint64_t> offsets_{0};  // entry k: the offset of line kLinesPerOffset * k
  std::uint64_t last_line_ = 0;  // lines read past so far, delivered or skipped
  std::uint64_t last_offset_ = 0;  // where line last_line_ begins
};

}  // namespace corvane
