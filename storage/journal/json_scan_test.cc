// The streaming scanner judged against the JSON library the journal's decoder uses (nlohmann-json), over
// whole, cut-short and invalid texts, each fed whole, a byte at a time, and split in two at every offset.
//
// What the scanner says, defined by the library:
//  - whole: the library accepts the text;
//  - cut short: the library refuses it, but some continuation makes it a text the library accepts;
//  - no JSON: no continuation does; the first byte that no continuation can save is the fault.
// Numbers are judged by their form alone (the library refuses one past a double's range; the decoder,
// which reads every whole value, refuses it then).
#include "storage/journal/json_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane::journal_scan {
namespace {

using Shape = ValueScanner::Shape;

// The library takes a NUL byte after a value for the end of its input, where JSON holds none; a text with
// one is refused here, as the format's other readers refuse it.
bool library_accepts(std::string_view text) {
  return text.find('\0') == std::string_view::npos && nlohmann::json::accept(text.begin(), text.end());
}

// Where a whole text's value ends: before the white space after it.
std::size_t end_of_value(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_json_space(text[end - 1])) --end;
  return end;
}

struct Seen {
  Shape shape;
  std::size_t fault_at;
  std::optional<std::size_t> whole_until;
  std::string head;
  char first;
  bool operator==(const Seen&) const = default;
};

Seen scan(const std::vector<std::string_view>& pieces) {
  ValueScanner scanner;
  for (std::string_view piece : pieces) scanner.feed(piece);
  return {scanner.shape(), scanner.shape() == Shape::kNotJson ? scanner.fault_at() : 0, scanner.whole_until(),
          scanner.head(), scanner.first()};
}

// The text's offsets at which to split it: every one, or for a long text those near its ends and a
// spread between them (every one would take a quadratic time).
std::vector<std::size_t> split_points(std::string_view text) {
  std::vector<std::size_t> points;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (text.size() <= 4096 || at < 16 || text.size() - at < 16 || at % 262139 == 0) points.push_back(at);
  }
  return points;
}

// What the scanner sees in `text` is the same however the text comes in pieces.
Seen scan_in_every_split(std::string_view text) {
  const Seen whole = scan({text});
  for (std::size_t at : split_points(text)) {
    SCOPED_TRACE("split at " + std::to_string(at));
    EXPECT_EQ(scan({text.substr(0, at), text.substr(at)}), whole);
  }
  if (text.size() <= 4096) {
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
    EXPECT_EQ(scan(bytes), whole) << "a byte at a time";
  }
  return whole;
}

std::string huge_string(std::size_t size = 1 << 18) {
  std::string text = "\"";
  while (text.size() < size) text += "plain text, \\\"escapes\\\", \\u00e9, \xc3\xa9, \xe2\x82\xac, \xf0\x9f\x98\x80 ";
  return text + "\"";
}

std::string nested(int depth) { return std::string(depth, '[') + "{\"a\":1}" + std::string(depth, ']'); }

// Valid texts. Every prefix of one is cut short, or whole where the library accepts it too (a number's
// first digits): what follows it in the text is a continuation that makes it valid. The empty prefix, and
// those of white space alone, are cut short too: no value has begun.
const std::vector<std::string>& valid_texts() {
  static const std::vector<std::string> texts = {
      // literals and white space
      "true", "false", "null", " \t\r\n null \r\n", "[true,false,null]",
      // numbers
      "0", "-0", "7", "-12", "1.5", "-0.25", "1e5", "1E+5", "2.5e-3", "-1.0E-0", "12345678901234567890",
      "[0,-1,2.0,3e1,4E+2,5e-3]", "{\"a\":10}",
      // strings: escapes, surrogates, UTF-8 of each length, the bytes at the edges of what is allowed
      "\"\"", "\"plain\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\u0000\\u001f\\u00e9\\uFFFF\\uabCD\"",
      "\"\\ud83d\\ude00\"", "\"\\uDBFF\\uDFFF\"", "\"\\uD800\\uDC00\"", "\"\xc3\xa9\"", "\"\xe2\x82\xac\"",
      "\"\xf0\x9f\x98\x80\"", "\"\xc2\x80\xdf\xbf\"", "\"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\"",
      "\"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"", "\" ~\x7f\"",
      // nesting
      "[]", "{}", "[[],{}]", "{\"a\":{\"b\":[1,{\"c\":null}]},\"d\":[]}", " { \"k\" : [ 1 , 2 ] , \"l\" : { } } ",
      "[\"]\",\"}\",\"[\",\"{\"]", nested(1000),
      // a journal record
      "{\"op_code\":5,\"worker_id\":\"1-2-ThreadId(3)\",\"trial_id\":0,\"param_name\":\"x\","
      "\"param_value_internal\":0.5,\"distribution\":\"{\\\"name\\\":\\\"FloatDistribution\\\"}\"}",
      huge_string(), "[" + huge_string(5000) + ",{\"a\":" + huge_string(70000) + "}]"};
  return texts;
}

