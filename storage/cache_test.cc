/*
 * Tests CachedStorage, which keeps a copy of studies and trials in front of a backend, using a
 * FakeBackend that logs each call by name, can hide trials, fail the next named call and apply
 * discards. Most tests change the fake's store directly to act as another process. They then check
 * three things: the copy as get_trials shows it, the bookkeeping that the next refresh sends
 * (unfinished numbers and max finished number), and which backend calls were made. Table-driven
 * cases run under SCOPED_TRACE. The file ends by running the shared storage contract over caching
 * storages that share one FakeStore.
 */
#include "storage/cache.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/storage_contract_test.h"
#include "storage/test_fake_backend.h"

namespace corvane {
namespace {

using testing_fakes::FakeBackend;
using testing_fakes::FakeStore;
using Bookkeeping = std::pair<std::vector<std::uint32_t>, std::int32_t>;

// A float distribution over 0 to 1, used wherever a test needs some valid distribution to write.
const Distribution kUnit = FloatDistribution{0, 1, std::nullopt, false};

// Drops the value of a Result, so that cases returning different Result types fit one
// std::function<Status()>.
template <typename T>
Status status_of(const Result<T>& result) {
  if (result) return ok_status();
  return result.error();
}

class CacheTest : public ::testing::Test {
 protected:
  // The raw pointer is taken before ownership moves into the storage, and it is valid only while
  // storage_ holds that backend. A test that replaces storage_ must also reset backend_ before it
  // relies on backend_ or take_calls.
  explicit CacheTest(bool apply_discard = false) {
    auto backend = std::make_unique<FakeBackend>(apply_discard);
    backend_ = backend.get();
    storage_ = std::make_unique<CachedStorage>(std::move(backend));
  }

  std::uint32_t new_study(const char* name = "s") {
    // Dereferences the Result and the pointer unchecked, so it is only for setup steps expected to
    // succeed.
    return (*storage_->create_new_study(name, {Direction::kMinimize}))->study_id;
  }
  std::uint32_t new_trial(std::uint32_t study) { return (*storage_->create_new_trial(study))->trial_id; }
  // nullopt when the storage holds no bookkeeping for the study; otherwise the unfinished numbers
  // and the max finished number, as a pair that EXPECT_EQ can compare.
  std::optional<Bookkeeping> bookkeeping(std::uint32_t study) {
    auto b = storage_->test_bookkeeping(study);
    if (!b) return std::nullopt;
    return Bookkeeping{b->unfinished, b->max_finished};
  }
  // Which slots are present, as seen by get_trials.
  std::vector<bool> present(std::uint32_t study) {
    std::vector<bool> out;
    // An empty slot is a number the copy holds no trial for, such as a discarded or unreturned
    // trial.
    for (const auto& slot : **storage_->get_trials(study)) out.push_back(slot.has_value());
    return out;
  }
  // The backend operations called since the last look.
  std::vector<std::string> take_calls() { return std::exchange(backend_->calls, {}); }

