/*
 * Checks the journal's value readers and writers by giving them raw field text and comparing the
 * results and the exact error messages. Each reader test builds a one-field record with log_with
 * and reads it through get_u32, get_optional_raw and their kin, or calls the parse_*_raw functions
 * directly. Table-driven cases cover the accepted forms, the range limits and the rejected ones.
 * The writer tests pair float_value_raw and distribution_to_json with their readers, so every
 * written text must parse back to the same value, sign and NaN included. The last test checks the
 * datetime conversions between the journal's text and naive or aware UTC.
 */
#include "storage/journal/values.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "storage/journal/datetime.h"

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a record whose field `name` holds the raw JSON text `raw`. The op code and the second
// constructor argument are fixed, because the tests read only the named field.
JournalLog log_with(std::string_view name, std::string_view raw) {
  JournalLog log(JournalOpCode::kDeleteStudy, "w");
  log.set_field(name, raw);
  return log;
}

TEST(JournalValuesTest, U32Field) {
  struct Case {
    const char* raw;
    std::optional<std::uint32_t> want;
  };
  // The cases sit on the u32 edges. 4294967295 is the largest value accepted, and one more fails.
  // A sign, a quoted number, null, a fraction and a value past 64 bits also fail. Spaces around
  // the digits are accepted.
  const Case cases[] = {
      {"7", 7},
      {" 5 ", 5},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"\"7\"", std::nullopt},
      {"null", std::nullopt},
      {"1.0", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto value = get_u32(log_with("id", c.raw), "id");
    if (c.want) {
      ASSERT_TRUE(value.ok()) << value.error().to_string();
      EXPECT_EQ(*value, *c.want);
    } else {
      ASSERT_FALSE(value.ok());
      // The message of a rejected value carries the raw text as stored, quotes included.
      EXPECT_EQ(value.error().message(), std::string("Failed to parse u32 value: ") + c.raw);
    }
  }
  // A key the record lacks gives its own message naming the key, not a parse failure.
  auto missing = get_u32(log_with("id", "1"), "other");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Missing field in journal log: key=other");
}

