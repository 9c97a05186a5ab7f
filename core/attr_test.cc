/*
 * Table-driven tests of the category label text forms, their equality and debug strings, the two
 * attribute key kinds, and the writing and reading of label lists as system attributes. Each table
 * case runs under SCOPED_TRACE so that a failure names its case.
 */
#include "core/attr.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace corvane {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CategoryLabelTest, Serialize) {
  struct Case {
    CategoryLabel label;
    const char* want;
  };
  // Floats are expected as sixteen lowercase hex digits of their bits, so -0.0 keeps its sign bit;
  // strings keep their colons.
  const Case cases[] = {
      {CategoryLabel::from_float(1.5), "f:0x3ff8000000000000"},
      {CategoryLabel::from_float(-0.0), "f:0x8000000000000000"},
      {CategoryLabel::from_float(kInf), "f:0x7ff0000000000000"},
      {CategoryLabel::from_int(-3), "i:-3"},
      {CategoryLabel::from_string(""), "s:"},
      {CategoryLabel::from_string("a:b"), "s:a:b"},
      {CategoryLabel::from_bool(true), "true"},
      {CategoryLabel::from_bool(false), "false"},
      {CategoryLabel::none(), "None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.label.serialize(), c.want);
  }
}

TEST(CategoryLabelTest, RoundTrip) {
  // The values hardest to keep through text: a float with no short decimal form, the smallest
  // subnormal, both int64 extremes and a string with quotes, colons and a newline.
  const CategoryLabel labels[] = {
      CategoryLabel::from_float(0.1),
      CategoryLabel::from_float(-0.0),
      CategoryLabel::from_float(-kInf),
      CategoryLabel::from_float(5e-324),
      CategoryLabel::from_int(std::numeric_limits<std::int64_t>::min()),
      CategoryLabel::from_int(std::numeric_limits<std::int64_t>::max()),
      CategoryLabel::from_string("with \"quotes\", colons: and\nnewline"),
      CategoryLabel::from_bool(false),
      CategoryLabel::none(),
  };
  for (const CategoryLabel& label : labels) {
    SCOPED_TRACE(label.debug_string());
    auto back = CategoryLabel::deserialize(label.serialize());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, label);
    // Equality alone would pass 0.0 for -0.0, so the float bits are compared too.
    if (label.kind() == CategoryLabel::Kind::kFloat) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(back->float_value()), std::bit_cast<std::uint64_t>(label.float_value()));
    }
  }
  // NaN keeps its exact bits but never equals anything.
  const double payload_nan = std::bit_cast<double>(0x7ff8000000000123ULL);
  auto nan = CategoryLabel::deserialize(CategoryLabel::from_float(payload_nan).serialize());
  ASSERT_TRUE(nan);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(nan->float_value()), 0x7ff8000000000123ULL);
  EXPECT_FALSE(*nan == *nan);
}