  FakeBackend* backend_;
  std::unique_ptr<CachedStorage> storage_;
};

class DiscardingCacheTest : public CacheTest {
 protected:
  // Builds the fake with discards applied, so discarded trials empty their slots.
  DiscardingCacheTest() : CacheTest(true) {}
};

// The unfinished numbers and the max finished number sent by the next refresh: an empty slot counts as
// finished only when discards apply; the max never drops.
TEST(CacheBookkeepingTest, Cases) {
  struct Case {
    const char* name;
    bool apply_discard;
    Bookkeeping want;
  };
  // Trials 0 to 3 are complete, complete, hidden and running. With discards, hidden slot 2 counts
  // as finished, so the max is 2. Without discards, it does not count, so the max stays at 1. In
  // both cases only 3 is unfinished.
  const Case cases[] = {{"discards_apply", true, {{3}, 2}}, {"discards_do_not_apply", false, {{3}, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<FakeBackend>(c.apply_discard);
    FakeBackend* backend = owned.get();
    CachedStorage storage(std::move(owned));
    // Another process made the study and its trials: [complete, complete, not returned, running].
    std::uint32_t study = (*backend->create_new_study("s", {Direction::kMinimize})).study_id;
    backend->add_trial(study, TrialStateValues::complete({1}));
    backend->add_trial(study, TrialStateValues::complete({2}));
    backend->hidden.insert(backend->add_trial(study, TrialStateValues::running()));
    std::uint32_t running = backend->add_trial(study, TrialStateValues::running());
    ASSERT_TRUE(storage.get_trials(study));
    auto b = storage.test_bookkeeping(study);
    ASSERT_TRUE(b);
    EXPECT_EQ(Bookkeeping(b->unfinished, b->max_finished), c.want);
    // The first refresh knows nothing yet, so it sends an empty list and -1.
    EXPECT_EQ(backend->diff_requests.back(), (std::pair<std::vector<std::uint32_t>, std::int32_t>({}, -1)));

    // Nothing finished above the max: it stays, and the running trial is asked for again.
    backend->add_trial(study, TrialStateValues::running());
    ASSERT_TRUE(storage.get_trials(study));
    // The second refresh asks again for number 3 and sends the max from the first refresh, even
    // though trial 4 was added since.
    EXPECT_EQ(backend->diff_requests.back(), (std::pair<std::vector<std::uint32_t>, std::int32_t>({3}, c.want.second)));
    EXPECT_EQ(storage.test_bookkeeping(study)->max_finished, c.want.second);
    backend->trial(running).state = TrialStateValues::fail();
    ASSERT_TRUE(storage.get_trials(study));
    // Once trial 3 fails, only the new trial 4 is unfinished. The max reaches 3 in both cases,
    // passing over empty slot 2 without discards.
    EXPECT_EQ(storage.test_bookkeeping(study)->unfinished, (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(storage.test_bookkeeping(study)->max_finished, 3);
  }
}

// Numbers that rows of another program may carry, against the numbering every backend promises: refused
// with the study and the number named, the copy unchanged, rather than one trial hiding another or the
// slots sized by a number. A backend leaving numbers out (hidden trials) is no such fault.
TEST(CacheNumberingTest, Cases) {
  struct Case {
    const char* name;
    std::uint32_t number;  // given to the study's second trial, numbered 1
    const char* error;  // nullptr: read as numbered
  };
  // The three trials are numbered 0, 1 and 2, and trial 1's number is replaced. A number of 0
  // collides with trial 0. A number of 3 or more is past the count of 3. A number of 2 is accepted
  // because trial 2 is hidden, so trial 1 fills slot 2.
  const Case cases[] = {
      {"duplicate", 0, "Trial number 0 of study 's' (study_id=0) is held by two trials: trial_id=0 and trial_id=1"},
      {"beyond_the_count", 4000000000u,
       "Invalid trial number 4000000000 in study 's' (study_id=0): the study has 3 trials, numbered from 0"},
      {"one_past_the_count", 3,
       "Invalid trial number 3 in study 's' (study_id=0): the study has 3 trials, numbered from 0"},
      {"within_the_count_with_one_left_out", 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<FakeBackend>();
    FakeBackend* backend = owned.get();
    CachedStorage storage(std::move(owned));
    std::uint32_t study = (*storage.create_new_study("s", {Direction::kMinimize}))->study_id;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(storage.create_new_trial(study));
    backend->trial(1).number = c.number;
    // Read afresh, as another process does, by a backend that leaves trial 2 out.
    auto other = std::make_unique<FakeBackend>(false, backend->store());
    other->hidden.insert(2);
    CachedStorage reader(std::move(other));
    auto trials = reader.get_trials(study);
    if (!c.error) {
      ASSERT_TRUE(trials) << trials.error().to_string();
      // The accepted case puts trial_id 1 at slot 2, the number it carries.
      EXPECT_EQ((**trials)[c.number]->trial_id, 1u);
      continue;
    }
    ASSERT_FALSE(trials);
    EXPECT_EQ(trials.error().kind(), ErrorKind::kStorageError);
    EXPECT_EQ(trials.error().message(), c.error);
    // A refused read stores no bookkeeping, so the copy stays as if never read.
    EXPECT_FALSE(reader.test_bookkeeping(study));
  }
}

TEST_F(CacheTest, RefreshBringingNothingCreatesNothing) {
  // The empty diff is followed by get_study, which tells a missing study from one without trials.
  EXPECT_EQ(storage_->get_trials(7).error().kind(), ErrorKind::kStudyNotFound);
  EXPECT_FALSE(storage_->test_bookkeeping(7));
  // Exactly these two calls and nothing more: a study that does not exist creates no state.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"get_trials_diff", "get_study"}));
}

// A study another process created, before it has trials: it exists, with no trials.
TEST_F(CacheTest, StudyCreatedElsewhereWithoutTrials) {
  // Created in the first backend only to learn the id; each case below builds its own backend,
  // whose study "other" gets this same id.
  std::uint32_t study = (*backend_->create_new_study("other", {Direction::kMinimize})).study_id;
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::optional<ErrorKind> want;
  };
  const Case cases[] = {
      {"get_trials", [&] { return status_of(storage_->get_trials(study)); }, std::nullopt},
      {"joint_search_space", [&] { return status_of(storage_->get_joint_search_space(study)); }, std::nullopt},
      {"trial_id_by_number", [&] { return status_of(storage_->get_trial_id_from_study_id_trial_number(study, 0)); },
       ErrorKind::kTrialDiscarded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_unique<FakeBackend>();
    ASSERT_TRUE(fresh->create_new_study("other", {Direction::kMinimize}));
    // A fresh storage per case, so the call under test is the first to read the study.
    storage_ = std::make_unique<CachedStorage>(std::move(fresh));
    Status status = c.call();
    if (c.want) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), *c.want);
    } else {
      EXPECT_TRUE(status) << status.error().to_string();
    }
    EXPECT_TRUE((*storage_->get_trials(study))->empty());
    // Whatever call came first, the study ends with no trials and the initial bookkeeping of
    // nothing unfinished and -1.
    EXPECT_EQ(bookkeeping(study), Bookkeeping({}, -1));
  }
  EXPECT_EQ(storage_->get_trials(99).error().kind(), ErrorKind::kStudyNotFound);
}

TEST_F(DiscardingCacheTest, ReturnedTrialLandsAtItsNumber) {
  std::uint32_t study = new_study();
  // Eight running trials, numbered 0 to 7, of which the first seven are then discarded.
  for (int i = 0; i < 8; ++i) backend_->add_trial(study, TrialStateValues::running());
  for (std::uint32_t id = 0; id < 7; ++id) backend_->discard(id);
  EXPECT_EQ(present(study), (std::vector<bool>{false, false, false, false, false, false, false, true}));
  // Under discards, empty slots 0 to 6 count as finished, so the max is 6 and only 7 is
  // unfinished.
  EXPECT_EQ(bookkeeping(study), Bookkeeping({7}, 6));
  // Discarded before this storage read it: the id resolves, its slot stays empty.
  EXPECT_EQ(storage_->get_trial(3).error().kind(), ErrorKind::kTrialDiscarded);
}

TEST_F(DiscardingCacheTest, ReturnedAndDiscardedEndsEmpty) {
  std::uint32_t study = new_study();
  std::uint32_t id = new_trial(study);
  // The fake keeps returning the trial's row after the discard; the slot must still end empty.
  backend_->return_discarded = true;
  backend_->discard(id);
  EXPECT_EQ(present(study), (std::vector<bool>{false}));
  EXPECT_EQ(storage_->get_cached_trial(id).error().kind(), ErrorKind::kTrialDiscarded);
  // The number still resolves from the id, although no trial is held in that slot.
  EXPECT_EQ(*storage_->get_trial_number_from_id(id), 0u);
}

TEST_F(DiscardingCacheTest, DiscardCursor) {
  std::uint32_t study = new_study();
  backend_->discard(new_trial(study));
  ASSERT_TRUE(storage_->get_trials(study));
  // The discard cursor is set once the first refresh has read a discard.
  const std::optional<std::string> first = storage_->test_discard_cursor(study);
  ASSERT_TRUE(first);
  // A diff without a cursor keeps the one held; one with a cursor replaces it, even with nothing new.
  backend_->next_discard_diff = DiscardedTrialsDiff{{}, std::nullopt};
  ASSERT_TRUE(storage_->get_trials(study));
  EXPECT_EQ(storage_->test_discard_cursor(study), first);
  backend_->next_discard_diff = DiscardedTrialsDiff{{}, "9"};
  ASSERT_TRUE(storage_->get_trials(study));
  EXPECT_EQ(storage_->test_discard_cursor(study), "9");
}

TEST_F(CacheTest, LocatingTrials) {
  std::uint32_t study = new_study();
  // An id the backend lacks: its error, and nothing recorded (the next lookup asks again).
  EXPECT_EQ(storage_->get_trial(5).error().kind(), ErrorKind::kTrialNotFound);
  EXPECT_EQ(storage_->get_cached_trial(5).error().kind(), ErrorKind::kTrialNotFound);
  // Clears the log so the next assertion sees only the repeat lookup.
  take_calls();
  EXPECT_EQ(storage_->get_trial(5).error().kind(), ErrorKind::kTrialNotFound);
  // The second miss asks the backend again, because a not-found answer is not remembered.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"get_trial"}));

  // An id seen once resolves without the backend; a finished trial is served from the copy.
  std::uint32_t id = backend_->add_trial(study, TrialStateValues::complete({1}));
  ASSERT_TRUE(storage_->get_trial(id));
  take_calls();
  ASSERT_TRUE(storage_->get_trial(id));
  // A finished trial, once held, is answered without any backend call.
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(CacheTest, NumberOfAnUnseenIdIsNotPlaced) {
  // The study exists in the backend only, and this storage has never read it.
  std::uint32_t study = (*backend_->create_new_study("other", {Direction::kMinimize})).study_id;
  std::uint32_t id = backend_->add_trial(study, TrialStateValues::running());
  take_calls();
  EXPECT_EQ(*storage_->get_trial_number_from_id(id), 0u);
  // The number came from the backend's get_trial, but the trial is not placed in the copy; the
  // unknown study is reported instead.
  EXPECT_EQ(storage_->get_cached_trial(id).error().kind(), ErrorKind::kStudyNotFound);
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"get_trial"}));
}

TEST_F(CacheTest, CreateRefreshesOnlyWhenOthersAddedTrials) {
  std::uint32_t study = new_study();
  new_trial(study);
  take_calls();
  new_trial(study);
  // Trials 0 and 1 were made here, so the held count keeps up with each new number and no refresh
  // happens.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"create_new_trial"}));
  backend_->add_trial(study, TrialStateValues::running());
  backend_->add_trial(study, TrialStateValues::running());
  const PersistedTrial& created = **storage_->create_new_trial(study);
  // Two trials made elsewhere push the new number to 4 while 2 are held. Because 2 < 4, the
  // storage refreshes after creating, and all five slots fill.
  EXPECT_EQ(created.number, 4u);
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"create_new_trial", "get_trials_diff"}));
  EXPECT_EQ(present(study), (std::vector<bool>{true, true, true, true, true}));
}

