// The journal's inter-process append lock, in two parts taken in this order and given up in the other:
//
// 1. A lock on the journal file itself (lock_journal_file), which every name of the file reaches: a
//    journal reached through a symbolic or hard link to it has a lock link of its own for each name. The
//    kernel holds it, so it goes with its holder's death, and a live holder keeps it however long it holds
//    it: one stopped while it appends (Ctrl-Z, a debugger) makes the others wait, and a waiter gives up
//    only once one holder kept the lock for a whole budget (60 s) without appending, with an error that
//    names the holder and nothing appended; while the lock goes round, nobody gives up. Waiters poll at
//    JournalWaitPace's pace; those that waited long starve, and take the lock before the others, the longest
//    waiting first.
//    Time this process was stopped (Ctrl-Z) is not waited time, and the program embedding corvane may end
//    a wait (wait_interrupted: Ctrl-C in Python).
// 2. A symbolic link next to the journal, "{journal}.lock", pointing at the journal, that exists exactly
//    while one appender holds the lock. Creating a link where a path exists fails, so at most one creator
//    holds it; other programs that share the journal use the same link.
//
// A holder that dies, or whose release fails, leaves its link behind, and every later appender through
// that name would wait for ever. An appender of this system holds the lock on the file for as long as its
// link, so the one that holds the lock on the file and still finds a link knows that no live appender of
// this system made it: a dead one did, or another program. Such a link older than a grace period far above
// any append (30 s) is taken as stale and removed, only ever under the lock on the file, so a given link
// is removed once, never a fresh one that a new holder made in the meantime. Until then every appender
// waits: the one that holds the lock on the file for the link, the others for it. A link's age is its
// date's, or, where that is less, how long the waiter has seen that very link at the path: a link dated
// ahead (a clock stepped back since a holder died; another host's clock running ahead on a shared file
// system) is not taken as fresh for ever. The wait for the link is part of the append's wait for the lock,
// and shares its budget: a link that no grace breaks (a file system without locks on files, where a dead
// holder cannot be told from a live one) ends the append with an error that names the journal.
//
// Anything else at the lock path (a regular file, a directory) was put there by a person or a tool: no
// appender ever makes one or removes one, so waiting for it to go would never end, and removing it could
// destroy what someone keeps there. Acquire fails at once and names the path instead.
//
// Thread safety: acquire and release may run on any thread; one object serves one holder at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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
  // As long as SQLite's storage goes on retrying a locked file here.
  static constexpr std::chrono::nanoseconds kDefaultWaitBudget = std::chrono::seconds(60);

  // `wait_budget`: how long the appends under this lock wait for the lock on the journal file and the link
  // together. The budget is this lock's: a journal file backend given a lock of another kind
  // (JournalFileBackend::open's `lock`; Python's JournalFileStorage takes none) waits for the lock on the
  // file within kDefaultWaitBudget, then for that lock as long as its acquire waits.
  explicit JournalFileSymlinkLock(std::string file_path, std::chrono::nanoseconds stale_after = kDefaultStaleAfter,
                                  std::chrono::nanoseconds wait_budget = kDefaultWaitBudget);

  // Waits at JournalWaitPace's pace (at most 1 s between tries) until the link is made; a link older than the grace
  // period, by its date or by how long this call has seen it, is broken on the way (break_stale_link). Fails
  // at once when something other than a link holds the lock path, with "Failed to acquire the journal lock:
  // {} exists but is not a symbolic link, so no append can take it; remove it if no program needs it" (the
  // path quoted); with check_os_path's error for a path with a NUL byte; with "Failed to create a symlink
  // filej {} to lock the journal {}: {}" (the two paths quoted, the OS text) on any other failure to make the
  // link; with lock_journal_file's error when breaking a stale link waited past the budget; and, once the
  // wait has taken the budget with the same link there (counted on from the calling thread's wait for the
  // lock on the file, when it holds that), with the interrupt hook's error, or with "The journal {} stayed locked by
  // its lock link {} for {} s, so nothing was appended; a program that shares the journal holds the link, or one that
  // ended left it: remove it if no program is appending" (the two paths quoted).
  Status acquire() override;
  // Renames the link to a name of its own, then removes that: "Failed to rename lock file: {}",
  // "Failed to remove rename file: {}".
  Status release() override;

  const std::string& lock_path() const { return lock_path_; }
  std::chrono::nanoseconds wait_budget() const { return wait_budget_; }

  // Removes the link at the lock path when it is older than the grace period, under the lock on the
  // journal file: taken for this unless the calling thread holds it already (as an appender does while it
  // takes the link). True when this call removed the link; false also where the file system keeps no
  // locks, as a live holder cannot be told from a dead one there.
  Result<bool> break_stale_link();

 private:
  std::string file_path_;
  std::string lock_path_;
  std::chrono::nanoseconds stale_after_;
  std::chrono::nanoseconds wait_budget_;
};