TEST(JournalValuesTest, I64Raw) {
  // Both ends of the i64 range parse exactly. One past either end, exponent notation, quoted text
  // and a Boolean are refused, each with the raw text in the message.
  EXPECT_EQ(*parse_i64_raw("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*parse_i64_raw("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  for (const char* raw : {"9223372036854775808", "-9223372036854775809", "1e3", "\"4\"", "true"}) {
    auto value = parse_i64_raw(raw);
    ASSERT_FALSE(value.ok()) << raw;
    EXPECT_EQ(value.error().message(), std::string("Failed to parse i64 value: ") + raw);
  }
}

TEST(JournalValuesTest, FloatRaw) {
  struct Case {
    const char* raw;
    double want;
  };
  // Floats accept bare JSON numbers and quoted text. The quoted forms cover NaN and infinity in
  // any letter case, with or without a sign, and a fraction with no digits on one side of the
  // point. 1E400, past the double range, reads as infinity rather than failing.
  const Case cases[] = {{"1", 1.0},          {"1.5", 1.5},        {"\"1.5\"", 1.5},
                        {"-2e-3", -2e-3},    {"1E400", kInf},     {"\"NaN\"", NAN},
                        {"\"nan\"", NAN},    {"\"-INF\"", -kInf}, {"\"Infinity\"", kInf},
                        {"\"-inf\"", -kInf}, {"\"5.\"", 5.0},     {"\".5\"", 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto value = parse_f64_raw(c.raw);
    ASSERT_TRUE(value.ok()) << value.error().to_string();
    // NaN never equals itself, so NaN cases are checked with isnan instead of equality.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(*value));
    } else {
      EXPECT_EQ(*value, c.want);
    }
  }
  // Refused inputs: null, a Boolean, an empty or non-numeric quoted string, a leading space inside
  // the quotes, and hex text.
  for (const char* raw : {"null", "true", "\"\"", "\"abc\"", "\" 1\"", "\"0x10\""}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(parse_f64_raw(raw).ok());
  }
  EXPECT_EQ(parse_f64_raw("true").error().message(), "Failed to parse f64 value: true");
  // For a quoted value the message shows the text inside the quotes, unlike the bare true above.
  EXPECT_EQ(parse_f64_raw("\"x\"").error().message(), "Failed to parse f64 value: x");
}

TEST(JournalValuesTest, FloatWriterRoundTrips) {
  struct Case {
    double value;
    const char* raw;
  };
  // Non-finite values are written as quoted words and finite ones as bare numbers: 1.0 keeps its
  // fraction, while 1e-6 and 1e+16 take exponent form.
  const Case cases[] = {{NAN, "\"NaN\""}, {kInf, "\"Infinity\""}, {-kInf, "\"-Infinity\""}, {0.1, "0.1"},
                        {1.0, "1.0"},     {1e-6, "1e-6"},         {1e16, "1e+16"},          {-0.0, "-0.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(float_value_raw(c.value), c.raw);
    auto back = parse_f64_raw(c.raw);
    ASSERT_TRUE(back.ok());
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(*back));
    } else {
      EXPECT_EQ(*back, c.value);
      // Equality alone cannot tell -0.0 from 0.0, so the sign bits are compared as well.
      EXPECT_EQ(std::signbit(*back), std::signbit(c.value));
    }
  }
  // An array writes each element as float_value_raw does, with no space after the comma.
  EXPECT_EQ(float_array_raw({1.0, NAN}), "[1.0,\"NaN\"]");
}

TEST(JournalValuesTest, StringsAndAttributeText) {
  // A JSON string is unescaped for attribute text, while a number or an object keeps its raw text.
  // The plain-string reader refuses any value that is not a string.
  EXPECT_EQ(*raw_value_to_attr_string("\"a\\nb\""), "a\nb");
  EXPECT_EQ(*raw_value_to_attr_string("5"), "5");
  EXPECT_EQ(*raw_value_to_attr_string("{\"a\": [1]}"), "{\"a\": [1]}");
  EXPECT_EQ(raw_value_to_plain_string("5").error().message(), "Failed to parse value as string");
  EXPECT_EQ(string_raw("q\"\\\x01\t"), "\"q\\\"\\\\\\u0001\\t\"");
  // Keys come out in ascending order whatever order they were given in.
  EXPECT_EQ(string_map_raw({{"b", "2"}, {"a", "1"}}), "{\"a\":\"1\",\"b\":\"2\"}");
}

TEST(JournalValuesTest, OptionalFields) {
  // A null field reads as absent, and any other value, 0 included, as its raw text.
  EXPECT_FALSE(get_optional_raw(log_with("a", "null"), "a").has_value());
  EXPECT_EQ(get_optional_raw(log_with("a", "0"), "a"), "0");
  // A required field holding null is read as the text null.
  EXPECT_EQ(get_u32(log_with("a", "null"), "a").error().message(), "Failed to parse u32 value: null");

  // The map views the record's text: the record must outlive it.
  const JournalLog with_map = log_with("m", R"({"a":1,"b":"x","a":2})");
  // With a duplicated key the later value wins and the key keeps its first position. a, b, then a
  // again give two entries, with a first holding 2.
  auto map = get_optional_raw_map(with_map, "m");
  ASSERT_TRUE(map.ok());
  ASSERT_TRUE(map->has_value());
  ASSERT_EQ((*map)->size(), 2u);
  EXPECT_EQ((**map)[0], (std::pair<std::string, std::string_view>("a", "2")));
  // A non-object is an error naming the key, while null is a successful read of nothing.
  EXPECT_EQ(get_optional_raw_map(log_with("m", "[1]"), "m").error().message(),
            "Failed to parse object from field: key=m");
  EXPECT_FALSE(get_optional_raw_map(log_with("m", "null"), "m")->has_value());

  const JournalLog with_values = log_with("values", "[1, \"NaN\"]");
  // get_optional_raw_vec takes no key: it reads the field named values, which must hold an array.
  auto values = get_optional_raw_vec(with_values);
  ASSERT_TRUE(values.ok() && values->has_value());
  EXPECT_EQ((*values)->size(), 2u);
  EXPECT_EQ(get_optional_raw_vec(log_with("values", "{}")).error().message(),
            "Failed to parse array from field: key=values");
}

TEST(JournalValuesTest, IntermediateValues) {
  // Step keys are parsed as u32 and may carry one leading plus, so +3 becomes step 3. Values go
  // through the f64 reader, so a quoted NaN is accepted.
  RawMap map = {{"+3", "1.5"}, {"4", "\"NaN\""}};
  auto values = intermediate_values_from_raw(map);
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(values->at(3), 1.5);
  EXPECT_TRUE(std::isnan(values->at(4)));
  // A minus sign, an empty key, a bare or doubled plus, a value past u32 range and trailing
  // letters all fail with the key in the message.
  for (const char* step : {"-1", "", "+", "++1", "4294967296", "1a"}) {
    SCOPED_TRACE(step);
    auto bad = intermediate_values_from_raw({{step, "1"}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), std::string("Failed to parse step as u32: ") + step);
  }
  // A bad value reports the f64 parser's own message, not a step error.
  EXPECT_EQ(intermediate_values_from_raw({{"1", "true"}}).error().message(), "Failed to parse f64 value: true");
}

TEST(JournalValuesTest, DistributionDocuments) {
  struct Case {
    const char* text;
    const char* error;  // null when the document reads
  };
  // Each case breaks one part of a distribution document, and the message names it. The broken
  // parts are invalid JSON, a non-string name, missing attributes, an unknown name, a missing or
  // mistyped low, high or log, and a categorical size that is negative, absent or above 1048576.
  // The limit message names the parameter passed as the second argument, and the limit holds even
  // when choices are given.
  const Case cases[] = {
      {"{", "Failed to parse distribution JSON"},
      {R"({"name":1,"attributes":{}})", "Failed to get name field from distribution JSON"},
      {R"({"name":"FloatDistribution"})", "Failed to get attributes field from distribution JSON"},
      {R"({"name":"Other","attributes":{}})", "Unknown distribution type: Other"},
      {R"({"name":"FloatDistribution","attributes":{"high":1,"log":false}})",
       "Failed to get low value from float distribution"},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"log":false}})",
       "Failed to get high value from float distribution"},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"high":1}})",
       "Failed to get log flag from float distribution"},
      {R"({"name":"IntDistribution","attributes":{"low":0.5,"high":1,"log":false}})",
       "Failed to get low value from int distribution"},
      {R"({"name":"IntDistribution","attributes":{"low":0,"high":"1","log":false}})",
       "Failed to get high value from int distribution"},
      {R"({"name":"IntDistribution","attributes":{"low":0,"high":1,"log":1}})",
       "Failed to get log flag from int distribution"},
      {R"({"name":"CategoricalDistribution","attributes":{"size":-1}})",
       "Failed to get size from categorical distribution"},
      {R"({"name":"CategoricalDistribution","attributes":{}})", "Failed to get size from categorical distribution"},
      {R"({"name":"CategoricalDistribution","attributes":{"size":4294967295}})",
       "Failed to get size from categorical distribution of parameter 'x': 4294967295 is above the limit of "
       "1048576 choices"},
      {R"({"name":"CategoricalDistribution","attributes":{"size":1048577,"choices":[0]}})",
       "Failed to get size from categorical distribution of parameter 'x': 1048577 is above the limit of 1048576 "
       "choices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = json_to_distribution(c.text, "x");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.error);
  }

  auto snapped = json_to_distribution(R"({"name":"FloatDistribution","attributes":{"low":0,"high":1.05,
                                          "step":0.1,"log":false}})",
                                      "x");
  ASSERT_TRUE(snapped.ok());
  // A float high that is not a whole number of steps above low is snapped down. floor(1.05 / 0.1)
  // is 10, so the expected high is 10 steps of 0.1 above 0.
  EXPECT_EQ(snapped->distribution.as_float()->high, std::floor(1.05 / 0.1) * 0.1 + 0);
  auto ints =
      json_to_distribution(R"({"attributes":{"high":10,"log":false,"low":1,"step":4},"name":"IntDistribution"})", "x");
  // Ints snap the same way: from 1 in steps of 4 the values are 1, 5 and 9, so high 10 becomes 9.
  EXPECT_EQ(ints->distribution.as_int()->high, 9);
  auto unit = json_to_distribution(R"({"attributes":{"high":10,"log":false,"low":1},"name":"IntDistribution"})", "x");
  // A missing step reads as 1.
  EXPECT_EQ(unit->distribution.as_int()->step, 1);
  auto sized = json_to_distribution(R"({"attributes":{"size":3},"name":"CategoricalDistribution"})", "x");
  // A size alone sets the cardinality and leaves the labels absent.
  EXPECT_EQ(sized->distribution.as_categorical()->cardinality, 3u);
  EXPECT_FALSE(sized->labels.has_value());
  auto mixed =
      json_to_distribution(R"({"attributes":{"choices":["a",1,null,[2]]},"name":"CategoricalDistribution"})", "x");
  // The cardinality counts all four choices, while the labels hold only the three that are labels:
  // the array [2] is not one.
  EXPECT_EQ(mixed->distribution.as_categorical()->cardinality, 4u);
  ASSERT_TRUE(mixed->labels.has_value());
  EXPECT_EQ(*mixed->labels, (std::vector<CategoryLabel>{CategoryLabel::from_string("a"), CategoryLabel::from_int(1),
                                                        CategoryLabel::none()}));
}

