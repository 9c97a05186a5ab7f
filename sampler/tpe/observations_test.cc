/*
 * Tests the snapshot read from an in-memory storage and the snapshot cache. The prefix tests run
 * each step twice, once carrying an ObservationPrefix and once from scratch, and require equal
 * results. They also keep earlier snapshots alive to show those never change. The cache tests
 * check the eviction order and that entries are told apart by storage and study.
 */
#include "sampler/tpe/observations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sampler/tpe/observations_cache.h"
#include "sampler/tpe/tpe_test_util.h"

namespace corvane {
namespace {

using tpe_test::add_trial;
using tpe_test::create_study;
using tpe_test::TrialSetup;

// Used as an objective value, which makes a trial unusable, and as a constraint, which makes it
// infeasible.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Walks every slot, since no prefix is passed. A failed read is reported through EXPECT_TRUE and
// comes back as nullptr, the same as the start-up result.
SharedObservations take(std::size_t n_startup, const SharedStorage& storage, std::uint32_t study,
                        std::size_t n_objectives = 1) {
  Result<SharedObservations> r = snapshot_from_storage(n_startup, n_objectives, study, storage);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : nullptr;
}

// Feasibility is compared member by member. EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is
// checked only where a test uses signbit.
void expect_same(const TpeObservationSet& a, const TpeObservationSet& b) {
  EXPECT_EQ(a.trial_numbers, b.trial_numbers);
  EXPECT_EQ(a.objective_values, b.objective_values);
  ASSERT_EQ(a.feasibility.size(), b.feasibility.size());
  for (std::size_t i = 0; i < a.feasibility.size(); ++i) {
    EXPECT_EQ(a.feasibility[i].feasible, b.feasibility[i].feasible);
    EXPECT_EQ(a.feasibility[i].violation, b.feasibility[i].violation);
  }
  EXPECT_EQ(a.param_columns, b.param_columns);
  EXPECT_EQ(a.n_objectives, b.n_objectives);
}

TEST(SnapshotTest, StartupCountsOnlyUsableTrials) {
  struct Case {
    const char* name;
    int complete, nan;
    bool want_snapshot;
    std::size_t rows;
  };
  // With a start-up count of 10 the NaN trial is not counted: nine usable trials give nullptr, and
  // ten give a snapshot of ten rows.
  const Case cases[] = {{"ten_with_one_nan", 9, 1, false, 0}, {"eleven_with_one_nan", 10, 1, true, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedStorage storage = InMemoryStorage::make_shared();
    const std::uint32_t study = create_study(storage);
    for (int i = 0; i < c.nan; ++i) add_trial(storage, study, {.values = {kNaN}});
    for (int i = 0; i < c.complete; ++i) add_trial(storage, study, {.values = {1.0 * i}});
    SharedObservations snapshot = take(10, storage, study);
    EXPECT_EQ(snapshot != nullptr, c.want_snapshot);
    if (snapshot) {
      EXPECT_EQ(snapshot->n_rows(), c.rows);
    }
  }
}

TEST(SnapshotTest, OnlyCompleteTrialsAreRows) {
  SharedStorage storage = InMemoryStorage::make_shared();
  const std::uint32_t study = create_study(storage);
  const TrialState states[] = {TrialState::kPruned, TrialState::kFail, TrialState::kRunning, TrialState::kWaiting,
                               TrialState::kComplete};
  // Only the last trial, number 4, is complete and usable. Running and waiting trials are
  // unsettled, while pruned and failed ones settle without a row.
  for (TrialState state : states) {
    add_trial(storage, study, {.state = state, .values = {1.0}, .params = {{"x", 1.0}}});
  }
  SharedObservations snapshot = take(0, storage, study);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->trial_numbers, std::vector<std::uint32_t>{4});
  EXPECT_EQ(snapshot->objective_values, std::vector<double>{1.0});
}

TEST(SnapshotTest, EmptyStudyWithoutStartupIsAnEmptySnapshot) {
  SharedStorage storage = InMemoryStorage::make_shared();
  // With a start-up count of 0, zero rows are not fewer than required, so an empty set comes back
  // rather than nullptr.
  SharedObservations snapshot = take(0, storage, create_study(storage));
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->n_rows(), 0u);
}

TEST(SnapshotTest, ColumnsHoldAbsentEntriesForRowsWithoutTheParameter) {
  SharedStorage storage = InMemoryStorage::make_shared();
  const std::uint32_t study = create_study(storage);
  for (int i = 0; i < 5; ++i) {
    TrialSetup setup{.values = {1.0}, .params = {{"x", 1.0 * i}}};
    if (i == 2) setup.params["only_third"] = 7.0;
    add_trial(storage, study, setup);
  }
  SharedObservations snapshot = take(0, storage, study);
  ASSERT_NE(snapshot, nullptr);
  // The column exists because one row has the parameter; every other row holds nullopt at its
  // position.
  EXPECT_EQ(snapshot->param_columns.at("only_third"),
            (ParamColumn{std::nullopt, std::nullopt, 7.0, std::nullopt, std::nullopt}));
  // The search space is walked in ascending name order, so "missing" precedes "only_third" and
  // "x". Only the names matter to view, not the distributions.
  const TpeObservationView view = snapshot->view({{"only_third", CategoricalDistribution{2}},
                                                  {"missing", CategoricalDistribution{2}},
                                                  {"x", CategoricalDistribution{2}}});
  ASSERT_EQ(view.columns.size(), 3u);
  EXPECT_EQ(view.columns[0], nullptr);  // "missing" sorts first
  EXPECT_EQ(view.columns[1], &snapshot->param_columns.at("only_third"));
  EXPECT_EQ(view.columns[2], &snapshot->param_columns.at("x"));
}

TEST(SnapshotTest, Feasibility) {
  struct Case {
    const char* name;
    std::map<std::string, double> constraints;
    bool feasible;
    double violation;
  };
  // Zero and negative constraints add nothing, so the violation stays -0.0. In the last case NaN
  // only makes the trial infeasible and 2.0 is added, giving -0.0 + 2.0 = 2.0.
  const Case cases[] = {{"none", {}, true, -0.0},
                        {"zero_and_negative", {{"a", 0.0}, {"b", -1.0}}, true, -0.0},
                        {"positive_and_nan", {{"a", 2.0}, {"b", kNaN}}, false, 2.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedStorage storage = InMemoryStorage::make_shared();
    const std::uint32_t study = create_study(storage);
    add_trial(storage, study, {.values = {1.0}, .constraints = c.constraints});
    SharedObservations snapshot = take(0, storage, study);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->feasibility[0].feasible, c.feasible);
    EXPECT_EQ(snapshot->feasibility[0].violation, c.violation);
    // EXPECT_EQ cannot tell -0.0 from 0.0, so the sign is compared on its own.
    EXPECT_EQ(std::signbit(snapshot->feasibility[0].violation), std::signbit(c.violation));
  }
}

// Records another program wrote into a shared storage: what their trial cannot hold is left out, a value
// from its row and a trial with another number of values than the study's objectives from the rows and
// from the start-up count, so that the study goes on.
TEST(SnapshotTest, LeavesOutWhatTheTrialsCannotHold) {
  const Distribution unit = FloatDistribution{0, 1, std::nullopt, false};
  const Distribution two_choices = CategoricalDistribution{2};
  struct Case {
    const char* name;
    std::size_t n_objectives;
    std::vector<double> values;
    Distribution distribution;
    double value;
    bool row;  // whether the trial is a row
    bool value_kept;
  };
  // Against the [0, 1] range and two choices, 5.0 and 7.0 fall outside while index 1 is held. A
  // trial with the wrong number of values is no row at all.
  const Case cases[] = {
      {"clean", 1, {0.5}, unit, 0.5, true, true},
      {"beyond_the_range", 1, {0.5}, unit, 5.0, true, false},
      {"nan_value", 1, {0.5}, unit, kNaN, true, false},
      {"index_beyond_the_choices", 1, {0.5}, two_choices, 7.0, true, false},
      {"last_choice", 1, {0.5}, two_choices, 1.0, true, true},
      {"one_value_too_many", 1, {0.5, 1.0}, unit, 0.5, false, false},
      {"one_value_too_few", 2, {0.5}, unit, 0.5, false, false},
      {"no_value", 1, {}, unit, 0.5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedStorage storage = InMemoryStorage::make_shared();
    const std::uint32_t study = create_study(storage, c.n_objectives);
    // Every case shares this usable trial, so a snapshot has one row even when the written trial
    // is left out.
    add_trial(storage, study, {.values = std::vector<double>(c.n_objectives, 1.0), .params = {{"x", 0.0}}});
    {
      // Writes the trial directly, so its parameter may lie outside its distribution. The block
      // releases the guard before snapshot_from_storage locks the storage.
      auto guard = storage->write();
      const std::uint32_t id = (*guard->create_new_trial(study))->trial_id;
      ASSERT_TRUE(guard->set_trial_param(id, "p", c.distribution, c.value).ok());
      ASSERT_TRUE(guard->set_trial_param(id, "x", unit, 0.25).ok());
      ASSERT_TRUE(guard->set_trial_state_values(id, TrialStateValues::complete(c.values)).ok());
    }
    // Two usable trials are needed to leave the start-up phase.
    Result<SharedObservations> started = snapshot_from_storage(2, c.n_objectives, study, storage);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    // The result is non-null only when the written trial is the second usable row.
    EXPECT_EQ(*started != nullptr, c.row);

    SharedObservations snapshot = take(0, storage, study, c.n_objectives);
    ASSERT_NE(snapshot, nullptr);
    // A start-up count of 0 always gives a snapshot: two rows, or only the shared one when the
    // written trial is left out.
    EXPECT_EQ(snapshot->n_rows(), c.row ? 2u : 1u);
    if (!c.row) continue;
    EXPECT_EQ(snapshot->param_columns.at("x"), (ParamColumn{0.0, 0.25}));  // the trial's other values stay
    // No other row has p, so the column exists only when this trial's value is kept. Its first
    // entry is nullopt for the shared trial.
    EXPECT_EQ(snapshot->param_columns.contains("p"), c.value_kept);
    if (c.value_kept) {
      EXPECT_EQ(snapshot->param_columns.at("p"), (ParamColumn{std::nullopt, c.value}));
    }
  }
}

TEST(SnapshotTest, Errors) {
  SharedStorage storage = InMemoryStorage::make_shared();
  const std::uint32_t study = create_study(storage);
  add_trial(storage, study, {.values = {1.0}});

  // An unknown study id gives the storage's own error, passed through unchanged.
  EXPECT_EQ(snapshot_from_storage(0, 1, study + 1, storage).error().kind(), ErrorKind::kStudyNotFound);

  tpe_test::poison(storage);
  Result<SharedObservations> poisoned = snapshot_from_storage(0, 1, study, storage);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error().kind(), ErrorKind::kUnexpected);
  EXPECT_EQ(poisoned.error().message(), "Failed to acquire storage guard: poisoned lock: another task failed inside");
}

// The kept prefix must give exactly what a walk over every trial gives, through out-of-order finishes,
// discards, faulty trials and a switch to another storage whose study has the same id.
TEST(SnapshotTest, KeptPrefixGivesTheSameSnapshotAsAFullWalk) {
  // Discards are applied, so prefix_matches compares every slot rather than only the first and
  // last.
  SharedStorage storage = InMemoryStorage::make_shared(/*apply_discard=*/true);
  const std::uint32_t study = create_study(storage);
  ObservationPrefix prefix;
  SharedObservations handed_out;
  // With a start-up count of 2, both snapshots are nullptr while fewer than two rows exist.
  // handed_out keeps the last snapshot alive, so the next change to the rows must copy them.
  auto check = [&](const SharedStorage& s, const char* step) {
    SCOPED_TRACE(step);
    Result<SharedObservations> incremental = snapshot_from_storage(2, 1, study, s, &prefix);
    Result<SharedObservations> full = snapshot_from_storage(2, 1, study, s);
    ASSERT_EQ(incremental.ok(), full.ok());
    if (!full.ok()) {
      EXPECT_EQ(incremental.error().message(), full.error().message());
      return;
    }
    ASSERT_EQ(*incremental == nullptr, *full == nullptr);
    if (*full) expect_same(**incremental, **full);
    handed_out = *incremental;
  };

  add_trial(storage, study, {.values = {3.0}, .params = {{"x", 1.0}}});
  check(storage, "start_up");
  // This and the next two trials fill slots 1 to 3: running, complete with a violated constraint,
  // and failed.
  const std::uint32_t running = add_trial(storage, study, {.state = TrialState::kRunning, .params = {{"y", 2.0}}});
  add_trial(storage, study, {.values = {1.0}, .params = {{"x", 2.0}}, .constraints = {{"c", 1.0}}});
  add_trial(storage, study, {.state = TrialState::kFail, .params = {{"z", 2.0}}});
  check(storage, "finished_after_running");
  // The trials after the running one are kept too, and only the running one is read again.
  EXPECT_EQ(prefix.slot_ids.size(), 4u);
  EXPECT_EQ(prefix.unsettled, std::vector<std::size_t>{1});
  // The incremental snapshot is the prefix's own rows, not a copy.
  EXPECT_EQ(handed_out.get(), prefix.rows.get());
  // Keeping earlier alive raises the rows' use count, so finishing the running trial copies the
  // rows before its row is inserted.
  const SharedObservations earlier = handed_out;
  const TpeObservationSet earlier_copy = *earlier;
  // Its row goes between trial numbers 0 and 2, where insert_row places it by number.
  tpe_test::finish(storage, running, {0.5});
  const std::uint32_t discarded = add_trial(storage, study, {.values = {2.0}, .params = {{"x", 3.0}}});
  check(storage, "running_finished");
  EXPECT_EQ(prefix.slot_ids.size(), 5u);
  expect_same(*earlier, earlier_copy);  // a snapshot handed out never changes
  // The emptied slot no longer holds the id the prefix recorded, so the next snapshot rebuilds
  // from the start.
  ASSERT_TRUE(storage->write()->discard_trials({discarded}).ok());
  check(storage, "discarded_inside_prefix");
  // Two values in a one-objective study: the trial is settled and recorded in the prefix, but is
  // never a row.
  add_trial(storage, study, {.values = {1.0, 1.0}});
  check(storage, "faulty_row");

  SharedStorage other = InMemoryStorage::make_shared();
  // The new storage gives its study the same id. The prefix covers more slots than the four added
  // here, which fails the check before any id is compared.
  ASSERT_EQ(create_study(other), study);
  for (int i = 0; i < 4; ++i) add_trial(other, study, {.values = {9.0 - i}, .params = {{"w", 1.0 * i}}});
  check(other, "other_storage_same_study_id");
}

// Trials read while running or waiting, with finished trials after them, whatever they end as: the kept
// rows give what a walk over every trial gives, and a snapshot handed out before never changes.
TEST(SnapshotTest, TrialsReadUnfinishedSettleLate) {
  struct Case {
    const char* name;
    TrialState state;  // what the held trial ends as; kRunning: it stays so
    std::vector<double> values;
    bool discard;
  };
  // NaN values and a wrong value count settle the held trial without a row. A discard is only
  // possible where discards apply.
  const Case cases[] = {
      {"completes", TrialState::kComplete, {0.5}, false},
      {"completes_nan", TrialState::kComplete, {kNaN}, false},
      {"completes_wrong_count", TrialState::kComplete, {0.5, 0.5}, false},
      {"fails", TrialState::kFail, {}, false},
      {"pruned", TrialState::kPruned, {}, false},
      {"discarded", TrialState::kRunning, {}, true},
      {"stays_running", TrialState::kRunning, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs each case under both checks of prefix_matches: first and last slot only, and every
    // slot.
    for (bool apply_discard : {false, true}) {
      if (c.discard && !apply_discard) continue;
      SCOPED_TRACE(apply_discard ? "discards_apply" : "no_discards");
      SharedStorage storage = InMemoryStorage::make_shared(apply_discard);
      const std::uint32_t study = create_study(storage);
      ObservationPrefix prefix;
      // Slots: 0 complete, 1 the held running trial with its own parameter, 2 waiting, 3 complete
      // with a violated constraint. The first snapshot records slots 1 and 2 as unsettled.
      add_trial(storage, study, {.values = {3.0}, .params = {{"x", 1.0}}});
      const std::uint32_t held =
          add_trial(storage, study, {.state = TrialState::kRunning, .params = {{"x", 4.0}, {"only_held", 1.0}}});
      const std::uint32_t waiting = add_trial(storage, study, {.state = TrialState::kWaiting});
      add_trial(storage, study, {.values = {1.0}, .params = {{"x", 2.0}}, .constraints = {{"c", 1.0}}});
      Result<SharedObservations> before = snapshot_from_storage(0, 1, study, storage, &prefix);
      ASSERT_TRUE(before.ok());
      const TpeObservationSet before_copy = **before;
      add_trial(storage, study, {.values = {2.0}, .params = {{"y", 3.0}}});
      // before still shares the rows, so this read of slot 4 works on a copy.
      ASSERT_TRUE(snapshot_from_storage(0, 1, study, storage, &prefix).ok());

      // Discarding the held trial empties slot 1, and the every-slot comparison then rebuilds the
      // prefix.
      if (c.discard) {
        ASSERT_TRUE(storage->write()->discard_trials({held}).ok());
      } else if (c.state != TrialState::kRunning) {
        auto guard = storage->write();
        TrialStateValues end = c.state == TrialState::kComplete ? TrialStateValues::complete(c.values)
                               : c.state == TrialState::kFail   ? TrialStateValues::fail()
                                                                : TrialStateValues::pruned();
        ASSERT_TRUE(guard->set_trial_state_values(held, std::move(end)).ok());
      }
      // The waiting trial settles usable, so its row is inserted at trial number 2, ahead of the
      // later rows.
      tpe_test::finish(storage, waiting, {0.25});
      add_trial(storage, study, {.values = {5.0}, .params = {{"x", 5.0}}});
      Result<SharedObservations> after = snapshot_from_storage(0, 1, study, storage, &prefix);
      ASSERT_TRUE(after.ok());
      // When the held trial completes usable, its only_held column appears, padded with nullopt in
      // every other row, as in the full walk.
      expect_same(**after, *take(0, storage, study));
      expect_same(**before, before_copy);
    }
  }
}

TEST(ObservationsCacheTest, KeepsTheHighestTrialIds) {
  SharedStorage storage = InMemoryStorage::make_shared();
  ObservationsCache cache;
  // Inserting ids 0 to 64 exceeds kCapacity once, and the eviction drops the lowest id, 0.
  for (std::uint32_t id = 0; id < 65; ++id) ASSERT_TRUE(cache.insert(storage, 0, id, nullptr).ok());
  std::vector<std::uint32_t> want(64);
  for (std::uint32_t i = 0; i < 64; ++i) want[i] = i + 1;
  EXPECT_EQ(cache.test_trial_ids(), want);
}

TEST(ObservationsCacheTest, EntriesBelongToOneStorageAndStudy) {
  SharedStorage a = InMemoryStorage::make_shared(), b = InMemoryStorage::make_shared();
  auto snapshot = std::make_shared<const TpeObservationSet>();
  ObservationsCache cache;
  ASSERT_TRUE(cache.insert(a, 0, 0, snapshot).ok());
  EXPECT_EQ(cache.find(a, 0, 0)->value(), snapshot);
  // Another storage with the same study and trial ids misses, as does another study id.
  EXPECT_FALSE(cache.find(b, 0, 0)->has_value());
  EXPECT_FALSE(cache.find(a, 1, 0)->has_value());
  // A null snapshot marks a start-up trial. find returns it as a present optional holding nullptr,
  // unlike nullopt for no entry.
  ASSERT_TRUE(cache.insert(a, 0, 1, nullptr).ok());
  EXPECT_EQ(cache.find(a, 0, 1)->value(), nullptr);  // an entry without a snapshot still counts
  ASSERT_TRUE(cache.remove(a, 0, 0).ok());
  EXPECT_FALSE(cache.find(a, 0, 0)->has_value());
}

}  // namespace
}  // namespace corvane