TEST_F(CacheTest, WritesCheckedAgainstTheCopy) {
  std::uint32_t study = new_study();
  std::uint32_t id = new_trial(study);
  ASSERT_TRUE(storage_->set_trial_param(id, "c", CategoricalDistribution{3}, 1));
  // Records "c" as three categories and "i" as an int distribution, so later writes are checked
  // against them.
  ASSERT_TRUE(storage_->set_trial_param(id, "i", IntDistribution{0, 5, 1, false}, 1));
  std::uint32_t finished_elsewhere = new_trial(study);
  // Finished in the store only; the copy still shows the trial running.
  backend_->trial(finished_elsewhere).state = TrialStateValues::complete({0});
  std::uint32_t later = new_trial(study);
  struct Case {
    const char* name;
    std::uint32_t trial;
    std::string param;
    Distribution distribution;
    ErrorKind want;
  };
  // Each case must be refused with an empty message, without a set_trial_param call reaching the
  // backend, and with the stored params untouched.
  const Case cases[] = {
      {"finished_by_another_process", finished_elsewhere, "x", kUnit, ErrorKind::kTrialAlreadyFinished},
      {"other_cardinality", later, "c", CategoricalDistribution{2}, ErrorKind::kIncompatibleDistribution},
      {"float_under_an_int_name", later, "i", kUnit, ErrorKind::kIncompatibleDistribution},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    take_calls();
    Status status = storage_->set_trial_param(c.trial, c.param, c.distribution, 0.5);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), c.want);
    EXPECT_EQ(status.error().message(), "");
    for (const std::string& call : take_calls()) EXPECT_NE(call, "set_trial_param");
    EXPECT_TRUE(backend_->trial(c.trial).params.empty());
  }
  // Held as finished: refused before any refresh.
  take_calls();
  // The refresh in the first case brought in the finished state. From then on, every write to that
  // trial is refused from the copy alone, with no backend call.
  EXPECT_EQ(storage_->set_trial_param(finished_elsewhere, "x", kUnit, 0.5).error().kind(),
            ErrorKind::kTrialAlreadyFinished);
  EXPECT_EQ(storage_->set_trial_attrs(finished_elsewhere, {}, false).error().kind(), ErrorKind::kTrialAlreadyFinished);
  EXPECT_EQ(storage_->set_trial_intermediate_values(finished_elsewhere, {{0, 1.0}}).error().kind(),
            ErrorKind::kTrialAlreadyFinished);
  EXPECT_TRUE(take_calls().empty());
  // The backend refuses a finished trial's state change even when the copy still shows it running.
  std::uint32_t raced = new_trial(study);
  backend_->trial(raced).state = TrialStateValues::pruned();
  // The copy still shows the trial running, but the state change is passed to the backend, which
  // refuses it.
  EXPECT_EQ(storage_->set_trial_state_values(raced, TrialStateValues::fail()).error().kind(),
            ErrorKind::kTrialAlreadyFinished);
  // An empty map needs no trial at all.
  take_calls();
  // No trial 12345 exists, yet an empty map succeeds before any lookup.
  EXPECT_TRUE(storage_->set_trial_intermediate_values(12345, {}));
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(CacheTest, WritesReachTheCopy) {
  std::uint32_t study = new_study();
  std::uint32_t id = new_trial(study);
  ASSERT_TRUE(storage_->set_trial_param(id, "x", kUnit, 0.25));
  ASSERT_TRUE(storage_->set_trial_intermediate_values(id, {{3, 1.5}}));
  ASSERT_TRUE(storage_->set_trial_attrs(id, {{AttrKey::user("a"), "b"}}, false));
  ASSERT_TRUE(storage_->set_trial_state_values(id, TrialStateValues::complete({2.0})));
  const PersistedTrial& held = **storage_->get_cached_trial(id);
  EXPECT_EQ(held.params.at("x"), 0.25);
  EXPECT_EQ(held.intermediate_values.at(3), 1.5);
  EXPECT_EQ(held.attrs.at(AttrKey::user("a")), "b");
  EXPECT_EQ(held.state, TrialStateValues::complete({2.0}));
  // With trial 0 complete, nothing is unfinished and the max finished number is 0.
  EXPECT_EQ(bookkeeping(study), Bookkeeping({}, 0));
  // The parameter written through the storage appears in the joint search space with its
  // distribution.
  EXPECT_EQ((*storage_->get_joint_search_space(study)).at("x"), kUnit);
}

