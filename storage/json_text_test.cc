/*
 * Pins the double layout case by case and checks that every finite double written reads back bit
 * for bit through nlohmann-json. It also checks that string escapes are written as expected and
 * parse back, and that the 64-bit integer extremes are written in full.
 */
#include "storage/json_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(JsonTextTest, DoubleLayout) {
  struct Case {
    double value;
    const char* want;
  };
  // The cases sit on the layout's edges. 0.00001 and 1e15 are the outermost positional powers, and
  // 1e-6 and 1e16 the first in exponent form. The smallest subnormal and the largest double both
  // stay in exponent form.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {1.2345678901234567e19, "1.2345678901234567e+19"},
      {-2.5, "-2.5"},
      {0.8999999999999999, "0.8999999999999999"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {kInf, "null"},
      {-kInf, "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json_double_text(c.value), c.want);
  }
}

// Every finite double must read back exactly, whatever layout it got.
TEST(JsonTextTest, DoublesRoundTrip) {
  // An xorshift sequence from a fixed seed gives the same 20000 bit patterns on every run.
  // Non-finite patterns are skipped, since they are written as null.
  std::uint64_t bits = 0x9e3779b97f4a7c15ULL;
  for (int k = 0; k < 20000; ++k) {
    bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
    double value = std::bit_cast<double>(bits);
    if (!std::isfinite(value)) continue;
    const std::string text = json_double_text(value);
    SCOPED_TRACE(text);
    // Comparing bit patterns rather than values also checks that -0.0 keeps its sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(nlohmann::json::parse(text).get<double>()),
              std::bit_cast<std::uint64_t>(value));
  }
}

TEST(JsonTextTest, StringEscapes) {
  struct Case {
    std::string_view text;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xf0\x9f\x90\x8d", "\"caf\xc3\xa9 \xf0\x9f\x90\x8d\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), c.text);
  }
}

TEST(JsonTextTest, Integers) {
  std::string out;
  // These extremes are the widest text each integer writer can produce.
  append_json_int(out, std::numeric_limits<std::int64_t>::min());
  out.push_back(',');
  append_json_uint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808,18446744073709551615");
}

}  // namespace
}  // namespace corvane
