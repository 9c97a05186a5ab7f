/*
 * Checks how StudyCache folds trial slots into a joint search space: the parameter names whose
 * distributions agree across every complete trial. Failed, pruned, running and waiting trials and
 * empty slots do not narrow it. Each test builds TrialSlots and calls update, often several times
 * on slots that grow or change in place. It then reads get_joint_search_space and the cache's
 * exposed fields search_space and unfinished. The last test covers how check_distribution and
 * record_distribution judge a new distribution against the recorded one or the one a storage
 * names.
 */
#include "core/study_cache.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

const Distribution kX01 = FloatDistribution{0, 1, std::nullopt, false};
const Distribution kX02 = FloatDistribution{0, 2, std::nullopt, false};
const Distribution kY15 = IntDistribution{1, 5, 1, false};
// Low equals high, so the distribution has a single value. The cases below show the joint space
// hides such a name while search_space still keeps it.
const Distribution kPoint = FloatDistribution{2, 2, std::nullopt, false};

// Every parameter gets the value 0.0 along with its distribution. The cases vary only the state
// and the distributions.
std::optional<PersistedTrial> trial(TrialStateValues state, std::vector<std::pair<std::string, Distribution>> params) {
  PersistedTrial t = PersistedTrial::make(0, 0, 0);
  t.state = std::move(state);
  for (auto& [name, d] : params) {
    t.params.emplace(name, 0.0);
    t.distributions.emplace(name, d);
  }
  return t;
}
// A complete trial with one objective value, 1.0.
std::optional<PersistedTrial> complete(std::vector<std::pair<std::string, Distribution>> params) {
  return trial(TrialStateValues::complete({1.0}), std::move(params));
}

// Collects names in the space's own iteration order, so the expected lists are written in that
// order.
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
  // Traces: "intersection" meets {x,y} with {x}, leaving {x}. "bounds_differ" sees x on [0,1] and
  // then on [0,2], so x is dropped. A complete trial with no parameters leaves nothing in common.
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
    // A fresh cache for each case, so no case sees another's state.
    StudyCache cache;
    cache.update(c.slots);
    EXPECT_EQ(names(cache.get_joint_search_space()), c.want);
  }
}

TEST(StudyCacheTest, SingleValuedEntryStaysForLaterIntersections) {
  StudyCache cache;
  TrialSlots slots{complete({{"p", kPoint}})};
  cache.update(slots);
  // p is single-valued, so the joint space hides it. The stored space must still hold p so that
  // later trials can narrow it.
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
  // Index 1 is still running, so update keeps it to look at again rather than folding it in.
  EXPECT_EQ(cache.unfinished, std::vector<std::size_t>{1});
  EXPECT_EQ(names(cache.get_joint_search_space()), (std::vector<std::string>{"x", "y"}));
  // The running slot is rewritten in place as complete with only x. The next update must pick it
  // up through unfinished.
  slots[1]->state = TrialStateValues::complete({2.0});
  cache.update(slots);
  EXPECT_EQ(names(cache.get_joint_search_space()), std::vector<std::string>{"x"});
  EXPECT_TRUE(cache.unfinished.empty());
}