// A failed backend call leaves the copy as it was.
TEST_F(CacheTest, FailedBackendCallLeavesTheCopy) {
  std::uint32_t study = new_study();
  std::uint32_t id = new_trial(study);
  ASSERT_TRUE(storage_->set_trial_param(id, "x", kUnit, 0.25));
  struct Case {
    const char* op;
    std::function<Status()> call;
  };
  // Each case injects a failure into the backend call of the same name and expects the copy, the
  // bookkeeping and the study list to be unchanged.
  const Case cases[] = {
      {"set_trial_param", [&] { return storage_->set_trial_param(id, "y", kUnit, 0.5); }},
      {"set_trial_state_values", [&] { return storage_->set_trial_state_values(id, TrialStateValues::complete({1})); }},
      {"set_trial_intermediate_values",
       [&] {
         return storage_->set_trial_intermediate_values(id, {{1, 2.0}});
       }},
      {"set_trial_attrs",
       [&] {
         return storage_->set_trial_attrs(id, {{AttrKey::user("k"), "v"}}, false);
       }},
      {"create_new_trial", [&] { return status_of(storage_->create_new_trial(study)); }},
      {"delete_study", [&] { return storage_->delete_study(study); }},
      // The refresh drops what it read from a store that another process changed.
      {"get_trials_diff",
       [&] {
         // Changes the store, then fails the refresh, so the new intermediate value must not reach
         // the copy.
         backend_->trial(id).intermediate_values[9] = 9.0;
         return status_of(storage_->get_trials(study));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // The snapshot is taken per case, after the earlier cases' failed calls.
    const PersistedTrial before = **storage_->get_cached_trial(id);
    const auto bookkept = bookkeeping(study);
    backend_->fail_next.emplace(c.op, Error(ErrorKind::kStorageError, "injected"));
    Status status = c.call();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "injected");
    const PersistedTrial& after = **storage_->get_cached_trial(id);
    EXPECT_EQ(after.params, before.params);
    EXPECT_EQ(after.intermediate_values, before.intermediate_values);
    EXPECT_EQ(after.attrs, before.attrs);
    EXPECT_EQ(after.state, before.state);
    EXPECT_EQ(bookkeeping(study), bookkept);
    // Checks that even the failed delete_study leaves the one study listed.
    EXPECT_EQ((*storage_->get_studies())->size(), 1u);
  }
}

// A trial created while the refresh after it fails is failed in the store, not left running for ever.
TEST_F(CacheTest, CreatedTrialWhoseRefreshFailsIsFailed) {
  std::uint32_t study = new_study();
  new_trial(study);
  // Number 1, made elsewhere, so the next trial's number, 2, is past the count of 1 held and
  // forces a refresh.
  backend_->add_trial(study, TrialStateValues::running());  // another process's, unseen here
  backend_->fail_next.emplace("get_trials_diff", Error(ErrorKind::kStorageError, "injected"));
  auto created = storage_->create_new_trial(study);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "injected");
  EXPECT_EQ(backend_->trial(2).number, 2u);
  // The refresh fails after the trial is stored, so that trial is set to fail rather than left
  // running; trial 1, made elsewhere, is not touched.
  EXPECT_EQ(backend_->trial(2).state, TrialStateValues::fail());
  EXPECT_EQ(backend_->trial(1).state, TrialStateValues::running());
}

