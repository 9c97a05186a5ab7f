// The journal's timestamp text: UTC with a "T" between date and time and the offset "+00:00", as
// "2024-05-01T10:20:30.123456+00:00". Inside the system times are naive-UTC text without the offset.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The current time as journal text.
std::string now_aware_utc();

// The first space becomes "T" and "+00:00" is appended.
std::string naive_utc_to_aware_utc(std::string_view naive);

// Journal text back to naive-UTC text with six fraction digits. An offset or "Z" after the seconds is
// dropped, not applied. Text that does not start like a timestamp is returned unchanged.
std::string journal_datetime_to_naive_utc(std::string_view text);

}  // namespace corvane
