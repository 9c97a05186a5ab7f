/*
 * Tests for TpeSampler and the split and weight helpers it uses. Most tests drive a whole study
 * through `optimise`, which asks a trial, suggests each parameter, computes the objective and
 * tells the result, so every trial after start-up is sampled from the trials finished before it.
 * Others fill an in-memory storage with `add_trial` and call the sampler's methods directly with a
 * hand-built SamplerContext. The split and estimator tests skip storage and build a
 * TpeObservationSet row by row. Seeds are fixed throughout, so the asserted values do not vary
 * between runs.
 */
#include "sampler/tpe/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "core/study.h"
#include "sampler/tpe/tpe_test_util.h"

namespace corvane {
namespace {

using tpe_test::add_trial;
using tpe_test::create_study;

// Starts `best`'s running minimum, and supplies the infinite objective values in the split cases.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Both ranges hold the bowl's minimum at (1, -2), so a search can reach it.
const Distribution kX = FloatDistribution{-5.0, 5.0, std::nullopt, false};
const Distribution kY = FloatDistribution{-5.0, 5.0, std::nullopt, false};

// The default of 10 start-up trials matches TpeSamplerConfig. Tests that pass 0 reach the
// estimator as soon as the storage holds any rows.
std::shared_ptr<TpeSampler> tpe(std::optional<std::uint64_t> seed, std::size_t n_startup = 10,
                                std::optional<bool> multivariate = std::nullopt) {
  return TpeSampler::from_config({seed, n_startup, multivariate});
}

// A smooth bowl with its minimum 0 at (1, -2).
double bowl(double x, double y) { return (x - 1) * (x - 1) + (y + 2) * (y + 2); }

// Entry i of `params` and of `values` both belong to the i-th asked trial. A run that stopped
// early holds only the trials it finished.
struct StudyRun {
  std::vector<ParamValues> params;
  std::vector<std::vector<double>> values;
};

// Runs n trials through the study loop: each suggests `space` in order and reports `objective`.
StudyRun optimise(const SharedSampler& sampler, int n, const SearchSpace& space,
                  const std::function<std::vector<double>(const ParamValues&)>& objective,
                  std::size_t n_objectives = 1) {
  // A fresh in-memory storage on each call, so two runs never see each other's trials.
  Result<Study> study = create_study("s", InMemoryStorage::make_shared(), sampler,
                                     std::vector<Direction>(n_objectives, Direction::kMinimize));
  EXPECT_TRUE(study.ok());
  StudyRun run;
  for (int i = 0; i < n; ++i) {
    Result<Trial> trial = study->ask();
    EXPECT_TRUE(trial.ok()) << trial.error().to_string();
    if (!trial) return run;
    ParamValues params;
    for (const auto& [name, distribution] : space) {
      Result<double> v = trial->suggest(name, distribution);
      EXPECT_TRUE(v.ok()) << v.error().to_string();
      if (!v) return run;
      params[name] = *v;
    }
    std::vector<double> values = objective(params);
    // Telling the trial as complete makes its row usable in the snapshots of later trials.
    EXPECT_TRUE(study->tell(trial->number(), TrialStateValues::complete(values)).ok());
    run.params.push_back(std::move(params));
    run.values.push_back(std::move(values));
  }
  return run;
}

std::vector<double> bowl_objective(const ParamValues& p) { return {bowl(p.at("x"), p.at("y"))}; }

// The smallest first objective over the run, or +inf for a run with no trials.
double best(const StudyRun& run) {
  double b = kInf;
  for (const auto& v : run.values) b = std::min(b, v[0]);
  return b;
}

// Runs each sampler for 30 trials, so 20 of them come from the estimator after the 10 start-up
// trials. Identical seeds must give identical parameters. Unseeded samplers must repeat each other
// as well, as TpeSamplerConfig states.
TEST(TpeSamplerTest, SameSeedGivesTheSameValues) {
  const SearchSpace space = {
      {"x", kX}, {"y", kY}, {"k", IntDistribution{1, 64, 1, true}}, {"c", CategoricalDistribution{3}}};
  // Adding the categorical index to the objective makes `c` matter, so its sampled value affects
  // which rows go below.
  auto objective = [](const ParamValues& p) { return std::vector<double>{bowl(p.at("x"), p.at("y")) + p.at("c")}; };
  // With one objective, nullopt turns joint sampling on and false turns it off, so both paths are
  // covered.
  for (std::optional<bool> multivariate : {std::optional<bool>(), std::optional<bool>(false)}) {
    SCOPED_TRACE(multivariate.has_value() ? "independent" : "joint");
    const StudyRun a = optimise(tpe(7, 10, multivariate), 30, space, objective);
    const StudyRun b = optimise(tpe(7, 10, multivariate), 30, space, objective);
    EXPECT_EQ(a.params, b.params);
    const StudyRun unseeded_a = optimise(tpe(std::nullopt, 10, multivariate), 30, space, objective);
    const StudyRun unseeded_b = optimise(tpe(std::nullopt, 10, multivariate), 30, space, objective);
    EXPECT_EQ(unseeded_a.params, unseeded_b.params);
    const StudyRun other = optimise(tpe(8, 10, multivariate), 30, space, objective);
    // A different seed must change at least one value across the 30 trials.
    EXPECT_NE(a.params, other.params);
  }
}

// Start-up draws come from a random sampler seeded by the TPE generator's first output, so they are
// exactly that sampler's draws, in suggest order.
TEST(TpeSamplerTest, StartupTrialsAreTheRandomSamplersDraws) {
  const StudyRun run = optimise(tpe(3), 12, {{"x", kX}, {"y", kY}}, bowl_objective);
  // Seeded exactly as the TpeSampler constructor seeds its start-up sampler. Each trial suggests x
  // and then y, so the reference draws in the same order.
  RandomSampler reference(Rng::seed_from_u64(Rng::seed_from_u64(3).next_u64()));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run.params[i].at("x"), *reference.sample(kX));
    EXPECT_EQ(run.params[i].at("y"), *reference.sample(kY));
  }
  // Trial 10 is the first with 10 usable trials, so TPE samples it, and its x is expected to
  // differ from the reference's next draw.
  EXPECT_NE(run.params[10].at("x"), *reference.sample(kX));
}

