/*
 * Tests that naive_utc_from_unix and now_naive_utc write the fixed 26-character form, and that
 * TrialTime gives back any text it was given byte for byte. TrialTime keeps texts in two ways, so
 * every text in the round-trip table must read back the same whichever way it is kept. The table
 * includes texts in the exact form, texts that are malformed, texts from before 1970, an empty
 * text and one with an embedded NUL. Copies, equality and TrialTime::now are checked against the
 * clock's own text.
 */
#include "core/datetime.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The cases check leap years: 2000 has a Feb 29, while 4107542400 steps straight from 2100-02-28
// to 2100-03-01.
TEST(DatetimeTest, NaiveUtcFromUnix) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01 00:00:00.000000"},
      {1, 123, "1970-01-01 00:00:01.000000"},  // nanoseconds below a microsecond vanish
      {1, 999999999, "1970-01-01 00:00:01.999999"},  // truncated, not rounded
      {946684799, 500000, "1999-12-31 23:59:59.000500"},
      {951782400, 0, "2000-02-29 00:00:00.000000"},
      {951868800, 0, "2000-03-01 00:00:00.000000"},
      {4107542400 - 1, 0, "2100-02-28 23:59:59.000000"},
      {4107542400, 0, "2100-03-01 00:00:00.000000"},  // 2100 is not a leap year
      {1700000000, 0, "2023-11-14 22:13:20.000000"},
      {253402300799, 0, "9999-12-31 23:59:59.000000"},
      {-1, 5000, "1970-01-01 00:00:00.000000"},  // before 1970: the epoch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(naive_utc_from_unix(c.seconds, c.nanoseconds), c.want);
  }
}

TEST(DatetimeTest, NowHasTheFixedShape) {
  std::string now = now_naive_utc();
  // 19 characters of date and time, a dot, and six digits of microseconds.
  ASSERT_EQ(now.size(), 26u);
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(now[i], '-');
  EXPECT_EQ(now[10], ' ');
  for (std::size_t i : {13u, 16u}) EXPECT_EQ(now[i], ':');
  EXPECT_EQ(now[19], '.');
}

// A record keeps what a storage gave it and gives back the same bytes, whatever their form.
TEST(TrialTimeTest, TextsReadBackByteForByte) {
  // These texts cover both the exact form, which is kept as microseconds, and forms that are kept
  // as copies. Each must come back unchanged.
  const std::string texts[] = {
      "1970-01-01 00:00:00.000000",
      "2000-02-29 23:59:59.999999",
      "9999-12-31 23:59:59.000001",
      "2023-02-29 00:00:00.000000",  // no such day
      "2024-13-01 00:00:00.000000",
      "2024-01-01 24:00:00.000000",
      "2024-01-01 00:00:60.000000",
      "1969-12-31 23:59:59.999999",  // before 1970
      "0000-01-01 00:00:00.000000",
      "2024-01-01T00:00:00.000000",
      "2024-01-01 00:00:00.000000 ",
      "2024-01-01 00:00:00",
      "2024-01-01 00:00:00.0000001",
      "2024-01-01 00:00:0a.000000",
      "",
      std::string("2024-01-01 00:00:00.00000\0", 26),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TrialTime time(text);
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(*time, text);
    // Overwriting the original afterwards shows that the copy does not depend on the original's
    // storage.
    TrialTime copy = time;
    time = TrialTime("2001-01-01 00:00:00.000000");
    EXPECT_EQ(*copy, text);
    EXPECT_EQ(copy, TrialTime(text));
    EXPECT_FALSE(copy == time);
    // A present text, even the empty one, never equals the absent value.
    EXPECT_FALSE(copy == TrialTime());
  }
  EXPECT_FALSE(TrialTime(std::optional<std::string>()).has_value());
  EXPECT_EQ(TrialTime(), TrialTime(std::nullopt));
}

TEST(TrialTimeTest, NowReadsAsTheClockText) {
  const std::string before = now_naive_utc();
  const TrialTime now = TrialTime::now();
  const std::string after = now_naive_utc();
  ASSERT_TRUE(now.has_value());
  // The fixed-width, zero-padded form sorts as text in time order, so string comparison brackets
  // the reading between the two clock calls.
  EXPECT_LE(before, *now);
  EXPECT_LE(*now, after);
  EXPECT_EQ(TrialTime(*now), now);
}

}  // namespace
}  // namespace corvane
