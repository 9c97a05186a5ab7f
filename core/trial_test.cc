/*
 * Tests how a Trial handle suggests and records parameters against an in-memory storage and a fake
 * sampler. Each fixture test starts with one study that has a single minimize direction, and
 * make_trial pairs a stored trial with a handle that shares the storage and sampler. The handle
 * also carries joint values, each with the distribution it was drawn from, and enqueued labels.
 * The cases show the order of sources: a fitting enqueued value first, then a joint value for
 * exactly the same aligned distribution, then the sampler's draw, with the result recorded on the
 * grid. Further tests cover categorical labels kept in study attributes, user attributes,
 * constraints stored as text, and the errors from a finished trial or a poisoned storage lock.
 */
#include "core/trial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/in_memory_storage.h"
#include "core/test_fakes.h"

namespace corvane {
namespace {

using testing_fakes::FakeSampler;
using testing_fakes::poison;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// What the fake sampler answers, so that a fall-through to it is visible in the value.
constexpr double kSampled = 0.125;
// The message that every call is expected to carry once the storage lock is poisoned, whatever
// error kind comes with it.
const std::string kPoisonedStorage = "Failed to acquire storage guard: poisoned lock: another task failed inside";

// A nullopt step means unstepped and log selects a log scale; returning Distribution lets one case
// table mix float, int and categorical requests.
Distribution flt(double low, double high, std::optional<double> step = std::nullopt, bool log = false) {
  return FloatDistribution{low, high, step, log};
}
// Step 1 and no log scale, the plain int range most cases need.
Distribution integer(std::int64_t low, std::int64_t high) { return IntDistribution{low, high, 1, false}; }

// Each test gets a fresh storage holding one study and a fake sampler whose independent draw is
// kSampled unless the test changes it.
class TrialTest : public ::testing::Test {
 protected:
  TrialTest() {
    sampler_->independent_value = kSampled;
    auto guard = storage_->write();
    study_id_ = (*guard->create_new_study("s", {Direction::kMinimize}))->study_id;
  }

  // Relative holds joint values keyed by name, each paired with its distribution, and fixed holds
  // enqueued labels. The write guard lives only until this function returns, so the handle's later
  // calls can take the lock themselves.
  Trial make_trial(RelativeParams relative = {}, FixedParams fixed = {}) {
    auto guard = storage_->write();
    const PersistedTrial& t = **guard->create_new_trial(study_id_);
    return Trial(t.trial_id, study_id_, t.number, {Direction::kMinimize}, storage_, sampler_, std::move(relative),
                 std::move(fixed));
  }
  // Reads the record back by value through the storage, so assertions see what was written rather
  // than what the handle remembers.
  PersistedTrial stored(const Trial& trial) { return **storage_->write()->get_trial(trial.trial_id()); }
  // Categorical labels live in these attributes under system keys, so tests compare snapshots of
  // them.
  AttrMap study_attrs() { return (*storage_->write()->get_study(study_id_))->attrs; }
  // Fails the trial directly in the storage, so the handle can learn that it is finished only from
  // the storage.
  void finish(const Trial& trial) {
    ASSERT_TRUE(storage_->write()->set_trial_state_values(trial.trial_id(), TrialStateValues::fail()));
  }

