#include "core/in_memory_storage.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

const Distribution kLinear05 = FloatDistribution{0, 5, std::nullopt, false};
const Distribution kLinear01 = FloatDistribution{0, 1, std::nullopt, false};
const Distribution kLog01 = FloatDistribution{0.1, 1, std::nullopt, true};
const std::vector<Direction> kMin = {Direction::kMinimize};

template <typename T>
ErrorKind kind_of(const Result<T>& r) {
  return r ? ErrorKind::kUnexpected : r.error().kind();  // callers expect a failure
}

class InMemoryStorageTest : public ::testing::Test {
 protected:
  std::uint32_t new_study(const char* name) {
    auto study = storage_.create_new_study(name, kMin);
    EXPECT_TRUE(study);
    return (*study)->study_id;
  }
  std::uint32_t new_trial(std::uint32_t study_id) {
    auto trial = storage_.create_new_trial(study_id);
    EXPECT_TRUE(trial);
    return (*trial)->trial_id;
  }
  std::uint32_t complete_trial(std::uint32_t study_id) {
    std::uint32_t id = new_trial(study_id);
    EXPECT_TRUE(storage_.set_trial_state_values(id, TrialStateValues::complete({1.0})));
    return id;
  }
  std::uint32_t count(std::uint32_t study_id, std::optional<std::vector<TrialState>> states = std::nullopt) {
    auto n = storage_.get_n_trials(study_id, states);
    EXPECT_TRUE(n);
    return n ? *n : 0;
  }

  InMemoryStorage storage_{/*apply_discard=*/true};
};

TEST_F(InMemoryStorageTest, IdsAcrossStudiesNumbersPerStudy) {
  std::uint32_t a = new_study("a");
  std::uint32_t b = new_study("b");
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  struct Step {
    std::uint32_t study, want_id, want_number;
  };
  const Step steps[] = {{a, 0, 0}, {b, 1, 0}, {a, 2, 1}, {b, 3, 1}};
  for (const Step& s : steps) {
    auto trial = storage_.create_new_trial(s.study);
    ASSERT_TRUE(trial);
    EXPECT_EQ((*trial)->trial_id, s.want_id);
    EXPECT_EQ((*trial)->number, s.want_number);
    EXPECT_EQ((*trial)->study_id, s.study);
    EXPECT_EQ((*trial)->state, TrialStateValues::running());
    ASSERT_TRUE((*trial)->datetime_start);
    EXPECT_EQ((*trial)->datetime_start->size(), 26u);
    EXPECT_FALSE((*trial)->datetime_complete);
    EXPECT_EQ(*storage_.get_trial_id_from_study_id_trial_number(s.study, s.want_number), s.want_id);
    EXPECT_EQ(*storage_.get_trial_number_from_id(s.want_id), s.want_number);
  }
  EXPECT_EQ(kind_of(storage_.create_new_trial(9)), ErrorKind::kStudyNotFound);
}

TEST_F(InMemoryStorageTest, DuplicateNameUsesUpNoId) {
  new_study("a");
  auto dup = storage_.create_new_study("a", kMin);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::kDuplicatedStudy);
  EXPECT_EQ(dup.error().message(), "");
  EXPECT_EQ(new_study("b"), 1u);
}

TEST_F(InMemoryStorageTest, DeleteStudyRemovesItsTrialsAndKeepsIdsUnique) {
  std::uint32_t a = new_study("a");
  std::uint32_t b = new_study("b");
  std::uint32_t c = new_study("c");
  std::uint32_t trial = new_trial(b);
  ASSERT_TRUE(storage_.delete_study(b));
  EXPECT_EQ(kind_of(storage_.get_trial(trial)), ErrorKind::kTrialNotFound);
  EXPECT_EQ(kind_of(storage_.get_trial_id_from_study_id_trial_number(b, 0)), ErrorKind::kTrialNotFound);
  EXPECT_EQ(kind_of(storage_.get_trials(b)), ErrorKind::kStudyNotFound);
  EXPECT_EQ(storage_.delete_study(b).error().kind(), ErrorKind::kStudyNotFound);
  const auto& studies = **storage_.get_studies();
  ASSERT_EQ(studies.size(), 2u);
  EXPECT_EQ(studies[0].study_id, a);
  EXPECT_EQ(studies[1].study_id, c);
  // Neither the study id nor the trial id is handed out again; the name is free again.
  EXPECT_EQ(new_study("b"), 3u);
  EXPECT_EQ(new_trial(a), trial + 1);
}

