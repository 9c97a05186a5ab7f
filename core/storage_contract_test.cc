/*
 * Runs one suite of parameterized GoogleTest cases against every storage, each case on a fresh
 * store from a StorageFactory row whose handle is the SharedStorage under test. Most cases take
 * the write guard once through lock() and drive the Storage directly for their whole body, so that
 * pointers they keep stay valid under the contract; the reader and two-handle cases lock per step
 * through with(), releasing each guard before the other side runs. Results go through ok(), which
 * ends a case on an unexpected error, and failure(), which yields the error kind to compare. Rows
 * are split by applies_discards into DiscardingStorageContractTest and KeepingStorageContractTest
 * for the cases whose outcome depends on whether discards take effect.
 */
#include "core/storage_contract_test.h"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane {

// Each instantiated case is named after its row, so a row's name has to be usable as a GoogleTest
// name suffix and differ from every other row's name.
std::string storage_factory_name(const ::testing::TestParamInfo<StorageFactory>& info) { return info.param.name; }

// GoogleTest prints a failing case's parameter with this, showing the row's name rather than its
// raw bytes.
void PrintTo(const StorageFactory& factory, std::ostream* os) { *os << factory.name; }

// Keeps the rows whose applies_discards equals `applies`, in their given order; for rows flagged
// {true, false, true} and applies = true the first and third come back.
std::vector<StorageFactory> rows_applying_discards(std::span<const StorageFactory> rows, bool applies) {
  std::vector<StorageFactory> out;
  for (const StorageFactory& row : rows) {
    if (row.applies_discards == applies) out.push_back(row);
  }
  return out;
}

// A storage whose rows all apply discards, or none, leaves one of these without rows; that is no fault.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DiscardingStorageContractTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KeepingStorageContractTest);

// A new store per case, so names such as "s" reused from case to case never meet kDuplicatedStudy;
// store_ keeps the store alive, storage_ is the handle the case locks.
void StorageContractTest::SetUp() {
  store_ = GetParam().make();
  storage_ = store_->handle();
}

// A poisoned lock throws, which ends the case with an error instead of letting it run on a storage
// it cannot reach.
RwLock<Storage>::WriteGuard StorageContractTest::lock() const {
  auto guard = storage_->write();
  if (!guard) throw std::logic_error("the storage lock is poisoned");
  return guard;
}

namespace {

// No store made by a factory holds this many studies or trials.
constexpr std::uint32_t kNoSuchId = 987654321;

// The default directions for new_study: a single minimized objective.
const std::vector<Direction> kMin = {Direction::kMinimize};
// A float distribution over [0, 1] with no step and no log scale, used wherever a case needs the
// same distribution in several trials.
const Distribution kUnit = FloatDistribution{0, 1, std::nullopt, false};
// Fixed times in the 26-character text form that stored times take, so a template's times can be
// checked as copied unchanged.
const std::string kStart = "2024-01-02 03:04:05.678901";
const std::string kComplete = "2024-01-02 03:04:06.000001";

// The value of a call the case needs to succeed; a failure ends the case with the error's text.
template <typename T>
T ok(Result<T> r) {
  // An error is turned into an exception so the case stops at the first call it relies on; for
  // pointer results the value returned still points into the storage.
  if (!r) throw std::runtime_error("unexpected error: " + r.error().to_string());
  return std::move(r).value();
}
// The Status form of ok(), for calls that return no value.
void ok(Status s) {
  if (!s) throw std::runtime_error("unexpected error: " + s.error().to_string());
}

// The kind of a failed call; nullopt for a success.
template <typename T>
std::optional<ErrorKind> failure(const Result<T>& r) {
  // Returning nullopt on success lets EXPECT_EQ against an ErrorKind fail visibly when a call that
  // should fail succeeds.
  if (r) return std::nullopt;
  return r.error().kind();
}

// Returns only the id because the study record is valid only until the next storage call other
// than get_cached_trial.
std::uint32_t new_study(Storage& s, std::string_view name, std::vector<Direction> directions = kMin) {
  return ok(s.create_new_study(name, std::move(directions)))->study_id;
}

// Only the id is returned, so callers look the trial up again rather than keep a pointer by
// accident.
std::uint32_t new_trial(Storage& s, std::uint32_t study) { return ok(s.create_new_trial(study))->trial_id; }

// Creates a running trial and then sets its state; complete({1.0}), pruned() or fail() gives a
// finished trial stamped with a completion time.
std::uint32_t new_trial_in_state(Storage& s, std::uint32_t study, TrialStateValues state) {
  std::uint32_t id = new_trial(s, study);
  ok(s.set_trial_state_values(id, std::move(state)));
  return id;
}

// A waiting trial, as an enqueued one is stored.
std::uint32_t new_waiting_trial(Storage& s, std::uint32_t study) {
  // The template's trial id and number 0 are placeholders: the storage assigns both and copies
  // only the content.
  PersistedTrial waiting = PersistedTrial::make(0, study, 0);
  waiting.state = TrialStateValues::waiting();
  return ok(s.create_new_trial_from_template(study, waiting))->trial_id;
}

// Runs `work` on `handle` under its write lock, released on return.
template <typename Work>
auto with(const SharedStorage& handle, Work&& work) {
  // The guard lives until `work` returns, so whatever `work` returns must be a value or an id, not
  // a pointer into the storage; the cases copy PersistedTrial records out for that reason.
  auto guard = handle->write();
  if (!guard) throw std::logic_error("the storage lock is poisoned");
  return work(*guard);
}

// Everything of a trial record but its ids and number.
void expect_same_content(const PersistedTrial& got, const PersistedTrial& want) {
  // Ids and number are left out because the storage assigns them rather than taking them from a
  // template.
  EXPECT_EQ(got.state, want.state);
  EXPECT_EQ(got.params, want.params);
  EXPECT_EQ(got.distributions, want.distributions);
  EXPECT_EQ(got.intermediate_values, want.intermediate_values);
  EXPECT_EQ(got.attrs, want.attrs);
  EXPECT_EQ(got.datetime_start, want.datetime_start);
  EXPECT_EQ(got.datetime_complete, want.datetime_complete);
}

// The operations that find a trial by id, each as one call on trial `id`.
struct TrialOperation {
  // Shown by SCOPED_TRACE, so a failing expectation names the operation.
  const char* name;
  // Takes the storage and the trial id and returns only the outcome, so reads and writes fit one
  // table.
  std::function<Status(Storage&, std::uint32_t)> call;
};

// Drops the pointer and keeps just success or the error, so a read has the same signature as a
// write.
Status status_of(const Result<const PersistedTrial*>& r) {
  if (!r) return r.error();
  return ok_status();
}

const std::vector<TrialOperation>& trial_reads() {
  // Built once on first use; both reads must report the same lookup errors.
  static const std::vector<TrialOperation> reads = {
      {"get_trial", [](Storage& s, std::uint32_t id) { return status_of(s.get_trial(id)); }},
      {"get_cached_trial", [](Storage& s, std::uint32_t id) { return status_of(s.get_cached_trial(id)); }},
  };
  return reads;
}

const std::vector<TrialOperation>& trial_writes() {
  // Each write is valid on a running trial of a study using kUnit for "x", so any failure it meets
  // comes from the trial's lookup or its finished state, not from its arguments.
  static const std::vector<TrialOperation> writes = {
      {"set_trial_param", [](Storage& s, std::uint32_t id) { return s.set_trial_param(id, "x", kUnit, 0.75); }},
      {"set_trial_state_values",
       [](Storage& s, std::uint32_t id) { return s.set_trial_state_values(id, TrialStateValues::complete({3.0})); }},
      {"set_trial_intermediate_values",
       [](Storage& s, std::uint32_t id) {
         return s.set_trial_intermediate_values(id, {{7, 0.5}});
       }},
      {"set_trial_attrs",
       [](Storage& s, std::uint32_t id) {
         return s.set_trial_attrs(id, {{AttrKey::user("k"), "new"}}, false);
       }},
  };
  return writes;
}

// Checks that every read and write of trial `id` fails with `want`.
void expect_every_lookup_fails(Storage& s, std::uint32_t id, ErrorKind want) {
  // Runs both reads first, then all four writes, on the same id; a write that succeeds here would
  // change the trial, so only ids expected to fail are passed in.
  for (const auto* operations : {&trial_reads(), &trial_writes()}) {
    for (const TrialOperation& op : *operations) {
      SCOPED_TRACE(op.name);
      EXPECT_EQ(failure(op.call(s, id)), want);
    }
  }
}

}  // namespace

