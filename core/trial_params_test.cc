#include "core/trial_params.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/distribution_sharing.h"

namespace corvane {
namespace {

const Distribution kUnit = FloatDistribution{0, 1, std::nullopt, false};

Distribution upto(double high) { return FloatDistribution{0, high, std::nullopt, false}; }

template <typename Container, typename Mapped>
std::map<std::string, Mapped> as_map(const Container& c) {
  std::map<std::string, Mapped> out;
  for (const auto& [name, value] : c) out.emplace(name, value);
  return out;
}

template <typename Container>
std::vector<std::string> names_of(const Container& c) {
  std::vector<std::string> out;
  for (auto it = c.begin(); it != c.end(); ++it) out.push_back(it->first);
  return out;
}

// Random inserts, overwrites, emplaces and erases against a std::map: same entries, same (name) order.
TEST(TrialParamsTest, MatchesAMapUnderRandomEdits) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick_name(0, 39), pick_op(0, 9);
  TrialParams params;
  TrialDistributions distributions;
  std::map<std::string, double> want_values;
  std::map<std::string, Distribution> want_distributions;
  for (int step = 0; step < 3000; ++step) {
    const std::string name = "p" + std::to_string(pick_name(rng));
    const double value = step * 0.5;
    switch (pick_op(rng)) {
      case 0:
        EXPECT_EQ(params.erase(name), want_values.erase(name));
        EXPECT_EQ(distributions.erase(name), want_distributions.erase(name));
        break;
      case 1:
        EXPECT_EQ(params.emplace(name, value).second, want_values.emplace(name, value).second);
        EXPECT_EQ(distributions.emplace(name, upto(value + 1)).second,
                  want_distributions.emplace(name, upto(value + 1)).second);
        break;
      default: {
        auto [it, added] = params.insert_or_assign(name, value);
        EXPECT_EQ(added, want_values.insert_or_assign(name, value).second);
        EXPECT_EQ(it->first, name);
        EXPECT_EQ(it->second, value);
        EXPECT_EQ(distributions.insert_or_assign(name, upto(value + 1)).second,
                  want_distributions.insert_or_assign(name, upto(value + 1)).second);
      }
    }
    ASSERT_EQ(params.size(), want_values.size()) << step;
  }
  EXPECT_EQ((as_map<TrialParams, double>(params)), want_values);
  EXPECT_EQ(distributions.size(), want_distributions.size());
  for (const auto& [name, distribution] : want_distributions) {
    ASSERT_TRUE(distributions.contains(name)) << name;
    EXPECT_EQ(distributions.at(name), distribution) << name;
  }
  std::vector<std::string> sorted;
  for (const auto& [name, value] : want_values) sorted.push_back(name);
  EXPECT_EQ(names_of(params), sorted);
  for (const auto& [name, value] : want_values) EXPECT_EQ(params.at(name), value);
  EXPECT_EQ(params.find("absent"), params.end());
  EXPECT_EQ(params.count("absent"), 0u);
  EXPECT_EQ(distributions.find("absent"), distributions.end());
}

TEST(TrialParamsTest, ListsAndIndexingAndEquality) {
  TrialParams params = {{"b", 2}, {"a", 1}, {"b", 3}};
  EXPECT_EQ(names_of(params), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(params.at("b"), 3);
  params["c"] += 4;
  params["a"] = 5;
  EXPECT_EQ(params, (TrialParams{{"a", 5}, {"b", 3}, {"c", 4}}));
  EXPECT_NE(params, (TrialParams{{"a", 5}, {"b", 3}}));
  EXPECT_NE(params, (TrialParams{{"a", 5}, {"b", 3}, {"d", 4}}));
  params.clear();
  EXPECT_TRUE(params.empty());
  EXPECT_EQ(params.begin(), params.end());
}

// A copy of either container is a value of its own: changing one leaves the other as it was, whether the
// entries were copied (values) or are shared until written (distributions).
TEST(TrialParamsTest, CopiesAreIndependent) {
  TrialParams params = {{"x", 1}, {"y", 2}};
  TrialParams params_copy = params;
  params_copy.insert_or_assign("x", 9);
  params_copy.erase("y");
  EXPECT_EQ(params, (TrialParams{{"x", 1}, {"y", 2}}));

  TrialDistributions distributions = {{"x", kUnit}, {"y", upto(2)}};
  TrialDistributions copy = distributions;
  EXPECT_TRUE(copy.shares_set_with(distributions));
  copy.insert_or_assign("x", upto(5));
  EXPECT_FALSE(copy.shares_set_with(distributions));
  EXPECT_EQ(distributions.at("x"), kUnit);
  EXPECT_EQ(copy.at("x"), upto(5));
  TrialDistributions erased = distributions;
  erased.erase("y");
  EXPECT_EQ(distributions.size(), 2u);
  EXPECT_EQ(erased, (TrialDistributions{{"x", kUnit}}));
}

TEST(TrialParamsTest, IdenticalTellsSignedZerosApart) {
  const Distribution zero = FloatDistribution{0.0, 1, std::nullopt, false};
  const Distribution negative_zero = FloatDistribution{-0.0, 1, std::nullopt, false};
  EXPECT_EQ(zero, negative_zero);
  EXPECT_FALSE(identical(zero, negative_zero));
  EXPECT_TRUE(identical(zero, FloatDistribution{0.0, 1, std::nullopt, false}));
  EXPECT_FALSE(identical(FloatDistribution{0, 1, 0.5, false}, FloatDistribution{0, 1, std::nullopt, false}));
  EXPECT_FALSE(identical(IntDistribution{0, 4, 1, false}, IntDistribution{0, 4, 2, false}));
  EXPECT_FALSE(identical(CategoricalDistribution{2}, CategoricalDistribution{3}));
  // An overwrite by an equal but not identical distribution is kept: what a record reads never changes.
  TrialDistributions d = {{"x", zero}};
  d.insert_or_assign("x", negative_zero);
  EXPECT_TRUE(std::signbit(d.at("x").as_float()->low));
}

// Records that take the same steps hold one set; one that takes another distribution gets its own set,
// and the others keep what they read.
// Records other programs wrote may pair a parameter with a distribution that does not hold its value, or
// with none; the two lists then need not name the same parameters at the same places.
TEST(TrialParamsTest, ValuesTheirDistributionsHold) {
  const Distribution two_choices = CategoricalDistribution{2};
  struct Case {
    const char* name;
    TrialParams params;
    TrialDistributions distributions;
    std::vector<bool> held;  // per parameter, in name order
  };
  const Case cases[] = {
      {"all_held", {{"a", 1}, {"b", 0.5}}, {{"a", two_choices}, {"b", kUnit}}, {true, true}},
      {"beyond_the_range", {{"a", 1}, {"b", 5}}, {{"a", two_choices}, {"b", kUnit}}, {true, false}},
      {"index_beyond_the_choices", {{"a", 2}, {"b", 0.5}}, {{"a", two_choices}, {"b", kUnit}}, {false, true}},
      {"nan", {{"b", std::numeric_limits<double>::quiet_NaN()}}, {{"b", kUnit}}, {false}},
      {"without_a_distribution", {{"a", 1}, {"b", 0.5}}, {{"b", kUnit}}, {false, true}},
      {"a_distribution_without_a_value", {{"b", 0.5}}, {{"a", two_choices}, {"b", kUnit}}, {true}},
      {"same_count_other_names", {{"a", 1}, {"c", 0.5}}, {{"a", two_choices}, {"b", kUnit}}, {true, false}},
      {"none", {}, {{"a", two_choices}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool all = true;
    for (std::uint32_t i = 0; i < c.held.size(); ++i) {
      EXPECT_EQ(holds_value_at(c.params, i, c.distributions), c.held[i]) << i;
      all = all && c.held[i];
    }
    EXPECT_EQ(holds_every_value(c.params, c.distributions), all);
  }
}

TEST(DistributionSharingTest, SameStepsShareOneSet) {
  DistributionSharing sharing;
  std::vector<TrialDistributions> trials(3);
  for (TrialDistributions& t : trials) {
    EXPECT_EQ(sharing.assign(t, "x", kUnit).str(), "x");
    sharing.assign(t, "y", upto(2));
  }
  EXPECT_TRUE(trials[0].shares_set_with(trials[1]) && trials[1].shares_set_with(trials[2]));
  TrialDistributions other;
  sharing.assign(other, "x", kUnit);
  sharing.assign(other, "y", upto(3));
  EXPECT_FALSE(other.shares_set_with(trials[0]));
  EXPECT_EQ(trials[0].at("y"), upto(2));
  EXPECT_EQ(other.at("y"), upto(3));
  // A record made elsewhere with the same entries is brought onto one shared set.
  TrialDistributions a = {{"y", upto(2)}, {"x", kUnit}};
  TrialDistributions b = {{"x", kUnit}, {"y", upto(2)}};
  sharing.share(a);
  sharing.share(b);
  EXPECT_TRUE(a.shares_set_with(b));
  EXPECT_EQ(a, trials[0]);
}

// Trials that take names and ranges in changing orders each read exactly what they were given, and a
// trial given the same entries in the same order as the one before it holds the same set.
TEST(DistributionSharingTest, MixedStepsReadWhatWasGiven) {
  DistributionSharing sharing;
  std::mt19937 random(7);
  const char* names[] = {"x", "y", "z"};
  std::vector<TrialDistributions> trials(400);
  std::vector<std::map<std::string, Distribution>> given(trials.size());
  std::vector<std::pair<const char*, double>> steps, previous_steps;
  std::size_t repeated = 0;
  for (std::size_t i = 0; i < trials.size(); ++i) {
    // Half of the trials repeat the steps of the one before, the others take new ones.
    if (i == 0 || random() % 2 == 0) {
      steps.clear();
      for (int k = 0; k < 4; ++k) steps.emplace_back(names[random() % 3], 1.0 + static_cast<double>(random() % 2));
    }
    for (const auto& [name, high] : steps) {
      sharing.assign(trials[i], name, upto(high));
      given[i].insert_or_assign(name, upto(high));
    }
    ASSERT_EQ(trials[i].size(), given[i].size()) << i;
    for (const auto& [name, distribution] : given[i]) ASSERT_TRUE(identical(trials[i].at(name), distribution)) << i;
    if (steps == previous_steps) {
      EXPECT_TRUE(trials[i].shares_set_with(trials[i - 1])) << i;
      ++repeated;
    }
    previous_steps = steps;
  }
  EXPECT_GT(repeated, 100u);
  for (std::size_t i = 0; i < trials.size(); ++i) {
    for (const auto& [name, distribution] : given[i]) ASSERT_TRUE(identical(trials[i].at(name), distribution)) << i;
  }
}

// A study whose ranges change with every trial keeps a bounded table, and each trial reads its own range.
TEST(DistributionSharingTest, ChangingRangesKeepTheTableBounded) {
  DistributionSharing sharing;
  std::vector<TrialDistributions> trials(10000);
  for (std::size_t i = 0; i < trials.size(); ++i) {
    sharing.assign(trials[i], "x", kUnit);
    sharing.assign(trials[i], "y", upto(1.0 + static_cast<double>(i)));
    ASSERT_LE(sharing.steps(), 4096u);
  }
  for (std::size_t i = 0; i < trials.size(); i += 997) {
    EXPECT_EQ(trials[i].at("y"), upto(1.0 + static_cast<double>(i))) << i;
  }
}

// Copies of one set taken and dropped on many threads at once: the set goes exactly once, after the last.
TEST(DistributionSharingTest, SharedSetsOutliveTheirLastHolderOnAnyThread) {
  TrialDistributions shared = {{"x", kUnit}, {"y", upto(2)}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([copy = shared] {
      for (int i = 0; i < 10000; ++i) {
        TrialDistributions again = copy;
        ASSERT_EQ(again.at("y"), upto(2));
      }
    });
  }
  shared = TrialDistributions();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace corvane