// A refresh changes nothing unless both of its queries succeed.
TEST_F(DiscardingCacheTest, FailedDiscardDiffLeavesTheCopy) {
  std::uint32_t study = new_study();
  std::uint32_t id = new_trial(study);
  backend_->trial(id).intermediate_values[1] = 1.0;
  backend_->discard(new_trial(study));
  backend_->fail_next.emplace("get_discarded_trials_diff", Error(ErrorKind::kStorageError, "injected"));
  // The trial diff succeeds but the discard diff fails, so neither is applied.
  EXPECT_FALSE(storage_->get_trials(study));
  EXPECT_TRUE((**storage_->get_cached_trial(id)).intermediate_values.empty());
  EXPECT_FALSE(storage_->test_discard_cursor(study));
  // present refreshes again, this time without the injected failure, and now shows the discard.
  EXPECT_EQ(present(study), (std::vector<bool>{true, false}));
}

TEST_F(CacheTest, FailedStudyReadsLeaveTheList) {
  new_study("a");
  backend_->fail_next.emplace("get_studies", Error(ErrorKind::kStorageError, "injected"));
  Result<const std::vector<PersistedStudy>*> studies = storage_->get_studies();
  ASSERT_FALSE(studies);
  EXPECT_EQ(studies.error().message(), "injected");
  // The failed read keeps the list held before it.
  EXPECT_EQ((*storage_->get_studies())->size(), 1u);
}