TEST_F(InMemoryStorageTest, SetTrialParamCompatibility) {
  std::uint32_t study = new_study("s");
  std::uint32_t first = new_trial(study);
  std::uint32_t second = new_trial(study);
  ASSERT_TRUE(storage_.set_trial_param(first, "x", kLinear05, 4.0));
  // Other bounds are compatible; the value is not checked against them.
  ASSERT_TRUE(storage_.set_trial_param(second, "x", kLinear01, 4.0));
  Status log = storage_.set_trial_param(second, "x", kLog01, 0.5);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().kind(), ErrorKind::kIncompatibleDistribution);
  const PersistedTrial& t = **storage_.get_trial(second);
  EXPECT_EQ(t.params.at("x"), 4.0);
  EXPECT_EQ(t.distributions.at("x"), kLinear01);
  // The study remembers the latest accepted distribution: log stays refused in a fresh trial too.
  EXPECT_FALSE(storage_.set_trial_param(new_trial(study), "x", kLog01, 0.5));

  std::uint32_t done = complete_trial(study);
  EXPECT_EQ(storage_.set_trial_param(done, "y", kLinear01, 0.5).error().kind(), ErrorKind::kTrialAlreadyFinished);
  EXPECT_EQ(storage_.set_trial_param(99, "y", kLinear01, 0.5).error().kind(), ErrorKind::kTrialNotFound);
}

