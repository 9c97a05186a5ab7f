// A journal kept in one file that any number of processes read and append to at once.
//
// Appends are whole batches of lines written at the end of the file under the journal's lock
// (storage/journal/file_lock.h): a lock on the file itself, which every name of the file reaches (a
// symbolic or hard link to it has a lock link of its own), and then the lock link of the name this backend
// was given. Each batch is synced before the locks are given up. Readers take no lock: they read whole lines only,
// and only up to the size the file had when the read began, so a line still being written is never
// delivered in part.
//
// A failed or killed append, or a power cut, can leave an unfinished last line. Under the lock, before
// writing, what a crash leaves there (a record cut short, NUL bytes, white space) is cut, so the next
// batch does not join it into one line that no reader could decode (storage/journal/tail.h); after a
// failed write, the batch's own unfinished line is cut. A whole record that lacks only its line feed is
// kept and given one: a reader may apply it as soon as it has it. A file that is not a journal loses no
// byte: a path that names a file of another kind by mistake (JSON written without a final line feed, a
// bare number) gets no record, however the file begins, and the error says how much of it to cut should
// it be a journal after all.
//
// Other programs must only ever append to the journal. One that cuts it (logrotate's copytruncate) or
// puts another file at its path (a rename and a new file) takes away what this backend has read, and a
// storage built on those records would go on with a trial that is no longer there and studies the file
// no longer holds. So every read and append first checks that the file at the path still begins with
// what was read: it is no shorter, and the bytes just before where reading stopped, and for another file
// the first bytes too, are those read. A file that fails fails every read and append with an error that
// names the path, and nothing is appended to it. The check reads no more than the calls did before: a
// read that finds new lines gets those bytes with the same system call as the lines, one that finds
// none looks at the path's metadata alone, and an append compares bytes only when others appended since.
//
// On a local file system the backend keeps the file open from one call to the next: every process's
// appends reach the one file, so the descriptor sees them all, and a trial's dozen appends and two dozen
// reads would otherwise cost as many opens and closes as the appends' own writes. Every call but one
// looks the path up first and opens it again when it names another file (the journal was replaced) or
// none (it was deleted), so the path keeps deciding where records go. The exception is the read that
// follows an append of this backend: it reads the lines before the batch from the descriptor the append
// wrote through and takes the batch's records as they were given, from where the descriptor's offset
// after the write says the batch landed. On any other file system (a network one serves a reopen
// fresher data than a descriptor kept open) each call opens and closes the file.
//
// Thread safety: none of its own; its journal storage calls it under the storage lock.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/journal/backend.h"

namespace corvane {

class JournalFileBackend : public JournalBackend {
 public:
  // A backend for the file at `path`, with the default lock unless `lock` is given. When the file's
  // metadata cannot be read the file is created, empty (permission bits 0666 before the umask); an
  // existing file is never truncated. Failures carry the path, quoted, and the operating system's text
  // ("{}: {}"), but for a path that holds a NUL byte, refused before anything is created (os_error.h).
  static Result<std::unique_ptr<JournalFileBackend>> open(std::string path,
                                                          std::unique_ptr<JournalFileLock> lock = nullptr);

  // Delivers the lines that lay wholly within the file when the read began. The first read after an
  // append of this backend looks no further than that append's end and hands over the batch's records
  // as they were given; lines appended by others since come with the next read. A line that cannot be
  // decoded, or a last line without its line feed, is an error only once another line follows it; until
  // then reads succeed without it. Errors: the open and size failures ("{}: {}", the path quoted and the
  // OS text), "Failed to read log file: {}: {}" likewise, "Invalid log format. Line {} of the journal {}
  // ends without a line feed", the decoder's errors with the file's line number and " of the journal {}",
  // and the callback's unchanged.
  Status read_logs(std::uint64_t from, const std::function<Status(JournalLog)>& callback) override;
  // Errors: the lock's, "Failed to open a file: {}: {}" and "Failed to cut an unfinished last line: {}:
  // {}" (the path quoted, the OS text), "Failed to write logs: {}", "Failed to fsync: {}", and, when
  // another process held the lock on the file past the lock's wait budget, "The journal {} stayed locked
  // by process {} for {} s, ...". A failed write may leave whole lines of the batch in the file; they are
  // applied by later reads like any other.
  // A file whose last whole line is not a record is not a journal, or one that no reader can go on
  // past once a line follows: nothing is appended to it, with "The file {} ends with a line that is not
  // a journal record, so nothing was appended to it: {}" (the decoder's error, at the file's line). The
  // line is looked at where the append reads the file's end anyway, and only when others appended since
  // this backend last read; one that no read decoded is decoded only when it does not have a record's
  // shape, {"op_code": ... }, and is otherwise left to the reads, which fail naming it should it be no
  // record after all. An unfinished last line is cut when it is the start of a record cut short (as the
  // file's only line, when it begins as this format's writers begin every line), and given its line feed
  // when it is a whole record; anything else there is refused with the same error and left as it is.
  // Both calls fail without appending anything when the file no longer begins with what was read:
  // "The journal {} was cut or replaced since this process read it ({}), ..." (the path quoted, then how).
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

