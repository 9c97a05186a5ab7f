/*
 * Pins the fixed text formats that processes sharing a storage depend on: the generation parsing
 * cases, parent lists that format and read back, allowed whitespace, and each kind of malformed
 * parent list.
 */
#include "sampler/nsgaii/attrs.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::nsgaii {
namespace {

TEST(ParseGenerationTest, Cases) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  // The cases cover leading zeros, the uint32 bounds and number spellings that would be valid
  // elsewhere but are refused here.
  const Case cases[] = {
      {"0", 0},
      {"12", 12},
      {"+3", 3},
      {"007", 7},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-0", std::nullopt},
      {"++3", std::nullopt},
      {"3.0", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_generation(c.text), c.want);
  }
}

TEST(ParentListTest, WritesCompactArraysThatReadBack) {
  const std::vector<std::vector<std::uint32_t>> lists = {{12, 5, 40}, {}, {0, 4294967295u}};
  // Each text here is the expected output for the list at the same index.
  const char* texts[] = {"[12,5,40]", "[]", "[0,4294967295]"};
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(format_parent_list(lists[i]), texts[i]);
    auto read = parse_parent_list(texts[i]);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, lists[i]);
  }
}

TEST(ParentListTest, AcceptsWhitespaceAroundTokens) {
  auto read = parse_parent_list(" [ 4 ,\n17,9 ]\t");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, (std::vector<std::uint32_t>{4, 17, 9}));
}

TEST(ParentListTest, RefusesAnythingButAnArrayOfUnsigned32BitIntegers) {
  // Each text is wrong in one way: a float, an object, a negative, over 32 bits, trailing text, a
  // trailing comma, unclosed, empty, a string, a nested array, a scalar, an exponent, and null.
  const char* texts[] = {"[1, 2.5]", "{}",    "[-1]", "[4294967296]", "[1] x", "[1,]", "[1", "",
                         "[\"1\"]",  "[[1]]", "3",    "[1e2]",        "null"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto read = parse_parent_list(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::kStorageError);
    EXPECT_TRUE(read.error().message().starts_with("Invalid NSGA-II parent cache: ")) << read.error().message();
    // Checks that a reason follows the fixed prefix.
    EXPECT_GT(read.error().message().size(), std::string("Invalid NSGA-II parent cache: ").size());
  }
}

}  // namespace
}  // namespace corvane::nsgaii
