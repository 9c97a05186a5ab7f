// Naive-UTC timestamp text, "YYYY-MM-DD HH:MM:SS.ffffff", as storages stamp trial starts and ends.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// The wall clock now; a clock before 1970 gives the epoch.
std::string now_naive_utc();

// The text of a time given as seconds and nanoseconds since 1970-01-01 00:00:00 UTC (negative: epoch).
std::string naive_utc_from_unix(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace corvane
