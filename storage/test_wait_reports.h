// How a waiting child process tells the test that stops and continues it (SIGSTOP, SIGCONT) where its wait
// stands, by the wait's own count rather than by the clock: through the wait interrupt hook (lock_wait.h),
// which a wait asks once each WaitedTime::kInterruptEvery of counted time, and always right after counting a
// stretch in which the process was stopped for longer than that (the stretch counts the pause it planned plus
// the slack). A test that lets a lock go, or stops the waiter again, once the waiter has said so, does not
// depend on how fast a busy machine runs the waiter meanwhile.
//
// The reports are single bytes on the child's reply pipe (test_processes::PipedChild): 'w' for the first call
// of the hook in the process (the wait has counted some time: it waits), then '1' to '4' for the first four
// calls after each continue. The first comes once the wait has counted the stretch of its stop and goes on,
// each later one after a further kInterruptEvery of waiting.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "core/error.h"
#include "storage/lock_wait.h"
#include "storage/test_processes.h"

namespace corvane::test_processes {

namespace wait_reports_detail {

inline volatile std::sig_atomic_t continues = 0;  // SIGCONTs received, counted by the handler
inline int replies = -1;
inline WaitInterruptHook answer = nullptr;

inline Status report(std::chrono::nanoseconds stalled) {
  static bool waited = false;
  static std::sig_atomic_t seen = 0;  // the continues reported on so far
  static int calls = 0;  // since the latest of them
  char byte = 0;
  if (!waited) {
    waited = true;
    byte = 'w';
  } else if (continues != seen) {
    seen = continues;
    calls = 0;
  }
  if (byte == 0 && seen > 0 && calls < 4) byte = static_cast<char>('1' + calls++);
  if (byte != 0 && ::write(replies, &byte, 1) != 1) return Error(ErrorKind::kStorageError, "the test went away");
  return answer != nullptr ? answer(stalled) : ok_status();
}

}  // namespace wait_reports_detail

// In a forked child, before it waits: reports the calls of the wait interrupt hook on `replies` (above); the
// hook then answers as `answer` does (OK when null).
inline void report_wait_hook_calls(int replies, WaitInterruptHook answer = nullptr) {
  wait_reports_detail::replies = replies;
  wait_reports_detail::answer = answer;
  struct sigaction action = {};
  action.sa_handler = [](int) { wait_reports_detail::continues = wait_reports_detail::continues + 1; };
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGCONT, &action, nullptr);
  set_wait_interrupt_hook(&wait_reports_detail::report);
}

// In the test, after it continued `child`: true once the child reported the `calls`-th call of its hook after
// that continue (1 to 4); false when the child ended, or said anything else first (that byte then goes to
// `other`, where given). Reports left from an earlier continue are passed over.
inline bool reported_after_continue(PipedChild& child, int calls, char* other = nullptr) {
  bool started = false;
  for (char byte; (byte = child.receive()) != 0;) {
    if (byte < '1' || byte > '4') {
      if (other != nullptr) *other = byte;
      return false;
    }
    started = started || byte == '1';
    if (started && byte == '0' + calls) return true;
  }
  return false;
}

// The child's next byte that is not a report of its hook; 0 once it can give none.
inline char next_message(PipedChild& child) {
  for (char byte; (byte = child.receive()) != 0;) {
    if (byte != 'w' && (byte < '1' || byte > '4')) return byte;
  }
  return 0;
}

}  // namespace corvane::test_processes