// A quality check with a generous bound, not a timing: after start-up, TPE homes in on the minimum of a
// smooth function far better than random search over the same number of trials.
TEST(TpeSamplerTest, BeatsRandomSearchOnASmoothFunction) {
  const SearchSpace space = {{"x", kX}, {"y", kY}};
  for (std::optional<bool> multivariate : {std::optional<bool>(), std::optional<bool>(false)}) {
    SCOPED_TRACE(multivariate.has_value() ? "independent" : "joint");
    double tpe_total = 0, random_total = 0;
    int tpe_wins = 0;
    for (std::uint64_t seed = 0; seed < 5; ++seed) {
      // Both samplers get the same seed and 60 trials, which compares search quality rather than
      // luck with one seed.
      const double t = best(optimise(tpe(seed, 10, multivariate), 60, space, bowl_objective));
      const double r = best(optimise(RandomSampler::seed_from_u64(seed), 60, space, bowl_objective));
      tpe_total += t;
      random_total += r;
      tpe_wins += t < r;
    }
    // TPE must win on at least 4 of the 5 seeds, and its summed best values must be under half of
    // random search's.
    EXPECT_GE(tpe_wins, 4);
    EXPECT_LT(tpe_total, 0.5 * random_total);
  }
}

TEST(TpeSamplerTest, SingleValuedDistributionsNeedNoStorage) {
  SharedStorage storage = InMemoryStorage::make_shared();
  // After poisoning, reading this storage fails. The single-valued cases can pass only if
  // sample_independent returns before it touches storage.
  tpe_test::poison(storage);
  auto sampler = tpe(1);
  const SamplerContext context{{Direction::kMinimize}, 0, 0, 0};
  struct Case {
    const char* name;
    Distribution distribution;
    double want;
  };
  const Case cases[] = {{"float", FloatDistribution{2, 2, std::nullopt, false}, 2},
                        {"int", IntDistribution{3, 3, 1, false}, 3},
                        {"categorical", CategoricalDistribution{1}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<double> v = sampler->sample_independent(context, storage, "p", c.distribution);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, c.want);
  }
  // before_trial builds a snapshot from the storage, so here it must fail. This shows the poison
  // works and that the successes above never read storage.
  Status status = sampler->before_trial(context, storage);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::kUnexpected);
}

