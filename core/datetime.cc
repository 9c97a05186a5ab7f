/*
 * Formats Unix times as naive UTC text "YYYY-MM-DD HH:MM:SS.ffffff", parses that exact form back,
 * and keeps a trial time in one tagged word. A bits_ value of zero means no time, an odd value
 * packs microseconds since the epoch shifted left by one, and any other value points to an owned
 * heap string kept for text that does not round-trip. Copying duplicates that string, moving hands
 * it over and reset frees it, so every constructor and assignment must go through these paths.
 */
#include "core/datetime.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace corvane {

std::string naive_utc_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
  // Times before the epoch are clamped to 1970-01-01 00:00:00.000000.
  if (seconds < 0) {
    seconds = 0;
    nanoseconds = 0;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t of_day = seconds % 86400;
  // Civil-from-days on 400-year eras of 146,097 days, years starting on 1 March.
  std::int64_t z = days + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Written digit by digit: every trial is stamped twice, and printf-style formatting cost more than
  // the rest of creating a trial.
  std::string text(26, '0');
  // Writes width digits ending just before end, lowest digit first, keeping only the low digits of
  // value.
  auto put = [&text](std::size_t end, std::int64_t value, int width) {
    for (int i = 1; i <= width; ++i, value /= 10) text[end - i] = static_cast<char>('0' + value % 10);
  };
  put(4, year, 4);
  text[4] = '-';
  put(7, month, 2);
  text[7] = '-';
  put(10, day, 2);
  text[10] = ' ';
  put(13, of_day / 3600, 2);
  text[13] = ':';
  put(16, of_day % 3600 / 60, 2);
  text[16] = ':';
  put(19, of_day % 60, 2);
  text[19] = '.';
  // Nanoseconds are truncated to microseconds, not rounded.
  put(26, nanoseconds / 1000, 6);
  return text;
}

std::string now_naive_utc() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) return naive_utc_from_unix(0, 0);
  return naive_utc_from_unix(ns / 1000000000, static_cast<std::uint32_t>(ns % 1000000000));
}

namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;

// A low bit of 1 tags a packed time, since a heap pointer is even; micros is never negative where
// this is called.
std::uint64_t time_bits(std::int64_t micros) { return (static_cast<std::uint64_t>(micros) << 1) | 1; }

// Days since 1970-01-01 of a proleptic Gregorian date (the inverse of the civil-from-days above).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  // The era is rounded toward minus infinity for years before 0. 1970-01-01 becomes year 1969, yoe
  // 369, doy 306 and doe 135080, and returns 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The microseconds of a text of the exact form naive_utc_from_unix writes, from 1970 on; nullopt for any
// other text, an impossible date included (the caller compares the text written back).
std::optional<std::int64_t> parse_exact(std::string_view text) {
  static constexpr std::string_view kShape = "0000-00-00 00:00:00.000000";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // Each '0' in the shape takes any digit, and every other position must match exactly.
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t width) {
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + width; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  // Month 13 or day 31 of February are not rejected here; they give some other date, which the
  // caller's round-trip comparison catches.
  const std::int64_t days = days_from_civil(number(0, 4), number(5, 2), number(8, 2));
  const std::int64_t seconds = days * 86400 + number(11, 2) * 3600 + number(14, 2) * 60 + number(17, 2);
  if (seconds < 0) return std::nullopt;
  return seconds * kMicrosPerSecond + number(20, 6);
}

std::string text_of_micros(std::int64_t micros) {
  return naive_utc_from_unix(micros / kMicrosPerSecond, static_cast<std::uint32_t>(micros % kMicrosPerSecond) * 1000);
}

}  // namespace

TrialTime::TrialTime(std::string_view text) {
  // Packs only when writing the parsed time back yields the same text, so "1970-02-30
  // 00:00:00.000000" is kept as a string and read back byte for byte.
  if (std::optional<std::int64_t> micros = parse_exact(text); micros && text_of_micros(*micros) == text) {
    bits_ = time_bits(*micros);
  } else {
    bits_ = reinterpret_cast<std::uintptr_t>(new std::string(text));
  }
}

TrialTime::TrialTime(const std::optional<std::string>& text) {
  // A nullopt keeps the default state.
  if (text) *this = TrialTime(std::string_view(*text));
}

TrialTime::TrialTime(const TrialTime& other) : bits_(other.bits_) {
  if (bits_ != 0 && (bits_ & 1) == 0) {
    bits_ = reinterpret_cast<std::uintptr_t>(new std::string(*reinterpret_cast<const std::string*>(other.bits_)));
  }
}

TrialTime& TrialTime::operator=(const TrialTime& other) {
  // Copy then move, so an owned string is duplicated before the old one is freed.
  if (this != &other) *this = TrialTime(other);
  return *this;
}

TrialTime& TrialTime::operator=(TrialTime&& other) noexcept {
  if (this != &other) {
    // Frees any owned string first; the source is left at zero, holding no time.
    reset();
    bits_ = std::exchange(other.bits_, 0);
  }
  return *this;
}

TrialTime TrialTime::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  TrialTime time;
  time.bits_ = time_bits(std::max<std::int64_t>(micros, 0));
  return time;
}

std::string TrialTime::operator*() const {
  // Packed times are written out again. A zero word would be dereferenced, so callers check
  // has_value first, as text does.
  if ((bits_ & 1) != 0) return text_of_micros(static_cast<std::int64_t>(bits_ >> 1));
  return *reinterpret_cast<const std::string*>(bits_);
}

std::optional<std::string> TrialTime::text() const {
  if (!has_value()) return std::nullopt;
  return **this;
}

void TrialTime::reset() {
  if (bits_ != 0 && (bits_ & 1) == 0) delete reinterpret_cast<std::string*>(bits_);
  bits_ = 0;
}

bool operator==(const TrialTime& a, const TrialTime& b) {
  // Equal words cover two empty times, two equal packed times and an object compared with itself.
  if (a.bits_ == b.bits_) return true;
  // A time and a text never hold the same text; two texts may.
  if (!a.has_value() || !b.has_value() || (a.bits_ & 1) != 0 || (b.bits_ & 1) != 0) return false;
  return *reinterpret_cast<const std::string*>(a.bits_) == *reinterpret_cast<const std::string*>(b.bits_);
}

}  // namespace corvane
