/*
 * Implements the wait-time counting that WaitedTime declares, the process-wide interrupt hook that
 * WaitedTime::interrupted consults, and the file marks built from stat results. Counted time feeds
 * three totals: waited_, unchecked_ and stalled_. unchecked_ paces the hook, and stalled_ is what
 * the hook is told.
 */
#include "storage/lock_wait.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

namespace corvane {
namespace {

// Atomic because any waiting thread may read the hook; the release store pairs with the acquire
// load in wait_interrupted.
std::atomic<WaitInterruptHook> g_interrupt_hook{nullptr};

std::int64_t nanos_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileMark mark_of(const struct stat& st) {
  return FileMark{st.st_dev, st.st_ino, st.st_size, nanos_of(st.st_mtim), nanos_of(st.st_ctim)};
}

}  // namespace

std::chrono::nanoseconds WaitedTime::test_count_at(std::chrono::nanoseconds planned, Clock::time_point now) {
  const std::chrono::nanoseconds stretch = std::max(now - last_, Clock::duration(0));
  // A negative plan counts as zero. Example: planned 2 ms, took 5 s, counted 2 ms + 100 ms of
  // slack.
  const std::chrono::nanoseconds counted = std::min(stretch, std::max(planned, std::chrono::nanoseconds(0)) + kSlack);
  last_ = now;
  waited_ += counted;
  unchecked_ += counted;
  stalled_ += counted;
  return counted;
}

Status WaitedTime::interrupted() {
  if (unchecked_ < kInterruptEvery) return ok_status();
  // Only the pace resets; stalled_ keeps growing until restart or progressed().
  unchecked_ = std::chrono::nanoseconds(0);
  return wait_interrupted(stalled_);
}

void set_wait_interrupt_hook(WaitInterruptHook hook) { g_interrupt_hook.store(hook, std::memory_order_release); }

Status wait_interrupted(std::chrono::nanoseconds stalled) {
  const WaitInterruptHook hook = g_interrupt_hook.load(std::memory_order_acquire);
  return hook != nullptr ? hook(stalled) : ok_status();
}

std::optional<FileMark> file_mark(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? std::optional(mark_of(st)) : std::nullopt;
}

std::optional<FileMark> file_mark(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? std::optional(mark_of(st)) : std::nullopt;
}

}  // namespace corvane