TEST(CategoryLabelTest, Deserialize) {
  struct Case {
    const char* in;
    std::optional<CategoryLabel> want;
  };
  // Hex bits may carry a '+', either letter case and leading zeros, but no more than 64 bits;
  // "0x1p3" fails both the hex and the decimal readers, and a trailing space is refused. Integers
  // take a sign and must fit int64, so the smallest one reads but its positive magnitude does not.
  // Only the exact words "true", "false" and "None" stand without a prefix.
  const Case cases[] = {
      {"f:1e3", CategoryLabel::from_float(1000)},
      {"f:-inf", CategoryLabel::from_float(-kInf)},
      {"f:0x+3ff8000000000000", CategoryLabel::from_float(1.5)},
      {"f:0x3FF8000000000000", CategoryLabel::from_float(1.5)},
      {"f:0x00000000003ff8000000000000", CategoryLabel::from_float(1.5)},
      {"f:0x0", CategoryLabel::from_float(0.0)},
      {"f:0x", std::nullopt},
      {"f:", std::nullopt},
      {"f:0x10000000000000000", std::nullopt},  // above 2^64 - 1
      {"f:0xzz", std::nullopt},
      {"f:0x1p3", std::nullopt},
      {"f:1.5 ", std::nullopt},
      {"i:+5", CategoryLabel::from_int(5)},
      {"i:-9223372036854775808", CategoryLabel::from_int(std::numeric_limits<std::int64_t>::min())},
      {"i:-", std::nullopt},
      {"i:", std::nullopt},
      {"i:9223372036854775808", std::nullopt},
      {"i:1.0", std::nullopt},
      {"i: 5", std::nullopt},
      {"s:", CategoryLabel::from_string("")},
      {"s:s:x", CategoryLabel::from_string("s:x")},
      {"true", CategoryLabel::from_bool(true)},
      {"None", CategoryLabel::none()},
      {"True", std::nullopt},
      {"NONE", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CategoryLabel::deserialize(c.in);
    // Presence is asserted first so that *c.want is read only when a label is expected.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want) << got->debug_string();
    }
  }
  // NaN is checked separately because EXPECT_EQ on two NaN labels would always fail.
  auto nan = CategoryLabel::deserialize("f:nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->float_value()));
}

TEST(CategoryLabelTest, Equality) {
  struct Case {
    const char* name;
    CategoryLabel a, b;
    bool equal;
  };
  // Labels of different kinds never match, even with the same numeric value, while the two signed
  // zeros do.
  const Case cases[] = {
      {"float_vs_int_same_value", CategoryLabel::from_float(1.0), CategoryLabel::from_int(1), false},
      {"signed_zero", CategoryLabel::from_float(0.0), CategoryLabel::from_float(-0.0), true},
      {"nan", CategoryLabel::from_float(kNaN), CategoryLabel::from_float(kNaN), false},
      {"bool_vs_int", CategoryLabel::from_bool(true), CategoryLabel::from_int(1), false},
      {"string_bytes", CategoryLabel::from_string("a"), CategoryLabel::from_string("A"), false},
      {"none", CategoryLabel::none(), CategoryLabel::none(), true},
      {"none_vs_empty_string", CategoryLabel::none(), CategoryLabel::from_string(""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
  }
}

TEST(CategoryLabelTest, DebugString) {
  struct Case {
    CategoryLabel label;
    const char* want;
  };
  // Floats print in a short form that keeps ".0" on whole numbers, and strings are quoted with
  // quotes and tabs escaped.
  const Case cases[] = {
      {CategoryLabel::from_float(1.5), "Float(1.5)"},
      {CategoryLabel::from_float(1.0), "Float(1.0)"},
      {CategoryLabel::from_float(1e-5), "Float(1e-5)"},
      {CategoryLabel::from_int(-3), "Int(-3)"},
      {CategoryLabel::from_string("abc"), "String(\"abc\")"},
      {CategoryLabel::from_string("a\"b\t"), "String(\"a\\\"b\\t\")"},
      {CategoryLabel::from_bool(true), "Bool(true)"},
      {CategoryLabel::none(), "None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.label.debug_string(), c.want);
  }
}

TEST(AttrKeyTest, UserAndSystemOfOneNameAreDifferentKeys) {
  AttrKey user = AttrKey::user("shared name");
  AttrKey system = AttrKey::system("shared name");
  // Both keys share one interned name; only the kind tells them apart, and the hash puts the kind
  // in the lowest bit.
  EXPECT_EQ(user.name, system.name);
  EXPECT_FALSE(user == system);
  AttrMap attrs;
  attrs[user] = "u";
  attrs[system] = "s";
  EXPECT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs.at(AttrKey::user("shared name")), "u");
  // The interned id depends on what was interned before, so the expected text is built from it.
  EXPECT_EQ(user.debug_string(), "User(InternedString(" + std::to_string(user.name.id()) + "))");
  EXPECT_EQ(system.debug_string(), "System(InternedString(" + std::to_string(user.name.id()) + "))");
}

TEST(CategoryLabelsAttrsTest, WrittenUnderIndexedSystemNames) {
  // A parameter name holding a colon is written as it stands; the index is always the last field.
  AttrMap attrs = category_labels_to_attrs(
      "a:b", {CategoryLabel::from_int(1), CategoryLabel::from_string("x"), CategoryLabel::none()});
  EXPECT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs.at(AttrKey::system("category_labels:a:b:0")), "i:1");
  EXPECT_EQ(attrs.at(AttrKey::system("category_labels:a:b:1")), "s:x");
  EXPECT_EQ(attrs.at(AttrKey::system("category_labels:a:b:2")), "None");
}

TEST(CategoryLabelsAttrsTest, GetCategoryLabels) {
  // Builds system keys for parameter "p"; one case also uses a user key of the same name to show
  // that it is never read.
  auto key = [](int i) { return AttrKey::system("category_labels:p:" + std::to_string(i)); };
  using Labels = std::vector<CategoryLabel>;
  struct Case {
    const char* name;
    AttrMap attrs;
    std::size_t cardinality;
    std::optional<Labels> want;
  };
  // A gap stops the read even when later indices exist, indices past the cardinality are ignored,
  // and a cardinality of zero yields an empty list from an empty map.
  const Case cases[] = {
      {"gap_at_index_1", {{key(0), "i:0"}, {key(2), "i:2"}}, 3, std::nullopt},
      {"extra_index_ignored",
       {{key(0), "i:0"}, {key(1), "true"}, {key(2), "s:"}, {key(3), "i:3"}},
       3,
       Labels{CategoryLabel::from_int(0), CategoryLabel::from_bool(true), CategoryLabel::from_string("")}},
      {"unreadable_value", {{key(0), "i:0"}, {key(1), "abc"}}, 2, std::nullopt},
      {"user_attribute_not_read", {{AttrKey::user("category_labels:p:0"), "i:0"}}, 1, std::nullopt},
      {"cardinality_zero", {}, 0, Labels{}},
      // A count far above what is stored is answered by what is stored, not by an allocation that size.
      {"huge_cardinality", {{key(0), "i:0"}, {key(1), "i:1"}}, std::size_t{1} << 62, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = get_category_labels(c.attrs, "p", c.cardinality);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace corvane