TEST_P(StorageContractTest, CreatesAndListsStudies) {
  auto guard = lock();
  Storage& s = *guard;
  // Two directions in a given order; the study record must keep both, in that order.
  const PersistedStudy* a = ok(s.create_new_study("a", {Direction::kMaximize, Direction::kMinimize}));
  EXPECT_EQ(a->study_name, "a");
  EXPECT_EQ(a->directions, (std::vector{Direction::kMaximize, Direction::kMinimize}));
  EXPECT_TRUE(a->attrs.empty());
  // `a` is valid only until the next storage call, so its id is copied before new_study runs.
  const std::uint32_t a_id = a->study_id;
  const std::uint32_t b_id = new_study(s, "b");
  EXPECT_NE(a_id, b_id);
  EXPECT_EQ(failure(s.create_new_study("a", kMin)), ErrorKind::kDuplicatedStudy);
  // Creating "A" after "a" must succeed, since names are compared byte for byte.
  const std::uint32_t upper_id = new_study(s, "A");  // names compare byte for byte

  std::vector<std::pair<std::uint32_t, std::string>> listed;
  for (const PersistedStudy& study : *ok(s.get_studies())) listed.emplace_back(study.study_id, study.study_name);
  // Creation order, not name order: "A" would sort before "a" and "b" but is listed last.
  EXPECT_EQ(listed, (std::vector<std::pair<std::uint32_t, std::string>>{{a_id, "a"}, {b_id, "b"}, {upper_id, "A"}}));
  const PersistedStudy* b = ok(s.get_study(b_id));
  EXPECT_EQ(b->study_name, "b");
  EXPECT_EQ(b->directions, kMin);
  // An id no study has fails as kStudyNotFound rather than returning an empty record.
  EXPECT_EQ(failure(s.get_study(kNoSuchId)), ErrorKind::kStudyNotFound);
}

TEST_P(StorageContractTest, DeletesAStudyWithEverythingInIt) {
  auto guard = lock();
  Storage& s = *guard;
  const std::uint32_t kept = new_study(s, "kept");
  const std::uint32_t kept_trial = new_trial(s, kept);
  const std::uint32_t gone = new_study(s, "gone");
  const std::uint32_t trial = new_trial(s, gone);
  ok(s.set_trial_param(trial, "x", kUnit, 0.5));
  ok(s.set_trial_state_values(trial, TrialStateValues::complete({1.0})));
  ok(s.set_study_attrs(gone, {{AttrKey::user("k"), "v"}}, false));

  // The study goes with its attributes, its trials and their parameters and state.
  ok(s.delete_study(gone));
  EXPECT_EQ(failure(s.get_study(gone)), ErrorKind::kStudyNotFound);
  EXPECT_EQ(failure(s.get_study_attr(gone, AttrKey::user("k"))), ErrorKind::kStudyNotFound);
  EXPECT_EQ(failure(s.get_trials(gone)), ErrorKind::kStudyNotFound);
  EXPECT_EQ(failure(s.get_n_trials(gone, std::nullopt)), ErrorKind::kStudyNotFound);
  EXPECT_EQ(failure(s.get_joint_search_space(gone)), ErrorKind::kStudyNotFound);
  // The study's trial now has no id in the storage, so it reports kTrialNotFound, not
  // kStudyNotFound.
  EXPECT_EQ(failure(s.get_trial(trial)), ErrorKind::kTrialNotFound);
  // Deleting twice fails the second time.
  EXPECT_EQ(failure(s.delete_study(gone)), ErrorKind::kStudyNotFound);
  // Fetched again for the size and again for the front, since each study list pointer is valid
  // only until the next call.
  ASSERT_EQ(ok(s.get_studies())->size(), 1u);
  EXPECT_EQ(ok(s.get_studies())->front().study_id, kept);
  // Trials of other studies keep their study and are still found by id.
  EXPECT_EQ(ok(s.get_trial(kept_trial))->study_id, kept);

  // The name is free again, and a study made under it starts empty.
  const std::uint32_t again = new_study(s, "gone");
  EXPECT_TRUE(ok(s.get_study(again))->attrs.empty());
  EXPECT_TRUE(ok(s.get_trials(again))->empty());
  EXPECT_TRUE(ok(s.get_joint_search_space(again)).empty());
}

