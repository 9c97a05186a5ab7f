/*
 * Table-driven checks of front ranking, crowding distance and parent selection over small
 * hand-built records, then of generation-by-generation parent computation on a fixed seven-trial
 * study. Expected values are positions or numbers compared exactly, so they also fix the order in
 * which fronts are scanned and ties are kept. Each fixture test may alter the trial slots or the
 * generation map before calling run, and reads stored parent lists back by parent_key.
 */
#include "sampler/nsgaii/parent_selection.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sampler/nsgaii/attrs.h"

namespace corvane::nsgaii {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<Direction> kMin1 = {Direction::kMinimize};
const std::vector<Direction> kMin2 = {Direction::kMinimize, Direction::kMinimize};

using Fronts = std::vector<std::vector<std::size_t>>;

// One population member: objective values (complete), or no values (running), and constraint texts.
struct Member {
  std::vector<double> values;
  // Name and raw text pairs stored as system attributes, so ranking must parse them; a text that
  // is no float ranks as NaN.
  std::vector<std::pair<std::string, std::string>> constraints = {};
  bool complete = true;
};

// The record's id is number + 100, so parent lists, which hold ids, read 101 for number 1. A
// member that is not complete keeps the state that PersistedTrial::make gives it, and its values
// are ignored.
PersistedTrial make_trial(std::uint32_t number, const Member& m) {
  PersistedTrial trial = PersistedTrial::make(number + 100, 0, number);
  if (m.complete) trial.state = TrialStateValues::complete(m.values);
  for (const auto& [name, text] : m.constraints) {
    trial.attrs.emplace(AttrKey::system(std::string(kConstraintsPrefix) + name), text);
  }
  return trial;
}

// Records numbered 0, 1, ... and pointers to them in population order.
struct Population {
  explicit Population(const std::vector<Member>& members) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      records.push_back(make_trial(static_cast<std::uint32_t>(i), members[i]));
    }
    // Pointers are taken only after every record is pushed, since a later push_back could
    // reallocate records and leave earlier pointers dangling.
    for (const PersistedTrial& r : records) pointers.push_back(&r);
  }
  std::vector<PersistedTrial> records;
  std::vector<const PersistedTrial*> pointers;
};

