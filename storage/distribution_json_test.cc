/*
 * Checks the distribution document's writer and reader against literal texts: the exact compact
 * output for each kind of distribution, a round trip from written text back to equal distributions
 * and labels, forms that other writers produce, categorical choices and sizes, and the fault code
 * for each refused text. read_ok is the shared helper that turns a reader fault into a test
 * failure. The last test covers value_to_category_label from json_value.h, which turns one JSON
 * value into a choice label.
 */
#include "storage/distribution_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "storage/json_value.h"

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// On a fault it adds a non-fatal failure naming the fault's number and detail, then returns an
// empty categorical document, so the calling test runs on and its own comparisons fail as well.
DistributionDocument read_ok(std::string_view text) {
  auto r = read_distribution_json(text);
  if (auto* e = std::get_if<DistributionJsonError>(&r)) {
    ADD_FAILURE() << "fault " << static_cast<int>(e->fault) << ": " << e->detail;
    return {CategoricalDistribution{0}, std::nullopt};
  }
  return std::get<DistributionDocument>(std::move(r));
}

TEST(DistributionJsonTest, WritesCompactSortedDocuments) {
  const std::vector<CategoryLabel> labels = {CategoryLabel::from_string("a"), CategoryLabel::from_int(1),
                                             CategoryLabel::from_float(2.5), CategoryLabel::from_bool(true),
                                             CategoryLabel::none()};
  // The infinite float is written as null, and the quote and line feed are escaped as \" and \n.
  const std::vector<CategoryLabel> odd_labels = {CategoryLabel::from_float(kInf), CategoryLabel::from_string("\"\n")};
  struct Case {
    const char* name;
    Distribution distribution;
    const std::vector<CategoryLabel>* labels;
    const char* want;
  };
  // Whole float bounds get ".0" while integers get none; 1e16 comes out as 1e+16. In
  // float_infinite_step the low of -infinity and the infinite step both become null, while the
  // finite high stays 1.0. int_extremes shows that the full signed 64-bit range is written
  // exactly.
  const Case cases[] = {
      {"float", FloatDistribution{0, 1, std::nullopt, false}, nullptr,
       R"({"attributes":{"high":1.0,"log":false,"low":0.0,"step":null},"name":"FloatDistribution"})"},
      {"float_step", FloatDistribution{0, 1, 0.25, false}, nullptr,
       R"({"attributes":{"high":1.0,"log":false,"low":0.0,"step":0.25},"name":"FloatDistribution"})"},
      {"float_log_small", FloatDistribution{1e-6, 1e16, std::nullopt, true}, nullptr,
       R"({"attributes":{"high":1e+16,"log":true,"low":1e-6,"step":null},"name":"FloatDistribution"})"},
      {"float_infinite_step", FloatDistribution{-kInf, 1, kInf, false}, nullptr,
       R"({"attributes":{"high":1.0,"log":false,"low":null,"step":null},"name":"FloatDistribution"})"},
      {"int", IntDistribution{1, 10, 1, true}, nullptr,
       R"({"attributes":{"high":10,"log":true,"low":1,"step":1},"name":"IntDistribution"})"},
      {"int_extremes", IntDistribution{kI64Min, kI64Max, 2, false}, nullptr,
       R"({"attributes":{"high":9223372036854775807,"log":false,"low":-9223372036854775808,"step":2},)"
       R"("name":"IntDistribution"})"},
      {"labels", CategoricalDistribution{5}, &labels,
       R"({"attributes":{"choices":["a",1,2.5,true,null]},"name":"CategoricalDistribution"})"},
      {"no_labels", CategoricalDistribution{3}, nullptr,
       R"({"attributes":{"choices":[0,1,2]},"name":"CategoricalDistribution"})"},
      {"odd_labels", CategoricalDistribution{2}, &odd_labels,
       R"({"attributes":{"choices":[null,"\"\n"]},"name":"CategoricalDistribution"})"},
      {"empty", CategoricalDistribution{0}, nullptr,
       R"({"attributes":{"choices":[]},"name":"CategoricalDistribution"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_distribution_json(c.distribution, c.labels), c.want);
  }
}