TEST_F(CacheTest, StudyAttrs) {
  std::uint32_t study = new_study();
  // An unknown study is refused with kStudyNotFound.
  EXPECT_EQ(storage_->set_study_attrs(42, {}, false).error().kind(), ErrorKind::kStudyNotFound);
  // Accepted by the backend, then gone from it before the read-back.
  backend_->fail_next.emplace("get_study", Error(ErrorKind::kStudyNotFound));
  // The backend has stored "a", but the read-back fails, so the copy does not take it.
  EXPECT_EQ(storage_->set_study_attrs(study, {{AttrKey::user("a"), "1"}}, false).error().kind(),
            ErrorKind::kStudyNotFound);
  ASSERT_TRUE(storage_->set_study_attrs(study, {{AttrKey::system("b"), "2"}}, false));
  const PersistedStudy& held = **storage_->get_study(study);
  EXPECT_EQ(held.attrs.at(AttrKey::user("a")), "1");
  // The later successful write reads the study back, so "a", stored during the failed call,
  // appears alongside "b".
  EXPECT_EQ(held.attrs.at(AttrKey::system("b")), "2");
  EXPECT_EQ(*storage_->get_study_attr(study, AttrKey::system("b")), "2");
}

// The whole stored list is cached: asked at 1, n and n + 1 as the core's label check does, each answer
// is right; nothing is cached when no labels are stored.
TEST_F(CacheTest, CategoryLabelsAnswerEveryCardinality) {
  std::uint32_t study = new_study();
  const std::vector<CategoryLabel> labels = {CategoryLabel::from_string("a"), CategoryLabel::from_int(1),
                                             CategoryLabel::none()};
  struct Case {
    const char* name;
    std::size_t cardinality;
    std::optional<std::vector<CategoryLabel>> want;
  };
  // For stored labels a, 1 and none: cardinality 0 gives an empty list, 1 gives the first label, 3
  // gives all three, and 4, one more than stored, gives nullopt.
  const Case cases[] = {
      {"none", 0, std::vector<CategoryLabel>{}},
      {"first", 1, std::vector<CategoryLabel>{labels[0]}},
      {"all", 3, labels},
      {"one_more", 4, std::nullopt},
  };
  // Labels written through this storage, or written straight into the backend's study attributes
  // by another process.
  for (bool written_here : {true, false}) {
    auto backend = std::make_unique<FakeBackend>();
    backend_ = backend.get();
    storage_ = std::make_unique<CachedStorage>(std::move(backend));
    std::uint32_t id = new_study();
    // Each fresh fake hands out the same first study id.
    ASSERT_EQ(id, study);
    // Asked before any labels are stored; the answer must not be cached, or the later reads would
    // see nothing.
    EXPECT_EQ(*storage_->get_category_labels(id, "c", 2), std::nullopt);
    if (written_here) {
      ASSERT_TRUE(storage_->set_category_labels(id, "c", labels));
    } else {
      ASSERT_TRUE(backend_->set_study_attrs(id, category_labels_to_attrs("c", labels), true));
    }
    take_calls();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (written_here ? " written here" : " written elsewhere"));
      EXPECT_EQ(*storage_->get_category_labels(id, "c", c.cardinality), c.want);
    }
    // All four lookups together make at most one backend call, because the whole list is cached.
    EXPECT_LE(take_calls().size(), 1u);
    // Labels once stored cannot be written again.
    EXPECT_EQ(storage_->set_category_labels(id, "c", labels).error().kind(), ErrorKind::kAttrOverwriteNotAllowed);
  }
}