TEST(FastNonDominatedSortTrialsTest, Fronts) {
  struct Case {
    const char* name;
    std::vector<Direction> directions;
    std::vector<Member> members;
    Fronts want;
  };
  // Fronts list positions in scan order. In the second case all three are undominated: scanning
  // [0, 1, 2] takes 0, moves 2 into its place and takes it, then takes 1, giving {0, 2, 1}. In the
  // NaN case members 0 and 3 both total 0 violation and share the second front, between feasible 2
  // and member 1 with 0.5.
  const Case cases[] = {
      {"equal points share a front", kMin1, {{{3}}, {{1}}, {{2}}, {{1}}}, {{1, 3}, {2}, {0}}},
      {"scan moves the last entry into each emptied place", kMin2, {{{1, 3}}, {{2, 2}}, {{3, 1}}}, {{0, 2, 1}}},
      {"maximised objective",
       {Direction::kMinimize, Direction::kMaximize},
       {{{1, 1}}, {{1, 2}}, {{0, 0}}},
       {{1, 2}, {0}}},
      {"infinite values compare", kMin1, {{{kInf}}, {{-kInf}}, {{0}}}, {{1}, {2}, {0}}},
      {"feasible beats infeasible with better values", kMin1, {{{0}, {{"c", "1"}}}, {{5}, {{"c", "-1"}}}}, {{1}, {0}}},
      {"smaller violation dominates", kMin1, {{{0}, {{"c", "2"}}}, {{9}, {{"c", "0.5"}}}}, {{1}, {0}}},
      {"violation sums the positive constraints",
       kMin1,
       {{{0}, {{"a", "1"}, {"b", "1"}}}, {{0}, {{"a", "1.5"}, {"b", "-7"}}}},
       {{1}, {0}}},
      {"equal violations share a front", kMin1, {{{0}, {{"c", "2"}}}, {{9}, {{"a", "1"}, {"b", "1"}}}}, {{0, 1}}},
      {"NaN constraint is infeasible with no violation",
       kMin1,
       {{{0}, {{"c", "NaN"}}}, {{0}, {{"c", "0.5"}}}, {{9}, {{"c", "0"}}}, {{1}, {{"c", "NaN"}, {"d", "-1"}}}},
       {{2}, {0, 3}, {1}}},
      // Text that is no float (another program may have written it) counts as NaN.
      {"unreadable constraint counts as NaN",
       kMin1,
       {{{0}, {{"c", "abc"}}}, {{0}, {{"c", "0.5"}}}, {{9}, {{"c", "0"}}}, {{1}, {{"c", "[1]"}, {"d", "2"}}}},
       {{2}, {0}, {1}, {3}}},
      {"trials without values rank last together",
       kMin1,
       {{{}, {}, false}, {{7}, {{"c", "3"}}}, {{}, {}, false}, {{1}}},
       {{3}, {1}, {0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Population population(c.members);
    EXPECT_EQ(fast_non_dominated_sort_trials(population.pointers, c.directions), c.want);
  }
}

TEST(CalcCrowdingDistanceTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Member> front;
    std::size_t n_objectives;
    std::vector<double> want;
  };
  // Traced: values 1, 3, 2 sort as 1, 2, 3 over a finite range of 2, so the middle member,
  // position 2, gets (3 - 1) / 2 = 1 and each end faces an infinite sentinel. For -1e308, 0, 1e308
  // the range overflows, and halves give (0.5e308 + 0.5e308) / (0.5e308 + 0.5e308) = 1.
  const Case cases[] = {
      {"single member", {{{4}}}, 1, {0}},
      {"ends infinite, middle by width", {{{1}}, {{3}}, {{2}}}, 1, {kInf, kInf, 1}},
      {"each objective adds its share", {{{1, 3}}, {{2, 2}}, {{3, 1}}}, 2, {kInf, 2, kInf}},
      {"constant objective adds nothing", {{{1, 5}}, {{2, 5}}, {{4, 5}}}, 2, {kInf, 1, kInf}},
      {"all constant", {{{5, 5}}, {{5, 5}}}, 2, {0, 0}},
      {"equal infinite neighbours give 0", {{{-kInf}}, {{-kInf}}, {{1}}, {{2}}}, 1, {0, kInf, kInf, kInf}},
      {"width from the finite values only", {{{0}}, {{1}}, {{2}}, {{kInf}}}, 1, {kInf, 1, kInf, kInf}},
      {"no finite value", {{{-kInf}}, {{kInf}}}, 1, {kInf, kInf}},
      {"huge finite range stays finite", {{{-1e308}}, {{0}}, {{1e308}}}, 1, {kInf, 1, kInf}},
      {"member without values gains nothing", {{{1}}, {{}, {}, false}, {{3}}, {{2}}}, 1, {kInf, 0, kInf, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Population front(c.front);
    std::vector<double> got = calc_crowding_distance(front.pointers, c.n_objectives);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      // No distance may be NaN, not even where infinity is expected, since a NaN breaks the
      // ordering crowding_distance_sort relies on.
      EXPECT_FALSE(std::isnan(got[i]));
      EXPECT_DOUBLE_EQ(got[i], c.want[i]);
    }
  }
}

TEST(CrowdingDistanceSortTest, LargestFirstStable) {
  // Ties keep input order: the infinities give 1 then 4, the ones 0 then 2.
  const double distances[] = {1, kInf, 1, 2, kInf};
  EXPECT_EQ(crowding_distance_sort(distances), (std::vector<std::size_t>{1, 4, 3, 0, 2}));
}

TEST(SelectParentsTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Direction> directions;
    std::vector<Member> members;
    std::size_t population_size;
    std::vector<std::size_t> want;
  };
  // In the third case (0, 0) forms the first front alone and the other four form the second,
  // scanned as 4, 3, 2, 1; two are wanted, and the extremes 4 and 1 have infinite distance and
  // come first.
  const Case cases[] = {
      {"first front fills exactly", kMin1, {{{3}}, {{1}}, {{2}}, {{1}}}, 2, {1, 3}},
      {"boundary front cut by crowding", kMin2, {{{1, 3}}, {{2, 2}}, {{3, 1}}}, 2, {0, 2}},
      {"whole fronts then crowding", kMin2, {{{0, 0}}, {{1, 4}}, {{2, 3}}, {{3, 2}}, {{4, 1}}}, 3, {0, 4, 1}},
      {"everything fits", kMin1, {{{3}}, {{1}}}, 5, {1, 0}},
      {"feasible before infeasible", kMin1, {{{0}, {{"c", "1"}}}, {{9}}, {{8}}}, 2, {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Population population(c.members);
    EXPECT_EQ(select_parents(population.pointers, c.directions, c.population_size), c.want);
  }
}

// Three generations of a one-objective study, minimised, with trial id = number + 100:
// generation 0 holds numbers 0, 1, 2 (values 5, 3, 4), generation 1 numbers 3, 4 (values 1, 6),
// generation 2 numbers 5, 6 (values 2, 0).
class ParentPopulationTest : public ::testing::Test {
 protected:
  ParentPopulationTest() {
    const double values[] = {5, 3, 4, 1, 6, 2, 0};
    for (std::uint32_t i = 0; i < 7; ++i) trials_.emplace_back(make_trial(i, {{values[i]}}));
  }

  ParentPopulation run(std::size_t population_size, std::uint32_t generation,
                       std::optional<CachedParents> cached = std::nullopt) {
    return get_parent_population_numbers(population_size, generations_, kMin1, trials_, generation, cached);
  }

  static std::string attr(const ParentPopulation& p, std::uint32_t generation) {
    auto it = p.attrs.find(parent_key(generation));
    return it == p.attrs.end() ? "<absent>" : it->second;
  }

  TrialSlots trials_;
  GenerationTrials generations_ = {{0, {0, 1, 2}}, {1, {3, 4}}, {2, {5, 6}}};
};

// Generation 0 returns before the generation map is read, so clearing the map changes nothing.
TEST_F(ParentPopulationTest, GenerationZeroHasNoParents) {
  generations_.clear();
  auto p = run(2, 0);
  EXPECT_TRUE(p.numbers.empty());
  EXPECT_TRUE(p.attrs.empty());
}

// A list cached for the asked generation is returned without checking any trial, and nothing new
// is stored.
TEST_F(ParentPopulationTest, CachedParentsOfTheChildGenerationAreReturnedAsTheyAre) {
  auto p = run(2, 3, CachedParents{3, {4, 0}});
  EXPECT_EQ(p.numbers, (std::vector<std::uint32_t>{4, 0}));
  EXPECT_TRUE(p.attrs.empty());
}

TEST_F(ParentPopulationTest, ComputesEveryGenerationFromThePrevious) {
  // Generation 1 keeps numbers 1, 2 (values 3, 4) of generation 0; generation 2 ranks 3, 4, 1, 2
  // (1, 6, 3, 4) and keeps 3, 1; generation 3 ranks 5, 6, 3, 1 (2, 0, 1, 3) and keeps 6, 3.
  auto p = run(2, 3);
  EXPECT_EQ(p.generation, 3u);
  EXPECT_EQ(p.numbers, (std::vector<std::uint32_t>{6, 3}));
  EXPECT_EQ(p.attrs.size(), 3u);
  EXPECT_EQ(attr(p, 1), "[101,102]");
  EXPECT_EQ(attr(p, 2), "[103,101]");
  EXPECT_EQ(attr(p, 3), "[106,103]");
}

TEST_F(ParentPopulationTest, ContinuesFromCachedParents) {
  // Parents of generation 2 as if another worker had chosen 4 and 2: they join generation 2's trials.
  auto p = run(2, 3, CachedParents{2, {4, 2}});
  // Generation 3 ranks 5, 6, 4, 2 (values 2, 0, 6, 4) and keeps 6 then 5; only generation 3's list
  // is new.
  EXPECT_EQ(p.numbers, (std::vector<std::uint32_t>{6, 5}));
  EXPECT_EQ(p.attrs.size(), 1u);
  EXPECT_EQ(attr(p, 3), "[106,105]");
}

TEST_F(ParentPopulationTest, StopsAtAGenerationThatIsNotFull) {
  // Generation 0 fills three places, but generation 1 lists only two trials, so the loop stops and
  // generation 1's parents are what is returned.
  auto p = run(3, 3);
  EXPECT_EQ(p.numbers, (std::vector<std::uint32_t>{1, 2, 0}));
  EXPECT_EQ(p.attrs.size(), 1u);
  EXPECT_EQ(attr(p, 1), "[101,102,100]");
}

TEST_F(ParentPopulationTest, LeavesOutMembersThatAreDiscardedOrNotComplete) {
  // Generation 0 still counts as full, since the listed size and not the usable members is
  // checked; ranking then sees only numbers 0 and 2, and 40, past the slots, is skipped.
  trials_[1].reset();  // discarded since it was recorded
  trials_[4]->state = TrialStateValues::fail();  // not complete
  generations_[2].push_back(40);  // beyond the list
  auto p = run(2, 3);
  EXPECT_EQ(attr(p, 1), "[102,100]");
  EXPECT_EQ(attr(p, 2), "[103,102]");
  EXPECT_EQ(attr(p, 3), "[106,103]");
}

// Records another program stored in a shared storage: without one number per objective a member cannot
// be ranked, and it is left out instead of stopping every later generation.
TEST_F(ParentPopulationTest, LeavesOutMembersWithoutOneNumberPerObjective) {
  struct Case {
    const char* name;
    std::vector<double> values;
  };
  const Case cases[] = {{"one_value_too_many", {4, 4}}, {"no_value", {}}, {"nan", {kNaN}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same slot, so only its own record is seen; numbers 0 and 1 (values
    // 5, 3) are ranked, keeping 1 then 0.
    trials_[2]->state = TrialStateValues::complete(c.values);
    auto p = run(2, 1);
    EXPECT_EQ(p.numbers, (std::vector<std::uint32_t>{1, 0}));
  }
}

}  // namespace
}  // namespace corvane::nsgaii
