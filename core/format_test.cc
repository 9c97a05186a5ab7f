/*
 * Table tests pin the exact text of the three formatters and the accept or reject rules of the
 * float parser. Each row is traced by its expected text or name, so a failing row can be found.
 * The float tables cover signed zero, infinities, NaN, both sides of the exponent thresholds and
 * the largest and smallest doubles. The quoting table covers named escapes, hex escapes and
 * malformed UTF-8.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace corvane {
namespace {

TEST(FormatTest, FloatPlain) {
  struct Case {
    double in;
    const char* want;
  };
  // Each row pairs an input with its exact expected string. 1e21 and 1e23 show that large
  // magnitudes stay in plain digits, and 0.30000000000000004 shows that every shortest round-trip
  // digit is kept.
  const Case cases[] = {
      {3.0, "3"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},  // shortest digits, not the exact 99999999999999991611392
      {1.2345678901234569e23, "123456789012345690000000"},
      {-1.25e-7, "-0.000000125"},
      {123.456, "123.456"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_float_plain(c.in), c.want);
  }
  // The extremes fit: the largest finite value and the smallest subnormal.
  EXPECT_EQ(format_float_plain(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0'));
  // The smallest subnormal needs 323 zeros after the point before its single digit 5.
  EXPECT_EQ(format_float_plain(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
}

TEST(FormatTest, FloatDebug) {
  struct Case {
    double in;
    const char* want;
  };
  // Rows sit on both sides of the switch to exponent form: 1e16 and 1e-5 take it, while
  // 9999999999999998.0 and 0.001 stay decimal with at least one fractional digit.
  const Case cases[] = {
      {1e-5, "1e-5"},
      {1e16, "1e16"},
      {2.5e16, "2.5e16"},
      {-1.5e-7, "-1.5e-7"},
      {1e100, "1e100"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {1e-4, "0.0001"},  // the exponent form starts strictly below 1e-4
      {9999999999999998.0, "9999999999999998.0"},
      {1.0, "1.0"},
      {0.25, "0.25"},
      {0.001, "0.001"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.8999999999999999, "0.8999999999999999"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_float_debug(c.in), c.want);
  }
}

TEST(FormatTest, QuoteDebug) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Hex escapes use lowercase digits without padding. Each byte of a cut-short multibyte sequence
  // becomes its own replacement, so two bytes give two.
  const Case cases[] = {
      {"plain", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named_escapes", std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"other_controls", "\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"c1_control", "\xc2\x85", "\"\\u{85}\""},
      {"printable_unicode", "\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
      {"invalid_utf8", "a\xff", "\"a\\u{fffd}\""},
      {"truncated_sequence", "\xe2\x82", "\"\\u{fffd}\\u{fffd}\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_debug(c.in), c.want);
  }
}

TEST(FormatTest, ParseFloatText) {
  struct Case {
    const char* in;
    bool ok;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Overflow to inf and underflow to 0 count as success. A leading space, a hex prefix, a doubled
  // sign and a partial word such as infinit all fail, because the whole text must match.
  const Case cases[] = {
      {"1.5", true, 1.5}, {"+1.5", true, 1.5}, {"-2e3", true, -2000},     {"1E-2", true, 0.01},  {".5", true, 0.5},
      {"5.", true, 5},    {"inf", true, inf},  {"-Infinity", true, -inf}, {"1e400", true, inf},  {"1e-400", true, 0},
      {"", false, 0},     {".", false, 0},     {"e5", false, 0},          {"1e", false, 0},      {"1.5x", false, 0},
      {" 1", false, 0},   {"0x10", false, 0},  {"--1", false, 0},         {"infinit", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    double out = -1;
    EXPECT_EQ(parse_float_text(c.in, &out), c.ok);
    // On failure only the return value is checked; what is left in out is not part of the
    // expectation.
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
  // NaN is tested on its own because it compares unequal to itself, so EXPECT_EQ could never pass.
  double nan = 0;
  EXPECT_TRUE(parse_float_text("NaN", &nan));
  EXPECT_TRUE(std::isnan(nan));
}

}  // namespace
}  // namespace corvane
