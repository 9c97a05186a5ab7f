// Naive-UTC timestamps, "YYYY-MM-DD HH:MM:SS.ffffff", as storages stamp trial starts and ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The wall clock now; a clock before 1970 gives the epoch.
std::string now_naive_utc();

// The text of a time given as seconds and nanoseconds since 1970-01-01 00:00:00 UTC (negative: epoch).
std::string naive_utc_from_unix(std::int64_t seconds, std::uint32_t nanoseconds);

// A trial's start or end as its record keeps it: absent, or a naive-UTC text.
//
// Every trial holds two, so the value takes 8 bytes: a text of the exact form above from 1970 on (every
// time this system writes, and what other programs write in that form) is kept as its microseconds and
// written out again identically; any other text (a storage may hold what another program wrote) is kept
// as a copy, byte for byte. Reads as a std::optional<std::string> would, except that the text comes by
// value.
class TrialTime {
 public:
  TrialTime() = default;
  TrialTime(std::nullopt_t) {}
  TrialTime(std::string_view text);
  TrialTime(const std::string& text) : TrialTime(std::string_view(text)) {}
  TrialTime(const char* text) : TrialTime(std::string_view(text)) {}
  TrialTime(const std::optional<std::string>& text);
  TrialTime(const TrialTime& other);
  TrialTime(TrialTime&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
  TrialTime& operator=(const TrialTime& other);
  TrialTime& operator=(TrialTime&& other) noexcept;
  ~TrialTime() { reset(); }

  // The wall clock now, as now_naive_utc.
  static TrialTime now();

  bool has_value() const { return bits_ != 0; }
  explicit operator bool() const { return has_value(); }
  // The text. REQUIRES: has_value().
  std::string operator*() const;
  // The text, or nullopt when absent.
  std::optional<std::string> text() const;
  void reset();
  void emplace(std::string_view text) { *this = TrialTime(text); }

  // The same text, or both absent.
  friend bool operator==(const TrialTime& a, const TrialTime& b);

 private:
  // 0: absent; odd: microseconds since 1970 shifted left by one; else: an owned std::string*.
  std::uint64_t bits_ = 0;
};

}  // namespace corvane