TEST_P(StorageContractTest, CreatesRunningTrialsNumberedPerStudy) {
  auto guard = lock();
  Storage& s = *guard;
  const std::uint32_t a = new_study(s, "a");
  const std::uint32_t b = new_study(s, "b");
  struct Step {
    std::uint32_t study, want_number;
  };
  // Trials interleave between studies: a takes numbers 0, 1, 2 and b takes 0, 1, while trial ids
  // stay unique across both studies.
  const Step steps[] = {{a, 0}, {b, 0}, {a, 1}, {a, 2}, {b, 1}};
  std::vector<std::uint32_t> ids;
  for (const Step& step : steps) {
    // The step index, so a failure names which creation went wrong.
    SCOPED_TRACE(ids.size());
    const PersistedTrial& t = *ok(s.create_new_trial(step.study));
    EXPECT_EQ(t.study_id, step.study);
    EXPECT_EQ(t.number, step.want_number);
    EXPECT_EQ(t.state, TrialStateValues::running());
    EXPECT_TRUE(t.params.empty() && t.distributions.empty() && t.intermediate_values.empty() && t.attrs.empty());
    ASSERT_TRUE(t.datetime_start);
    EXPECT_EQ((*t.datetime_start).size(), 26u);  // naive-UTC text with microseconds
    EXPECT_FALSE(t.datetime_complete);
    // Each new id is checked against every id made before it in this loop.
    for (std::uint32_t earlier : ids) EXPECT_NE(t.trial_id, earlier);
    ids.push_back(t.trial_id);
    // Both mappings between id and (study, number) must agree with the record just created.
    EXPECT_EQ(ok(s.get_trial_number_from_id(t.trial_id)), step.want_number);
    EXPECT_EQ(ok(s.get_trial_id_from_study_id_trial_number(step.study, step.want_number)), t.trial_id);
  }
  const TrialSlots& slots = *ok(s.get_trials(a));
  // Only a's three trials sit in its list; b's two are elsewhere.
  ASSERT_EQ(slots.size(), 3u);
  for (std::uint32_t number = 0; number < 3; ++number) {
    ASSERT_TRUE(slots[number]);
    EXPECT_EQ(slots[number]->number, number);
  }
  // Creating a trial needs an existing study.
  EXPECT_EQ(failure(s.create_new_trial(kNoSuchId)), ErrorKind::kStudyNotFound);
  EXPECT_EQ(failure(s.get_trial_number_from_id(kNoSuchId)), ErrorKind::kTrialNotFound);
}

TEST_P(StorageContractTest, CopiesATemplateWhole) {
  auto guard = lock();
  Storage& s = *guard;
  const std::uint32_t study = new_study(s, "s", {Direction::kMinimize, Direction::kMaximize});
  // Takes number 0, so the two trials made from templates take 1 and 2.
  const std::uint32_t first = new_trial(s, study);

  PersistedTrial finished = PersistedTrial::make(kNoSuchId, kNoSuchId, 9);  // ids and number are the storage's
  finished.state = TrialStateValues::complete({1.0, -2.5});
  finished.params = {{"x", 0.5}, {"c", 2.0}};
  finished.distributions = {{"x", kUnit}, {"c", CategoricalDistribution{3}}};
  finished.intermediate_values = {{3, 0.25}, {0, -1.0}};
  // A user and a system attribute with the same name; the copy must keep both as separate keys.
  finished.attrs = {{AttrKey::user("k"), "v"}, {AttrKey::system("k"), "w"}};
  finished.datetime_start = kStart;
  finished.datetime_complete = kComplete;
  PersistedTrial waiting = PersistedTrial::make(0, study, 0);
  waiting.state = TrialStateValues::waiting();
  // A system attribute as an enqueued trial carries; its value is compared as opaque text.
  waiting.attrs = {{AttrKey::system("fixed_params:x"), "f:0x3fe0000000000000"}};

  std::uint32_t want_number = 1;
  // `finished` first then `waiting`, so want_number runs 1 then 2.
  for (const PersistedTrial* templ : {&finished, &waiting}) {
    SCOPED_TRACE(want_number);
    const PersistedTrial& created = *ok(s.create_new_trial_from_template(study, *templ));
    EXPECT_EQ(created.study_id, study);
    EXPECT_EQ(created.number, want_number);
    EXPECT_NE(created.trial_id, first);
    const PersistedTrial& read = *ok(s.get_trial(created.trial_id));
    // The finished template is compared on all its content; the waiting one on state and
    // attributes, and on having no completion time.
    if (templ == &finished) {
      expect_same_content(read, finished);
    } else {
      EXPECT_EQ(read.state, TrialStateValues::waiting());
      EXPECT_EQ(read.attrs, waiting.attrs);
      EXPECT_FALSE(read.datetime_complete);
    }
    ++want_number;
  }
  // A template copy needs an existing study, whatever study id the template itself carries.
  EXPECT_EQ(failure(s.create_new_trial_from_template(kNoSuchId, finished)), ErrorKind::kStudyNotFound);
}