TEST(DistributionJsonTest, ReadsWhatItWrites) {
  // A negative float, a string and the smallest int64 test that labels come back exact, not just
  // that there are as many of them.
  const std::vector<CategoryLabel> labels = {CategoryLabel::from_float(-0.5), CategoryLabel::from_string("x"),
                                             CategoryLabel::from_int(kI64Min)};
  // Each range already lies on its step grid, so no upper bound is moved: for -3..9 with step 3,
  // the span of 12 is a multiple of 3.
  const Distribution distributions[] = {
      FloatDistribution{0, 1, std::nullopt, false},
      FloatDistribution{0, 1, 0.1, false},
      FloatDistribution{1e-7, 3.5, std::nullopt, true},
      IntDistribution{-3, 9, 3, false},
      IntDistribution{1, 1024, 1, true},
      CategoricalDistribution{3},
  };
  for (const Distribution& d : distributions) {
    SCOPED_TRACE(d.debug_string());
    const bool categorical = d.as_categorical() != nullptr;
    // Only the categorical distribution is given labels; the writer ignores the pointer for the
    // other kinds.
    DistributionDocument doc = read_ok(write_distribution_json(d, categorical ? &labels : nullptr));
    EXPECT_EQ(doc.distribution, d);
    // Labels come back exactly for the categorical distribution, whose written document always has
    // a "choices" array.
    EXPECT_EQ(doc.labels.has_value(), categorical);
    if (categorical) {
      EXPECT_EQ(*doc.labels, labels);
    }
  }
}