TEST_F(CacheTest, DeletedStudyLeavesNothingBehind) {
  std::uint32_t study = new_study();
  std::uint32_t id = new_trial(study);
  ASSERT_TRUE(storage_->set_category_labels(study, "c", {CategoryLabel::from_int(7)}));
  ASSERT_TRUE(storage_->delete_study(study));
  // After deletion, the trial id no longer resolves from the copy, and no bookkeeping is left.
  EXPECT_EQ(storage_->get_cached_trial(id).error().kind(), ErrorKind::kTrialNotFound);
  EXPECT_FALSE(storage_->test_bookkeeping(study));
  EXPECT_TRUE((*storage_->get_studies())->empty());
  // A study that gets the same id again has none of the old one's labels.
  auto owned = std::make_unique<FakeBackend>();
  FakeBackend* backend = owned.get();
  storage_ = std::make_unique<CachedStorage>(std::move(owned));
  std::uint32_t first = new_study("a");
  ASSERT_TRUE(storage_->set_category_labels(first, "c", {CategoryLabel::from_int(7)}));
  ASSERT_TRUE(storage_->delete_study(first));
  ASSERT_TRUE(backend->create_new_study("reused", {Direction::kMinimize}));
  std::uint32_t again = (*storage_->create_new_study("b", {Direction::kMinimize}))->study_id;
  // Whichever id the backend hands out, a new study must not answer with labels stored for a
  // deleted one.
  EXPECT_EQ(*storage_->get_category_labels(again, "c", 1), std::nullopt);
}

