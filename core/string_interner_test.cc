#include "core/string_interner.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane {
namespace {

// Kept first: ctest runs every test in a process of its own, so this is the process's first interning.
TEST(StringInternerTest, FirstTextGetsIdZero) {
  InternedString first = InternedString::intern("the first name");
  EXPECT_EQ(first.id(), 0u);
  EXPECT_EQ(first.debug_string(), "InternedString(0)");
  EXPECT_EQ(InternedString::intern("another name").id(), 1u);
}

TEST(StringInternerTest, SameTextSameIdAndTextKept) {
  InternedString a = InternedString::intern("alpha");
  InternedString empty = InternedString::intern("");
  InternedString b = InternedString::intern(std::string("alp") + "ha");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == empty);
  EXPECT_EQ(empty, InternedString::intern(""));
  EXPECT_EQ(a.as_str(), "alpha");
  EXPECT_EQ(empty.as_str(), "");
}

// A lookup finds interned names only, and interns nothing: the next new name gets the next id.
TEST(StringInternerTest, FindInternsNothing) {
  InternedString known = InternedString::intern("known");
  EXPECT_EQ(InternedString::find("known"), known);
  EXPECT_EQ(InternedString::find("never stored"), std::nullopt);
  EXPECT_EQ(InternedString::find("never stored"), std::nullopt);
  EXPECT_EQ(InternedString::intern("next").id(), known.id() + 1);
}

TEST(StringInternerTest, RacingThreadsGetOneId) {
  constexpr int kThreads = 8;
  constexpr int kNames = 200;
  std::vector<std::vector<std::uint32_t>> ids(kThreads, std::vector<std::uint32_t>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int n = 0; n < kNames; ++n) ids[t][n] = InternedString::intern("race:" + std::to_string(n)).id();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(ids[t], ids[0]);
  for (int n = 0; n < kNames; ++n) {
    EXPECT_EQ(InternedString::intern("race:" + std::to_string(n)).as_str(), "race:" + std::to_string(n));
  }
}

}  // namespace
}  // namespace corvane
