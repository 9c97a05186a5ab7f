/*
 * Tests of the NSGA-II sampler, driven through a Study over fresh in-memory storages: setting
 * checks, generation membership, elitist parent choice, crossover, stored parent lists, seeding,
 * several studies and several workers, constraints, and a ZDT1 run against random search. The
 * helpers turn every failed Result or Status into an exception, which gtest reports as a failure
 * of the running test. ask_xy and run_xy make trials with two parameters in [0, 1]. trial_attr,
 * stored_parents and all_trials read the sampler's bookkeeping back straight from the storage, so
 * tests check what other workers would see rather than the sampler's memory.
 */
#include "sampler/nsgaii/sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/in_memory_storage.h"
#include "core/multi_objective/hypervolume.h"
#include "core/random_sampler.h"
#include "core/study.h"
#include "sampler/nsgaii/attrs.h"

namespace corvane {
namespace {

// The one distribution used for x, y and the ZDT1 variables, so an inherited value can be compared
// with a parent's by exact equality.
const Distribution kUnit = FloatDistribution{0, 1, std::nullopt, false};
const std::vector<Direction> kMin1 = {Direction::kMinimize};

// Defaults that each test overrides through designated initializers; a nullopt seed makes
// make_sampler call make instead of seed_from_u64.
struct Settings {
  std::size_t population_size = 4;
  std::optional<double> mutation_prob = std::nullopt;
  double crossover_prob = 0.9;
  double swapping_prob = 0.5;
  std::optional<std::uint64_t> seed = 1;
};

// Throws on refused settings, so tests of refused settings call the factories themselves instead.
std::shared_ptr<NSGAIISampler> make_sampler(const Settings& s) {
  auto sampler = s.seed ? NSGAIISampler::seed_from_u64(*s.seed, s.population_size, s.mutation_prob, s.crossover_prob,
                                                       s.swapping_prob)
                        : NSGAIISampler::make(s.population_size, s.mutation_prob, s.crossover_prob, s.swapping_prob);
  if (!sampler) throw std::runtime_error(sampler.error().to_string());
  return *sampler;
}

// Defaults to one minimised objective, which the single-objective selection tests rely on.
Study make_study(SharedStorage storage, SharedSampler sampler, const std::string& name = "study",
                 std::vector<Direction> directions = kMin1) {
  auto study = create_study(name, std::move(storage), std::move(sampler), std::move(directions));
  if (!study) throw std::runtime_error(study.error().to_string());
  return std::move(*study);
}

template <typename T>
T unwrap(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

void check(const Status& s) {
  if (!s) throw std::runtime_error(s.error().to_string());
}
// Overload for tell, whose result carries a trial reference rather than a bare status.
void check(const Result<TrialRef>& told) {
  if (!told) throw std::runtime_error(told.error().to_string());
}

// Asks a trial and suggests x and y in [0, 1]; returns the trial with its values.
struct Asked {
  Trial trial;
  double x;
  double y;
};

// Suggests x before y; when the sampler inherited values, suggest returns the relative value
// rather than a new draw.
Asked ask_xy(const Study& study) {
  Trial trial = unwrap(study.ask());
  double x = unwrap(trial.suggest("x", kUnit));
  double y = unwrap(trial.suggest("y", kUnit));
  return {std::move(trial), x, y};
}

// One trial of the objective x + y, minimised.
Asked run_xy(const Study& study) {
  Asked a = ask_xy(study);
  check(study.tell(a.trial.number(), TrialStateValues::complete({a.x + a.y})));
  return a;
}

// Returns nullopt when the system attribute is absent; the guard is released on return, so no lock
// is held across later study calls.
std::optional<std::string> trial_attr(const SharedStorage& storage, std::uint32_t trial_id, std::string_view key) {
  auto guard = storage->write();
  const PersistedTrial* trial = unwrap(guard->get_trial(trial_id));
  auto it = trial->attrs.find(AttrKey::system(key));
  if (it == trial->attrs.end()) return std::nullopt;
  return it->second;
}

// The generation as the stored decimal text, e.g. "0", which is why tests compare against strings.
std::optional<std::string> generation_of(const Study& study, std::uint32_t trial_id) {
  return trial_attr(study.storage(), trial_id, nsgaii::kGenerationKey);
}

// The stored parents of `generation` as trial records, or nullopt when no list is stored.
std::optional<std::vector<PersistedTrial>> stored_parents(const Study& study, std::uint32_t generation) {
  // Returns nullopt only for an absent list; unreadable text or an unknown id throws through
  // unwrap, so tests that store such lists must not call this.
  auto guard = study.storage()->write();
  auto text = guard->get_study_attr(study.study_id(), nsgaii::parent_key(generation));
  if (!text) return std::nullopt;
  std::vector<PersistedTrial> parents;
  for (std::uint32_t id : unwrap(nsgaii::parse_parent_list(*text))) parents.push_back(*unwrap(guard->get_trial(id)));
  return parents;
}

// Skips empty slots, so the result holds only trials the storage still returns.
std::vector<PersistedTrial> all_trials(const Study& study) {
  auto guard = study.storage()->write();
  std::vector<PersistedTrial> out;
  for (const auto& slot : *unwrap(guard->get_trials(study.study_id()))) {
    if (slot) out.push_back(*slot);
  }
  return out;
}

// Writes raw text as generation `generation`'s parent list, bypassing the sampler, to test how it
// treats foreign lists.
void set_study_attr(const Study& study, std::uint32_t generation, const std::string& text) {
  auto guard = study.storage()->write();
  AttrMap attrs;
  attrs.emplace(nsgaii::parent_key(generation), text);
  check(guard->set_study_attrs(study.study_id(), std::move(attrs), false));
}

TEST(NSGAIISamplerTest, RefusesSettingsItCannotSampleWith) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Settings settings;
    const char* message_part;  // empty when the settings are accepted
  };
  // Both ends of [0, 1] and a population of 2 must be accepted; NaN and infinities must be refused
  // like out-of-range numbers.
  const Case cases[] = {
      {"population 0", {.population_size = 0}, "population_size must be at least 2"},
      {"population 1", {.population_size = 1}, "population_size must be at least 2"},
      {"population 2", {.population_size = 2}, ""},
      {"probabilities at the ends", {.mutation_prob = 0, .crossover_prob = 1, .swapping_prob = 0}, ""},
      {"mutation above 1", {.mutation_prob = 1.5}, "mutation_prob must be a number in [0, 1], but got 1.5"},
      {"mutation NaN", {.mutation_prob = kNaN}, "mutation_prob must be a number in [0, 1], but got NaN"},
      {"crossover negative", {.crossover_prob = -0.1}, "crossover_prob must be a number in [0, 1], but got -0.1"},
      {"crossover NaN", {.crossover_prob = kNaN}, "crossover_prob"},
      {"swapping above 1", {.swapping_prob = 1.0000001}, "swapping_prob"},
      {"swapping infinite", {.swapping_prob = -std::numeric_limits<double>::infinity()}, "swapping_prob"},
  };
  for (const Case& c : cases) {
    // Both factories are tried, since each one must refuse the same settings.
    for (bool seeded : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (seeded ? " seeded" : " unseeded"));
      const Settings& s = c.settings;
      auto sampler =
          seeded
              ? NSGAIISampler::seed_from_u64(3, s.population_size, s.mutation_prob, s.crossover_prob, s.swapping_prob)
              : NSGAIISampler::make(s.population_size, s.mutation_prob, s.crossover_prob, s.swapping_prob);
      if (std::string(c.message_part).empty()) {
        EXPECT_TRUE(sampler) << sampler.error().to_string();
        continue;
      }
      ASSERT_FALSE(sampler);
      EXPECT_EQ(sampler.error().kind(), ErrorKind::kSamplerError);
      // Only a substring of the message is checked, so short parts such as "crossover_prob" match
      // whatever value is reported.
      EXPECT_NE(sampler.error().message().find(c.message_part), std::string::npos) << sampler.error().message();
    }
  }
}

