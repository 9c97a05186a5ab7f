// Asking for trials: new and enqueued ones, what the queue hands out, and every way an ask can fail.
#include "core/study.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "core/random_sampler.h"
#include "core/study_test_fixture.h"

namespace corvane {
namespace {

using namespace study_testing;

// With nothing queued, each ask creates a new running trial, numbered in order from 0, with no
// user attributes and no fixed params; the sampler's before hook receives that trial's number, id,
// study id and directions.
TEST_F(StudyTest, AskWithEmptyQueueCreatesTrials) {
  for (std::uint32_t number : {0u, 1u}) {
    SCOPED_TRACE(number);
    auto trial = study_.ask();
    ASSERT_TRUE(trial) << trial.error().to_string();
    EXPECT_EQ(trial->number(), number);
    EXPECT_TRUE(trial->get_user_attrs().empty());
    EXPECT_TRUE(trial->fixed_params().empty());
    EXPECT_EQ(stored(trial->trial_id()).state, TrialStateValues::running());
    // before_calls.back() is the context of the ask just made, so each pass of the loop checks its
    // own call rather than the first one.
    const SamplerContext& context = sampler_->before_calls.back();
    EXPECT_EQ(context.trial_number, number);
    EXPECT_EQ(context.trial_id, trial->trial_id());
    EXPECT_EQ(context.study_id, study_.study_id());
    EXPECT_EQ(context.directions, kMin);
  }
  EXPECT_TRUE(sampler_->joint_spaces.empty());
}

// An enqueued trial is stored as waiting, with each fixed param kept as a system attribute
// "fixed_params:<name>" whose value carries a type prefix ("i:" for int, "s:" for string), next to
// the given user attributes.
TEST_F(StudyTest, EnqueuedTrialRunsFirstWithItsFixedParams) {
  std::uint32_t id = enqueue({{"x", CategoryLabel::from_int(3)}, {"y", CategoryLabel::from_string("a")}},
                             AttrMap{{AttrKey::user("note"), "n"}});
  PersistedTrial waiting = stored(id);
  EXPECT_EQ(waiting.state, TrialStateValues::waiting());
  EXPECT_EQ(waiting.attrs.at(AttrKey::system("fixed_params:x")), "i:3");
  EXPECT_EQ(waiting.attrs.at(AttrKey::system("fixed_params:y")), "s:a");
  EXPECT_EQ(waiting.attrs.at(AttrKey::user("note")), "n");

  // The first ask takes the queued id instead of creating a trial and switches its stored state
  // from waiting to running.
  auto trial = study_.ask();
  ASSERT_TRUE(trial) << trial.error().to_string();
  EXPECT_EQ(trial->trial_id(), id);
  EXPECT_EQ(stored(id).state, TrialStateValues::running());
  EXPECT_EQ(trial->fixed_params().size(), 2u);
  EXPECT_EQ(trial->fixed_params().at("y"), CategoryLabel::from_string("a"));
  EXPECT_TRUE(trial->get_user_attrs().empty());
  // The fixed value 3 is returned for "x" without a call to the sampler; the empty
  // independent_names on the next line confirms this.
  EXPECT_EQ(*trial->suggest("x", IntDistribution{0, 10, 1, false}), 3);
  EXPECT_TRUE(sampler_->independent_names.empty());
  // The queue is empty after the first ask, so this ask creates a new trial, numbered 1 because
  // the enqueued trial holds number 0.
  EXPECT_EQ(study_.ask()->number(), 1u);
}

// The choices are stored before the fixed value is looked up, so the first trial of a study already
// gets its enqueued categorical value.
TEST_F(StudyTest, EnqueuedCategoricalValueInTheFirstTrial) {
  // This runs in a fresh study with no earlier trial, so no choices for "c" are stored before this
  // ask.
  enqueue({{"c", CategoryLabel::from_string("b")}});
  auto trial = study_.ask();
  ASSERT_TRUE(trial);
  auto chosen = trial->suggest_categorical_enum(
      "c", {CategoryLabel::from_string("a"), CategoryLabel::from_string("b"), CategoryLabel::none()});
  ASSERT_TRUE(chosen) << chosen.error().to_string();
  EXPECT_EQ(*chosen, CategoryLabel::from_string("b"));
  // A categorical param is stored as the index of its choice: "b" is at index 1 of {a, b, none},
  // so 1.0 is stored.
  EXPECT_EQ(stored(trial->trial_id()).params.at("c"), 1.0);
  EXPECT_TRUE(sampler_->independent_names.empty());
}

// Extra attributes are written on the waiting trial: a system key whose value "abc" has no type
// prefix, a user key that uses the fixed_params prefix, and a system key with an empty name. None
// of these becomes a fixed param, so only "x" remains.
TEST_F(StudyTest, OnlyReadableSystemFixedParamsCount) {
  std::uint32_t id = enqueue({{"x", CategoryLabel::from_float(0.5)}});
  ASSERT_TRUE(storage_->write()->set_trial_attrs(id,
                                                 {{AttrKey::system("fixed_params:bad"), "abc"},
                                                  {AttrKey::user("fixed_params:user"), "i:1"},
                                                  {AttrKey::system("fixed_params:"), "i:1"}},
                                                 false));
  auto trial = study_.ask();
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->fixed_params().size(), 1u);
  EXPECT_EQ(trial->fixed_params().at("x"), CategoryLabel::from_float(0.5));
}

// Enqueueing with no params and no attributes still stores a waiting trial and pushes its id; the
// trial has no start time until an ask sets it running.
TEST_F(StudyTest, EnqueueWithoutParamsStoresABareWaitingTrial) {
  std::uint32_t id = enqueue();
  EXPECT_EQ(queue_->ids, ids({id}));
  PersistedTrial waiting = stored(id);
  EXPECT_EQ(waiting.state, TrialStateValues::waiting());
  EXPECT_TRUE(waiting.attrs.empty());
  EXPECT_FALSE(waiting.datetime_start);
}

// Ids whose trials cannot run in this study are dropped, and ask takes the next one.
TEST_F(StudyTest, QueuedIdsThatCannotRunAreDropped) {
  // The other study has its own queue, so its enqueue_trial call in the "another_study_finished"
  // case does not push onto the fixture's queue.
  Study other = make_study("other", kMin);
  other.set_trial_queue(InMemoryTrialQueue::make_shared());
  struct Case {
    const char* name;
    std::function<std::uint32_t()> bad_id;
  };
  const Case cases[] = {
      {"missing", [] { return 12345u; }},
      {"finished",
       [&] {
         // The queue is empty when this runs, so ask creates a trial; telling it complete makes it
         // a finished trial of this study.
         std::uint32_t id = study_.ask()->trial_id();
         EXPECT_TRUE(study_.tell(stored(id).number, TrialStateValues::complete({1.0})));
         return id;
       }},
      {"running", [&] { return study_.ask()->trial_id(); }},
      {"another_study_finished",
       [&] {
         EXPECT_TRUE(other.enqueue_trial({}, std::nullopt));
         // The waiting trial just enqueued is the last slot of the other study's trials; failing
         // it leaves a finished trial that belongs to another study.
         const PersistedTrial& waiting = *(**storage_->write()->get_trials(other.study_id())).back();
         EXPECT_TRUE(other.tell(waiting.number, TrialStateValues::fail()));
         return waiting.trial_id;
       }},
      {"discarded",
       [&] {
         std::uint32_t id = enqueue();
         queue_->ids.clear();
         EXPECT_TRUE(storage_->write()->discard_trials({id}));
         return id;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t bad = c.bad_id();
    // Assigning replaces the whole queue, so the unusable id is at the head and the good id is
    // pushed behind it.
    queue_->ids = {bad};
    std::uint32_t good = enqueue();
    ASSERT_EQ(queue_->ids, ids({bad, good}));
    auto trial = study_.ask();
    ASSERT_TRUE(trial) << trial.error().to_string();
    EXPECT_EQ(trial->trial_id(), good);
    // The unusable id is consumed and not put back, so the queue ends empty.
    EXPECT_TRUE(queue_->ids.empty());
    // With nothing else queued, a new trial is created.
    queue_->ids = {bad};
    // Counting stored trials shows that the ask created a new trial when the only queued id was
    // unusable, rather than reusing it.
    std::size_t before = n_trials();
    ASSERT_TRUE(study_.ask());
    EXPECT_EQ(n_trials(), before + 1);
    EXPECT_TRUE(queue_->ids.empty());
  }
}

// Studies sharing a queue pass over each other's waiting trials and put them back, in their order,
// behind the ids queued after them: nothing another study can still run is lost.
TEST_F(StudyTest, WaitingTrialsOfAnotherStudyStayQueued) {
  Study other = make_study("other", kMin);  // on the fixture's queue too
  // Returns the id that the given study's enqueue_trial just pushed onto the shared queue.
  auto enqueue_in = [&](const Study& study) {
    EXPECT_TRUE(study.enqueue_trial({}, std::nullopt));
    return queue_->ids.back();
  };
  // The queue is [o1, o2, s1, o3]. The ask below dequeues o1 and o2, passes over them, takes s1
  // and stops, leaving [o3]. It then appends the passed-over ids in their order, giving [o3, o1,
  // o2].
  const std::uint32_t o1 = enqueue_in(other), o2 = enqueue_in(other), s1 = enqueue(), o3 = enqueue_in(other);

  auto mine = study_.ask();
  ASSERT_TRUE(mine) << mine.error().to_string();
  EXPECT_EQ(mine->trial_id(), s1);
  EXPECT_EQ(queue_->ids, ids({o3, o1, o2}));
  // None of its own left: a new trial, and the queue as it was.
  auto fresh = study_.ask();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->study_id(), study_.study_id());
  EXPECT_EQ(queue_->ids, ids({o3, o1, o2}));
  // The other study then receives its trials in queue order, each one set running.
  for (std::uint32_t want : {o3, o1, o2}) {
    auto theirs = other.ask();
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->trial_id(), want);
    EXPECT_EQ(stored(want).state, TrialStateValues::running());
  }
  EXPECT_TRUE(queue_->ids.empty());
}

// A queue that refuses the passed-over ids back fails the ask; the trial it had set running is failed.
TEST_F(StudyTest, PassedOverIdsThatCannotGoBackFailTheAsk) {
  Study other = make_study("other", kMin);
  // The other study's waiting trial sits ahead of this study's trial, so the ask must put it back
  // after taking its own.
  ASSERT_TRUE(other.enqueue_trial({}, std::nullopt));
  const std::uint32_t theirs = queue_->ids.back();
  const std::uint32_t mine = enqueue();
  // The queue refuses every enqueue from here on, so putting the passed-over id back fails after
  // mine has been set running.
  queue_->enqueue_error = Error(ErrorKind::kStorageError, "queue is full");
  auto failed = study_.ask();
  EXPECT_EQ(error_of(failed).kind(), ErrorKind::kUnexpected);
  const std::string head = "Failed to restore queued trial " + std::to_string(theirs) +
                           " after ask error: StorageError: queue is full (at core/study_ask_test.cc:";
  EXPECT_EQ(error_of(failed).message().substr(0, head.size()), head);
  EXPECT_EQ(stored(mine).state, TrialStateValues::fail());
  // The passed-over trial is still waiting in storage, although it is no longer queued.
  EXPECT_EQ(stored(theirs).state, TrialStateValues::waiting());
}

// Only a failure that may pass puts the id back, at the end of the queue.
TEST_F(StudyTest, StorageErrorPutsTheIdBack) {
  std::uint32_t a = enqueue();
  std::uint32_t b = enqueue();
  // Reading the dequeued trial now fails with a kStorageError, which ask returns unchanged.
  flaky_->get_trial_error = Error(ErrorKind::kStorageError, "database is locked");
  auto failed = study_.ask();
  EXPECT_EQ(error_of(failed).kind(), ErrorKind::kStorageError);
  EXPECT_EQ(error_of(failed).message(), "database is locked");
  // Starting from [a, b], a is dequeued, its read fails and a is appended again, giving [b, a];
  // a's stored state is untouched.
  EXPECT_EQ(queue_->ids, ids({b, a}));
  flaky_->get_trial_error.reset();
  EXPECT_EQ(stored(a).state, TrialStateValues::waiting());
  EXPECT_EQ(study_.ask()->trial_id(), b);
  EXPECT_EQ(study_.ask()->trial_id(), a);
}

// With the storage lock poisoned, each ask dequeues the head, cannot take the storage guard, and
// puts the id back at the end.
TEST_F(StudyTest, PoisonedStorageLockPutsTheIdBack) {
  std::uint32_t a = enqueue();
  std::uint32_t b = enqueue();
  poison(*storage_);
  // The order goes [a, b], then [b, a], then [a, b], then [b, a], so three rounds end with b ahead
  // of a and both ids still queued.
  for (int round = 0; round < 3; ++round) {  // the queue is not drained by repeated asks
    auto failed = study_.ask();
    EXPECT_EQ(error_of(failed).kind(), ErrorKind::kUnexpected);
    EXPECT_EQ(error_of(failed).message(), kStorageGuard);
  }
  EXPECT_EQ(queue_->ids, ids({b, a}));
}

TEST_F(StudyTest, OtherStorageFailureEndsTheAskAndDropsTheId) {
  enqueue();
  std::uint32_t b = enqueue();
  // A kUnexpected read failure ends the ask without putting the id back, so only b remains queued.
  flaky_->get_trial_error = Error(ErrorKind::kUnexpected, "broken");
  EXPECT_EQ(error_of(study_.ask()).message(), "broken");
  EXPECT_EQ(queue_->ids, ids({b}));
}

TEST_F(StudyTest, FailedRestoreIsReported) {
  std::uint32_t a = enqueue();
  // The read failure alone would put a back; the queue then refuses it, so the restore error is
  // reported with the read error attached.
  flaky_->get_trial_error = Error(ErrorKind::kStorageError, "database is locked");
  queue_->enqueue_error = Error(ErrorKind::kStorageError, "queue is full");
  auto failed = study_.ask();
  EXPECT_EQ(error_of(failed).kind(), ErrorKind::kUnexpected);
  const std::string& message = error_of(failed).message();
  const std::string head = "Failed to restore queued trial " + std::to_string(a) +
                           " after ask error: StorageError: queue is full (at core/study_ask_test.cc:";
  EXPECT_EQ(message.substr(0, head.size()), head) << message;
  // Both errors keep their own recorded location, so the original error is located by its text
  // rather than by position.
  EXPECT_NE(message.find("); original error: StorageError: database is locked (at core/study_ask_test.cc:"),
            std::string::npos)
      << message;
}

TEST_F(StudyTest, QueueFailures) {
  // When dequeue itself fails, ask returns that error and creates no trial.
  queue_->dequeue_error = Error(ErrorKind::kStorageError, "queue file unreadable");
  EXPECT_EQ(error_of(study_.ask()).message(), "queue file unreadable");
  EXPECT_EQ(n_trials(), 0u);
  queue_->dequeue_error.reset();

  // With the queue lock poisoned, both ask and enqueue_trial fail with the queue-guard message as
  // kUnexpected.
  poison(*queue_handle_);
  const std::string queue_guard = "Failed to acquire a queue guard: poisoned lock: another task failed inside";
  EXPECT_EQ(error_of(study_.ask()).message(), queue_guard);
  Status enqueued = study_.enqueue_trial({}, std::nullopt);
  ASSERT_FALSE(enqueued);
  EXPECT_EQ(enqueued.error().kind(), ErrorKind::kUnexpected);
  EXPECT_EQ(enqueued.error().message(), queue_guard);
  // The trial was stored before the queue refused it; it is failed rather than left waiting for ever.
  ASSERT_EQ(n_trials(), 1u);
  // This is the first trial of the fixture's storage, so its id is 0.
  EXPECT_EQ(stored(0).state, TrialStateValues::fail());
}

TEST_F(StudyTest, TrialTheQueueRefusesIsFailed) {
  struct Case {
    const char* name;
    bool storage_breaks;  // the storage lock breaks while the queue refuses, so the trial cannot be failed
    TrialState want;
    const char* message;
  };
  const Case cases[] = {
      {"queue_refuses", false, TrialState::kFail, "queue is full"},
      {"storage_breaks_too", true, TrialState::kWaiting,
       "queue is full; the unqueued trial 0 could not be marked failed: Unexpected: Failed to acquire a storage "
       "guard: poisoned lock: another task failed inside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* storage = new InMemoryStorage;
    auto storage_handle = std::make_shared<RwLock<Storage>>(std::unique_ptr<Storage>(storage));
    // Each case uses a fresh storage, so the enqueued trial has id 0, the id the expected message
    // names.
    auto study = create_study("s", storage_handle, sampler_, kMin);
    ASSERT_TRUE(study);
    study->set_trial_queue(queue_handle_);
    queue_->enqueue_error = Error(ErrorKind::kStorageError, "queue is full");
    // The hook runs inside the queue's enqueue, so the storage lock is poisoned before
    // enqueue_trial tries to mark the refused trial failed.
    if (c.storage_breaks) queue_->on_enqueue = [&] { poison(*storage_handle); };
    Status status = study->enqueue_trial({{"x", CategoryLabel::from_int(1)}}, std::nullopt);
    ASSERT_FALSE(status);
    // Even when marking the trial failed also fails, the returned kind remains the queue's
    // kStorageError; the second failure appears only in the message.
    EXPECT_EQ(status.error().kind(), ErrorKind::kStorageError);
    std::string message = status.error().message();
    // Each error text carries a " (at ...)" location, so the comparison stops at the first one.
    EXPECT_EQ(message.substr(0, message.find(" (at ")), c.message);
    EXPECT_TRUE(queue_->ids.empty());
    // Read past the poisoned lock: the record itself is intact.
    EXPECT_EQ((**storage->get_trial(0)).state.state(), c.want);
    // The hook is cleared so the next case does not poison its own storage; enqueue_error is set
    // again at the start of each case.
    queue_->on_enqueue = nullptr;
  }
}

// A failure after ask set its trial running tells the trial failed, through the sampler as any tell,
// before the error is returned: no trial stays running for ever.
TEST_F(StudyTest, FailedAskFailsItsTrial) {
  struct Case {
    const char* name;
    bool queued;
    std::function<void()> break_it;
    std::string want;  // the message, up to its location
  };
  const Case cases[] = {
      {"before_trial", false, [&] { sampler_->before_error = Error(ErrorKind::kSamplerError, "not ready"); },
       "not ready"},
      {"before_trial_of_a_queued_trial", true,
       [&] { sampler_->before_error = Error(ErrorKind::kSamplerError, "not ready"); }, "not ready"},
      {"joint_search_space", false,
       [&] {
         sampler_->joint = true;
         // The storage fails when the joint search space is read, after the trial has already been
         // set running.
         flaky_->joint_error = Error(ErrorKind::kStorageError, "database is locked");
       },
       "database is locked"},
      {"sample_joint", false,
       [&] {
         sampler_->joint = true;
         sampler_->joint_error = Error(ErrorKind::kMissingDependency, "No module named 'cmaes'");
       },
       "No module named 'cmaes'"},
      {"and_after_trial", false,
       [&] {
         sampler_->before_error = Error(ErrorKind::kSamplerError, "not ready");
         // When telling the trial failed also makes after_trial fail, that error is appended to
         // the first one instead of replacing it.
         sampler_->after_error = Error(ErrorKind::kSamplerError, "confused");
       },
       "not ready; telling trial 0 failed then gave: SamplerError: confused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // flaky_ and sampler_ are reassigned before break_it runs, so the case lambdas, which reach
    // them through the fixture, change this case's storage and sampler.
    auto storage = std::make_shared<RwLock<Storage>>(std::unique_ptr<Storage>(flaky_ = new FlakyStorage(true)));
    sampler_ = std::make_shared<FakeSampler>();
    auto study = create_study("s", storage, sampler_, kMin);
    ASSERT_TRUE(study);
    if (c.queued) {
      ASSERT_TRUE(study->enqueue_trial({}, std::nullopt));
    }
    c.break_it();
    auto failed = study->ask();
    ASSERT_FALSE(failed);
    const std::string message = failed.error().message();
    EXPECT_EQ(message.substr(0, message.find(" (at ")), c.want);
    // Exactly one trial is stored: in the queued cases, ask took the enqueued trial rather than
    // creating another.
    const TrialSlots& trials = **storage->write()->get_trials(study->study_id());
    ASSERT_EQ(trials.size(), 1u);
    EXPECT_EQ(trials[0]->state, TrialStateValues::fail());
    ASSERT_EQ(sampler_->after_states.size(), 1u);
    EXPECT_EQ(sampler_->after_states[0], TrialStateValues::fail());
    // A trial failed this way is not put back, so the study's queue is empty afterwards.
    EXPECT_EQ(error_of(study->trial_queue()->write()->dequeue()).kind(), ErrorKind::kTrialQueueEmpty);
  }
}

// A fault that unwinds out of ask after the trial was set running tells the trial failed on the way,
// through the sampler as any tell, and reaches the caller unchanged. Only a fault that leaves the
// storage's lock poisoned keeps the trial running.
TEST_F(StudyTest, FaultInsideAskFailsItsTrial) {
  struct Case {
    const char* name;
    bool queued;  // the trial comes from the queue, behind a waiting trial of another study
    bool queue_faults;  // putting that other study's trial back trips the fault
    std::function<void(ThrowingSampler&, FlakyStorage&)> break_it;
    std::string want;  // what() of the fault the caller sees, up to its location
    TrialState state;  // of the asked trial afterwards
  };
  auto fault = [](const char* message) { return [message] { trip(message); }; };
  const Case cases[] = {
      {"before_trial", false, false, [&](ThrowingSampler& s, FlakyStorage&) { s.in_before = fault("no model"); },
       "no model", TrialState::kFail},
      {"before_trial_of_a_queued_trial", true, false,
       [&](ThrowingSampler& s, FlakyStorage&) { s.in_before = fault("no model"); }, "no model", TrialState::kFail},
      {"sample_joint", false, false,
       [&](ThrowingSampler& s, FlakyStorage&) {
         s.joint = true;
         s.in_joint = fault("no model");
       },
       "no model", TrialState::kFail},
      {"out_of_memory_in_sample_joint", false, false,
       [&](ThrowingSampler& s, FlakyStorage&) {
         s.joint = true;
         // std::bad_alloc has no " (at " location, so find returns npos and the whole what() text
         // is compared.
         s.in_joint = [] { throw std::bad_alloc(); };
       },
       std::bad_alloc().what(), TrialState::kFail},
      {"restoring_the_passed_over_ids", true, true, [](ThrowingSampler&, FlakyStorage&) {}, "queue broken",
       TrialState::kFail},
      {"storage_under_its_lock", false, false,
       [&](ThrowingSampler& s, FlakyStorage& storage) {
         s.joint = true;
         // The fault is thrown inside the storage while it holds its lock, which poisons the lock;
         // the trial therefore cannot be told failed and stays running.
         storage.joint_faults = true;
       },
       "the search space is broken", TrialState::kRunning},
      {"and_after_trial", false, false,
       [&](ThrowingSampler& s, FlakyStorage&) {
         s.in_before = fault("no model");
         s.in_after = fault("confused");
       },
       "no model", TrialState::kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* storage = new FlakyStorage(true);
    auto storage_handle = std::make_shared<RwLock<Storage>>(std::unique_ptr<Storage>(storage));
    auto sampler = std::make_shared<ThrowingSampler>();
    auto study = create_study("s", storage_handle, sampler, kMin);
    // The other study shares the storage and sampler, but get_trials on study's id below counts
    // only the asked study's trials.
    auto other = create_study("other", storage_handle, sampler, kMin);
    ASSERT_TRUE(study && other);
    auto* queue = new ScriptedQueue;
    auto queue_handle = std::make_shared<RwLock<TrialQueue>>(std::unique_ptr<TrialQueue>(queue));
    study->set_trial_queue(queue_handle);
    other->set_trial_queue(queue_handle);
    if (c.queued) {
      ASSERT_TRUE(other->enqueue_trial({}, std::nullopt));
      ASSERT_TRUE(study->enqueue_trial({}, std::nullopt));
    }
    // The hook is set after both enqueues, so it trips only when ask puts the other study's
    // passed-over trial back.
    if (c.queue_faults) queue->on_enqueue = [] { trip("queue broken"); };
    c.break_it(*sampler, *storage);
    // The sentinel text is what gets compared if ask throws nothing, so such a run fails the
    // comparison.
    std::string what = "<no exception>";
    try {
      (void)study->ask();
    } catch (const std::exception& e) {
      what = e.what();
    }
    EXPECT_EQ(what.substr(0, what.find(" (at ")), c.want);
    // Read past a lock the fault may have poisoned: the record itself is intact.
    const TrialSlots& trials = **storage->get_trials(study->study_id());
    ASSERT_EQ(trials.size(), 1u);
    EXPECT_EQ(trials[0]->state.state(), c.state);
    // Skipped when the trial is still running and in the case whose after_trial hook itself trips.
    if (c.state == TrialState::kFail && !sampler->in_after) {
      EXPECT_EQ(sampler->after_states, std::vector{TrialStateValues::fail()});
    }
  }
}

// A fault inside the sampler's after_trial still writes the told state, then reaches the caller.
TEST_F(StudyTest, FaultInAfterTrialStillFinishesTheTrial) {
  auto sampler = std::make_shared<ThrowingSampler>();
  auto study = create_study("faulty", storage_, sampler, kMin);
  ASSERT_TRUE(study);
  auto trial = study->ask();
  ASSERT_TRUE(trial);
  sampler->in_after = [] { trip("confused"); };
  // tell rethrows the fault from after_trial, but only after the told state has been written.
  EXPECT_THROW((void)study->tell(trial->number(), TrialStateValues::complete({2.0})), InternalFault);
  EXPECT_EQ(stored(trial->trial_id()).state, TrialStateValues::complete({2.0}));
}

TEST_F(StudyTest, JointValuesOutsideTheSearchSpaceAreDropped) {
  sampler_->joint = true;
  {
    auto first = study_.ask();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->suggest("x", kX01));
    ASSERT_TRUE(study_.tell(first->number(), TrialStateValues::complete({1.0})));
  }
  // The sampler proposes "z" as well as "x", but only "x" is in the joint space that the completed
  // first trial established.
  sampler_->joint_values = {{"x", 0.25}, {"z", 5.0}};
  auto trial = study_.ask();
  ASSERT_TRUE(trial);
  ASSERT_EQ(sampler_->joint_spaces.size(), 2u);
  EXPECT_TRUE(sampler_->joint_spaces[0].empty());
  EXPECT_EQ(sampler_->joint_spaces[1], (SearchSpace{{"x", kX01}}));
  ASSERT_EQ(trial->relative_params().size(), 1u);
  EXPECT_EQ(trial->relative_params().at("x").first, kX01);
  // Cleared so that any independent sampling by the suggest call below would be visible.
  sampler_->independent_names.clear();
  // "x" takes the jointly sampled 0.25 and never reaches independent sampling.
  EXPECT_EQ(*trial->suggest("x", kX01), 0.25);
  EXPECT_TRUE(sampler_->independent_names.empty());
}

// Concurrent asks take different queued ids: every enqueued trial runs exactly once.
TEST(StudyConcurrencyTest, EachQueuedTrialIsTakenOnce) {
  // The RandomSampler is seeded so the values sampled in the threads are reproducible.
  auto study = create_study("s", InMemoryStorage::make_shared(), RandomSampler::seed_from_u64(3), kMin);
  ASSERT_TRUE(study);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  // 100 trials are enqueued, one for each ask the four threads will make.
  for (int i = 0; i < kThreads * kPerThread; ++i) ASSERT_TRUE(study->enqueue_trial({}, std::nullopt));
  std::vector<std::vector<std::uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto trial = study->ask();
        // A failed ask is skipped, which makes the set of numbers below come up short.
        if (!trial) continue;
        taken[t].push_back(trial->number());
        (void)trial->suggest("x", kX01);
        (void)study->tell(trial->number(), TrialStateValues::complete({1.0}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint32_t> numbers;
  for (const auto& list : taken) numbers.insert(list.begin(), list.end());
  // 100 distinct numbers with a maximum of 99 means the numbers are exactly 0 to 99: no queued
  // trial was taken twice and no new trial was created in place of a queued one.
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*numbers.rbegin(), static_cast<std::uint32_t>(kThreads * kPerThread - 1));
  // Every taken trial was told complete, so the count of complete trials must also reach 100.
  auto complete = study->storage()->write()->get_n_trials(study->study_id(), std::vector{TrialState::kComplete});
  EXPECT_EQ(*complete, static_cast<std::uint32_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace corvane
