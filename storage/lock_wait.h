// Waiting for a lock that another process holds: the time a wait's budget counts, and the say of the
// program embedding corvane in ending a wait early.
//
// A waiter polls: it tries the lock, pauses, tries again, and gives up once its budget is spent. The budget
// is meant for the holder's time, not for time this process could not run at all: a waiter suspended by
// Ctrl-Z or a debugger for longer than its budget, or a machine asleep, would otherwise give up the moment it
// goes on, blaming whoever holds the lock just then. Such a stretch shows as a pause that lasted far longer
// than was asked for; WaitedTime counts what was asked (plus a slack for a busy machine) in its place.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace corvane {

// Time a waiter has spent waiting for another process, as a budget counts it: the steady clock's time,
// less the stretches when this process could not run. Rule: the stretch between two counts counts whole
// up to what was planned for it plus kSlack, and as that much when it lasted longer. A machine that runs
// late by less than kSlack (a loaded one wakes sleepers a few to tens of milliseconds late) thus keeps the
// budget as the clock measures it; a stop costs the waiter at most kSlack past its pause, and a waiter
// that goes on has the rest of its budget.
//
// One thread uses an object at a time.
class WaitedTime {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kSlack = std::chrono::milliseconds(100);
  // How much waited time passes between two calls of the interrupt hook (interrupted()).
  static constexpr std::chrono::nanoseconds kInterruptEvery = std::chrono::milliseconds(100);

  // Nothing waited yet; the clock starts now.
  WaitedTime() : WaitedTime(Clock::now()) {}
  // The same, starting at `start`: for tests that replay a wait's shape (test_count_at, restart_at, skip_at).
  explicit WaitedTime(Clock::time_point start) : last_(start) {}

  // Nothing waited from now on (for example, the lock changed hands, which is progress too). The interrupt
  // hook's pace goes on.
  void restart() { restart_at(Clock::now()); }
  void restart_at(Clock::time_point now) {
    last_ = now;
    waited_ = std::chrono::nanoseconds(0);
    stalled_ = std::chrono::nanoseconds(0);
  }

  // What the lock guards changed (another holder's writes landed): the wait makes progress, though it is
  // not over. What was counted stays.
  void progressed() { stalled_ = std::chrono::nanoseconds(0); }

  // The time since the last count (or the start or restart) was no wait (work done between two waits): the
  // next count starts from now, and what was counted stays. For one count kept over several waits.
  void skip() { skip_at(Clock::now()); }
  void skip_at(Clock::time_point now) { last_ = now; }

  // Counts the time since the last count (or the start, restart or skip), `planned` being how long the waiter
  // meant that stretch to last (the pause it asked for): call it after each pause. Returns what it counted.
  std::chrono::nanoseconds count(std::chrono::nanoseconds planned) { return test_count_at(planned, Clock::now()); }
  // count() at `now`, for tests.
  std::chrono::nanoseconds test_count_at(std::chrono::nanoseconds planned, Clock::time_point now);

  // What was counted since the start or the last restart.
  std::chrono::nanoseconds waited() const { return waited_; }

  // wait_interrupted(stalled) (below; `stalled`: what was counted since the start, the last restart or the
  // last progress) once each kInterruptEvery of counted time, restarts included; OK in between, so that a
  // wait shorter than that never calls the hook. Call it between pauses.
  Status interrupted();
  // The same for a waiter that does not see the lock change hands at each try: `moved()`, asked only as the
  // hook is due, says whether what the lock guards changed since it was last asked, which is progress.
  template <typename Moved>
  Status interrupted(Moved&& moved) {
    if (unchecked_ < kInterruptEvery) return ok_status();
    if (moved()) progressed();
    return interrupted();
  }

 private:
  Clock::time_point last_;
  std::chrono::nanoseconds waited_{0};
  std::chrono::nanoseconds unchecked_{0};  // counted since the hook was last called
  std::chrono::nanoseconds stalled_{0};  // counted since the start, the last restart or the last progress
};

// What the program embedding corvane says when asked whether a wait may go on: OK to go on, else the
// error the wait ends with. `stalled`: how long the wait has gone without progress (WaitedTime::stalled), so
// that a program stopping may still let a wait go on while the lock moves. The Python binding's hook
// briefly takes the interpreter and looks whether Ctrl-C was pressed, which ends the wait (the binding raises
// the KeyboardInterrupt, not the error).
using WaitInterruptHook = Status (*)(std::chrono::nanoseconds stalled);

// Sets the hook for every waiter of the process; nullptr (the start) for none, when waits are never
// interrupted. Set it before any wait starts (a module's initialisation).
void set_wait_interrupt_hook(WaitInterruptHook hook);

// The hook's answer; OK when no hook is set. A waiter calls it (through WaitedTime::interrupted) between
// pauses, from the waiting thread, and ends its wait with the error when it is not OK. Never call it on a
// path that does not wait. The waiter may hold locks of its own meanwhile; the hook may take the embedding
// program's (the Python binding takes the interpreter), which is safe as long as that program never waits
// for one of ours while holding its own (python/binding/gil.h).
Status wait_interrupted(std::chrono::nanoseconds stalled);

// What a write changes of a file, for a waiter that tells by it whether the writers it waits for make
// progress: a write that lands changes the size or the times, and a file put in the place of a name is
// another (device, inode). Two equal marks: nothing written between the two looks.
struct FileMark {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileMark&) const = default;
};
// The mark of the file open at `fd`, or of the file at `path`; nullopt when it cannot be looked at.
std::optional<FileMark> file_mark(int fd);
std::optional<FileMark> file_mark(const std::string& path);

}  // namespace corvane