TEST(NSGAIISamplerTest, FirstGenerationIsDrawnIndependentlyThenChildrenCopyAParent) {
  // With mutation 0 and crossover 0 a child copies its first parent unchanged, so its values can
  // be matched exactly.
  auto sampler = make_sampler({.population_size = 3, .mutation_prob = 0, .crossover_prob = 0});
  Study study = make_study(InMemoryStorage::make_shared(), sampler);
  // Asked together: every trial asked while generation 0 is not full belongs to it.
  std::vector<Asked> first;
  for (int i = 0; i < 3; ++i) {
    first.push_back(ask_xy(study));
    // Generation 0 is sampled uniformly, so no relative values are offered.
    EXPECT_TRUE(first.back().trial.relative_params().empty());
    EXPECT_EQ(generation_of(study, first.back().trial.trial_id()), "0");
  }
  for (const Asked& a : first) check(study.tell(a.trial.number(), TrialStateValues::complete({a.x + a.y})));

  // Three complete trials fill generation 0 (population 3), so this ask opens generation 1 and
  // stores its parent list.
  Asked child = ask_xy(study);
  EXPECT_EQ(generation_of(study, child.trial.trial_id()), "1");
  EXPECT_EQ(child.trial.relative_params().size(), 2u);
  auto parents = stored_parents(study, 1);
  ASSERT_TRUE(parents);
  ASSERT_EQ(parents->size(), 3u);
  bool copies_a_parent = false;
  for (const PersistedTrial& p : *parents) {
    EXPECT_EQ(generation_of(study, p.trial_id), "0");
    // Exact equality holds because copied values are never redrawn when mutation is 0.
    copies_a_parent = copies_a_parent || (p.params.at("x") == child.x && p.params.at("y") == child.y);
  }
  EXPECT_TRUE(copies_a_parent);
}