// A trial held back as running or waiting while others finish after it: whatever it ends as, the cache
// holds what one walk over the final slots gives, and keeps looking only at the trials still unfinished.
TEST(StudyCacheTest, TrialsHeldBackSettleLate) {
  using Names = std::vector<std::string>;
  // Trials built by this helper are unfinished, so the cache must revisit them on every update.
  const auto running = [](std::vector<std::pair<std::string, Distribution>> params) {
    return trial(TrialStateValues::running(), std::move(params));
  };
  struct Case {
    const char* name;
    std::vector<std::optional<PersistedTrial>> later;  // what slots 0 and 2 become; nullopt: discarded
    Names want;
    std::vector<std::size_t> still_unfinished;
  };
  // Start from slots {0: running x, 1: complete x,y, 2: running y}. In "completes_other_bounds",
  // slot 0 ends complete with x on [0,2] against [0,1] elsewhere, so only y remains. Failed,
  // pruned, discarded and waiting endings leave {x,y}.
  const Case cases[] = {
      {"completes_narrower", {complete({{"x", kX01}}), running({})}, {"x"}, {2}},
      {"completes_alike", {complete({{"x", kX01}, {"y", kY15}}), running({})}, {"x", "y"}, {2}},
      {"completes_other_bounds", {complete({{"x", kX02}, {"y", kY15}}), running({})}, {"y"}, {2}},
      {"fails", {trial(TrialStateValues::fail(), {{"x", kX02}}), running({})}, {"x", "y"}, {2}},
      {"pruned", {trial(TrialStateValues::pruned(), {}), running({})}, {"x", "y"}, {2}},
      {"discarded", {std::nullopt, running({})}, {"x", "y"}, {2}},
      {"still_running", {running({{"x", kX02}}), running({})}, {"x", "y"}, {0, 2}},
      {"waiting", {trial(TrialStateValues::waiting(), {}), running({})}, {"x", "y"}, {0, 2}},
      {"both_complete", {complete({{"x", kX01}}), complete({{"y", kY15}})}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StudyCache cache;
    TrialSlots slots{running({{"x", kX01}}), complete({{"x", kX01}, {"y", kY15}}), running({{"y", kY15}})};
    cache.update(slots);
    EXPECT_EQ(cache.unfinished, (std::vector<std::size_t>{0, 2}));
    // z appears only here, and slot 1 lacks it, so z never enters the joint space.
    slots.push_back(complete({{"x", kX01}, {"y", kY15}, {"z", kX02}}));
    cache.update(slots);
    slots[0] = c.later[0];
    slots[2] = c.later[1];
    // Slot 4 stays running in every case, which is why 4 is appended to each expected unfinished
    // list.
    slots.push_back(running({{"x", kX01}}));
    slots.push_back(complete({{"x", kX01}, {"y", kY15}}));
    cache.update(slots);
    EXPECT_EQ(names(cache.get_joint_search_space()), c.want);
    std::vector<std::size_t> want_unfinished = c.still_unfinished;
    want_unfinished.push_back(4);
    EXPECT_EQ(cache.unfinished, want_unfinished);
    // A cache built from scratch over the final slots must agree with the incrementally updated
    // one.
    StudyCache whole;
    whole.update(slots);
    EXPECT_EQ(cache.get_joint_search_space(), whole.get_joint_search_space());
  }
}

// A finished trial never changes, so an update reads each one once, however long an older trial stays
// unfinished. Here a finished slot is rewritten behind a running one (no storage does that): an update
// that read the finished slots again would fold the rewrite in.
TEST(StudyCacheTest, FinishedTrialsBehindAnUnfinishedOneAreReadOnce) {
  StudyCache cache;
  TrialSlots slots{trial(TrialStateValues::running(), {{"x", kX01}})};
  // Slot 0 is running; slots 1 to 3 are complete with x and y.
  for (int i = 0; i < 3; ++i) slots.push_back(complete({{"x", kX01}, {"y", kY15}}));
  cache.update(slots);
  // If update read slots 1 to 3 again, these parameter-free rewrites would empty the space.
  for (std::size_t i = 1; i < slots.size(); ++i) slots[i] = complete({});
  slots.push_back(complete({{"x", kX01}, {"y", kY15}}));
  cache.update(slots);
  EXPECT_EQ(names(cache.get_joint_search_space()), (std::vector<std::string>{"x", "y"}));
  // Slot 0 completes with x only, so y drops out of the intersection.
  slots[0]->state = TrialStateValues::complete({1.0});
  cache.update(slots);
  EXPECT_EQ(names(cache.get_joint_search_space()), std::vector<std::string>{"x"});
}

TEST(StudyCacheTest, RepeatedUpdateOfFinishedSlotsChangesNothing) {
  StudyCache cache;
  TrialSlots slots{complete({{"x", kX01}, {"y", kY15}}), complete({{"x", kX01}, {"y", kY15}})};
  cache.update(slots);
  SearchSpace first = cache.get_joint_search_space();
  cache.update(slots);
  // A second update over the same finished slots must neither re-narrow nor reset the space.
  EXPECT_EQ(cache.get_joint_search_space(), first);
  EXPECT_EQ(first.size(), 2u);
}

// Each distribution recorded for a name is checked against the study's distribution for it: the one
// recorded before, unless the storage names another (the journal's first live holder, or none).
TEST(StudyCacheTest, RecordsOnlyCompatibleDistributions) {
  // Same kind as kX01 but with the log flag set, so it is refused against kX01.
  const Distribution log_x = FloatDistribution{1, 2, std::nullopt, true};
  struct Case {
    const char* name;
    std::optional<Distribution> recorded;  // before the call
    bool held_given;
    std::optional<Distribution> held;  // with held_given: what the storage names
    Distribution next;
    bool accepted;
  };
  // Cases: a first distribution is always taken, and other bounds of the same kind replace the
  // recorded one. Another kind or log flag is refused. With held_given, the storage's distribution
  // is checked instead of the recorded one, so "held none" accepts kX01 even over a recorded kY15.
  const Case cases[] = {
      {"first_of_its_name", std::nullopt, false, std::nullopt, kY15, true},
      {"other_bounds_replace", kX01, false, std::nullopt, kX02, true},
      {"other_kind_refused", kX01, false, std::nullopt, kY15, false},
      {"other_log_flag_refused", kX01, false, std::nullopt, log_x, false},
      {"held_other_kind_refused", std::nullopt, true, kY15, kX01, false},
      {"held_none_accepts_over_the_recorded", kY15, true, std::nullopt, kX01, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StudyCache cache;
    if (c.recorded) {
      ASSERT_TRUE(cache.record_distribution("x", *c.recorded));
    }
    // Null stands for a storage that names no distribution for x.
    const Distribution* held = c.held ? &*c.held : nullptr;
    // The free check and the recording call must reach the same verdict.
    Status checked = c.held_given ? StudyCache::check_distribution(held, c.next)
                                  : StudyCache::check_distribution(cache.recorded("x"), c.next);
    Status status =
        c.held_given ? cache.record_distribution("x", c.next, held) : cache.record_distribution("x", c.next);
    EXPECT_EQ(checked.ok(), c.accepted);
    ASSERT_EQ(status.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(status.error().kind(), ErrorKind::kIncompatibleDistribution);
    }
    // After a refusal, the earlier record, or none, must still be in place.
    const Distribution* want = c.accepted ? &c.next : (c.recorded ? &*c.recorded : nullptr);
    if (want == nullptr) {
      EXPECT_EQ(cache.recorded("x"), nullptr);
    } else {
      ASSERT_NE(cache.recorded("x"), nullptr);
      EXPECT_EQ(*cache.recorded("x"), *want);
    }
  }
}

}  // namespace
}  // namespace corvane