TEST(JournalValuesTest, DistributionWriter) {
  const Distribution unit = FloatDistribution{0, 1, 0.1, false};
  auto text = distribution_to_json(unit, nullptr);
  ASSERT_TRUE(text.ok());
  // Attributes are written in sorted key order, and whole floats keep a .0 fraction.
  EXPECT_EQ(*text, R"({"attributes":{"high":1.0,"log":false,"low":0.0,"step":0.1},"name":"FloatDistribution"})");
  EXPECT_EQ(json_to_distribution(*text, "x")->distribution, unit);  // 1 is a whole number of steps: kept

  struct Case {
    FloatDistribution d;
    const char* error;
  };
  // Unlike float_value_raw, the distribution writer refuses a non-finite low, high or step, naming
  // the field and the value.
  const Case cases[] = {{{-kInf, 1, std::nullopt, false}, "Failed to convert low f64 to JSON: -inf"},
                        {{0, NAN, std::nullopt, false}, "Failed to convert high f64 to JSON: NaN"},
                        {{0, 1, kInf, false}, "Failed to convert step f64 to JSON: inf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto bad = distribution_to_json(c.d, nullptr);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), c.error);
  }
}

TEST(JournalDatetimeTest, Conversions) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Times with T or t, a space, Z or an offset become naive UTC with exactly six fraction digits.
  // Missing digits are padded and a seventh is cut off, not rounded. Text that does not match the
  // form, such as a one-digit second, is returned unchanged.
  const Case cases[] = {
      {"2024-05-01T10:20:30.123456+00:00", "2024-05-01 10:20:30.123456"},
      {"2024-05-01T10:20:30+00:00", "2024-05-01 10:20:30.000000"},
      {"2024-05-01 10:20:30.5", "2024-05-01 10:20:30.500000"},
      {"2024-05-01T10:20:30.1234567Z", "2024-05-01 10:20:30.123456"},
      {"2024-05-01t10:20:30.1+09:00", "2024-05-01 10:20:30.100000"},  // the offset is dropped, not applied
      {"yesterday", "yesterday"},
      {"2024-05-01T10:20:3", "2024-05-01T10:20:3"},
      {"2024-05-01T1\xc3\xa9:20:30", "2024-05-01T1\xc3\xa9:20:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(journal_datetime_to_naive_utc(c.in), c.out);
  }
  EXPECT_EQ(naive_utc_to_aware_utc("2024-05-01 10:20:30.123456"), "2024-05-01T10:20:30.123456+00:00");
  // A fresh aware timestamp must come back unchanged from naive UTC, so now_aware_utc has to write
  // the layout that naive_utc_to_aware_utc produces.
  const std::string now = now_aware_utc();
  EXPECT_EQ(naive_utc_to_aware_utc(journal_datetime_to_naive_utc(now)), now);
}

}  // namespace
}  // namespace corvane