TEST(TpeSamplerTest, JointSamplingSwitch) {
  struct Case {
    const char* name;
    std::optional<bool> multivariate;
    std::size_t n_objectives;
    bool supported, samples;
  };
  // The two-objective default still reports joint support, yet sample_joint returns an empty map
  // there. Its parameters are then sampled independently.
  const Case cases[] = {{"default_one_objective", std::nullopt, 1, true, true},
                        {"default_two_objectives", std::nullopt, 2, true, false},
                        {"on_two_objectives", true, 2, true, true},
                        {"off", false, 1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedStorage storage = InMemoryStorage::make_shared();
    const std::uint32_t study = create_study(storage, c.n_objectives);
    for (int i = 0; i < 5; ++i) {
      // Five finished trials with x at 0, 0.5, …, 2. With zero start-up trials, TPE applies to
      // every case.
      add_trial(storage, study, {.values = std::vector<double>(c.n_objectives, 1.0 * i), .params = {{"x", 0.5 * i}}});
    }
    auto sampler = tpe(1, 0, c.multivariate);
    EXPECT_EQ(sampler->support_joint_sampling(), c.supported);
    const SamplerContext context{std::vector<Direction>(c.n_objectives, Direction::kMinimize), study, 5, 99};
    Result<ParamValues> joint = sampler->sample_joint(context, storage, {{"x", kX}});
    ASSERT_TRUE(joint.ok()) << joint.error().to_string();
    // A non-empty map only where joint sampling applies to this study.
    EXPECT_EQ(!joint->empty(), c.samples);
    // The empty search space needs nothing.
    EXPECT_TRUE(sampler->sample_joint(context, storage, {})->empty());
  }
}

TEST(TpeSamplerTest, JointSampleAnswersSingleValuedDistributionsDirectly) {
  SharedStorage storage = InMemoryStorage::make_shared();
  const std::uint32_t study = create_study(storage);
  for (int i = 0; i < 5; ++i) add_trial(storage, study, {.values = {1.0 * i}, .params = {{"x", 0.5 * i}}});
  const SamplerContext context{{Direction::kMinimize}, study, 5, 99};
  Result<ParamValues> joint =
      tpe(1, 0)->sample_joint(context, storage, {{"x", kX}, {"fixed", FloatDistribution{2, 2, std::nullopt, false}}});
  ASSERT_TRUE(joint.ok()) << joint.error().to_string();
  EXPECT_EQ(joint->at("fixed"), 2.0);
  // The estimator's draw must lie within kX's range.
  EXPECT_TRUE(joint->at("x") >= -5 && joint->at("x") <= 5);
}

// Ranges with nothing to draw from get the random sampler's answer, also once the estimator is in use:
// its refusal, or low for a negative integer step. The estimator must not be built from them.
TEST(TpeSamplerTest, RangesWithNothingToDrawFromAreTheRandomSamplersAnswer) {
  SharedStorage storage = InMemoryStorage::make_shared();
  const std::uint32_t study = create_study(storage);
  for (int i = 0; i < 3; ++i) add_trial(storage, study, {.values = {1.0 * i}, .params = {{"x", 0.5 + i}}});
  const SamplerContext context{{Direction::kMinimize}, study, 3, 99};
  struct Case {
    const char* name;
    Distribution distribution;
    std::optional<double> want;  // nullopt: refused
  };
  const Case cases[] = {{"log_float_through_zero", FloatDistribution{-1, 1, std::nullopt, true}, std::nullopt},
                        {"log_int_through_zero", IntDistribution{-5, 10, 1, true}, std::nullopt},
                        {"float_low_above_high", FloatDistribution{1, 0, std::nullopt, false}, std::nullopt},
                        {"int_step_zero", IntDistribution{1, 10, 0, false}, std::nullopt},
                        {"log_int_negative_step", IntDistribution{1, 10, -1, true}, std::nullopt},
                        {"int_negative_step", IntDistribution{1, 10, -1, false}, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sampler for each case, so every case starts from the same generator state.
    auto sampler = tpe(1, 0);
    // Both paths reach the random sampler: sample_independent through its sample_independent,
    // sample_joint through `sample`. Each must refuse with a sampler error, not build an
    // estimator.
    Result<double> independent = sampler->sample_independent(context, storage, "x", c.distribution);
    Result<ParamValues> joint = sampler->sample_joint(context, storage, {{"x", c.distribution}});
    if (c.want) {
      ASSERT_TRUE(independent.ok()) << independent.error().to_string();
      EXPECT_EQ(*independent, *c.want);
      ASSERT_TRUE(joint.ok()) << joint.error().to_string();
      EXPECT_EQ(joint->at("x"), *c.want);
    } else {
      ASSERT_FALSE(independent.ok());
      EXPECT_EQ(independent.error().kind(), ErrorKind::kSamplerError);
      ASSERT_FALSE(joint.ok());
      EXPECT_EQ(joint.error().kind(), ErrorKind::kSamplerError);
    }
  }
}

TEST(TpeSamplerTest, BelowGroupSize) {
  struct Case {
    std::size_t n, k, want;
  };
  // One objective with 300 rows gives 25 below. Two objectives with 300 rows give 30, a larger
  // below group for the same rows.
  const Case cases[] = {{0, 1, 0}, {10, 1, 1}, {11, 1, 2}, {300, 1, 25}, {300, 2, 30}};
  for (const Case& c : cases) EXPECT_EQ(tpe_n_below(c.n, c.k), c.want) << c.n << " rows, " << c.k << " objectives";
}

// Row i carries trial number i. Without explicit feasibility, every row gets a default-constructed
// one.
TpeObservationSet rows(std::vector<double> values, std::vector<multi_objective::Feasibility> feasibility = {}) {
  TpeObservationSet set;
  set.n_objectives = 1;
  for (std::size_t i = 0; i < values.size(); ++i) set.trial_numbers.push_back(static_cast<std::uint32_t>(i));
  set.objective_values = std::move(values);
  set.feasibility = feasibility.empty() ? std::vector<multi_objective::Feasibility>(set.n_rows()) : feasibility;
  return set;
}

TEST(TpeSplitTest, SingleObjective) {
  const multi_objective::Feasibility ok{true, -0.0};
  struct Case {
    const char* name;
    TpeObservationSet set;
    Direction direction;
    std::size_t n_below;
    std::vector<std::size_t> below;
  };
  // Feasible rows go below before any infeasible ones, whatever their values. Among infeasible
  // rows, the one with the smaller second field goes first. In "least_violation_fills_up", the
  // feasible row 3 (value 9) goes below, then rows 1 and 2, and row 0 stays above despite its
  // value of 1.
  const Case cases[] = {
      {"minimise", rows({5, 1, 4, 2, 3}), Direction::kMinimize, 2, {1, 3}},
      {"maximise", rows({5, 1, 4, 2, 3}), Direction::kMaximize, 2, {0, 2}},
      {"feasible_first", rows({1, 2, 9, 8}, {{false, 1}, {false, 0.5}, ok, ok}), Direction::kMinimize, 2, {2, 3}},
      {"least_violation_fills_up",
       rows({1, 2, 3, 9}, {{false, 3}, {false, 1}, {false, 2}, ok}),
       Direction::kMinimize,
       3,
       {1, 2, 3}},
      {"all_below", rows({3, 1}), Direction::kMinimize, 2, {0, 1}},
      {"ties_inside_the_groups", rows({2, 1, 2, 5, 5, 1}), Direction::kMinimize, 4, {0, 1, 2, 5}},
      {"maximise_past_both_zeros", rows({-0.0, 3, 0.0, -1}), Direction::kMaximize, 1, {1}},
      {"infinities", rows({-kInf, kInf, 0}), Direction::kMaximize, 2, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty search space: the split reads only objective values and feasibility.
    RowSplit split = split_single_objective(c.set.view({}), c.direction, c.n_below);
    EXPECT_EQ(split.below, c.below);
    // The two groups together hold as many rows as the set.
    EXPECT_EQ(split.below.size() + split.above.size(), c.set.n_rows());
  }
  // A tie across the boundary: either of the equal rows may go below, but exactly one does.
  const TpeObservationSet tied = rows({2, 1, 2, 3});
  const RowSplit split = split_single_objective(tied.view({}), Direction::kMinimize, 2);
  ASSERT_EQ(split.below.size(), 2u);
  ASSERT_EQ(split.above.size(), 2u);
  EXPECT_TRUE(std::ranges::is_sorted(split.below) && std::ranges::is_sorted(split.above));
  EXPECT_TRUE(std::ranges::binary_search(split.below, 1u));
  EXPECT_TRUE(std::ranges::binary_search(split.above, 3u));
}

// With 30 rows, the 5 oldest are ramped, over a span of 30 − 25 − 1 = 4. Row 1 gets 1 × (1 − 1/30)
// / 4 + 1/30 = 0.275, and row 4 reaches exactly 1.
TEST(TpeSplitTest, RampWeights) {
  const std::vector<double> w = tpe_ramp_weights(30);
  ASSERT_EQ(w.size(), 30u);
  const double want[] = {1.0 / 30, 0.275, 0.5166666666666667, 0.7583333333333333, 1.0};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(w[i], want[i], 1e-12) << i;
  for (int i = 5; i < 30; ++i) EXPECT_EQ(w[i], 1.0) << i;
  // With 26 rows, only the oldest row is reduced, to 1/26.
  EXPECT_EQ(tpe_ramp_weights(26)[0], 1.0 / 26);
  EXPECT_EQ(tpe_ramp_weights(26)[1], 1.0);
  // With 25 or fewer rows, every weight is 1.
  EXPECT_EQ(tpe_ramp_weights(25), std::vector<double>(25, 1.0));
}

// The split cache must not hand one study's split to another study whose rows carry the same trial
// numbers: every new in-memory storage numbers its first study and trials from 0.
TEST(TpeSplitTest, SplitCacheKeysTheStudy) {
  auto two_objective_rows = [](std::vector<double> values) {
    TpeObservationSet set;
    set.n_objectives = 2;
    // The values are stored row by row, two objectives per row. Set a's row 0 is (1, 1) and set
    // b's row 2 is (1, 1).
    set.trial_numbers = {0, 1, 2};
    set.objective_values = std::move(values);
    set.feasibility.resize(3);
    return set;
  };
  const TpeObservationSet a = two_objective_rows({1, 1, 5, 5, 6, 6});  // row 0 is best
  const TpeObservationSet b = two_objective_rows({6, 6, 5, 5, 1, 1});  // row 2 is best
  SharedStorage storage_a = InMemoryStorage::make_shared(), storage_b = InMemoryStorage::make_shared();
  const Direction directions[] = {Direction::kMinimize, Direction::kMinimize};
  SplitCache cache;
  EXPECT_EQ(cache.split(storage_a, 0, a.view({}), directions, 1)->below, std::vector<std::size_t>{0});
  EXPECT_EQ(cache.split(storage_b, 0, b.view({}), directions, 1)->below, std::vector<std::size_t>{2});
  // The same storage as the line before, but study 1 and set a's rows. It must give a's split, not
  // reuse b's answer for study 0.
  EXPECT_EQ(cache.split(storage_b, 1, a.view({}), directions, 1)->below, std::vector<std::size_t>{0});
}

// One sampler serving two studies whose storages number studies and trials alike: each trial must be
// sampled from its own study's snapshot, also when the other study's trial started in between.
TEST(TpeSamplerTest, TrialsOfStudiesInDifferentStoragesKeepTheirOwnSnapshots) {
  // Twenty finished trials just above `centre`, each valued by its distance from it, plus a
  // running trial whose id becomes the context's trial.
  auto study_near = [](double centre) {
    SharedStorage storage = InMemoryStorage::make_shared();
    const std::uint32_t study = create_study(storage);
    for (int i = 0; i < 20; ++i) {
      const double x = centre + 0.01 * i;
      add_trial(storage, study, {.values = {std::fabs(x - centre)}, .params = {{"x", x}}});
    }
    const std::uint32_t running = add_trial(storage, study, {.state = TrialState::kRunning});
    return std::pair(storage, SamplerContext{{Direction::kMinimize}, study, 20, running});
  };
  auto [storage_a, context_a] = study_near(4.0);
  auto [storage_b, context_b] = study_near(-4.0);
  // Both storages number studies and trials alike, so a cache keyed on the ids alone would confuse
  // the two trials.
  ASSERT_EQ(context_a.study_id, context_b.study_id);
  ASSERT_EQ(context_a.trial_id, context_b.trial_id);

  auto sampler = tpe(2, 0);
  ASSERT_TRUE(sampler->before_trial(context_a, storage_a).ok());
  // Both snapshots are cached before either sample is taken. If the cache ignored the storage, b's
  // entry would replace a's.
  ASSERT_TRUE(sampler->before_trial(context_b, storage_b).ok());
  Result<double> a = sampler->sample_independent(context_a, storage_a, "x", kX);
  Result<double> b = sampler->sample_independent(context_b, storage_b, "x", kX);
  ASSERT_TRUE(a.ok() && b.ok());
  // Every row of study a lies near 4 and every row of study b near −4, so each answer's sign shows
  // which snapshot was used.
  EXPECT_GT(*a, 0.0);
  EXPECT_LT(*b, 0.0);
}

// With no finished trials and no start-up, both groups are empty: each estimator is its prior alone,
// every candidate scores 0 and the first one drawn is returned.
TEST(TpeSamplerTest, EmptyGroupsReturnThePriorsFirstCandidate) {
  SharedStorage storage = InMemoryStorage::make_shared();
  const std::uint32_t study = create_study(storage);
  const SamplerContext context{{Direction::kMinimize}, study, 0, 0};
  Result<double> got = tpe(5, 0)->sample_independent(context, storage, "x", kX);
  ASSERT_TRUE(got.ok());

  // Consuming the first output, as the constructor does, leaves the generator where `sample`
  // starts drawing its candidates.
  Rng rng = Rng::seed_from_u64(5);
  rng.next_u64();  // seeds the start-up sampler
  ParzenEstimator prior = ParzenEstimator::make({}, {{"x", kX}}, {}, 1.0);
  // Built from no rows, both estimators are the same prior, so every candidate scores exactly 0.
  // In best_candidate, the floor is then 0, and the first candidate whose low end equals it wins,
  // which is index 0.
  EXPECT_EQ(*got, prior.sample(rng, TpeSampler::kCandidates)->front().at("x"));
}

// A row's values are ones its own trial's distributions hold; another program may have stored a parameter
// under a distribution other than the search space's, with values this one cannot model.
TEST(TpeSamplerTest, EstimatorLeavesOutRowsLackingAParameterOrHoldingOneItCannotModel) {
  struct Case {
    const char* name;
    Distribution y;
    ParamColumn y_values;
    std::size_t components;  // the kept rows and the prior
  };
  // `components` counts the kept rows plus one for the prior. Values outside a changed range are
  // kept, while indices outside [0, 2) and values at or below zero on a log scale are left out.
  const Case cases[] = {
      {"all_rows", kY, {0.1, 0.2, 0.3}, 4},
      {"a_row_lacks_y", kY, {0.1, std::nullopt, 0.3}, 3},
      {"index_beyond_the_choices", CategoricalDistribution{2}, {0, 1, 2}, 3},
      {"negative_index", CategoricalDistribution{2}, {0, -1, 1}, 3},
      {"not_above_zero_on_a_log_scale", FloatDistribution{0.1, 1, std::nullopt, true}, {0.5, 0.0, -1}, 2},
      {"log_integer", IntDistribution{1, 8, 1, true}, {0.0, 2, 4}, 3},
      {"outside_a_changed_range", kY, {-50, 0.2, 50}, 4},
  };
  const std::size_t all[] = {0, 1, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TpeObservationSet set = rows({1, 2, 3});
    set.param_columns["x"] = {0.1, 0.2, 0.3};
    set.param_columns["y"] = c.y_values;
    const SearchSpace xy = {{"x", kX}, {"y", c.y}};
    // All three positions are passed. With three rows the ramp leaves every weight at 1, so only
    // the left-out rows change the count.
    const ParzenEstimator estimator = TpeSampler::build_parzen_estimator(set.view(xy), all, xy, true);
    EXPECT_EQ(estimator.mixture().n_components(), c.components);
    Rng rng = Rng::seed_from_u64(3);
    // Sampling must still succeed once rows have been left out.
    EXPECT_TRUE(estimator.sample(rng, TpeSampler::kCandidates).ok());
    // The sampler drops the row from one parameter's estimator alone, too.
    const SearchSpace y = {{"y", c.y}};
    EXPECT_EQ(TpeSampler::build_parzen_estimator(set.view(y), all, y, true).mixture().n_components(), c.components);
  }
  TpeObservationSet set = rows({1, 2, 3});
  set.param_columns["x"] = {0.1, 0.2, 0.3};
  const SearchSpace xz = {{"x", kX}, {"z", kY}};
  // z has no column in the view, so no row has every parameter and only the prior remains.
  EXPECT_EQ(TpeSampler::build_parzen_estimator(set.view(xz), all, xz, true).mixture().n_components(), 1u);
}

// Several objectives, constraints, every kind of parameter, and a log integer whose step is wider than
// twice its lower bound: every value stays in its domain and the loop runs through.
TEST(TpeSamplerTest, MixedStudiesRunThrough) {
  // The step of k puts its values on the grid 1, 11, …, 991, which check_domain tests through (k −
  // 1) mod 10.
  const SearchSpace space = {{"x", kX},
                             {"step", FloatDistribution{0, 1, 0.25, false}},
                             {"k", IntDistribution{1, 991, 10, true}},
                             {"lr", FloatDistribution{1e-5, 1, std::nullopt, true}},
                             {"c", CategoricalDistribution{4}}};
  auto check_domain = [&](const StudyRun& run) {
    for (const ParamValues& p : run.params) {
      EXPECT_TRUE(p.at("x") >= -5 && p.at("x") <= 5);
      // The step grid is 0, 0.25, 0.5, 0.75, 1, and each of these is exact in binary, so fmod must
      // give exactly 0.
      EXPECT_EQ(std::fmod(p.at("step"), 0.25), 0.0);
      EXPECT_EQ(std::fmod(p.at("k") - 1, 10), 0.0) << p.at("k");
      EXPECT_TRUE(p.at("k") >= 1 && p.at("k") <= 991);
      EXPECT_TRUE(p.at("lr") >= 1e-5 && p.at("lr") <= 1);
      EXPECT_TRUE(p.at("c") == 0 || p.at("c") == 1 || p.at("c") == 2 || p.at("c") == 3);
    }
  };
  auto one = [](const ParamValues& p) {
    return std::vector<double>{p.at("x") * p.at("x") + std::log(p.at("k")) + p.at("c") + p.at("lr")};
  };
  auto two = [](const ParamValues& p) {
    return std::vector<double>{p.at("x") * p.at("x") + p.at("step"), (p.at("x") - 2) * (p.at("x") - 2) + p.at("c")};
  };
  // Five start-up trials out of 40 leave 35 for the estimator.
  const StudyRun single = optimise(tpe(11, 5), 40, space, one);
  ASSERT_EQ(single.params.size(), 40u);
  check_domain(single);
  // With two objectives, nullopt samples each parameter independently and true samples them
  // jointly, so both paths run.
  for (std::optional<bool> multivariate : {std::optional<bool>(), std::optional<bool>(true)}) {
    const StudyRun multi = optimise(tpe(11, 5, multivariate), 40, space, two, 2);
    ASSERT_EQ(multi.params.size(), 40u);
    check_domain(multi);
  }
}

}  // namespace
}  // namespace corvane