TEST(NSGAIISamplerTest, ParentsAreTheBestOfThePreviousGenerationAndItsParents) {
  const std::size_t p = 4;
  Study study = make_study(InMemoryStorage::make_shared(), make_sampler({.population_size = p}));
  // 4p + 1 trials: four full generations of p, plus one more ask that stores generation 4's
  // parents.
  for (std::size_t i = 0; i < 4 * p + 1; ++i) run_xy(study);
  std::vector<PersistedTrial> trials = all_trials(study);

  std::set<std::uint32_t> previous_parents;
  for (std::uint32_t g = 1; g <= 4; ++g) {
    SCOPED_TRACE(g);
    auto parents = stored_parents(study, g);
    ASSERT_TRUE(parents);
    ASSERT_EQ(parents->size(), p);
    // The candidates: the complete trials of generation g - 1 and the parents of generation g - 1.
    std::vector<double> candidates;
    for (const PersistedTrial& t : trials) {
      // previous_parents is empty for g = 1, so the candidates there are generation 0 alone.
      if (previous_parents.count(t.trial_id) ||
          (t.state.is_complete() && generation_of(study, t.trial_id) == std::to_string(g - 1))) {
        candidates.push_back(t.state.values()[0]);
      }
    }
    std::sort(candidates.begin(), candidates.end());
    // Keeping the p smallest objective values gives the expected choice; values are compared, not
    // ids, so equal objectives cannot make the test depend on which tied trial was picked.
    candidates.resize(p);
    std::vector<double> chosen;
    // Replaced by this generation's parents, which become candidates for generation g + 1.
    previous_parents.clear();
    for (const PersistedTrial& t : *parents) {
      chosen.push_back(t.state.values()[0]);
      previous_parents.insert(t.trial_id);
    }
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(chosen, candidates);
  }
}

TEST(NSGAIISamplerTest, CrossoverTakesEachValueFromOneOfTheTwoParents) {
  // Crossover always happens and mutation never does, so every child value must equal one parent's
  // value.
  auto sampler = make_sampler({.population_size = 2, .mutation_prob = 0, .crossover_prob = 1, .swapping_prob = 0.5});
  Study study = make_study(InMemoryStorage::make_shared(), sampler);
  run_xy(study);
  run_xy(study);
  std::vector<Asked> children;
  for (int i = 0; i < 10; ++i) children.push_back(ask_xy(study));  // not told: generation 1 stays open
  auto parents = stored_parents(study, 1);
  ASSERT_TRUE(parents);
  ASSERT_EQ(parents->size(), 2u);
  bool mixed = false;
  for (const Asked& child : children) {
    ASSERT_EQ(child.trial.relative_params().size(), 2u);
    int from_first = 0;
    for (auto [name, value] : {std::pair<std::string, double>{"x", child.x}, {"y", child.y}}) {
      bool first = (*parents)[0].params.at(name) == value;
      EXPECT_TRUE(first || (*parents)[1].params.at(name) == value) << name;
      from_first += first;
    }
    // A child with exactly one value from the first parent shows that values were mixed rather
    // than copied whole.
    mixed = mixed || from_first == 1;
  }
  EXPECT_TRUE(mixed);
}

