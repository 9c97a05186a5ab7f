// The calling thread's identity and the wall clock in nanoseconds: the parts that keep names apart when
// several threads and processes write them into one place (journal worker ids, lock files, queue files).
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// "ThreadId(n)": n is given to each thread on first use, unique among the threads of the process for
// the process's whole life.
std::string thread_identity();

// Nanoseconds since the Unix epoch by the wall clock; 0 for a clock before the epoch.
std::uint64_t unix_nanos_now();

}  // namespace corvane