TEST_F(InMemoryStorageTest, StateChangesStampCompletion) {
  std::uint32_t study = new_study("s");
  PersistedTrial waiting = PersistedTrial::make(0, study, 0);
  waiting.datetime_complete = "2000-01-01 00:00:00.000000";
  auto created = storage_.create_new_trial_from_template(study, waiting);
  ASSERT_TRUE(created);
  std::uint32_t id = (*created)->trial_id;

  ASSERT_TRUE(storage_.set_trial_state_values(id, TrialStateValues::waiting()));
  EXPECT_FALSE((**storage_.get_trial(id)).datetime_complete);
  ASSERT_TRUE(storage_.set_trial_state_values(id, TrialStateValues::fail()));
  const PersistedTrial& failed = **storage_.get_trial(id);
  EXPECT_EQ(failed.state, TrialStateValues::fail());
  ASSERT_TRUE(failed.datetime_complete);
  EXPECT_EQ(failed.datetime_complete->size(), 26u);
  Status again = storage_.set_trial_state_values(id, TrialStateValues::complete({1.0}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kTrialAlreadyFinished);
  EXPECT_EQ((**storage_.get_trial(id)).state, TrialStateValues::fail());
  // Only the timestamps can still change.
  ASSERT_TRUE(storage_.set_trial_datetimes(id, std::nullopt, "x"));
  EXPECT_FALSE((**storage_.get_trial(id)).datetime_start);
  EXPECT_EQ((**storage_.get_trial(id)).datetime_complete, "x");
}

// A waiting trial gets its start time when it is set running; a running one keeps the one it has.
TEST_F(InMemoryStorageTest, RunningStampsTheStart) {
  std::uint32_t study = new_study("s");
  PersistedTrial waiting = PersistedTrial::make(0, study, 0);
  waiting.state = TrialStateValues::waiting();
  std::uint32_t id = (**storage_.create_new_trial_from_template(study, waiting)).trial_id;
  ASSERT_FALSE((**storage_.get_trial(id)).datetime_start);
  ASSERT_TRUE(storage_.set_trial_state_values(id, TrialStateValues::running()));
  const std::optional<std::string> started = (**storage_.get_trial(id)).datetime_start;
  ASSERT_TRUE(started);
  EXPECT_EQ(started->size(), 26u);

  ASSERT_TRUE(storage_.set_trial_datetimes(id, "2000-01-01 00:00:00.000000", std::nullopt));
  ASSERT_TRUE(storage_.set_trial_state_values(id, TrialStateValues::running()));
  EXPECT_EQ((**storage_.get_trial(id)).datetime_start, "2000-01-01 00:00:00.000000");
}

TEST_F(InMemoryStorageTest, TemplateIsCopiedWhole) {
  std::uint32_t study = new_study("s");
  new_trial(study);
  PersistedTrial templ = PersistedTrial::make(55, 77, 9);
  templ.state = TrialStateValues::complete({1.0, 2.0});
  templ.params = {{"x", 0.5}};
  templ.distributions = {{"x", kLinear01}};
  templ.intermediate_values = {{3, 0.25}};
  templ.attrs = {{AttrKey::user("k"), "v"}};
  templ.datetime_start = "a";
  templ.datetime_complete = "b";
  auto created = storage_.create_new_trial_from_template(study, templ);
  ASSERT_TRUE(created);
  PersistedTrial want = templ;
  want.trial_id = 1;
  want.study_id = study;
  want.number = 1;
  const PersistedTrial& got = **created;
  EXPECT_EQ(got.trial_id, want.trial_id);
  EXPECT_EQ(got.study_id, want.study_id);
  EXPECT_EQ(got.number, want.number);
  EXPECT_EQ(got.state, want.state);
  EXPECT_EQ(got.params, want.params);
  EXPECT_EQ(got.intermediate_values, want.intermediate_values);
  EXPECT_EQ(got.attrs, want.attrs);
  EXPECT_EQ(got.datetime_start, want.datetime_start);
  EXPECT_EQ(got.datetime_complete, want.datetime_complete);
}

TEST_F(InMemoryStorageTest, IntermediateValuesMerge) {
  std::uint32_t id = new_trial(new_study("s"));
  ASSERT_TRUE(storage_.set_trial_intermediate_values(id, {{1, 0.5}, {2, 0.25}}));
  ASSERT_TRUE(storage_.set_trial_intermediate_values(id, {{2, 0.75}, {3, 1.0}}));
  EXPECT_EQ((**storage_.get_trial(id)).intermediate_values,
            (std::unordered_map<std::uint32_t, double>{{1, 0.5}, {2, 0.75}, {3, 1.0}}));
}

TEST_F(InMemoryStorageTest, AttributeOverwriteRules) {
  std::uint32_t study = new_study("s");
  const AttrKey key = AttrKey::user("k");
  ASSERT_TRUE(storage_.set_study_attrs(study, {{key, "1"}}, false));
  ASSERT_TRUE(storage_.set_study_attrs(study, {{key, "2"}}, false));
  EXPECT_EQ(*storage_.get_study_attr(study, key), "2");
  EXPECT_EQ(storage_.set_study_attrs(study, {{key, "3"}}, true).error().kind(), ErrorKind::kAttrOverwriteNotAllowed);
  EXPECT_EQ(*storage_.get_study_attr(study, key), "2");
  EXPECT_EQ(kind_of(storage_.get_study_attr(study, AttrKey::system("k"))), ErrorKind::kAttrNotFound);
  EXPECT_EQ(kind_of(storage_.get_study_attr(9, key)), ErrorKind::kStudyNotFound);

  const std::vector<CategoryLabel> labels = {CategoryLabel::from_int(1), CategoryLabel::none()};
  ASSERT_TRUE(storage_.set_category_labels(study, "c", labels));
  EXPECT_EQ(storage_.set_category_labels(study, "c", labels).error().kind(), ErrorKind::kAttrOverwriteNotAllowed);
  EXPECT_EQ(*storage_.get_category_labels(study, "c", 2), labels);
  EXPECT_EQ(*storage_.get_category_labels(study, "c", 3), std::nullopt);
  EXPECT_EQ(kind_of(storage_.get_category_labels(9, "c", 2)), ErrorKind::kStudyNotFound);
}

TEST_F(InMemoryStorageTest, TrialCountsByState) {
  std::uint32_t study = new_study("s");
  new_trial(study);
  complete_trial(study);
  complete_trial(study);
  using States = std::vector<TrialState>;
  struct Case {
    const char* name;
    std::optional<States> states;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"all", std::nullopt, 3},
      {"empty_list", States{}, 0},
      {"complete", States{TrialState::kComplete}, 2},
      {"running_and_fail", States{TrialState::kRunning, TrialState::kFail}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count(study, c.states), c.want);
  }
  EXPECT_EQ(kind_of(storage_.get_n_trials(9, std::nullopt)), ErrorKind::kStudyNotFound);
}

