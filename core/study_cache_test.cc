#include "core/study_cache.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

const Distribution kX01 = FloatDistribution{0, 1, std::nullopt, false};
const Distribution kX02 = FloatDistribution{0, 2, std::nullopt, false};
const Distribution kY15 = IntDistribution{1, 5, 1, false};
const Distribution kPoint = FloatDistribution{2, 2, std::nullopt, false};

std::optional<PersistedTrial> trial(TrialStateValues state, std::vector<std::pair<std::string, Distribution>> params) {
  PersistedTrial t = PersistedTrial::make(0, 0, 0);
  t.state = std::move(state);
  for (auto& [name, d] : params) {
    t.params.emplace(name, 0.0);
    t.distributions.emplace(name, d);
  }
  return t;
}
std::optional<PersistedTrial> complete(std::vector<std::pair<std::string, Distribution>> params) {
  return trial(TrialStateValues::complete({1.0}), std::move(params));
}

std::vector<std::string> names(const SearchSpace& space) {
  std::vector<std::string> out;
  for (const auto& [name, d] : space) out.push_back(name);
  return out;
}

TEST(StudyCacheTest, JointSearchSpace) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    TrialSlots slots;
    Names want;
  };
  const Case cases[] = {
      {"no_complete_trial",
       {trial(TrialStateValues::running(), {{"x", kX01}}), trial(TrialStateValues::pruned(), {{"x", kX01}})},
       {}},
      {"intersection", {complete({{"x", kX01}, {"y", kY15}}), complete({{"x", kX01}})}, {"x"}},
      {"bounds_differ", {complete({{"x", kX01}}), complete({{"x", kX02}})}, {}},
      {"complete_without_params_empties", {complete({{"x", kX01}}), complete({})}, {}},
      {"failed_and_discarded_ignored",
       {complete({{"x", kX01}, {"y", kY15}}), std::nullopt, trial(TrialStateValues::fail(), {}),
        complete({{"x", kX01}, {"y", kY15}})},
       {"x", "y"}},
      {"single_valued_left_out", {complete({{"p", kPoint}, {"x", kX01}})}, {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StudyCache cache;
    cache.update(c.slots);
    EXPECT_EQ(names(cache.get_joint_search_space()), c.want);
  }
}

TEST(StudyCacheTest, SingleValuedEntryStaysForLaterIntersections) {
  StudyCache cache;
  TrialSlots slots{complete({{"p", kPoint}})};
  cache.update(slots);
  EXPECT_TRUE(cache.get_joint_search_space().empty());
  ASSERT_TRUE(cache.search_space);
  EXPECT_EQ(names(*cache.search_space), std::vector<std::string>{"p"});
  // A later trial without p still shrinks the stored space.
  slots.push_back(complete({{"x", kX01}}));
  cache.update(slots);
  EXPECT_TRUE(cache.search_space->empty());
}

TEST(StudyCacheTest, RunningTrialIsFoldedInOnceComplete) {
  StudyCache cache;
  TrialSlots slots{complete({{"x", kX01}, {"y", kY15}}), trial(TrialStateValues::running(), {{"x", kX01}}),
                   complete({{"x", kX01}, {"y", kY15}})};
  cache.update(slots);
  EXPECT_EQ(cache.next_index, 1u);
  EXPECT_EQ(names(cache.get_joint_search_space()), (std::vector<std::string>{"x", "y"}));
  slots[1]->state = TrialStateValues::complete({2.0});
  cache.update(slots);
  EXPECT_EQ(names(cache.get_joint_search_space()), std::vector<std::string>{"x"});
}

TEST(StudyCacheTest, RepeatedUpdateOfFinishedSlotsChangesNothing) {
  StudyCache cache;
  TrialSlots slots{complete({{"x", kX01}, {"y", kY15}}), complete({{"x", kX01}, {"y", kY15}})};
  cache.update(slots);
  SearchSpace first = cache.get_joint_search_space();
  cache.update(slots);
  EXPECT_EQ(cache.get_joint_search_space(), first);
  EXPECT_EQ(first.size(), 2u);
}

}  // namespace
}  // namespace corvane