// A value another program stored that the distribution does not hold is never handed on to a child: the
// parameter is drawn anew, and the others are still inherited.
TEST(NSGAIISamplerTest, ChildrenInheritOnlyValuesTheDistributionHolds) {
  // Two choices, so the stored index 7 lies outside the distribution.
  const Distribution two_choices = CategoricalDistribution{2};
  struct Case {
    const char* name;
    std::string param;
    double value;
  };
  const Case cases[] = {{"beyond_the_range", "x", 5.0},
                        {"nan", "x", std::numeric_limits<double>::quiet_NaN()},
                        {"index_beyond_the_choices", "c", 7.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sampler = make_sampler({.population_size = 2, .mutation_prob = 0, .crossover_prob = 0});
    Study study = make_study(InMemoryStorage::make_shared(), sampler);
    for (int i = 0; i < 2; ++i) {
      Trial trial = unwrap(study.ask());
      // Only the first trial gets the bad value, written straight into the storage, and that
      // parameter is not suggested for it below.
      if (i == 0) {
        auto guard = study.storage()->write();
        check(guard->set_trial_param(trial.trial_id(), c.param, c.param == "c" ? two_choices : kUnit, c.value));
      }
      for (const auto& [name, distribution] : {std::pair{"x", kUnit}, std::pair{"c", two_choices}}) {
        if (!(i == 0 && name == c.param)) unwrap(trial.suggest(name, distribution));
      }
      // With population 2 both trials become parents regardless of their objectives 0 and 1.
      check(study.tell(trial.number(), TrialStateValues::complete({1.0 * i})));
    }
    Trial child = unwrap(study.ask());
    EXPECT_EQ(generation_of(study, child.trial_id()), "1");
    EXPECT_FALSE(child.relative_params().contains(c.param));
    // Only the parameter with a usable value in both parents is inherited.
    EXPECT_EQ(child.relative_params().size(), 1u);
    const double x = unwrap(child.suggest("x", kUnit));
    const double choice = unwrap(child.suggest("c", two_choices));
    // The redrawn parameter must still lie within its distribution.
    EXPECT_TRUE(x >= 0 && x <= 1) << x;
    EXPECT_TRUE(choice == 0 || choice == 1) << choice;
  }
}

std::vector<std::pair<double, double>> run_points(std::optional<std::uint64_t> seed) {
  // 30 trials of population 4 run through several generations, so crossover and mutation draws
  // enter the compared points.
  Study study = make_study(InMemoryStorage::make_shared(), make_sampler({.population_size = 4, .seed = seed}));
  std::vector<std::pair<double, double>> points;
  for (int i = 0; i < 30; ++i) {
    Asked a = run_xy(study);
    points.emplace_back(a.x, a.y);
  }
  return points;
}

TEST(NSGAIISamplerTest, ReproducibleFromItsSeed) {
  EXPECT_EQ(run_points(7), run_points(7));
  EXPECT_NE(run_points(7), run_points(8));
  // Unseeded samplers start from the same key, so two of them must agree, yet differ from a seeded
  // one.
  EXPECT_EQ(run_points(std::nullopt), run_points(std::nullopt));
  EXPECT_NE(run_points(std::nullopt), run_points(7));
}

// One sampler object may serve several studies; each keeps its own generations, even when two
// storages give their studies the same id.
TEST(NSGAIISamplerTest, SeveralStudiesKeepTheirOwnGenerations) {
  auto sampler = make_sampler({.population_size = 2});
  SharedStorage storage_a = InMemoryStorage::make_shared();
  Study a = make_study(storage_a, sampler, "a");
  Study a2 = make_study(storage_a, sampler, "a2");
  Study b = make_study(InMemoryStorage::make_shared(), sampler, "b");
  // Both storages are fresh and give their first study the same id, so only the storage can tell a
  // and b apart in the sampler's map.
  ASSERT_EQ(a.study_id(), b.study_id());
  // The other studies hold more trials than `a`, none complete, so nothing of theirs fills a generation.
  for (const Study* other : {&a2, &b}) {
    // Failed trials are never members, so five of them leave these studies in generation 0.
    for (int i = 0; i < 5; ++i) check(other->tell(ask_xy(*other).trial.number(), TrialStateValues::fail()));
  }
  run_xy(a);
  run_xy(a);
  // Two complete trials fill a's generation 0, so the third is in generation 1.
  Asked in_a = run_xy(a);
  EXPECT_EQ(generation_of(a, in_a.trial.trial_id()), "1");
  for (const Study* other : {&a2, &b}) {
    // a2 shares a's storage and sampler yet still starts at generation 0.
    Asked first = run_xy(*other);
    EXPECT_EQ(generation_of(*other, first.trial.trial_id()), "0");
    EXPECT_TRUE(first.trial.relative_params().empty());
  }
}

// Two sampler objects stand for two processes sharing one storage: each learns of the trials the
// other finishes.
TEST(NSGAIISamplerTest, WorkersSharingAStorageAdvanceTogether) {
  SharedStorage storage = InMemoryStorage::make_shared();
  Study one = make_study(storage, make_sampler({.population_size = 2, .seed = 1}));
  // Attaches a second Study object, with its own sampler and trial queue, to the same stored
  // study.
  Study two(one.name(), one.directions(), storage, make_sampler({.population_size = 2, .seed = 2}),
            InMemoryTrialQueue::make_shared(), one.study_id());
  run_xy(two);
  run_xy(one);
  // Sampler two's memory never saw one's trial, yet it reads both completions from the storage and
  // opens generation 1.
  Asked next_in_two = run_xy(two);
  Asked next_in_one = run_xy(one);
  EXPECT_EQ(generation_of(one, next_in_two.trial.trial_id()), "1");
  EXPECT_EQ(generation_of(one, next_in_one.trial.trial_id()), "1");
  // Generation 1 was filled by those two; both workers now ask in generation 2.
  EXPECT_EQ(generation_of(one, run_xy(two).trial.trial_id()), "2");
  EXPECT_EQ(generation_of(one, run_xy(one).trial.trial_id()), "2");
}

// A generation fills only with trials stored as complete: failed and pruned ones, and a trial whose
// complete state could not be written, are never members.
TEST(NSGAIISamplerTest, OnlyTrialsStoredCompleteJoinAGeneration) {
  Study study = make_study(InMemoryStorage::make_shared(), make_sampler({.population_size = 2}));
  Asked failed = ask_xy(study);
  // The failed trial takes no place in generation 0.
  check(study.tell(failed.trial.number(), TrialStateValues::fail()));
  Asked pruned = ask_xy(study);
  check(study.tell(pruned.trial.number(), TrialStateValues::pruned()));
  // Telling a finished trial complete reaches the sampler but fails to store.
  EXPECT_FALSE(study.tell(failed.trial.number(), TrialStateValues::complete({0.5})));
  run_xy(study);
  // Only one complete member so far, so generation 0 is still open.
  EXPECT_EQ(generation_of(study, ask_xy(study).trial.trial_id()), "0");

  // The trial asked just now is running; completing one more fills generation 0.
  run_xy(study);
  Asked child = ask_xy(study);
  EXPECT_EQ(generation_of(study, child.trial.trial_id()), "1");
  auto parents = stored_parents(study, 1);
  ASSERT_TRUE(parents);
  for (const PersistedTrial& p : *parents) EXPECT_TRUE(p.state.is_complete());
}

TEST(NSGAIISamplerTest, DiscardedMembersAreLeftOut) {
  // The storage is made to apply discards, so discard_trials below takes effect on what the
  // sampler reads.
  Study study = make_study(InMemoryStorage::make_shared(/*apply_discard=*/true), make_sampler({.population_size = 2}));
  std::vector<Asked> first;
  // All three are asked before any is told, so all belong to generation 0 although it holds only
  // 2.
  for (int i = 0; i < 3; ++i) first.push_back(ask_xy(study));
  for (const Asked& a : first) check(study.tell(a.trial.number(), TrialStateValues::complete({a.x + a.y})));
  {
    auto guard = study.storage()->write();
    check(guard->discard_trials({first[1].trial.trial_id()}));
  }
  Asked child = ask_xy(study);
  EXPECT_EQ(generation_of(study, child.trial.trial_id()), "1");
  auto parents = stored_parents(study, 1);
  ASSERT_TRUE(parents);
  std::set<std::uint32_t> ids;
  for (const PersistedTrial& p : *parents) ids.insert(p.trial_id);
  // The discarded trial is missing, and the other two are exactly the parents.
  EXPECT_EQ(ids, (std::set<std::uint32_t>{first[0].trial.trial_id(), first[2].trial.trial_id()}));
}

TEST(NSGAIISamplerTest, StoredParentLists) {
  auto settings = Settings{.population_size = 2, .mutation_prob = 0, .crossover_prob = 0};
  // Mutation and crossover are 0, so every child copies its first parent exactly.
  Study study = make_study(InMemoryStorage::make_shared(), make_sampler(settings));
  std::vector<Asked> first;
  // Two trials fill generation 0; the third is asked in generation 1 and stores its parent list.
  for (int i = 0; i < 3; ++i) first.push_back(run_xy(study));
  // Captures `first` by reference, so after the sort below id(i) names the i-th trial in sorted
  // order.
  auto id = [&](int i) { return std::to_string(first[i].trial.trial_id()); };

  // Unreadable: the ask fails and says why.
  for (const char* text : {"[1, 2.5]", "{}", "[-1]"}) {
    SCOPED_TRACE(text);
    set_study_attr(study, 1, text);
    auto trial = study.ask();
    ASSERT_FALSE(trial);
    EXPECT_EQ(trial.error().kind(), ErrorKind::kStorageError);
    EXPECT_TRUE(trial.error().message().starts_with("Invalid NSGA-II parent cache: "));
  }

  // Unusable (wrong length, repeated id, unknown id): recomputed and overwritten.
  for (std::string text : {"[" + id(0) + "]", "[" + id(0) + "," + id(0) + "]", "[" + id(0) + ",999]"}) {
    SCOPED_TRACE(text);
    set_study_attr(study, 1, text);
    // Left untold, so generation 1 stays open and the next ask uses the same parent list again.
    ask_xy(study);
    auto parents = stored_parents(study, 1);
    ASSERT_TRUE(parents);
    ASSERT_EQ(parents->size(), 2u);
    EXPECT_NE((*parents)[0].trial_id, (*parents)[1].trial_id);
  }

  // Usable: taken as it stands, even though the selection would have chosen otherwise.
  std::sort(first.begin(), first.end(), [](const Asked& a, const Asked& b) { return a.x + a.y > b.x + b.y; });
  const std::string worst_two = "[" + id(0) + "," + id(1) + "]";
  set_study_attr(study, 1, worst_two);
  for (int i = 0; i < 5; ++i) {
    Asked child = ask_xy(study);
    bool copies = false;
    // The child must copy one of the two stored parents.
    for (int j = 0; j < 2; ++j) copies = copies || (child.x == first[j].x && child.y == first[j].y);
    EXPECT_TRUE(copies);
  }
  auto guard = study.storage()->write();
  // A usable list is read as it stands and never rewritten.
  EXPECT_EQ(unwrap(guard->get_study_attr(study.study_id(), nsgaii::parent_key(1))), worst_two);
}

// No parameter is suggested, so the search space is empty, yet every ask still fixes a generation.
TEST(NSGAIISamplerTest, EmptySearchSpaceStillAdvancesGenerations) {
  Study study = make_study(InMemoryStorage::make_shared(), make_sampler({.population_size = 2}));
  std::vector<std::string> generations;
  for (int i = 0; i < 5; ++i) {
    Trial trial = unwrap(study.ask());
    EXPECT_TRUE(trial.relative_params().empty());
    generations.push_back(generation_of(study, trial.trial_id()).value_or("<none>"));
    check(study.tell(trial.number(), TrialStateValues::complete({static_cast<double>(i)})));
  }
  // Population 2: trials 0 and 1 fill generation 0, trials 2 and 3 generation 1, and trial 4 opens
  // generation 2.
  EXPECT_EQ(generations, (std::vector<std::string>{"0", "0", "1", "1", "2"}));
}

TEST(NSGAIISamplerTest, PoisonedStorageLockIsReported) {
  auto sampler = make_sampler({});
  SharedStorage storage = InMemoryStorage::make_shared();
  Study study = make_study(storage, sampler);
  try {
    // The guard is destroyed while the exception unwinds; the test expects that to leave the
    // storage lock poisoned.
    auto guard = storage->write();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  SamplerContext context{kMin1, study.study_id(), 0, 0};
  // Called directly with an empty search space, so the only error it can meet is the poisoned
  // lock.
  auto values = sampler->sample_joint(context, storage, {});
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().kind(), ErrorKind::kUnexpected);
}

TEST(NSGAIISamplerTest, InfeasibleTrialsDoNotBecomeParentsWhileFeasibleOnesSuffice) {
  Study study = make_study(InMemoryStorage::make_shared(), make_sampler({.population_size = 4}));
  // 41 trials: ten full generations of 4, plus one ask that stores generation 10's parents.
  for (int i = 0; i < 41; ++i) {
    Asked a = ask_xy(study);
    // Feasible when x >= 0.5; the objective alone would prefer small x.
    check(a.trial.set_constraints({{"c", 0.5 - a.x}}));
    check(study.tell(a.trial.number(), TrialStateValues::complete({a.x + a.y})));
  }
  // Early generations are left unchecked, since they may lack enough feasible trials.
  for (std::uint32_t g = 5; g <= 10; ++g) {
    SCOPED_TRACE(g);
    auto parents = stored_parents(study, g);
    ASSERT_TRUE(parents);
    for (const PersistedTrial& p : *parents) EXPECT_GE(p.params.at("x"), 0.5);
  }
}

// ZDT1 with 10 variables in [0, 1]: a convex front f2 = 1 - sqrt(f1) reached when x1..x9 are 0.
double zdt1_hypervolume(SharedSampler sampler) {
  Study study = make_study(InMemoryStorage::make_shared(), std::move(sampler), "zdt1",
                           {Direction::kMinimize, Direction::kMinimize});
  std::vector<std::vector<double>> points;
  for (int i = 0; i < 500; ++i) {
    Trial trial = unwrap(study.ask());
    std::vector<double> x;
    for (int j = 0; j < 10; ++j) x.push_back(unwrap(trial.suggest("x" + std::to_string(j), kUnit)));
    double sum = 0;
    for (int j = 1; j < 10; ++j) sum += x[j];
    // With nine summed variables this is 1 + sum, so g lies in [1, 10] and reaches 1 only on the
    // front.
    double g = 1 + 9 * sum / 9;
    double f1 = x[0], f2 = g * (1 - std::sqrt(f1 / g));
    check(study.tell(trial.number(), TrialStateValues::complete({f1, f2})));
    points.push_back({f1, f2});
  }
  // Every point has f1 <= 1 and f2 <= g <= 10, so the reference lies beyond all of them.
  const double reference[] = {1.1, 11.0};
  return multi_objective::compute_hypervolume_with(multi_objective::row_views(points), reference, false);
}

TEST(NSGAIISamplerTest, Zdt1FrontBeatsRandomSearch) {
  // Three seeds, each giving both samplers the same seed.
  for (std::uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    double nsgaii = zdt1_hypervolume(make_sampler({.population_size = 20, .seed = seed}));
    double random = zdt1_hypervolume(RandomSampler::seed_from_u64(seed));
    // Of the 11.77 that the true front dominates, random search leaves about 2.3 uncovered.
    EXPECT_GT(nsgaii, random + 1.0);
  }
}

}  // namespace
}  // namespace corvane