  JournalFileBackend(std::string path, std::unique_ptr<JournalFileLock> lock, std::chrono::nanoseconds lock_wait_budget)
      : path_(std::move(path)), lock_(std::move(lock)), lock_wait_budget_(lock_wait_budget) {}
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
  // Whether the file open at `fd`, with metadata `st`, still begins with what was read: no shorter, and
  // when it is another file than the one read, or when `look_inside`, holding the bytes remembered.
  Status check_still_read(int fd, const struct stat& st, bool look_inside);
  // Whether `line`, the file's last whole line, which begins at offset `start` past what was read, is a
  // record: appending after one that is not writes into something that is not a journal.
  Status check_last_line(int fd, off_t start, const std::string& line);
  // What becomes of the file's unfinished last line, its bytes from `start` (just after the last line
  // feed) to `size`, before a batch is appended: the offset the file keeps its bytes up to (`start` when
  // the line is cut; past it, a whole record that gets its line feed), or an error that refuses the
  // append (storage/journal/tail.cc gives the rule).
  Result<off_t> judge_unfinished_line(int fd, off_t start, off_t size);
  // The file's number (from 1) of the line that begins at `start`, at or after where reading stopped.
  std::uint64_t line_number_at(int fd, off_t start);
  // Ends the file's last line, a whole record, with its line feed.
  Status write_line_feed(int fd);
  Error cut_or_replaced(const std::string& how) const;
  // Notes `bytes`, the file's bytes from offset `start` to last_offset_, in the fingerprint of what was read.
  void remember(std::uint64_t start, std::string_view bytes);
  // Delivers the lines from `line_number` at `offset` that lie wholly within `size` bytes, from line
  // `from` on; `size_is_end` when the file is known to hold that many bytes, so that nothing past them
  // is read. `followed`: a line follows the last one, so that a damaged last line is an error too.
  Status read_lines(int fd, std::uint64_t from, std::uint64_t line_number, std::uint64_t offset, std::uint64_t size,
                    bool size_is_end, const std::function<Status(JournalLog)>& callback, bool followed = false);
  // The read that follows an append of this backend: the lines before the batch from the file, then the
  // batch's records as they were given, without reading their lines back.
  Status read_through_own(std::uint64_t from, const std::function<Status(JournalLog)>& callback,
                          std::vector<JournalLog> own);
  // One try at appending `bytes`, the lines of `logs`, under both locks: through the kept descriptor when
  // `through_kept`; nullopt when the path no longer names the kept descriptor's file.
  std::optional<Status> append_locked(std::string& bytes, std::span<const JournalLog> logs, bool through_kept);
  // Writes the batch at `fd`, the file with metadata `st` as read under the locks; `file_locked`: the
  // lock on the file is held, not only the link.
  Status write_locked(std::string& bytes, std::span<const JournalLog> logs, int fd, const struct stat& st,
                      bool file_locked);

  static constexpr std::uint64_t kLinesPerOffset = 4096;
  // How much of the start of what was read, and of its end, is kept to recognise the file by: a journal's
  // first line names its first writer to the nanosecond, and a last line names its writer and what it set.
  static constexpr std::size_t kFingerprintBytes = 256;

  std::string path_;
  std::unique_ptr<JournalFileLock> lock_;
  std::chrono::nanoseconds lock_wait_budget_;  // how long an append waits for the lock on the file
  std::vector<std::uint64_t> offsets_{0};  // entry k: the offset of line kLinesPerOffset * k
  std::uint64_t last_line_ = 0;  // lines read past so far, delivered or skipped
  std::uint64_t last_offset_ = 0;  // where line last_line_ begins
  // The device and inode of the file that last_offset_ counts in, once something was read or appended.
  std::optional<std::pair<dev_t, ino_t>> read_file_;
  std::string head_;  // the file's first bytes, up to kFingerprintBytes of those read
  std::string tail_;  // the bytes that end at last_offset_, up to kFingerprintBytes
  // Where the last line a read failed to decode begins, and its length: an append after it is refused.
  std::optional<std::pair<std::uint64_t, std::size_t>> undecodable_;

  int fd_ = -1;  // kept open between calls on a local file system; -1 when none is kept
  bool fd_writable_ = false;
  pid_t fd_pid_ = -1;  // the process that opened fd_
  struct stat kept_ {};  // the kept file's metadata at its open: its device and inode name it
  // The size the kept file had after this backend's last append: the file is only appended to, so while
  // it still has that size it ends with a whole line and needs no look at its end.
  std::optional<std::uint64_t> whole_up_to_;
  // The records of the kept file's last append, with the lengths of their lines and where the first
  // begins, until the next read takes them: they need no decoding, and the read that follows an append
  // needs to look no further than its end (lines appended after it come with the next read).
  std::vector<JournalLog> appended_;
  std::vector<std::uint64_t> appended_lengths_;
  std::string appended_bytes_;  // their lines, for the fingerprint of what was read
  std::uint64_t appended_at_ = 0;
};

}  // namespace corvane