TEST_F(DiscardingCacheTest, Discards) {
  std::uint32_t study = new_study();
  std::uint32_t a = new_trial(study);
  std::uint32_t b = new_trial(study);
  std::uint32_t c = new_trial(study);
  ASSERT_TRUE(storage_->set_trial_state_values(c, TrialStateValues::complete({1})));
  // One unknown id: the locating error, and the backend never asked to discard.
  take_calls();
  // The unknown id 99 is found before any backend call, so a is not discarded either.
  EXPECT_EQ(storage_->discard_trials({a, 99}).error().kind(), ErrorKind::kTrialNotFound);
  EXPECT_EQ(backend_->n_discarded(), 0u);

  ASSERT_TRUE(storage_->discard_trials({b, b}));
  // The duplicate id is passed to the backend as given, twice.
  EXPECT_EQ(backend_->discarded_ids, (std::vector<std::uint32_t>{b, b}));
  EXPECT_EQ(storage_->get_cached_trial(b).error().kind(), ErrorKind::kTrialDiscarded);
  EXPECT_EQ(present(study), (std::vector<bool>{true, false, true}));
  // Slot 1 is emptied and counts as finished, so with c complete the max is 2, and only a, at 0,
  // is unfinished.
  EXPECT_EQ(bookkeeping(study), Bookkeeping({0}, 2));
  // A trial removed here: its state change is refused without asking the backend.
  take_calls();
  EXPECT_EQ(storage_->set_trial_state_values(b, TrialStateValues::fail()).error().kind(), ErrorKind::kTrialDiscarded);
  // The discard is known from the copy, so no backend call is made.
  EXPECT_TRUE(take_calls().empty());
  EXPECT_EQ(storage_->set_trial_param(b, "x", kUnit, 0.5).error().kind(), ErrorKind::kTrialDiscarded);
  // The count stays 3 although b's slot is empty.
  EXPECT_EQ(*storage_->get_n_trials(study, std::nullopt), 3u);
}

TEST_F(CacheTest, DiscardsWithoutApplyDiscardChangeNothing) {
  std::uint32_t study = new_study();
  std::uint32_t a = new_trial(study);
  ASSERT_TRUE(storage_->discard_trials({a}));
  EXPECT_EQ(backend_->n_discarded(), 1u);
  // Without discards applied, the backend records the discard but the copy keeps the trial.
  EXPECT_EQ(present(study), (std::vector<bool>{true}));
  EXPECT_FALSE(storage_->may_omit_trials());
}

TEST_F(CacheTest, TemplateCopies) {
  std::uint32_t study = new_study();
  PersistedTrial waiting = PersistedTrial::make(0, study, 0);
  waiting.state = TrialStateValues::waiting();
  PersistedTrial done = PersistedTrial::make(0, study, 0);
  done.state = TrialStateValues::complete({3});
  // The backend numbers template copies in creation order: the template's own number 0 is not
  // used.
  EXPECT_EQ((*storage_->create_new_trial_from_template(study, done))->number, 0u);
  EXPECT_EQ((*storage_->create_new_trial_from_template(study, waiting))->number, 1u);
  // The waiting copy, number 1, is unfinished, and the completed copy, number 0, sets the max to
  // 0.
  EXPECT_EQ(bookkeeping(study), Bookkeeping({1}, 0));
}

// The storage contract, over a backend whose store a second caching storage shares as another process.
class FakeBackendTestStore : public TestStore {
 public:
  // Both handles get their own FakeBackend over one shared FakeStore, so writes through one are
  // seen by the other only through its own refreshes.
  explicit FakeBackendTestStore(bool apply_discard)
      : apply_discard_(apply_discard),
        store_(std::make_shared<FakeStore>()),
        handle_(CachedStorage::make_shared(std::make_unique<FakeBackend>(apply_discard, store_))) {}
  SharedStorage handle() override { return handle_; }
  SharedStorage another_handle() override {
    // Built once, on first request, and returned for every later call.
    if (!other_) other_ = CachedStorage::make_shared(std::make_unique<FakeBackend>(apply_discard_, store_));
    return other_;
  }

 private:
  bool apply_discard_;
  std::shared_ptr<FakeStore> store_;
  SharedStorage handle_;
  SharedStorage other_;
};

// Runs the contract both with and without discards applied; the flag in each entry matches the one
// the store is built with.
const StorageFactory kCachedStorages[] = {
    {"cached", false, [] { return std::unique_ptr<TestStore>(std::make_unique<FakeBackendTestStore>(false)); }},
    {"cached_discarding", true,
     [] { return std::unique_ptr<TestStore>(std::make_unique<FakeBackendTestStore>(true)); }},
};
CORVANE_INSTANTIATE_STORAGE_CONTRACT(Cached, kCachedStorages);

}  // namespace
}  // namespace corvane
