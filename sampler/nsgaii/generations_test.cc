/*
 * Checks StudyGenerations against a trial list that the test changes by hand between updates, as
 * other workers would. The tests cover which trials count, trials that finish after a first
 * update, discarded and shrunk lists, and the choice of child generation.
 */
#include "sampler/nsgaii/generations.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sampler/nsgaii/attrs.h"

namespace corvane::nsgaii {
namespace {

// A study's trial list grown and changed by hand, as other workers would change it.
class TrialList {
 public:
  void add(TrialStateValues state, std::optional<std::string> generation) {
    auto number = static_cast<std::uint32_t>(slots_.size());
    // Ids are number+100, so the index visibly holds trial numbers and not ids.
    PersistedTrial trial = PersistedTrial::make(number + 100, 0, number);
    trial.state = std::move(state);
    if (generation) trial.attrs.emplace(AttrKey::system(kGenerationKey), *generation);
    slots_.emplace_back(std::move(trial));
  }
  void set_state(std::uint32_t number, TrialStateValues state) { slots_[number]->state = std::move(state); }
  void discard(std::uint32_t number) { slots_[number].reset(); }
  void truncate(std::size_t n) { slots_.resize(n); }
  const TrialSlots& slots() const { return slots_; }

 private:
  TrialSlots slots_;
};

const TrialStateValues kComplete = TrialStateValues::complete({1.0});

TEST(StudyGenerationsTest, CountsOnlyCompleteTrialsWithReadableGeneration) {
  TrialList list;
  list.add(kComplete, "0");  // 0
  list.add(TrialStateValues::fail(), "0");  // 1
  list.add(TrialStateValues::pruned(), "0");  // 2
  list.add(kComplete, std::nullopt);  // 3
  // "0.0" cannot be read as a generation and is skipped. "+1", in the next line, reads as
  // generation 1.
  list.add(kComplete, "0.0");  // 4
  list.add(kComplete, "+1");  // 5
  list.add(TrialStateValues::running(), "0");  // 6
  list.add(TrialStateValues::waiting(), "1");  // 7
  list.add(kComplete, "0");  // 8
  StudyGenerations generations;
  generations.update(list.slots());
  // Only trials 0 and 8 are complete in generation 0. Trial 5 is generation 1, and trial 7 is
  // excluded because it is still waiting.
  EXPECT_EQ(generations.trials(), (GenerationTrials{{0, {0, 8}}, {1, {5}}}));
}

TEST(StudyGenerationsTest, LearnsOfTrialsThatFinishLaterAndKeepsNumberOrder) {
  TrialList list;
  list.add(TrialStateValues::running(), "0");
  list.add(TrialStateValues::running(), "0");
  list.add(kComplete, "0");
  StudyGenerations generations;
  generations.update(list.slots());
  // Trials 0 and 1 are still running, so only trial 2 is counted for now.
  EXPECT_EQ(generations.trials(), (GenerationTrials{{0, {2}}}));

  // Trial 1 completes and trial 0 fails after the first update, while trial 3 is appended.
  // Generation 0 then reads {1, 2, 3}, in number order.
  list.set_state(1, kComplete);
  list.set_state(0, TrialStateValues::fail());
  list.add(kComplete, "0");
  generations.update(list.slots());
  EXPECT_EQ(generations.trials(), (GenerationTrials{{0, {1, 2, 3}}}));

  // Updating again from the same list changes nothing: no trial is counted twice.
  generations.update(list.slots());
  EXPECT_EQ(generations.trials(), (GenerationTrials{{0, {1, 2, 3}}}));
}

TEST(StudyGenerationsTest, ForgetsDiscardedUnfinishedTrials) {
  TrialList list;
  list.add(TrialStateValues::running(), "0");
  StudyGenerations generations;
  generations.update(list.slots());
  // A running trial that is discarded must drop out of the pending list without ever being
  // counted.
  list.discard(0);
  generations.update(list.slots());
  EXPECT_TRUE(generations.trials().empty());
}

TEST(StudyGenerationsTest, StartsOverWhenTheListShrinks) {
  TrialList list;
  list.add(kComplete, "0");
  list.add(kComplete, "0");
  StudyGenerations generations;
  generations.update(list.slots());
  // The list shrinks from 2 to 1 below `scanned_`, which forces a rescan. Trial 0 has failed, so
  // the old counts must not survive.
  list.truncate(1);
  list.set_state(0, TrialStateValues::fail());
  generations.update(list.slots());
  EXPECT_TRUE(generations.trials().empty());
}

TEST(StudyGenerationsTest, ChildGenerationIsTheFirstThatIsNotFull) {
  struct Case {
    const char* name;
    std::vector<const char*> generations;  // of complete trials
    std::size_t population_size;
    std::uint32_t want;
  };
  // A generation with more trials than the population size is full. A missing generation is the
  // answer even when a later generation is filled.
  const Case cases[] = {
      {"empty study", {}, 2, 0},
      {"first generation filling", {"0"}, 2, 0},
      {"first generation full", {"0", "0"}, 2, 1},
      {"overfull generation", {"0", "0", "0"}, 2, 1},
      {"gap below a later generation", {"0", "0", "2", "2"}, 2, 1},
      {"three full", {"0", "0", "1", "1", "2", "2"}, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrialList list;
    for (const char* g : c.generations) list.add(kComplete, g);
    StudyGenerations generations;
    generations.update(list.slots());
    auto child = generations.child_generation(c.population_size);
    ASSERT_TRUE(child) << child.error().to_string();
    EXPECT_EQ(*child, c.want);
  }
}

}  // namespace
}  // namespace corvane::nsgaii
