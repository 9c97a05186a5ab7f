// The journal's inter-process append lock: a symbolic link next to the journal, "{journal}.lock",
// pointing at the journal, that exists exactly while one appender holds the lock. Creating a link
// where a path exists fails, so at most one creator holds it; other programs that share the journal
// use the same link.
//
// A holder that dies, or whose release fails, leaves its link behind, and every later appender in every
// process would wait for ever. So a link older than a grace period far above any append (30 s) is taken
// as stale and removed. Waiters that find a stale link take an advisory lock on the journal file before
// they remove it and look at the link again under it, so a given link is removed once, never a fresh
// one that a new holder made in the meantime; the advisory lock goes with its holder's death, so it
// cannot go stale itself.
//
// Anything else at the lock path (a regular file, a directory) was put there by a person or a tool: no
// appender ever makes one or removes one, so waiting for it to go would never end, and removing it could
// destroy what someone keeps there. Acquire fails at once and names the path instead.
//
// The link belongs to a name, and a journal reached through two names (a symbolic or hard link to it, as
// with a linked data folder) has two. So an appender also holds a lock on the journal file itself while
// it writes (lock_journal_file), which every name reaches.
//
// Thread safety: acquire and release may run on any thread; one object serves one holder at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "storage/journal/backend.h"

namespace corvane {

class JournalFileSymlinkLock : public JournalFileLock {
 public:
  static constexpr std::chrono::nanoseconds kDefaultStaleAfter = std::chrono::seconds(30);

  explicit JournalFileSymlinkLock(std::string file_path, std::chrono::nanoseconds stale_after = kDefaultStaleAfter);

  // Waits 1, 2, 4, ... ms, at most 1 s between tries, until the link is made. Fails at once when
  // something other than a link holds the lock path, with "Failed to acquire the journal lock: {} exists
  // but is not a symbolic link, so no append can take it; remove it if no program needs it" (the path
  // quoted); with check_os_path's error for a path with a NUL byte; and with "Failed to create a symlink
  // filej {} to lock the journal {}: {}" (the two paths quoted, the OS text) on any other failure to make
  // the link.
  Status acquire() override;
  // Renames the link to a name of its own, then removes that: "Failed to rename lock file: {}",
  // "Failed to remove rename file: {}".
  Status release() override;

  const std::string& lock_path() const { return lock_path_; }

  // Removes the link at the lock path when it is older than the grace period; true when this call
  // removed it.
  Result<bool> break_stale_link();

 private:
  std::string file_path_;
  std::string lock_path_;
  std::chrono::nanoseconds stale_after_;
};

// Takes the lock that an appender holds on the journal file itself while it writes, on `fd` (open for
// writing), waiting while another appender holds it. It is an open-file-description lock: closing some
// other descriptor of the file, as breaking a stale link does, leaves it alone, and it goes with its
// holder's death. Its range starts at a fixed far offset plus the millisecond it was taken at, so that a
// waiter reads the holder's age from the range it is refused by: a holder older than `stale_after` is
// stopped or hung, like the owner of a stale link, and is passed by at once instead of waited for, so the
// others go on with their link locks alone while it stays so.
// Returns whether the lock is held; not where the file system keeps no such locks, nor past a stale holder.
// `now`: the wall-clock nanoseconds the lock counts as taken at; tests take it in the past.
bool lock_journal_file(int fd, std::chrono::nanoseconds stale_after = JournalFileSymlinkLock::kDefaultStaleAfter,
                       std::optional<std::uint64_t> now = std::nullopt);
// Gives up a lock that lock_journal_file took on `fd`.
void unlock_journal_file(int fd);

// The lock a journal file backend uses unless given another.
std::unique_ptr<JournalFileLock> default_journal_file_lock(std::string file_path);

}  // namespace corvane