TEST_F(InMemoryStorageTest, DiscardEmptiesTheSlotAndKeepsTheCount) {
  std::uint32_t study = new_study("s");
  std::uint32_t id = complete_trial(study);
  new_trial(study);
  ASSERT_TRUE(storage_.may_omit_trials());
  for (int round = 0; round < 2; ++round) {  // discarding again changes nothing
    SCOPED_TRACE(round);
    ASSERT_TRUE(storage_.discard_trials({id}));
    EXPECT_EQ(kind_of(storage_.get_trial(id)), ErrorKind::kTrialDiscarded);
    EXPECT_EQ(kind_of(storage_.get_cached_trial(id)), ErrorKind::kTrialDiscarded);
    const TrialSlots& slots = **storage_.get_trials(study);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_FALSE(slots[0]);
    EXPECT_EQ(count(study), 2u);
    EXPECT_EQ(count(study, std::vector{TrialState::kComplete}), 1u);
    EXPECT_EQ(*storage_.get_trial_number_from_id(id), 0u);
    EXPECT_EQ(*storage_.get_trial_id_from_study_id_trial_number(study, 0), id);
  }
  EXPECT_EQ(storage_.discard_trials({99}).error().kind(), ErrorKind::kTrialNotFound);
  EXPECT_EQ(storage_.set_trial_attrs(id, {}, false).error().kind(), ErrorKind::kTrialDiscarded);
}

TEST(InMemoryStorageNoDiscardTest, DiscardDoesNothing) {
  InMemoryStorage storage;
  EXPECT_FALSE(storage.may_omit_trials());
  std::uint32_t study = (*storage.create_new_study("s", {Direction::kMinimize}))->study_id;
  std::uint32_t id = (*storage.create_new_trial(study))->trial_id;
  ASSERT_TRUE(storage.discard_trials({id, 12345}));
  EXPECT_TRUE(storage.get_trial(id));
  EXPECT_TRUE((**storage.get_trials(study))[0]);
}

TEST_F(InMemoryStorageTest, JointSearchSpaceOfUnknownStudy) {
  EXPECT_EQ(kind_of(storage_.get_joint_search_space(3)), ErrorKind::kStudyNotFound);
  std::uint32_t study = new_study("s");
  std::uint32_t id = new_trial(study);
  ASSERT_TRUE(storage_.set_trial_param(id, "x", kLinear01, 0.5));
  ASSERT_TRUE(storage_.set_trial_state_values(id, TrialStateValues::complete({1.0})));
  EXPECT_EQ(*storage_.get_joint_search_space(study), (SearchSpace{{"x", kLinear01}}));
}

TEST_F(InMemoryStorageTest, InsertWithGivenIds) {
  auto study = storage_.insert_study_with_id(4, "mirrored", kMin);
  ASSERT_TRUE(study);
  EXPECT_EQ((*study)->study_id, 4u);
  EXPECT_EQ(*storage_.insert_study_with_id(4, "mirrored", {}), *study);
  EXPECT_EQ(kind_of(storage_.insert_study_with_id(4, "renamed", kMin)), ErrorKind::kStorageError);
  EXPECT_EQ(kind_of(storage_.insert_study_with_id(5, "mirrored", kMin)), ErrorKind::kDuplicatedStudy);
  EXPECT_EQ(new_study("next"), 5u);

  EXPECT_EQ(kind_of(storage_.insert_trial_with_id(4, 7, 2)), ErrorKind::kStorageError);
  auto first = storage_.insert_trial_with_id(4, 7, 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE((*first)->datetime_start);
  EXPECT_EQ(*storage_.insert_trial_with_id(4, 7, 0), *first);
  EXPECT_EQ(kind_of(storage_.insert_trial_with_id(4, 6, 0)), ErrorKind::kStorageError);
  EXPECT_EQ(kind_of(storage_.insert_trial_with_id(4, 7, 1)), ErrorKind::kStorageError);
  EXPECT_EQ(kind_of(storage_.insert_trial_with_id(9, 8, 0)), ErrorKind::kStudyNotFound);
  EXPECT_EQ(new_trial(4), 8u);
  ASSERT_TRUE(storage_.discard_trials({7}));
  EXPECT_EQ(kind_of(storage_.insert_trial_with_id(4, 7, 0)), ErrorKind::kTrialDiscarded);
}

}  // namespace
}  // namespace corvane
