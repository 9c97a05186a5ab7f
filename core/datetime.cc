#include "core/datetime.h"

#include <chrono>

namespace corvane {

std::string naive_utc_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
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
  put(26, nanoseconds / 1000, 6);
  return text;
}

std::string now_naive_utc() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) return naive_utc_from_unix(0, 0);
  return naive_utc_from_unix(ns / 1000000000, static_cast<std::uint32_t>(ns % 1000000000));
}

}  // namespace corvane