  SharedStorage storage_ = InMemoryStorage::make_shared();
  std::shared_ptr<FakeSampler> sampler_ = std::make_shared<FakeSampler>();
  // Replaced by the constructor with the id of the study it creates.
  std::uint32_t study_id_ = 0;
};

// A fixed value is used when it lies inside the (step-aligned) distribution; otherwise the sampler answers,
// its value taken to the distribution's grid.
TEST_F(TrialTest, FixedValues) {
  // want is both the value suggest returns and the value stored; sampled says whether the fake
  // sampler was asked, seen as exactly one recorded name.
  struct Case {
    const char* name;
    CategoryLabel fixed;
    Distribution requested;
    double want;
    bool sampled;
  };
  // Worked cases: 2.5 truncates to 2 and -0.9 to 0 for an int range. When a label is rejected for
  // an int or stepped range, the sampler's 0.125 lands on grid point 0. An unstepped float range
  // keeps 0.125 as drawn.
  const Case cases[] = {
      {"float_label_truncated_for_int", CategoryLabel::from_float(2.5), integer(0, 5), 2, false},
      {"negative_float_label_truncated_toward_zero", CategoryLabel::from_float(-0.9), integer(0, 5), 0, false},
      {"nan_label_for_int_is_zero", CategoryLabel::from_float(kNaN), integer(0, 5), 0, false},
      {"huge_label_saturates", CategoryLabel::from_float(1e300), integer(0, std::numeric_limits<std::int64_t>::max()),
       9223372036854775807.0, false},
      {"int_label_for_float", CategoryLabel::from_int(3), flt(0, 5), 3, false},
      {"float_label_inside", CategoryLabel::from_float(5.0), flt(0, 5), 5, false},
      {"float_label_outside", CategoryLabel::from_float(7.0), flt(0, 5), kSampled, true},
      {"int_label_outside", CategoryLabel::from_int(7), integer(0, 5), 0, true},
      {"string_label_for_float", CategoryLabel::from_string("a"), flt(0, 5), kSampled, true},
      {"bool_label_for_int", CategoryLabel::from_bool(true), integer(0, 5), 0, true},
      {"none_label_for_float", CategoryLabel::none(), flt(0, 5), kSampled, true},
      // 0.95 lies in [0, 1] but not in [0, 0.8999999999999999], the range aligned to the step.
      {"outside_the_aligned_range", CategoryLabel::from_float(0.95), flt(0, 1, 0.3), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so the count below reflects only this one suggestion.
    sampler_->independent_names.clear();
    // One parameter name per case: the study keeps each name's kind.
    Trial trial = make_trial({}, {{c.name, c.fixed}});
    auto value = trial.suggest(c.name, c.requested);
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(*value, c.want);
    EXPECT_EQ(sampler_->independent_names.size(), c.sampled ? 1u : 0u);
    // The recorded value must match the returned one, so what the objective got and what the study
    // keeps cannot differ.
    EXPECT_EQ(stored(trial).params.at(c.name), c.want);
  }
}

TEST_F(TrialTest, FixedCategoricalIsMatchedAgainstStoredChoices) {
  // Index 0 is a float 1.0 and index 1 an int 1, which look alike as numbers, so matching an
  // enqueued label must also compare its kind.
  ASSERT_TRUE(storage_->write()->set_category_labels(study_id_, "c",
                                                     {CategoryLabel::from_float(1.0), CategoryLabel::from_int(1)}));
  struct Case {
    const char* name;
    const char* param;
    CategoryLabel fixed;
    double want;
    bool sampled;
  };
  // The sampler's 0.125 stands for choice 0.
  const Case cases[] = {
      {"int_label_matches_int_choice", "c", CategoryLabel::from_int(1), 1, false},
      {"float_label_matches_float_choice", "c", CategoryLabel::from_float(1.0), 0, false},
      {"absent_label_falls_through", "c", CategoryLabel::from_string("1"), 0, true},
      {"no_stored_choices_fall_through", "d", CategoryLabel::from_int(1), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sampler_->independent_names.clear();
    Trial trial = make_trial({}, {{c.param, c.fixed}});
    // Two choices, matching the stored count; the value returned is the choice index, not the
    // label.
    auto value = trial.suggest(c.param, CategoricalDistribution{2});
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(*value, c.want);
    EXPECT_EQ(sampler_->independent_names.size(), c.sampled ? 1u : 0u);
  }
}

// A joint value is used only for exactly the distribution it was drawn from, and is not bounds-checked.
TEST_F(TrialTest, JointValues) {
  // joint and joint_value are what the trial was handed for the name; requested is what the
  // objective asks for.
  struct Case {
    const char* name;
    Distribution joint;
    double joint_value;
    Distribution requested;
    double want;
  };
  // In request_aligned_before_compare, the request's high of 1 is lowered to the last 0.3 grid
  // point, which equals the joint distribution, so 0.6 is used. only_log_differs falls to the
  // sampler's 0.125, which its unstepped range keeps.
  const Case cases[] = {
      {"same_distribution", flt(0, 1), 0.7, flt(0, 1), 0.7},
      {"only_log_differs", flt(0.1, 1), 0.7, flt(0.1, 1, std::nullopt, true), kSampled},
      {"bounds_differ", flt(0, 1), 0.7, flt(0, 2), kSampled},
      {"not_bounds_checked", flt(0, 1), 3.0, flt(0, 1), 3.0},
      {"request_aligned_before_compare", flt(0, 0.8999999999999999, 0.3), 0.6, flt(0, 1, 0.3), 0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The relative map takes each name to a pair of distribution and value.
    Trial trial = make_trial({{c.name, {c.joint, c.joint_value}}});
    auto value = trial.suggest(c.name, c.requested);
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(*value, c.want);
  }
}

// What a sampler proposes between grid points, jointly or independently, is recorded on the grid and
// is what the trial gives; an enqueued value is the user's own and is used as it is.
TEST_F(TrialTest, ProposalsAreRecordedOnTheGrid) {
  enum class Source { kIndependent, kJoint, kFixed };
  struct Case {
    const char* name;
    Source source;
    Distribution requested;
    double proposed;
    double want;
  };
  // Worked grid cases: integer(1, 3) rounds 1.7 to 2. Step 0.1 takes 0.55 to grid index 6, stored
  // as 0.1 * 6, which need not equal the literal 0.6. A choice index of 1.7 becomes 1. Enqueued
  // values stay off the grid: 3 on a step-2 range stays 3.
  const Case cases[] = {
      {"independent_int", Source::kIndependent, integer(1, 3), 1.7, 2},
      {"joint_int", Source::kJoint, integer(1, 3), 1.7, 2},
      {"independent_stepped_float", Source::kIndependent, flt(0, 1, 0.1), 0.55, 0.1 * 6},
      {"joint_stepped_float", Source::kJoint, flt(0, 1, 0.1), 0.55, 0.1 * 6},
      {"independent_choice_index", Source::kIndependent, CategoricalDistribution{3}, 1.7, 1},
      {"joint_choice_index", Source::kJoint, CategoricalDistribution{3}, 1.7, 1},
      {"independent_unstepped_float", Source::kIndependent, flt(0, 1), 0.55, 0.55},
      {"fixed_stepped_int", Source::kFixed, IntDistribution{0, 10, 2, false}, 3, 3},
      {"fixed_stepped_float", Source::kFixed, flt(0, 1, 0.1), 0.55, 0.55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only independent cases feed the proposal through the sampler; the others keep kSampled so
    // that an unwanted fall-through would show in the value.
    sampler_->independent_value = c.source == Source::kIndependent ? c.proposed : kSampled;
    RelativeParams relative;
    FixedParams fixed;
    if (c.source == Source::kJoint) relative.emplace(c.name, std::pair(c.requested, c.proposed));
    // Enqueued as a float label even for the int case, which the int range accepts as it lies
    // inside it.
    if (c.source == Source::kFixed) fixed.emplace(c.name, CategoryLabel::from_float(c.proposed));
    Trial trial = make_trial(std::move(relative), std::move(fixed));
    auto value = trial.suggest(c.name, c.requested);
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(*value, c.want);
    EXPECT_EQ(stored(trial).params.at(c.name), c.want);
  }
}

TEST_F(TrialTest, FixedValueWinsOverJointValue) {
  // Both sources give 'x' a value inside [0, 1]; the enqueued 0.2 must be chosen over the joint
  // 0.7.
  Trial trial = make_trial({{"x", {flt(0, 1), 0.7}}}, {{"x", CategoryLabel::from_float(0.2)}});
  EXPECT_EQ(*trial.suggest("x", flt(0, 1)), 0.2);
}

TEST_F(TrialTest, SuggestRecordsTheAlignedDistribution) {
  Trial trial = make_trial();
  // A step of 0.3 over [0, 1] cannot reach 1, so the recorded high becomes the last grid point,
  // 0.8999999999999999 rather than 0.9.
  ASSERT_TRUE(trial.suggest("x", flt(0, 1, 0.3)));
  PersistedTrial t = stored(trial);
  EXPECT_EQ(t.distributions.at("x"), flt(0, 0.8999999999999999, 0.3));
  EXPECT_EQ(t.params.at("x"), 0.0);  // the sampler's 0.125 at its nearest grid point
}

TEST_F(TrialTest, SuggestErrors) {
  {
    SCOPED_TRACE("sampler_error_passed_on");
    // The sampler's error must come back with its message unchanged and leave no parameter
    // recorded.
    sampler_->independent_error = Error(ErrorKind::kSamplerError, "no");
    Trial trial = make_trial();
    auto value = trial.suggest("x", flt(0, 1));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "no");
    EXPECT_TRUE(stored(trial).params.empty());
    // The fixture's sampler is shared by the blocks below, so the error is cleared before they
    // draw.
    sampler_->independent_error.reset();
  }
  {
    SCOPED_TRACE("finished_trial");
    Trial trial = make_trial();
    finish(trial);
    EXPECT_EQ(trial.suggest("x", flt(0, 1)).error().kind(), ErrorKind::kTrialAlreadyFinished);
  }
  {
    SCOPED_TRACE("incompatible_with_the_study");
    // The first trial records 'y' as a float, so the study refuses an int for the same name on any
    // later trial.
    ASSERT_TRUE(make_trial().suggest("y", flt(0, 1)));
    Trial later = make_trial();
    auto refused = later.suggest("y", integer(0, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::kIncompatibleDistribution);
    // The storage's own refusal need not say what it refused; the trial's names both distributions.
    EXPECT_EQ(refused.error().message(),
              "Parameter 'y' is stored as Float { low: 0.0, high: 1.0, step: None, log: false }; the suggestion "
              "asks for Int { low: 0, high: 1, step: 1, log: false }.");
    EXPECT_TRUE(stored(later).params.empty());
  }
}

// A storage whose cached read knows no trial, as a caching storage that has not read one yet.
class UncachedStorage : public InMemoryStorage {
 public:
  // Every cached lookup misses, so a trial must still find values recorded in the storage through
  // its other reads.
  Result<const PersistedTrial*> get_cached_trial(std::uint32_t) override { return Error(ErrorKind::kTrialNotFound); }
};

// What the objective asks for: a categorical suggestion when `choices` is not empty, else `distribution`.
struct Request {
  Distribution distribution;
  std::vector<CategoryLabel> choices;
};

// The internal value the trial gives: the index of the chosen label for a categorical suggestion.
Result<double> ask_for(Trial& trial, std::string_view name, const Request& request) {
  // A plain suggestion already gives the internal value.
  if (request.choices.empty()) return trial.suggest(name, request.distribution);
  auto chosen = trial.suggest_categorical_enum(name, request.choices);
  if (!chosen) return chosen.error();
  // The trial returns a label, not an index, so its position is found by comparing serialized
  // forms, which keep an int 1 apart from a float 1.0.
  for (std::size_t i = 0; i < request.choices.size(); ++i) {
    if (request.choices[i].serialize() == chosen->serialize()) return static_cast<double>(i);
  }
  // Reached only when the trial returns a label that is none of the choices given.
  return Error(ErrorKind::kUnexpected, "not among the choices");
}

// A name the trial already records gives the recorded value, whatever supplied it, and neither draws nor
// writes anything; a distribution that is not compatible with the recorded one fails naming the
// parameter and leaves the record as it was.
TEST(TrialSuggestAgainTest, SecondSuggestionKeepsTheRecord) {
  const CategoryLabel a = CategoryLabel::from_string("a"), b = CategoryLabel::from_string("b"),
                      c = CategoryLabel::from_string("c");
  const std::vector<CategoryLabel> abc = {a, b, c};
  struct Case {
    const char* name;
    Request first;
    double value;  // what the first suggestion gives
    CategoryLabel fixed;  // the enqueued value that gives it
    Request again;
    bool compatible;
  };
  // The compatible cases show the rule: same kind and, for floats, the same log flag, while bounds
  // and step may differ. Categoricals need the same choices in the same order.
  const Case cases[] = {
      {"float_same", {flt(0.1, 1), {}}, 0.25, CategoryLabel::from_float(0.25), {flt(0.1, 1), {}}, true},
      {"float_other_bounds_and_step",
       {flt(0.1, 1), {}},
       0.25,
       CategoryLabel::from_float(0.25),
       {flt(0.5, 2, 0.5), {}},
       true},
      {"float_then_log",
       {flt(0.1, 1), {}},
       0.25,
       CategoryLabel::from_float(0.25),
       {flt(0.1, 1, std::nullopt, true), {}},
       false},
      {"float_then_int", {flt(0.1, 1), {}}, 0.25, CategoryLabel::from_float(0.25), {integer(0, 1), {}}, false},
      {"int_same", {integer(0, 10), {}}, 3, CategoryLabel::from_int(3), {integer(0, 10), {}}, true},
      {"int_other_bounds_and_step",
       {integer(0, 10), {}},
       3,
       CategoryLabel::from_int(3),
       {IntDistribution{5, 20, 5, false}, {}},
       true},
      {"int_then_float", {integer(0, 10), {}}, 3, CategoryLabel::from_int(3), {flt(0, 10), {}}, false},
      {"categorical_same_choices", {CategoricalDistribution{3}, abc}, 1, b, {CategoricalDistribution{3}, abc}, true},
      {"categorical_fewer_choices",
       {CategoricalDistribution{3}, abc},
       1,
       b,
       {CategoricalDistribution{2}, {a, b}},
       false},
      {"categorical_other_choices",
       {CategoricalDistribution{3}, abc},
       1,
       b,
       {CategoricalDistribution{3}, {c, b, a}},
       false},
      {"categorical_then_int", {CategoricalDistribution{3}, abc}, 1, b, {integer(0, 2), {}}, false},
  };
  // kStorage writes the parameter straight into the storage before the handle exists, as for a
  // trial added whole.
  enum class Source { kIndependent, kJoint, kFixed, kStorage };
  const std::pair<Source, const char*> sources[] = {{Source::kIndependent, "independent"},
                                                    {Source::kJoint, "joint"},
                                                    {Source::kFixed, "fixed"},
                                                    {Source::kStorage, "recorded_through_the_storage"}};
  // 2 reads × 4 sources × 11 cases gives 88 runs, each with its own fresh storage and sampler, so
  // no run sees another's study.
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached_read" : "uncached_read");
    for (const auto& [source, source_name] : sources) {
      SCOPED_TRACE(source_name);
      for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SharedStorage storage = cached ? InMemoryStorage::make_shared()
                                       : std::make_shared<RwLock<Storage>>(std::make_unique<UncachedStorage>());
        auto sampler = std::make_shared<FakeSampler>();
        // For a categorical case the value is the index of b, so the independent source draws it
        // directly.
        sampler->independent_value = k.value;
        const std::uint32_t study_id = (*storage->write()->create_new_study("s", {Direction::kMinimize}))->study_id;
        const PersistedTrial& created = **storage->write()->create_new_trial(study_id);
        // Joint and stored values use the aligned form a trial records, so they match the first
        // request exactly.
        const Distribution first = align_high_to_step(k.first.distribution);
        RelativeParams relative;
        FixedParams fixed;
        if (source == Source::kJoint) relative.emplace("p", std::pair(first, k.value));
        if (source == Source::kFixed) fixed.emplace("p", k.fixed);
        if (source == Source::kStorage) {
          ASSERT_TRUE(storage->write()->set_trial_param(created.trial_id, "p", first, k.value));
        }
        // As the study makes its trials: only one written to before its handle exists may record anything.
        Trial trial(created.trial_id, study_id, created.number, {Direction::kMinimize}, storage, sampler,
                    std::move(relative), std::move(fixed), source == Source::kStorage);

        // The first request must give the case's value whichever source supplied it; ask_for turns
        // a categorical label back into its index.
        auto value = ask_for(trial, "p", k.first);
        ASSERT_TRUE(value) << value.error().to_string();
        ASSERT_EQ(*value, k.value);
        sampler->independent_value = 2.0;  // a new draw would show
        sampler->independent_names.clear();
        // Snapshots taken between the two calls; the second call must leave the trial's record and
        // the study's label attributes as they are.
        const PersistedTrial before = **storage->write()->get_trial(trial.trial_id());
        const AttrMap study_attrs = (*storage->write()->get_study(study_id))->attrs;

        auto again = ask_for(trial, "p", k.again);
        if (k.compatible) {
          ASSERT_TRUE(again) << again.error().to_string();
          EXPECT_EQ(*again, k.value);
        } else {
          ASSERT_FALSE(again);
          EXPECT_EQ(again.error().kind(), ErrorKind::kIncompatibleDistribution);
          // The refusal must name the parameter in quotes.
          EXPECT_NE(again.error().message().find("'p'"), std::string::npos) << again.error().message();
        }
        // No draw is made for the second call, whether it is compatible or not.
        EXPECT_TRUE(sampler->independent_names.empty());
        const PersistedTrial after = **storage->write()->get_trial(trial.trial_id());
        EXPECT_EQ(after.params, before.params);
        EXPECT_EQ(after.distributions, before.distributions);
        EXPECT_EQ((*storage->write()->get_study(study_id))->attrs, study_attrs);
      }
    }
  }
}

// Far more names than the handle keeps bits for: names sharing a bit with a recorded one are still new
// the first time and recorded the second.
TEST_F(TrialTest, ManyNamesInOneTrial) {
  Trial trial = make_trial();
  constexpr int kNames = 500;
  for (int i = 0; i < kNames; ++i) {
    // Each name draws its own value, so a value handed to the wrong name would show.
    sampler_->independent_value = i;
    auto value = trial.suggest("p" + std::to_string(i), flt(0, kNames));
    ASSERT_TRUE(value) << value.error().to_string();
    ASSERT_EQ(*value, i);
  }
  EXPECT_EQ(sampler_->independent_names.size(), static_cast<std::size_t>(kNames));
  // A second-round call that reached the sampler would give -1 and also raise the name count.
  sampler_->independent_value = -1;
  for (int i = 0; i < kNames; ++i) {
    auto value = trial.suggest("p" + std::to_string(i), flt(0, kNames));
    ASSERT_TRUE(value) << value.error().to_string();
    ASSERT_EQ(*value, i);
  }
  EXPECT_EQ(sampler_->independent_names.size(), static_cast<std::size_t>(kNames));
  EXPECT_EQ(stored(trial).params.size(), static_cast<std::size_t>(kNames));
}

// The choices are stored once; a call with other choices fails and writes nothing, so the indexes
// recorded by earlier trials keep their meaning.
TEST_F(TrialTest, CategoricalChoicesAreStoredOnce) {
  const CategoryLabel x = CategoryLabel::from_string("x");
  const CategoryLabel y = CategoryLabel::from_string("y");
  // A draw of 1.0 picks index 1, so y.
  sampler_->independent_value = 1.0;
  {
    Trial first = make_trial();
    auto chosen = first.suggest_categorical_enum("c", {x, y});
    ASSERT_TRUE(chosen) << chosen.error().to_string();
    EXPECT_EQ(*chosen, y);
  }
  const AttrMap stored_labels = study_attrs();
  // Each label is stored under the parameter's name and its index, its text prefixed by its kind,
  // here 's:' for strings.
  EXPECT_EQ(stored_labels.at(AttrKey::system("category_labels:c:0")), "s:x");
  EXPECT_EQ(stored_labels.at(AttrKey::system("category_labels:c:1")), "s:y");

  using Labels = std::vector<CategoryLabel>;
  struct Case {
    const char* name;
    Labels choices;
    bool ok;
  };
  const Case cases[] = {
      {"same_choices", {x, y}, true},
      {"fewer_choices", {x}, false},
      {"more_choices", {x, y, CategoryLabel::from_string("z")}, false},
      {"reordered", {y, x}, false},
      {"other_kind_same_text", {x, CategoryLabel::none()}, false},
      {"no_choices", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trial trial = make_trial();
    auto chosen = trial.suggest_categorical_enum("c", c.choices);
    // Only the identical list passes; any change of count, order or kind is refused with nothing
    // written.
    ASSERT_EQ(chosen.ok(), c.ok);
    if (!chosen) {
      EXPECT_EQ(chosen.error().kind(), ErrorKind::kIncompatibleDistribution);
      EXPECT_TRUE(stored(trial).params.empty());
    }
    // Refused calls must leave the labels stored by the first trial untouched.
    EXPECT_EQ(study_attrs(), stored_labels);
  }
}

// A trial added whole records a categorical parameter without storing its labels. A first suggestion with
// another number of choices is refused by the storage and must not store its labels, or the right choices
// would be refused from then on.
TEST_F(TrialTest, RefusedCategoricalStoresNoLabels) {
  {
    Trial added = make_trial();
    // Records 'c' as three choices with value 2.0 and stores no labels, as a trial added whole
    // does.
    ASSERT_TRUE(storage_->write()->set_trial_param(added.trial_id(), "c", CategoricalDistribution{3}, 2.0));
  }
  const auto a = CategoryLabel::from_string("a"), b = CategoryLabel::from_string("b");
  // Two choices conflict with the recorded three; this refusal must not store labels for two.
  auto refused = make_trial().suggest_categorical_enum("c", {a, b});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kIncompatibleDistribution);
  EXPECT_FALSE(study_attrs().contains(AttrKey::system("category_labels:c:0")));

  // A draw of 2.0 picks index 2, the third label.
  sampler_->independent_value = 2.0;
  auto chosen = make_trial().suggest_categorical_enum("c", {a, b, CategoryLabel::from_string("z")});
  ASSERT_TRUE(chosen) << chosen.error().to_string();
  EXPECT_EQ(chosen->string_value(), "z");
  // The right choices are accepted after the refusal and their labels stored.
  EXPECT_EQ(study_attrs().at(AttrKey::system("category_labels:c:2")), "s:z");
}

// Other programs read a categorical parameter's choices from its stored rows, so the labels must be stored
// before the first row of the parameter is written.
TEST(TrialLabelOrderTest, LabelsAreStoredBeforeTheParameter) {
  // Notes, at each parameter write, whether the study already holds labels for the name, then
  // writes as usual.
  class LabelWatchingStorage : public InMemoryStorage {
   public:
    std::vector<bool> labels_present;  // one entry per set_trial_param call
    Status set_trial_param(std::uint32_t trial_id, std::string_view name, const Distribution& distribution,
                           double value) override {
      const PersistedTrial& trial = **get_trial(trial_id);
      labels_present.push_back(corvane::get_category_labels((*get_study(trial.study_id))->attrs, name, 2).has_value());
      return InMemoryStorage::set_trial_param(trial_id, name, distribution, value);
    }
  };
  auto owned = std::make_unique<LabelWatchingStorage>();
  // The raw pointer is taken before ownership moves into the lock, so the log can be read
  // afterwards while storage keeps it alive.
  LabelWatchingStorage* watcher = owned.get();
  auto storage = std::make_shared<RwLock<Storage>>(std::move(owned));
  auto sampler = std::make_shared<FakeSampler>();
  std::uint32_t study_id = (*storage->write()->create_new_study("s", {Direction::kMinimize}))->study_id;
  // Two trials: the first stores the labels and the second finds them stored; both writes must
  // find labels present.
  for (int k = 0; k < 2; ++k) {
    const PersistedTrial& t = **storage->write()->create_new_trial(study_id);
    Trial trial(t.trial_id, study_id, t.number, {Direction::kMinimize}, storage, sampler, {}, {});
    ASSERT_TRUE(trial.suggest_categorical_enum("c", {CategoryLabel::from_int(5), CategoryLabel::none()}));
  }
  EXPECT_EQ(watcher->labels_present, (std::vector<bool>{true, true}));
}

// A finished trial refuses the parameter, and stores no labels either.
TEST_F(TrialTest, FinishedTrialStoresNoLabels) {
  Trial trial = make_trial();
  // Finished before 'c' is ever suggested, so any labels found would have been written by this
  // refused call.
  finish(trial);
  auto chosen = trial.suggest_categorical_enum("c", {CategoryLabel::from_string("a")});
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().kind(), ErrorKind::kTrialAlreadyFinished);
  EXPECT_FALSE(study_attrs().contains(AttrKey::system("category_labels:c:0")));
}

TEST_F(TrialTest, CategoricalNanChoiceMatchesItself) {
  const std::vector<CategoryLabel> choices = {CategoryLabel::from_float(kNaN), CategoryLabel::from_int(2)};
  // A draw of 0.0 picks the NaN choice; the second trial must still accept the same list, though
  // NaN never compares equal to itself as a double.
  sampler_->independent_value = 0.0;
  ASSERT_TRUE(make_trial().suggest_categorical_enum("n", choices));
  auto again = make_trial().suggest_categorical_enum("n", choices);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(std::isnan(again->float_value()));
}

TEST_F(TrialTest, CategoricalValueOutsideTheChoices) {
  // A joint value of 5.0 passes the exact distribution match but names no index among two choices,
  // so the call fails instead of giving a label.
  Trial trial = make_trial({{"c", {CategoricalDistribution{2}, 5.0}}});
  auto chosen = trial.suggest_categorical_enum("c", {CategoryLabel::from_int(0), CategoryLabel::from_int(1)});
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().kind(), ErrorKind::kUnexpected);
  EXPECT_EQ(chosen.error().message(), "");
}

TEST_F(TrialTest, UserAttrs) {
  Trial trial = make_trial();
  ASSERT_TRUE(trial.set_user_attr("a", "1"));
  // Overwrites 'a' from 1 to 3 and adds 'b'; later writes win.
  ASSERT_TRUE(trial.set_user_attrs({{"b", "2"}, {"a", "3"}}));
  const std::unordered_map<std::string, std::string> want = {{"a", "3"}, {"b", "2"}};
  EXPECT_EQ(trial.get_user_attrs(), want);
  PersistedTrial t = stored(trial);
  EXPECT_EQ(t.attrs.at(AttrKey::user("a")), "3");
  EXPECT_EQ(t.attrs.at(AttrKey::user("b")), "2");
  // User keys are kept apart from system keys with the same text.
  EXPECT_FALSE(t.attrs.contains(AttrKey::system("a")));

  finish(trial);
  // Once finished, writes are refused while reads still give the earlier attributes.
  EXPECT_EQ(trial.set_user_attr("c", "4").error().kind(), ErrorKind::kTrialAlreadyFinished);
  EXPECT_EQ(trial.get_user_attrs(), want);
}

TEST_F(TrialTest, ConstraintsAreStoredAsPlainText) {
  Trial trial = make_trial();
  // Worked texts: -0.0 is kept as "-0", 1e-7 is written out as "0.0000001" with no exponent,
  // infinity as "inf" and 3 as "3".
  ASSERT_TRUE(trial.set_constraints({{"neg_zero", -0.0}, {"tiny", 1e-7}, {"inf", kInf}, {"neg", -2.5}, {"int", 3}}));
  PersistedTrial t = stored(trial);
  const std::pair<const char*, const char*> want[] = {
      {"neg_zero", "-0"}, {"tiny", "0.0000001"}, {"inf", "inf"}, {"neg", "-2.5"}, {"int", "3"}};
  for (const auto& [name, text] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(t.attrs.at(AttrKey::system(std::string("constraints:") + name)), text);
  }
  // Reading back gives the exact doubles again, including the sign of negative zero.
  auto back = t.constraints();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("tiny"), 1e-7);
  EXPECT_TRUE(std::signbit(back->at("neg_zero")));
}

TEST_F(TrialTest, ConstraintAlreadySetWarnsAndStoresNothing) {
  Trial trial = make_trial();
  ASSERT_TRUE(trial.set_constraints({{"a", 1.0}}));
  struct Case {
    const char* name;
    std::unordered_map<std::string, double> constraints;
  };
  // A single name that is already set blocks the whole map, so 'b' is not stored either.
  const Case cases[] = {
      {"same_name_again", {{"a", 2.0}}},
      {"with_a_new_name", {{"a", 2.0}, {"b", 3.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    Status status = trial.set_constraints(c.constraints);
    std::string err = ::testing::internal::GetCapturedStderr();
    // A repeat is not an error: the status is ok and the warning on stderr is the only signal.
    EXPECT_TRUE(status);
    EXPECT_EQ(err, "Warning: The constraint 'a' is already set. No constraint was updated.\n");
    PersistedTrial t = stored(trial);
    EXPECT_EQ(t.attrs.at(AttrKey::system("constraints:a")), "1");
    EXPECT_FALSE(t.attrs.contains(AttrKey::system("constraints:b")));
  }
}

TEST_F(TrialTest, ConstraintErrors) {
  Trial trial = make_trial();
  // A NaN anywhere fails the whole call before anything is written, so 'ok' is absent too.
  Status nan = trial.set_constraints({{"ok", 1.0}, {"c", kNaN}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().kind(), ErrorKind::kUnexpected);
  EXPECT_EQ(nan.error().message(), "The constraint value of 'c' should not be NaN.");
  EXPECT_TRUE(stored(trial).attrs.empty());
  // An empty map still reads and writes the trial, so a finished trial refuses it.
  ASSERT_TRUE(trial.set_constraints({}));
  finish(trial);
  EXPECT_EQ(trial.set_constraints({}).error().kind(), ErrorKind::kTrialAlreadyFinished);
}

TEST_F(TrialTest, PoisonedStorageLock) {
  Trial trial = make_trial();
  // Poisoned after the trial exists, so every call below meets the poisoned lock.
  poison(*storage_);
  struct Case {
    const char* name;
    Status status;
    ErrorKind want_kind;
  };
  // Turns each result type into a Status, so calls with different value types fit one table.
  auto status_of = [](auto result) -> Status { return result ? ok_status() : Status(result.error()); };
  // The categorical call is expected to give kUnexpected rather than kStorageError, with the same
  // message.
  const Case cases[] = {
      {"suggest", status_of(trial.suggest("x", flt(0, 1))), ErrorKind::kStorageError},
      {"suggest_categorical", status_of(trial.suggest_categorical_enum("c", {CategoryLabel::none()})),
       ErrorKind::kUnexpected},
      {"set_user_attr", trial.set_user_attr("a", "1"), ErrorKind::kStorageError},
      {"set_constraints", trial.set_constraints({{"a", 1}}), ErrorKind::kStorageError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.status);
    EXPECT_EQ(c.status.error().kind(), c.want_kind);
    EXPECT_EQ(c.status.error().message(), kPoisonedStorage);
  }
  // Reading user attributes through the poisoned lock gives an empty map rather than an error.
  EXPECT_TRUE(trial.get_user_attrs().empty());
}

}  // namespace
}  // namespace corvane