TEST(DistributionJsonTest, ReadsOtherWritersForms) {
  struct Case {
    const char* name;
    const char* text;
    Distribution want;
  };
  // In float_snapped, 0..1 with step 0.3 has its high brought down to three steps, which is
  // 0.8999999999999999 in doubles. In int_snapped, 0..10 with step 3 becomes 0..9. In
  // int_full_range, the span of 2^64-1 with step 2 ends at kI64Max-1. An unreadable step ("abc",
  // true, 2.0 for integers, "+-3", 2^63) falls back to none or to 1. Zero, negative and inverted
  // values stay as read. When "low" is repeated, the later one counts.
  const Case cases[] = {
      {"blanks_and_order",
       R"( {"name": "FloatDistribution", "attributes": {"low": 0.0, "high": 1.0, "step": null, "log": false}} )",
       FloatDistribution{0, 1, std::nullopt, false}},
      {"float_integer_low", R"({"name":"FloatDistribution","attributes":{"low":0,"high":2,"log":false}})",
       FloatDistribution{0, 2, std::nullopt, false}},
      {"float_string_step", R"({"name":"FloatDistribution","attributes":{"low":0,"high":1,"log":false,"step":"0.5"}})",
       FloatDistribution{0, 1, 0.5, false}},
      {"float_bad_string_step",
       R"({"name":"FloatDistribution","attributes":{"low":0,"high":1.05,"log":false,"step":"abc"}})",
       FloatDistribution{0, 1.05, std::nullopt, false}},
      {"float_bool_step", R"({"name":"FloatDistribution","attributes":{"low":0,"high":1,"log":false,"step":true}})",
       FloatDistribution{0, 1, std::nullopt, false}},
      {"float_snapped", R"({"name":"FloatDistribution","attributes":{"low":0,"high":1,"log":false,"step":0.3}})",
       FloatDistribution{0, 0.8999999999999999, 0.3, false}},
      {"float_on_grid", R"({"name":"FloatDistribution","attributes":{"low":0,"high":1,"log":false,"step":0.1}})",
       FloatDistribution{0, 1, 0.1, false}},
      {"float_inverted", R"({"name":"FloatDistribution","attributes":{"low":1,"high":0,"log":false,"step":0.3}})",
       FloatDistribution{1, 0, 0.3, false}},
      {"later_member_counts", R"({"name":"IntDistribution","attributes":{"low":0,"high":5,"log":false,"low":2}})",
       IntDistribution{2, 5, 1, false}},
      {"int_no_step", R"({"name":"IntDistribution","attributes":{"low":0,"high":5,"log":false}})",
       IntDistribution{0, 5, 1, false}},
      {"int_null_step", R"({"name":"IntDistribution","attributes":{"low":0,"high":5,"log":false,"step":null}})",
       IntDistribution{0, 5, 1, false}},
      {"int_float_step", R"({"name":"IntDistribution","attributes":{"low":0,"high":5,"log":false,"step":2.0}})",
       IntDistribution{0, 5, 1, false}},
      {"int_string_step", R"({"name":"IntDistribution","attributes":{"low":0,"high":9,"log":false,"step":"3"}})",
       IntDistribution{0, 9, 3, false}},
      {"int_signed_string_step",
       R"({"name":"IntDistribution","attributes":{"low":0,"high":9,"log":false,"step":"+-3"}})",
       IntDistribution{0, 9, 1, false}},
      {"int_zero_step", R"({"name":"IntDistribution","attributes":{"low":0,"high":9,"log":false,"step":0}})",
       IntDistribution{0, 9, 0, false}},
      {"int_negative_step", R"({"name":"IntDistribution","attributes":{"low":0,"high":9,"log":false,"step":-2}})",
       IntDistribution{0, 9, -2, false}},
      {"int_huge_step",
       R"({"name":"IntDistribution","attributes":{"low":0,"high":9,"log":false,"step":9223372036854775808}})",
       IntDistribution{0, 9, 1, false}},
      {"int_snapped", R"({"name":"IntDistribution","attributes":{"low":0,"high":10,"log":false,"step":3}})",
       IntDistribution{0, 9, 3, false}},
      {"int_inverted", R"({"name":"IntDistribution","attributes":{"low":5,"high":3,"log":false,"step":2}})",
       IntDistribution{5, 3, 2, false}},
      {"int_full_range",
       R"({"name":"IntDistribution","attributes":{"low":-9223372036854775808,"high":9223372036854775807,)"
       R"("log":false,"step":2}})",
       IntDistribution{kI64Min, kI64Max - 1, 2, false}},
      {"extra_members_ignored", R"({"name":"CategoricalDistribution","x":[1],"attributes":{"choices":[0],"other":{}}})",
       CategoricalDistribution{1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ok(c.text).distribution, c.want);
  }
}

TEST(DistributionJsonTest, ReadsChoices) {
  using K = CategoryLabel;
  struct Case {
    const char* name;
    const char* attributes;
    std::size_t cardinality;
    std::optional<std::vector<CategoryLabel>> labels;
  };
  // In nested_skipped, the cardinality counts all three elements but the labels hold only the
  // scalars 1 and 3. In size_wins, "size" sets the cardinality while the labels still come from
  // "choices". 1048576 is kMaxCategoricalSize itself, so it is accepted. 2^64-1 is beyond the
  // signed range, so it becomes a float label.
  const Case cases[] = {
      {"scalars", R"({"choices":[1,"a",null,true,2.5]})", 5,
       std::vector{K::from_int(1), K::from_string("a"), K::none(), K::from_bool(true), K::from_float(2.5)}},
      {"nested_skipped", R"({"choices":[1,[2],3]})", 3, std::vector{K::from_int(1), K::from_int(3)}},
      {"size_only", R"({"size":3})", 3, std::nullopt},
      {"size_wins", R"({"size":3,"choices":["a"]})", 3, std::vector{K::from_string("a")}},
      {"size_at_the_limit", R"({"size":1048576})", 1048576, std::nullopt},
      {"huge_integer", R"({"choices":[18446744073709551615,-1]})", 2,
       std::vector{K::from_float(1.8446744073709552e19), K::from_int(-1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's attributes text is spliced into a categorical document.
    DistributionDocument doc =
        read_ok(std::string(R"({"name":"CategoricalDistribution","attributes":)") + c.attributes + "}");
    EXPECT_EQ(doc.distribution, Distribution(CategoricalDistribution{c.cardinality}));
    EXPECT_EQ(doc.labels, c.labels);
  }
}

TEST(DistributionJsonTest, Faults) {
  using F = DistributionJsonFault;
  struct Case {
    const char* text;
    F fault;
    const char* detail;  // nullptr: not compared
  };
  // The order of the checks decides the fault. {"name":"Other"} gives kAttributes, not
  // kUnknownName, because "attributes" is checked before the name is matched, and names are
  // matched with their case. Integer bounds refuse 0.0 and 2^63. The last case is refused even
  // though it has a "choices" array, and its detail shows that the size is read as an unsigned
  // 64-bit number.
  const Case cases[] = {
      {"", F::kSyntax, nullptr},
      {R"({"name":"FloatDistribution")", F::kSyntax, nullptr},
      {R"({"name":"IntDistribution","attributes":{}} {})", F::kSyntax, nullptr},
      {"[1]", F::kName, ""},
      {R"({"name":5,"attributes":{}})", F::kName, ""},
      {R"({"attributes":{}})", F::kName, ""},
      {R"({"name":"Other"})", F::kAttributes, ""},
      {R"({"name":"FloatDistribution","attributes":[]})", F::kAttributes, ""},
      {R"({"name":"floatdistribution","attributes":{}})", F::kUnknownName, "floatdistribution"},
      {R"({"name":"FloatDistribution","attributes":{"high":1,"log":false}})", F::kLow, ""},
      {R"({"name":"FloatDistribution","attributes":{"low":null,"high":1,"log":false}})", F::kLow, ""},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"high":"1","log":false}})", F::kHigh, ""},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"high":1,"log":0}})", F::kLog, ""},
      {R"({"name":"IntDistribution","attributes":{"low":0.0,"high":1,"log":false}})", F::kLow, ""},
      {R"({"name":"IntDistribution","attributes":{"low":0,"high":9223372036854775808,"log":false}})", F::kHigh, ""},
      {R"({"name":"IntDistribution","attributes":{"low":0,"high":1}})", F::kLog, ""},
      {R"({"name":"CategoricalDistribution","attributes":{"size":-1}})", F::kSize, ""},
      {R"({"name":"CategoricalDistribution","attributes":{"size":3.0}})", F::kSize, ""},
      {R"({"name":"CategoricalDistribution","attributes":{"choices":{}}})", F::kSize, ""},
      {R"({"name":"CategoricalDistribution","attributes":{}})", F::kSize, ""},
      {R"({"name":"CategoricalDistribution","attributes":{"size":1048577}})", F::kSizeAboveLimit, "1048577"},
      {R"({"name":"CategoricalDistribution","attributes":{"size":18446744073709551615,"choices":[]}})",
       F::kSizeAboveLimit, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_distribution_json(c.text);
    // An ASSERT ends the whole test, not just this case, so std::get below never runs on a
    // successful read.
    ASSERT_TRUE(std::holds_alternative<DistributionJsonError>(r));
    const auto& e = std::get<DistributionJsonError>(r);
    EXPECT_EQ(e.fault, c.fault);
    if (c.detail) {
      EXPECT_EQ(e.detail, c.detail);
    }
    // A syntax fault must carry the parser's description, whatever its wording.
    if (c.fault == F::kSyntax) {
      EXPECT_FALSE(e.detail.empty());
    }
  }
}

// Integers at both ends of the signed 64-bit range stay ints, exponent text such as 1e2 becomes
// the float 100, and arrays and objects give no label, which is why ReadsChoices skips them.
TEST(DistributionJsonTest, ValueToCategoryLabel) {
  using nlohmann::json;
  EXPECT_EQ(value_to_category_label(json::parse("9223372036854775807")), CategoryLabel::from_int(kI64Max));
  EXPECT_EQ(value_to_category_label(json::parse("-9223372036854775808")), CategoryLabel::from_int(kI64Min));
  EXPECT_EQ(value_to_category_label(json::parse("1e2")), CategoryLabel::from_float(100));
  EXPECT_EQ(value_to_category_label(json::parse("false")), CategoryLabel::from_bool(false));
  EXPECT_EQ(value_to_category_label(json::parse("{}")), std::nullopt);
  EXPECT_EQ(value_to_category_label(json::parse("[]")), std::nullopt);
}

}  // namespace
}  // namespace corvane