TEST(ValueScannerTest, AValidTextIsWholeAndEachOfItsPrefixesCutShortUnlessValid) {
  for (const std::string& text : valid_texts()) {
    SCOPED_TRACE(text.substr(0, 80));
    ASSERT_TRUE(library_accepts(text));
    const Seen seen = scan_in_every_split(text);
    EXPECT_EQ(seen.shape, Shape::kWhole);
    EXPECT_EQ(seen.whole_until, end_of_value(text));
    EXPECT_EQ(seen.head, text.substr(0, ValueScanner::kHeadBytes));
    for (std::size_t length : split_points(text)) {
      if (length == text.size()) continue;
      const std::string_view prefix = std::string_view(text).substr(0, length);
      SCOPED_TRACE("prefix of " + std::to_string(length) + " bytes");
      const Seen part = scan({prefix});
      EXPECT_EQ(part.shape, library_accepts(prefix) ? Shape::kWhole : Shape::kCutShort);
      EXPECT_EQ(part.whole_until.has_value(), part.shape == Shape::kWhole);
      const std::string_view begun = trim(prefix);
      EXPECT_EQ(part.first, begun.empty() ? 0 : begun.front());
    }
  }
}

// Invalid texts, with the offset of the first byte that no continuation saves, and a continuation that,
// put in place of that byte and the rest, makes the text valid: the bytes before the fault all fit.
TEST(ValueScannerTest, AnInvalidTextFailsAtTheFirstByteNoContinuationSaves) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t fault_at;
    std::string fix;
  };
  const std::string huge = huge_string();
  const Case cases[] = {
      // control bytes, raw, inside a string (each must be escaped) and outside one
      {"a_control_byte_in_a_string", "\"a\x01z\"", 2, "\""},
      {"a_nul_in_a_string", std::string("\"a\0z\"", 5), 2, "\""},
      {"a_raw_tab_in_a_string", "\"a\tz\"", 2, "\""},
      {"a_raw_line_feed_in_a_string", "\"a\nz\"", 2, "\""},
      {"a_unit_separator_in_a_member_name", "{\"k\x1f\":1}", 3, "\":1}"},
      {"a_control_byte_late_in_a_huge_string", huge.substr(0, huge.size() - 1) + "\x02\"", huge.size() - 1, "\""},
      {"a_nul_before_any_value", std::string("\0", 1), 0, "1"},
      {"a_nul_after_a_value", std::string("{}\0", 3), 2, ""},
      {"a_nul_after_a_number", std::string("12\0", 3), 2, ""},
      {"a_form_feed_as_white_space", "\f1", 0, "1"},
      // escapes
      {"an_unknown_escape", "\"\\x\"", 2, "n\""},
      {"an_escaped_capital_u", "\"\\U0041\"", 2, "u0041\""},
      {"a_hex_digit_that_is_none", "\"\\u12G4\"", 5, "34\""},
      {"a_unicode_escape_cut_by_a_quote", "\"\\u00\"", 5, "41\""},
      // surrogates
      {"a_lone_low_surrogate", "\"\\udc00\"", 4, "800\\udc00\""},
      {"a_high_surrogate_then_text", "\"\\ud83dx\"", 7, "\\ude00\""},
      {"a_high_surrogate_then_another_escape", "\"\\ud83d\\n\"", 8, "ude00\""},
      {"a_high_surrogate_then_no_low_one", "\"\\ud83d\\u0041\"", 9, "de00\""},
      {"a_high_surrogate_then_another_high", "\"\\ud83d\\ud83d\"", 10, "e00\""},
      {"a_high_surrogate_at_the_strings_end", "\"\\ud800\"", 7, "\\udc00\""},
      // UTF-8: bytes no text holds, overlong forms, encoded surrogates, past U+10FFFF, cut by the next byte
      {"a_lone_continuation_byte", "\"\x80\"", 1, "\""},
      {"an_overlong_two_byte_form", "\"\xc0\xaf\"", 1, "\""},
      {"an_overlong_three_byte_form", "\"\xe0\x80\xaf\"", 2, "\xa0\x80\""},
      {"an_overlong_four_byte_form", "\"\xf0\x80\x80\xaf\"", 2, "\x90\x80\x80\""},
      {"an_encoded_surrogate", "\"\xed\xa0\x80\"", 2, "\x9f\xbf\""},
      {"past_the_last_code_point", "\"\xf4\x90\x80\x80\"", 2, "\x8f\xbf\xbf\""},
      {"a_byte_that_begins_nothing", "\"\xf5\x80\x80\x80\"", 1, "\""},
      {"a_byte_ff", "\"\xff\"", 1, "\""},
      {"a_character_cut_by_a_quote", "\"\xe2\x82\"", 3, "\xac\""},
      {"a_character_cut_by_text", "\"\xc3z\"", 2, "\xa9\""},
      {"utf8_outside_a_string", "\xc3\xa9", 0, "1"},
      // numbers
      {"a_leading_zero", "01", 1, ""},
      {"a_plus_sign", "+1", 0, "1"},
      {"a_leading_dot", ".5", 0, "0"},
      {"a_dot_without_digits", "1.e5", 2, "0"},
      {"an_exponent_without_digits", "1e+x", 3, "1"},
      {"a_minus_without_digits", "-a", 1, "1"},
      {"a_hex_number", "0x1", 1, ""},
      {"two_numbers", "1 2", 2, ""},
      {"a_leading_zero_in_a_list", "[01]", 2, "]"},
      {"a_minus_in_a_list", "[-]", 2, "0]"},
      // literals
      {"a_literal_misspelt", "trUe", 2, "ue"},
      {"a_literal_with_a_space", "tru e", 3, "e"},
      {"a_literal_after_a_value", "[1 true]", 3, "]"},
      {"a_word", "hello", 0, "1"},
      // nesting
      {"a_comma_before_a_closing_bracket", "[1,]", 3, "2]"},
      {"a_comma_before_a_closing_brace", "{\"a\":1,}", 7, "\"b\":2}"},
      {"a_member_without_a_colon", "{\"a\" 1}", 5, ":1}"},
      {"a_name_that_is_no_string", "{1:2}", 1, "}"},
      {"an_object_of_a_comma", "{,}", 1, "}"},
      {"a_list_closed_by_a_brace", "[}", 1, "]"},
      {"an_object_closed_by_a_bracket", "{\"a\":1]", 6, "}"},
      {"a_closing_bracket_alone", "]", 0, "[]"},
      {"a_value_after_a_whole_one", "{}x", 2, ""},
      {"a_brace_too_many", "{}}", 2, ""},
      {"a_record_and_the_start_of_another", "{\"op_code\":1}{\"op", 13, ""},
      {"deep_nesting_closed_wrong", std::string(1000, '[') + "}", 1000, std::string(1000, ']')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(library_accepts(c.text));
    ASSERT_TRUE(library_accepts(c.text.substr(0, c.fault_at) + c.fix)) << "the fix";
    const Seen seen = scan_in_every_split(c.text);
    EXPECT_EQ(seen.shape, Shape::kNotJson);
    EXPECT_EQ(seen.fault_at, c.fault_at);
    // A value whole before the fault is seen as such, for what follows it to be judged apart.
    const std::string before = c.text.substr(0, c.fault_at);
    EXPECT_EQ(seen.whole_until, library_accepts(before) ? std::optional(end_of_value(before)) : std::nullopt);
  }
}

}  // namespace
}  // namespace corvane::journal_scan
