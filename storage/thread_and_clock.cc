/*
 * Gives each thread a number from a process-wide counter on first call, and reads the wall clock
 * in epoch nanoseconds.
 */
#include "storage/thread_and_clock.h"

#include <atomic>
#include <chrono>

namespace corvane {

std::string thread_identity() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return "ThreadId(" + std::to_string(number) + ")";
}

std::uint64_t unix_nanos_now() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Clamps a pre-epoch clock to 0.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace corvane