TEST_P(StorageContractTest, RecordsParametersWithCompatibleDistributions) {
  auto guard = lock();
  Storage& s = *guard;
  const std::uint32_t study = new_study(s, "s");
  const std::uint32_t first = new_trial(s, study);
  const std::uint32_t second = new_trial(s, study);
  const Distribution wide = FloatDistribution{0, 5, std::nullopt, false};
  const Distribution stepped = FloatDistribution{0, 1, 0.5, false};
  const Distribution odd = IntDistribution{1, 9, 2, false};
  ok(s.set_trial_param(first, "x", wide, 4.0));
  ok(s.set_trial_param(first, "x", wide, 3.0));  // set again: replaced
  // Other bounds and steps are compatible: only the kind, the log flag and the number of choices count.
  ok(s.set_trial_param(second, "x", stepped, 0.5));
  ok(s.set_trial_param(second, "n", odd, 3.0));
  ok(s.set_trial_param(second, "c", CategoricalDistribution{3}, 2.0));

  struct Case {
    const char* name;
    const char* param;
    Distribution distribution;
  };
  const Case refused[] = {
      {"float_to_log", "x", FloatDistribution{0.1, 1, std::nullopt, true}},
      {"float_to_int", "x", IntDistribution{0, 1, 1, false}},
      {"int_to_log", "n", IntDistribution{1, 9, 1, true}},
      {"int_to_float", "n", FloatDistribution{1, 9, std::nullopt, false}},
      {"more_choices", "c", CategoricalDistribution{4}},
      {"categorical_to_int", "c", IntDistribution{0, 2, 1, false}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // `second` already has every parameter of the cases, so each refused call leaves its stored
    // value untouched, as checked below.
    EXPECT_EQ(failure(s.set_trial_param(second, c.param, c.distribution, 1.0)), ErrorKind::kIncompatibleDistribution);
    // The distribution is the study's, not the trial's: a trial without the parameter is refused too.
    EXPECT_EQ(failure(s.set_trial_param(new_trial(s, study), c.param, c.distribution, 1.0)),
              ErrorKind::kIncompatibleDistribution);
  }
  const PersistedTrial& one = *ok(s.get_trial(first));
  // Setting "x" twice on `first` leaves only the later value, 3.0.
  EXPECT_EQ(one.params, (TrialParams{{"x", 3.0}}));
  EXPECT_EQ(one.distributions.at("x"), wide);
  const PersistedTrial& two = *ok(s.get_trial(second));
  EXPECT_EQ(two.params, (TrialParams{{"x", 0.5}, {"n", 3.0}, {"c", 2.0}}));
  // Each trial keeps the distribution it was given, so `second` holds `stepped` while `first`
  // holds `wide`.
  EXPECT_EQ(two.distributions.at("x"), stepped);
  EXPECT_EQ(two.distributions.at("n"), odd);
}

TEST_P(StorageContractTest, StateChangesStampCompletion) {
  auto guard = lock();
  Storage& s = *guard;
  const std::uint32_t study = new_study(s, "s", {Direction::kMinimize, Direction::kMaximize});
  const TrialStateValues finished[] = {TrialStateValues::complete({1.0, 2.0}), TrialStateValues::pruned(),
                                       TrialStateValues::fail()};
  for (const TrialStateValues& state : finished) {
    SCOPED_TRACE(trial_state_name(state.state()));
    const std::uint32_t id = new_trial(s, study);
    // Read before the state change, so the start time can be compared after it.
    const TrialTime start = ok(s.get_trial(id))->datetime_start;
    ok(s.set_trial_state_values(id, state));
    const PersistedTrial& t = *ok(s.get_trial(id));
    EXPECT_EQ(t.state, state);
    // Every finished state gets a completion time, in the same 26-character form as the start
    // time.
    ASSERT_TRUE(t.datetime_complete);
    EXPECT_EQ((*t.datetime_complete).size(), 26u);
    // Finishing leaves the start time as it was.
    EXPECT_EQ(t.datetime_start, start);
  }
  // A waiting trial is started as an enqueued trial is.
  const std::uint32_t waiting = new_waiting_trial(s, study);
  // A waiting trial may move to running; only finished trials refuse state changes.
  ok(s.set_trial_state_values(waiting, TrialStateValues::running()));
  EXPECT_EQ(ok(s.get_trial(waiting))->state, TrialStateValues::running());
  // Running is not finished, so no completion time is stamped.
  EXPECT_FALSE(ok(s.get_trial(waiting))->datetime_complete);
}

TEST_P(StorageContractTest, MergesIntermediateValues) {
  auto guard = lock();
  Storage& s = *guard;
  const std::uint32_t id = new_trial(s, new_study(s, "s"));
  // Intermediate values merge by step: step 1 is kept, step 2 goes from 0.25 to 0.75 and step 3 is
  // added.
  ok(s.set_trial_intermediate_values(id, {{1, 0.5}, {2, 0.25}}));
  ok(s.set_trial_intermediate_values(id, {{2, 0.75}, {3, 1.0}}));
  EXPECT_EQ(ok(s.get_trial(id))->intermediate_values,
            (std::unordered_map<std::uint32_t, double>{{1, 0.5}, {2, 0.75}, {3, 1.0}}));
}

TEST_P(StorageContractTest, FinishedTrialsRefuseEveryWrite) {
  auto guard = lock();
  Storage& s = *guard;
  const std::uint32_t study = new_study(s, "s");
  const TrialStateValues finished[] = {TrialStateValues::complete({1.0}), TrialStateValues::pruned(),
                                       TrialStateValues::fail()};
  for (const TrialStateValues& state : finished) {
    SCOPED_TRACE(trial_state_name(state.state()));
    const std::uint32_t id = new_trial(s, study);
    // Writes made while running, to check below that refused writes leave them intact.
    ok(s.set_trial_param(id, "x", kUnit, 0.25));
    ok(s.set_trial_intermediate_values(id, {{1, 2.0}}));
    ok(s.set_trial_attrs(id, {{AttrKey::user("k"), "old"}}, false));
    ok(s.set_trial_state_values(id, state));
    for (const TrialOperation& write : trial_writes()) {
      SCOPED_TRACE(write.name);
      EXPECT_EQ(failure(write.call(s, id)), ErrorKind::kTrialAlreadyFinished);
    }
    // Going back to running is refused like every other write once a trial is finished.
    EXPECT_EQ(failure(s.set_trial_state_values(id, TrialStateValues::running())), ErrorKind::kTrialAlreadyFinished);
    const PersistedTrial& t = *ok(s.get_trial(id));
    EXPECT_EQ(t.state, state);
    EXPECT_EQ(t.params, (TrialParams{{"x", 0.25}}));
    EXPECT_EQ(t.intermediate_values, (std::unordered_map<std::uint32_t, double>{{1, 2.0}}));
    // Nothing the refused writes carried, such as "new" for the attribute, shows in the record.
    EXPECT_EQ(t.attrs, (AttrMap{{AttrKey::user("k"), "old"}}));
  }
}

// Trial lookups fail with TrialNotFound (no trial has the id), then StudyNotFound (its study is gone),
// then TrialDiscarded (its slot is empty), and only then does a write meet TrialAlreadyFinished.
TEST_P(StorageContractTest, TrialLookupsFailInOrderOfPrecedence) {
  auto guard = lock();
  Storage& s = *guard;
  {
    SCOPED_TRACE("unknown id");
    // An id that no trial has fails every read and write the same way.
    expect_every_lookup_fails(s, kNoSuchId, ErrorKind::kTrialNotFound);
  }
  {
    SCOPED_TRACE("trial of a deleted study");
    const std::uint32_t gone = new_study(s, "gone");
    const std::uint32_t trial = new_trial_in_state(s, gone, TrialStateValues::complete({1.0}));
    ok(s.delete_study(gone));
    // Even though the trial is finished, its deleted study makes it unknown, and the id lookup
    // outranks kTrialAlreadyFinished.
    expect_every_lookup_fails(s, trial, ErrorKind::kTrialNotFound);
    EXPECT_EQ(failure(s.get_trial_number_from_id(trial)), ErrorKind::kTrialNotFound);
  }
  // Only stores that apply discards leave empty slots, so only their rows run this part.
  if (GetParam().applies_discards) {
    SCOPED_TRACE("discarded trials, finished or not");
    const std::uint32_t study = new_study(s, "s");
    const std::uint32_t finished = new_trial_in_state(s, study, TrialStateValues::complete({1.0}));
    const std::uint32_t running = new_trial(s, study);
    // Discarding both a finished and a running trial shows that kTrialDiscarded outranks
    // kTrialAlreadyFinished.
    ok(s.discard_trials({finished, running}));
    expect_every_lookup_fails(s, finished, ErrorKind::kTrialDiscarded);
    expect_every_lookup_fails(s, running, ErrorKind::kTrialDiscarded);
    // The id keeps its number.
    EXPECT_EQ(ok(s.get_trial_number_from_id(running)), 1u);
  }
}

TEST_P(StorageContractTest, AttributeOverwriteRules) {
  auto guard = lock();
  Storage& s = *guard;
  const std::uint32_t study = new_study(s, "s");
  const std::uint32_t trial = new_trial(s, study);
  struct Target {
    const char* name;
    // Sets attributes on the target, passing reject_overwrite through.
    std::function<Status(AttrMap, bool)> write;
    // Reads the target's whole attribute map back fresh, since a record pointer may not outlive
    // the next call.
    std::function<AttrMap()> read;
  };
  const Target targets[] = {
      {"study", [&](AttrMap attrs, bool reject) { return s.set_study_attrs(study, std::move(attrs), reject); },
       [&] { return ok(s.get_study(study))->attrs; }},
      {"trial", [&](AttrMap attrs, bool reject) { return s.set_trial_attrs(trial, std::move(attrs), reject); },
       [&] { return ok(s.get_trial(trial))->attrs; }},
  };
  const AttrKey user = AttrKey::user("k");
  const AttrKey system = AttrKey::system("k");  // the same name as a system attribute is another key
  for (const Target& target : targets) {
    SCOPED_TRACE(target.name);
    // Without rejection a key may be written again: user goes from "1" to "2" while the system key
    // is added alongside it.
    ok(target.write({{user, "1"}}, false));
    ok(target.write({{user, "2"}, {system, "s"}}, false));
    EXPECT_EQ(target.read(), (AttrMap{{user, "2"}, {system, "s"}}));
    // With rejection an existing key fails; the read at the end shows user still holds "2".
    EXPECT_EQ(failure(target.write({{user, "3"}}, true)), ErrorKind::kAttrOverwriteNotAllowed);
    // With rejection a new key is still accepted.
    ok(target.write({{AttrKey::user("new"), "n"}}, true));
    EXPECT_EQ(target.read(), (AttrMap{{user, "2"}, {system, "s"}, {AttrKey::user("new"), "n"}}));
  }
  // The study's user key still reads "2" after the loop, through the single-attribute getter.
  EXPECT_EQ(ok(s.get_study_attr(study, user)), "2");
  EXPECT_EQ(failure(s.get_study_attr(study, AttrKey::user("missing"))), ErrorKind::kAttrNotFound);
  EXPECT_EQ(failure(s.get_study_attr(kNoSuchId, user)), ErrorKind::kStudyNotFound);
  EXPECT_EQ(failure(s.set_study_attrs(kNoSuchId, {{user, "x"}}, false)), ErrorKind::kStudyNotFound);
}

TEST_P(StorageContractTest, CategoryLabelsAreStoredOnce) {
  auto guard = lock();
  Storage& s = *guard;
  const std::uint32_t study = new_study(s, "s");
  // The labels cover a NaN, a negative zero, a string with quotes, a colon and a newline, an empty
  // string, a bool and none, so each must survive storage as given.
  const std::vector<CategoryLabel> labels = {
      CategoryLabel::from_float(0.5),
      CategoryLabel::from_float(std::numeric_limits<double>::quiet_NaN()),
      CategoryLabel::from_float(-0.0),
      CategoryLabel::from_int(-3),
      CategoryLabel::from_string("a:b \"q\"\n"),
      CategoryLabel::from_string(""),
      CategoryLabel::from_bool(true),
      CategoryLabel::none(),
  };
  // Compared by text form, so that the NaN label matches itself and -0.0 stays apart from 0.0.
  auto texts = [](const std::vector<CategoryLabel>& list) {
    std::vector<std::string> out;
    for (const CategoryLabel& label : list) out.push_back(label.serialize());
    return out;
  };
  ok(s.set_category_labels(study, "c", labels));
  // The cardinality passed is the number of labels set, eight here.
  auto stored = ok(s.get_category_labels(study, "c", labels.size()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(texts(*stored), texts(labels));
  // Each label is a study system attribute "category_labels:{name}:{index}".
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Label i sits under the system key with the parameter name and its index, holding the label's
    // serialized text.
    EXPECT_EQ(ok(s.get_study_attr(study, AttrKey::system("category_labels:c:" + std::to_string(i)))),
              labels[i].serialize());
  }

  const std::vector<CategoryLabel> other = {CategoryLabel::from_int(1), CategoryLabel::from_int(2)};
  // The whole second set is refused although its count differs, and the first set stays as it was.
  EXPECT_EQ(failure(s.set_category_labels(study, "c", other)), ErrorKind::kAttrOverwriteNotAllowed);
  EXPECT_EQ(texts(*ok(s.get_category_labels(study, "c", labels.size()))), texts(labels));

  // A parameter with no stored labels gives an empty optional, not an error.
  EXPECT_EQ(ok(s.get_category_labels(study, "d", 2)), std::nullopt);
  ok(s.set_category_labels(study, "d", other));
  EXPECT_EQ(ok(s.get_category_labels(study, "d", 2)), other);
  EXPECT_EQ(failure(s.set_category_labels(kNoSuchId, "c", other)), ErrorKind::kStudyNotFound);
  EXPECT_EQ(failure(s.get_category_labels(kNoSuchId, "c", 2)), ErrorKind::kStudyNotFound);
}

TEST_P(StorageContractTest, JointSearchSpaceOfCompleteTrials) {
  auto guard = lock();
  Storage& s = *guard;
  const std::uint32_t study = new_study(s, "s");
  EXPECT_TRUE(ok(s.get_joint_search_space(study)).empty());
  // A range with one value, which the joint search space leaves out.
  const Distribution point = FloatDistribution{2, 2, std::nullopt, false};
  // The same kind as kUnit with other bounds: accepted by set_trial_param, yet a different
  // distribution for the joint search space.
  const Distribution wider = FloatDistribution{0, 2, std::nullopt, false};
  // Creates a trial with the given parameters all set to 0.0 and, when a state is given, finishes
  // it; without one it stays running.
  auto trial_with = [&](const SearchSpace& params, std::optional<TrialStateValues> state) {
    const std::uint32_t id = new_trial(s, study);
    for (const auto& [name, distribution] : params) ok(s.set_trial_param(id, name, distribution, 0.0));
    if (state) ok(s.set_trial_state_values(id, *state));
    return id;
  };
  const auto complete = TrialStateValues::complete({1.0});
  trial_with({{"x", kUnit}, {"y", IntDistribution{1, 5, 1, false}}, {"z", point}, {"w", kUnit}}, complete);
  trial_with({{"x", kUnit}, {"z", point}, {"w", wider}}, complete);
  const std::uint32_t running = trial_with({{"x", wider}}, std::nullopt);
  trial_with({{"x", FloatDistribution{0, 4, std::nullopt, false}}}, TrialStateValues::fail());
  // y is not in every complete trial, w differs between them and z has a single value; running and
  // failed trials play no part.
  EXPECT_EQ(ok(s.get_joint_search_space(study)), (SearchSpace{{"x", kUnit}}));
  // A trial that completes later counts from then on.
  ok(s.set_trial_state_values(running, complete));
  EXPECT_TRUE(ok(s.get_joint_search_space(study)).empty());
  // An unknown study fails instead of giving an empty space.
  EXPECT_EQ(failure(s.get_joint_search_space(kNoSuchId)), ErrorKind::kStudyNotFound);
}

// A trial left running while others finish after it, asked about on every trial as a joint sampler does,
// counts for the joint search space by what it ends as, however late.
TEST_P(StorageContractTest, JointSearchSpaceWithATrialLeftRunning) {
  auto guard = lock();
  Storage& s = *guard;
  const Distribution y = IntDistribution{1, 5, 1, false};
  const Distribution wider = FloatDistribution{0, 2, std::nullopt, false};
  struct Case {
    const char* name;
    SearchSpace held_params;
    std::optional<TrialStateValues> end;  // nullopt: it stays running
    SearchSpace want;
  };
  // In each case the held trial is made first, then three complete trials with x on kUnit and y;
  // while it runs the space is {x, y}, and after it ends and a fourth trial completes: without y
  // it drops y, with other bounds for x it drops x, and a failed, pruned or still running trial
  // leaves {x, y}.
  const Case cases[] = {
      {"completes_without_y", {{"x", kUnit}}, TrialStateValues::complete({0.5}), {{"x", kUnit}}},
      {"completes_with_other_bounds", {{"x", wider}, {"y", y}}, TrialStateValues::complete({0.5}), {{"y", y}}},
      {"fails", {{"x", wider}}, TrialStateValues::fail(), {{"x", kUnit}, {"y", y}}},
      {"pruned", {}, TrialStateValues::pruned(), {{"x", kUnit}, {"y", y}}},
      {"stays_running", {}, std::nullopt, {{"x", kUnit}, {"y", y}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A study per case, so earlier cases' trials do not count.
    const std::uint32_t study = new_study(s, std::string("held_") + c.name);
    auto complete_trial = [&] {
      const std::uint32_t id = new_trial(s, study);
      ok(s.set_trial_param(id, "x", kUnit, 0.5));
      ok(s.set_trial_param(id, "y", y, 2.0));
      ok(s.set_trial_state_values(id, TrialStateValues::complete({1.0})));
    };
    // Made before the others so it holds the lowest number while later trials finish.
    const std::uint32_t held = new_trial(s, study);
    for (const auto& [name, distribution] : c.held_params) ok(s.set_trial_param(held, name, distribution, 1.0));
    for (int i = 0; i < 3; ++i) {
      complete_trial();
      // Asked after each completion, as a joint sampler asks on every trial; the held trial does
      // not count while it runs.
      EXPECT_EQ(ok(s.get_joint_search_space(study)), (SearchSpace{{"x", kUnit}, {"y", y}}));
    }
    // A case without an end leaves the held trial running.
    if (c.end) ok(s.set_trial_state_values(held, *c.end));
    complete_trial();
    EXPECT_EQ(ok(s.get_joint_search_space(study)), c.want);
  }
}

TEST_P(StorageContractTest, CountsTrialsByState) {
  auto guard = lock();
  Storage& s = *guard;
  const std::uint32_t study = new_study(s, "s");
  new_trial(s, study);
  new_trial_in_state(s, study, TrialStateValues::complete({1.0}));
  new_trial_in_state(s, study, TrialStateValues::complete({2.0}));
  new_trial_in_state(s, study, TrialStateValues::pruned());
  new_trial_in_state(s, study, TrialStateValues::fail());
  new_waiting_trial(s, study);
  // A trial in another study, which must not be counted for `study`.
  new_trial(s, new_study(s, "other"));  // other studies do not count
  using States = std::vector<TrialState>;
  struct Case {
    const char* name;
    std::optional<States> states;
    std::uint32_t want;
  };
  // All six are one running, two complete, one pruned, one failed and one waiting; the running one
  // plus the failed one make 2, and an empty list counts nothing while nullopt counts all.
  const Case cases[] = {
      {"all", std::nullopt, 6},
      {"empty_list", States{}, 0},
      {"complete", States{TrialState::kComplete}, 2},
      {"running_and_fail", States{TrialState::kRunning, TrialState::kFail}, 2},
      {"waiting", States{TrialState::kWaiting}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok(s.get_n_trials(study, c.states)), c.want);
  }
  // An unknown study fails instead of counting zero.
  EXPECT_EQ(failure(s.get_n_trials(kNoSuchId, std::nullopt)), ErrorKind::kStudyNotFound);
}

TEST_P(DiscardingStorageContractTest, DiscardsEmptySlotsAndKeepCounts) {
  auto guard = lock();
  Storage& s = *guard;
  const std::uint32_t study = new_study(s, "s");
  const std::uint32_t done = new_trial_in_state(s, study, TrialStateValues::complete({1.0}));
  const std::uint32_t running = new_trial(s, study);
  for (int round = 0; round < 2; ++round) {  // discarding again changes nothing
    SCOPED_TRACE(round);
    // The second round discards an already discarded trial, which must succeed and change nothing.
    ok(s.discard_trials({done}));
    EXPECT_TRUE(s.may_omit_trials());
    EXPECT_EQ(failure(s.get_trial(done)), ErrorKind::kTrialDiscarded);
    const TrialSlots& slots = *ok(s.get_trials(study));
    ASSERT_EQ(slots.size(), 2u);
    // The discarded trial's slot stays in place, empty, so later numbers still index the list.
    EXPECT_FALSE(slots[0]);
    ASSERT_TRUE(slots[1]);
    EXPECT_EQ(slots[1]->trial_id, running);
    // Counts include discarded trials: two trials in all and, by state, the discarded complete
    // one.
    EXPECT_EQ(ok(s.get_n_trials(study, std::nullopt)), 2u);
    EXPECT_EQ(ok(s.get_n_trials(study, std::vector{TrialState::kComplete})), 1u);
    // A discarded id keeps mapping to its number, 0.
    EXPECT_EQ(ok(s.get_trial_number_from_id(done)), 0u);
  }
  // Discarding an id no trial has fails.
  EXPECT_EQ(failure(s.discard_trials({kNoSuchId})), ErrorKind::kTrialNotFound);
  // The next trial still takes the next number.
  EXPECT_EQ(ok(s.create_new_trial(study))->number, 2u);
}

TEST_P(KeepingStorageContractTest, DiscardsChangeNothingWhenNotApplied) {
  auto guard = lock();
  Storage& s = *guard;
  const std::uint32_t study = new_study(s, "s");
  const std::uint32_t done = new_trial_in_state(s, study, TrialStateValues::complete({1.0}));
  // Before and after the discard, a store that keeps trials reports that its lists hold no empty
  // slots.
  EXPECT_FALSE(s.may_omit_trials());
  // The discard is accepted but the trial stays readable with its state and its slot.
  ok(s.discard_trials({done}));
  EXPECT_FALSE(s.may_omit_trials());
  EXPECT_EQ(ok(s.get_trial(done))->state, TrialStateValues::complete({1.0}));
  ASSERT_EQ(ok(s.get_trials(study))->size(), 1u);
  EXPECT_TRUE(ok(s.get_trials(study))->front());
}

// Trials and trial lists are changed in place, never moved, for as long as the lock is held: a sampler
// may walk a study's trials while it reads and writes others.
TEST_P(StorageContractTest, TrialPointersStayValidWhileTheLockIsHeld) {
  auto guard = lock();
  Storage& s = *guard;
  const std::uint32_t study = new_study(s, "s");
  // Kept across every call below; the contract says it stays valid while this guard is held.
  const PersistedTrial* first = ok(s.create_new_trial(study));
  const std::uint32_t first_id = first->trial_id;
  // The study's trial list, which must keep its address while it grows.
  const TrialSlots* slots = ok(s.get_trials(study));
  // The same trial looked up again must give the same pointer.
  const PersistedTrial* read = ok(s.get_trial(first_id));
  // A hundred more trials in this study and a trial in each of a hundred other studies, enough
  // growth that a contiguous container would have moved its elements.
  for (int i = 0; i < 100; ++i) {
    const std::uint32_t other = new_study(s, "other" + std::to_string(i));
    ok(s.set_trial_param(new_trial(s, other), "x", kUnit, 0.5));
    ok(s.set_trial_param(new_trial(s, study), "x", kUnit, 0.5));
  }
  // Writes through the id must update the very object `first` points to.
  ok(s.set_trial_param(first_id, "x", kUnit, 0.25));
  ok(s.set_trial_attrs(first_id, {{AttrKey::user("k"), "v"}}, false));
  ok(s.set_trial_state_values(first_id, TrialStateValues::complete({1.0})));
  // Whole-study queries, also required not to move trials.
  ok(s.get_joint_search_space(study));
  ok(s.get_n_trials(study, std::nullopt));

  EXPECT_EQ(read, first);
  EXPECT_EQ(first->trial_id, first_id);
  EXPECT_EQ(first->params.at("x"), 0.25);
  EXPECT_EQ(first->attrs.at(AttrKey::user("k")), "v");
  EXPECT_TRUE(first->state.is_complete());
  // The first trial plus the hundred made for this study in the loop.
  ASSERT_EQ(slots->size(), 101u);
  // The list's first slot holds the same object that create_new_trial returned.
  EXPECT_EQ(&*slots->front(), first);
  // Asking for the list again returns the same list object.
  EXPECT_EQ(ok(s.get_trials(study)), slots);
}

TEST_P(StorageContractTest, CachedTrialIsReadUnderTheReadLock) {
  std::uint32_t id = 0;
  // Setup under the write side, released before the read side is taken below.
  with(storage(), [&](Storage& s) {
    id = new_trial(s, new_study(s, "s"));
    ok(s.set_trial_param(id, "x", kUnit, 0.5));
  });
  auto reader = storage()->read();
  // An empty read guard means the lock is poisoned, which ends the case.
  ASSERT_TRUE(reader);
  // Under the read side only get_cached_trial is allowed; it must see what the write side stored.
  const PersistedTrial& t = *ok(reader->get_cached_trial(id));
  EXPECT_EQ(t.params.at("x"), 0.5);
  EXPECT_EQ(failure(reader->get_cached_trial(kNoSuchId)), ErrorKind::kTrialNotFound);
}

// Readers on the read side run at the same time, so a cached-trial read must change nothing: each of
// several readers, asking in turn for trials that the others ask for too, gets the trial it asked for.
TEST_P(StorageContractTest, ReadersSideBySideEachGetTheTrialTheyAskFor) {
  std::vector<std::uint32_t> ids;
  with(storage(), [&](Storage& s) {
    const std::uint32_t study = new_study(s, "s");
    for (int i = 0; i < 4; ++i) ids.push_back(new_trial(s, study));
  });
  std::vector<int> wrong(4, 0);
  {
    // The jthreads join when this block ends, so `wrong` is read only after every reader is done.
    std::vector<std::jthread> readers;
    for (std::size_t r = 0; r < wrong.size(); ++r) {
      // `r` is copied into each thread, and each thread counts into its own element of `wrong`, so
      // the counters are not shared.
      readers.emplace_back([&, r] {
        auto reader = storage()->read();
        if (!reader) return;
        for (std::size_t i = 0; i < 20000; ++i) {
          // Offsetting by `r` makes the readers ask for different trials at the same moment, each
          // of which another reader asks for on other turns.
          const std::uint32_t id = ids[(i + r) % ids.size()];
          auto trial = reader->get_cached_trial(id);
          if (!trial || (*trial)->trial_id != id) ++wrong[r];
        }
      });
    }
  }
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// What one handle writes, another handle on the same store reads, and the store's rules (unique names,
// one set of category labels, finished trials) hold across handles.
TEST_P(StorageContractTest, AnotherHandleSeesTheSameStore) {
  const SharedStorage& one = storage();
  // A second handle on the same store, with its own lock, so the two never hold each other's
  // guard.
  const SharedStorage two = store_->another_handle();
  const std::uint32_t study = with(one, [](Storage& s) { return new_study(s, "s"); });
  // Every kind of trial write, plus a study attribute, made through the first handle.
  const std::uint32_t t0 = with(one, [&](Storage& s) {
    const std::uint32_t id = new_trial(s, study);
    ok(s.set_trial_param(id, "x", kUnit, 0.5));
    ok(s.set_trial_intermediate_values(id, {{1, 0.25}}));
    ok(s.set_trial_attrs(id, {{AttrKey::user("k"), "v"}}, false));
    ok(s.set_trial_state_values(id, TrialStateValues::complete({2.0})));
    ok(s.set_study_attrs(study, {{AttrKey::user("note"), "n"}}, false));
    return id;
  });

  // The second handle must see all of it, including the joint search space and the id to number
  // mapping.
  with(two, [&](Storage& s) {
    const PersistedTrial& t = *ok(s.get_trial(t0));
    EXPECT_EQ(t.study_id, study);
    EXPECT_EQ(t.state, TrialStateValues::complete({2.0}));
    EXPECT_EQ(t.params.at("x"), 0.5);
    EXPECT_EQ(t.distributions.at("x"), kUnit);
    EXPECT_EQ(t.intermediate_values.at(1), 0.25);
    EXPECT_EQ(t.attrs.at(AttrKey::user("k")), "v");
    EXPECT_EQ(ok(s.get_study(study))->study_name, "s");
    ASSERT_EQ(ok(s.get_studies())->size(), 1u);
    EXPECT_EQ(ok(s.get_study_attr(study, AttrKey::user("note"))), "n");
    EXPECT_EQ(ok(s.get_trials(study))->size(), 1u);
    EXPECT_EQ(ok(s.get_n_trials(study, std::nullopt)), 1u);
    EXPECT_EQ(ok(s.get_joint_search_space(study)), (SearchSpace{{"x", kUnit}}));
    EXPECT_EQ(ok(s.get_trial_number_from_id(t0)), 0u);
    // The study name is taken in the shared store, not just in the first handle.
    EXPECT_EQ(failure(s.create_new_study("s", kMin)), ErrorKind::kDuplicatedStudy);
  });

  // Trials made through either handle take the study's next number.
  const PersistedTrial t1 = with(two, [&](Storage& s) { return *ok(s.create_new_trial(study)); });
  EXPECT_EQ(t1.number, 1u);
  const PersistedTrial t2 = with(one, [&](Storage& s) { return *ok(s.create_new_trial(study)); });
  EXPECT_EQ(t2.number, 2u);
  EXPECT_NE(t1.trial_id, t0);
  EXPECT_NE(t2.trial_id, t1.trial_id);
  // A trial made through the second handle is read back through the first, still running.
  with(one, [&](Storage& s) { EXPECT_EQ(ok(s.get_trial(t1.trial_id))->state, TrialStateValues::running()); });

  // A write through one handle is what the other reads next.
  with(two, [&](Storage& s) {
    ok(s.set_trial_param(t2.trial_id, "x", kUnit, 0.75));
    ok(s.set_trial_state_values(t2.trial_id, TrialStateValues::pruned()));
  });
  with(one, [&](Storage& s) {
    const PersistedTrial& t = *ok(s.get_trial(t2.trial_id));
    EXPECT_EQ(t.state, TrialStateValues::pruned());
    EXPECT_EQ(t.params.at("x"), 0.75);
    EXPECT_EQ(ok(s.get_trials(study))->size(), 3u);
  });

  // A handle's own writes keep its copy current without reading it back; what the other handle writes in
  // between still shows at the next read.
  const std::uint32_t t3 = with(one, [&](Storage& s) { return new_trial(s, study); });
  // The second handle reads t3 before any parameter is set, so it holds a copy without them.
  with(two, [&](Storage& s) { ok(s.get_trial(t3)); });
  with(one, [&](Storage& s) { ok(s.set_trial_param(t3, "x", kUnit, 0.5)); });
  with(two, [&](Storage& s) {
    // Written over that copy: the second handle's write must not drop the "x" the first handle set
    // in between.
    ok(s.set_trial_param(t3, "y", kUnit, 0.25));
    ok(s.set_trial_intermediate_values(t3, {{3, 1.5}}));
  });
  with(one, [&](Storage& s) {
    const PersistedTrial& t = *ok(s.get_trial(t3));
    EXPECT_EQ(t.params.size(), 2u);
    EXPECT_EQ(t.params.at("x"), 0.5);
    EXPECT_EQ(t.params.at("y"), 0.25);
    EXPECT_EQ(t.intermediate_values.at(3), 1.5);
  });
  // t3 is finished so that trial writes on it are refused from here on.
  with(one, [&](Storage& s) { ok(s.set_trial_state_values(t3, TrialStateValues::complete({4.0}))); });

  // A trial the second handle last read running, finished since through the first, refuses its writes.
  with(two, [&](Storage& s) { EXPECT_EQ(ok(s.get_trial(t1.trial_id))->state, TrialStateValues::running()); });
  with(one, [&](Storage& s) { ok(s.set_trial_state_values(t1.trial_id, TrialStateValues::fail())); });
  with(two, [&](Storage& s) {
    // Refused although the second handle last read the trial running.
    EXPECT_EQ(failure(s.set_trial_attrs(t1.trial_id, {{AttrKey::user("k"), "late"}}, false)),
              ErrorKind::kTrialAlreadyFinished);
    EXPECT_EQ(failure(s.set_trial_param(t1.trial_id, "x", kUnit, 0.1)), ErrorKind::kTrialAlreadyFinished);
  });

  // The choices of a categorical parameter are stored once for every handle.
  const std::vector<CategoryLabel> labels = {CategoryLabel::from_string("a"), CategoryLabel::none()};
  with(one, [&](Storage& s) { ok(s.set_category_labels(study, "c", labels)); });
  with(two, [&](Storage& s) {
    // The first handle's labels are already stored, so the second handle's set is refused.
    EXPECT_EQ(failure(s.set_category_labels(study, "c", {CategoryLabel::from_int(0)})),
              ErrorKind::kAttrOverwriteNotAllowed);
    // The labels come back equal through the second handle.
    EXPECT_EQ(ok(s.get_category_labels(study, "c", 2)), labels);
  });
}

TEST_P(DiscardingStorageContractTest, AnotherHandleSeesDiscards) {
  const SharedStorage two = store_->another_handle();
  std::uint32_t study = 0, done = 0;
  with(storage(), [&](Storage& s) {
    study = new_study(s, "s");
    done = new_trial_in_state(s, study, TrialStateValues::complete({1.0}));
    new_trial(s, study);
  });
  // The second handle reads the list first, so it holds the trials before the discard happens.
  with(two, [&](Storage& s) { EXPECT_EQ(ok(s.get_trials(study))->size(), 2u); });
  with(storage(), [&](Storage& s) { ok(s.discard_trials({done})); });
  with(two, [&](Storage& s) {
    const TrialSlots& slots = *ok(s.get_trials(study));
    ASSERT_EQ(slots.size(), 2u);
    // The discard made through the first handle shows in the second's list as an empty slot.
    EXPECT_FALSE(slots[0]);
    EXPECT_TRUE(slots[1]);
    // The count by state still includes the discarded complete trial.
    EXPECT_EQ(ok(s.get_n_trials(study, std::vector{TrialState::kComplete})), 1u);
    EXPECT_TRUE(s.may_omit_trials());
  });
}

}  // namespace corvane