// The pace of a waiter's tries, for the lock on the file and for the link. Rule: the pause doubles from
// kFirst up to `top`, so that with many appenders and short holds the few awake append in turn while the
// others sleep, cheaply, and nearly every call has the lock at once or after a pause or two. Those asleep may
// lose turn after turn, as the lock is free only for moments; so a waiter whose pauses add up to kStarving
// starves (for the lock on the file: `ranked`): its rank is one more for each kRankStep it has paused since, up
// to kRanks, and lock_journal_file has the waiters of lower ranks and the fresh appends hold back for it. A
// starving waiter pauses kShort after each change of hands, so that it takes the lock within moments of its
// holder letting go; its pause then doubles up to kStarvingTop while the lock changed hands within kSettled,
// and up to `top` past that (one holder keeps it). A waiter that starts to hold back pauses kShort, doubling,
// so that it goes on soon after a starving waiter's turn, without waking often through a longer one. A pause
// is cut to what is left of the budget.
//
// Where the lock is wanted more than it can give, the calls' waits add up to the same whatever the pace (the
// waiting processes, times the wall time): kStarving bounds nearly every wait, and the lower it is, the more
// calls share what the starving ones no longer wait.
class JournalWaitPace {
 public:
  static constexpr std::chrono::nanoseconds kFirst = std::chrono::milliseconds(1);
  static constexpr std::chrono::nanoseconds kShort = std::chrono::microseconds(100);
  static constexpr std::chrono::nanoseconds kStarvingTop = std::chrono::milliseconds(1);
  static constexpr std::chrono::nanoseconds kSettled = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kStarving = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kRankStep = std::chrono::milliseconds(50);
  static constexpr int kRanks = 8;
  // The lock on the file: short beside the budget and a slow disk's sync.
  static constexpr std::chrono::nanoseconds kFileTop = std::chrono::milliseconds(128);
  // The link, which a holder of this system takes at once after the file's: the spacing of the tries
  // against a program that uses the link alone.
  static constexpr std::chrono::nanoseconds kLinkTop = std::chrono::seconds(1);

  JournalWaitPace(std::chrono::nanoseconds top, bool ranked) : top_(top), ranked_(ranked) {}
  // After each try, or each look that held the waiter back from trying (`held_back`): `changed` when the lock
  // changed hands since the last look.
  void looked(bool changed, bool held_back = false);
  // The next pause, cut to `left` (none when nothing is left).
  std::chrono::nanoseconds next(std::chrono::nanoseconds left);
  // 0 while the waiter does not starve; else its rank, 1 to kRanks (above).
  int rank() const;

 private:
  std::chrono::nanoseconds top_;
  bool ranked_;
  bool held_back_ = false;
  std::chrono::nanoseconds paused_{0};
  std::chrono::nanoseconds since_change_{0};
  std::chrono::nanoseconds next_ = kFirst;
};

// Starving waiters (JournalWaitPace) show their rank r as a POSIX read lock of their process on byte
// kJournalWaitersSignByte + r - 1 of the journal file, far past any journal's end, where no reader or writer of its
// lines locks; the lock names its process and goes with it.
constexpr off_t kJournalWaitersSignByte = off_t(1) << 62;

// The process of a starving waiter that shows a rank above `rank` on the journal open at `fd`, which the
// caller holds back for: nullopt when none does, or when the one found is stopped (Ctrl-Z, a debugger), as it
// would not take the lock that the others left free for it. Only such signs count: a lock of an earlier
// build's waiter (of an open of the file, naming no process), another program's lock over the whole journal
// or over any other span, and this process's own are none.
std::optional<pid_t> journal_waiter_ranked_above(int fd, int rank);

// Takes the lock on the journal file, at `path` and with metadata `st`, on `fd` (any open of the file),
// waiting while another appender holds it, or while a waiter of a higher rank starves (above): a fresh
// append has rank 0. Starving waiters thus take the lock before the others, the longest waiting first, each
// within moments of the holder letting go. True once held; false where the file system keeps no such
// locks, where the link alone serialises the appends through each name. The journal changing (its size or
// times) between two tries shows that the lock changed hands. The interrupt hook's error when it ends the
// wait; once the lock stayed with one holder, the journal unchanged, for `budget`: "The journal {} stayed
// locked by process {} for {} s, so nothing was appended; " (the path quoted, the holder's id) and either
// "a process stopped while it appends (Ctrl-Z, a debugger) holds the lock until it goes on or ends" or, for
// a holder that runs, "that process is running: it waits for a lock link left in place, or it is another
// program that locks the journal".
//
// It is a flock(2) lock, which POSIX record locks do not meet on a local file system: another program
// holding lockf(LOCK_SH) on the whole journal (a backup, a reader) neither stops the appends nor
// switches this lock off. Readers of the journal need no lock of their own: they read whole lines only,
// up to the size they saw, so waiting for theirs would only stop every appender for as long as they
// read. (Over NFS the kernel makes flock a POSIX lock on the whole file; there such a lock is waited for
// like an appender's, within the same budget.)
Result<bool> lock_journal_file(int fd, const std::string& path, const struct stat& st,
                               std::chrono::nanoseconds budget = JournalFileSymlinkLock::kDefaultWaitBudget);
// Gives up a lock that lock_journal_file took on `fd`, for the file with metadata `st`.
void unlock_journal_file(int fd, const struct stat& st);

// What the waits of this process for journal locks (on the file and on the link) have done so far: the pauses
// they took and the time their budgets counted (WaitedTime). For tests that judge a wait by what its own rules
// fix, rather than by the clock or the kernel's count of wake-ups, which a busy machine changes.
struct JournalWaitCounts {
  std::uint64_t pauses = 0;
  std::chrono::nanoseconds waited{0};
};
JournalWaitCounts test_journal_wait_counts();

// The lock a journal file backend uses unless given another.
std::unique_ptr<JournalFileLock> default_journal_file_lock(std::string file_path);

}  // namespace corvane
