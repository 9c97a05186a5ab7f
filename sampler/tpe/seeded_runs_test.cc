// Seeded TPE studies compared bit for bit with a record: whatever makes the sampler faster must not change
// one value it draws.
//
// Each run is a whole study through the study loop (ask, suggest every parameter, tell). Every block of ten
// trials is reduced to one 64-bit hash of the bits of its parameter values and objective values; the record
// (testdata/seeded_runs.txt) holds one line per block, so a difference is located to ten trials. After a
// change meant to alter values, record again with CORVANE_RECORD_TPE_RUNS=1 and say why in the commit. A run
// with the variable set writes the record and fails, having checked nothing, so that the variable left set
// by mistake cannot turn the check into a rewrite that passes.
//
// The runs: the studies of the sampler's reproducibility tests; 2,000-trial Branin and Hartmann-6 studies,
// joint and independent; every kind of parameter; two- and three-objective studies, one with constraints,
// so that the multi-objective split and the hypervolume subset selection are covered.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/in_memory_storage.h"
#include "core/study.h"
#include "sampler/tpe/sampler.h"

namespace corvane {
namespace {

constexpr std::size_t kBlock = 10;
const char* const kRecord = CORVANE_SOURCE_DIR "/sampler/tpe/testdata/seeded_runs.txt";

struct Outcome {
  std::vector<double> values;
  std::map<std::string, double> constraints;
};

using Objective = std::function<Outcome(const ParamValues&)>;

struct SeededRun {
  std::string name;
  TpeSamplerConfig config;
  SearchSpace space;
  Objective objective;
  std::size_t n_objectives;
  int n_trials;
  bool long_run;  // left out under the sanitizers, where it would take minutes
};

class Fnv {
 public:
  void add(std::uint64_t word) {
    for (int i = 0; i < 8; ++i) {
      hash_ = (hash_ ^ ((word >> (8 * i)) & 0xff)) * 0x100000001b3ULL;
    }
  }
  void add(double v) { add(std::bit_cast<std::uint64_t>(v)); }
  void add(const std::string& s) {
    for (unsigned char c : s) hash_ = (hash_ ^ c) * 0x100000001b3ULL;
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// One line per block of trials: "<run> <first trial of the block> <hash in hex>".
std::vector<std::string> record_of(const SeededRun& run) {
  Result<Study> study =
      corvane::create_study(run.name, InMemoryStorage::make_shared(), TpeSampler::from_config(run.config),
                            std::vector<Direction>(run.n_objectives, Direction::kMinimize));
  EXPECT_TRUE(study.ok());
  std::vector<std::string> lines;
  Fnv block;
  for (int i = 0; i < run.n_trials; ++i) {
    Result<Trial> trial = study->ask();
    EXPECT_TRUE(trial.ok()) << trial.error().to_string();
    if (!trial) return lines;
    ParamValues params;
    for (const auto& [name, distribution] : run.space) {
      Result<double> v = trial->suggest(name, distribution);
      EXPECT_TRUE(v.ok()) << v.error().to_string();
      if (!v) return lines;
      params[name] = *v;
      block.add(name);
      block.add(*v);
    }
    Outcome outcome = run.objective(params);
    for (double v : outcome.values) block.add(v);
    if (!outcome.constraints.empty()) {
      EXPECT_TRUE(trial->set_constraints({outcome.constraints.begin(), outcome.constraints.end()}).ok());
    }
    EXPECT_TRUE(study->tell(trial->number(), TrialStateValues::complete(std::move(outcome.values))).ok());
    if ((i + 1) % kBlock == 0 || i + 1 == run.n_trials) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(block.value()));
      lines.push_back(run.name + " " + std::to_string(i / kBlock * kBlock) + " " + hex);
      block = Fnv();
    }
  }
  return lines;
}

const Distribution kX = FloatDistribution{-5.0, 5.0, std::nullopt, false};

double bowl(const ParamValues& p) {
  const double x = p.at("x") - 1, y = p.at("y") + 2;
  return x * x + y * y;
}

double branin(const ParamValues& p) {
  const double x1 = p.at("x1"), x2 = p.at("x2");
  const double pi = 3.141592653589793;
  const double b = 5.1 / (4 * pi * pi), c = 5 / pi, t = 1 / (8 * pi);
  const double u = x2 - b * x1 * x1 + c * x1 - 6;
  return u * u + 10 * (1 - t) * std::cos(x1) + 10;
}

double hartmann6(const ParamValues& p) {
  static const double alpha[4] = {1.0, 1.2, 3.0, 3.2};
  static const double a[4][6] = {
      {10, 3, 17, 3.5, 1.7, 8}, {0.05, 10, 17, 0.1, 8, 14}, {3, 3.5, 1.7, 10, 17, 8}, {17, 8, 0.05, 10, 0.1, 14}};
  static const double q[4][6] = {{0.1312, 0.1696, 0.5569, 0.0124, 0.8283, 0.5886},
                                 {0.2329, 0.4135, 0.8307, 0.3736, 0.1004, 0.9991},
                                 {0.2348, 0.1451, 0.3522, 0.2883, 0.3047, 0.6650},
                                 {0.4047, 0.8828, 0.8732, 0.5743, 0.1091, 0.0381}};
  double sum = 0;
  for (int i = 0; i < 4; ++i) {
    double inner = 0;
    for (int j = 0; j < 6; ++j) {
      const double d = p.at("x" + std::to_string(j)) - q[i][j];
      inner += a[i][j] * d * d;
    }
    sum += alpha[i] * std::exp(-inner);
  }
  return -sum;
}

SearchSpace unit_cube(int d) {
  SearchSpace space;
  for (int j = 0; j < d; ++j) space.emplace("x" + std::to_string(j), FloatDistribution{0.0, 1.0, std::nullopt, false});
  return space;
}

// Every kind of parameter: plain, log and stepped floats, integers with and without step and on a log scale,
// and a categorical one.
const SearchSpace kMixedSpace = {{"f", FloatDistribution{-3.0, 3.0, std::nullopt, false}},
                                 {"flog", FloatDistribution{1e-4, 10.0, std::nullopt, true}},
                                 {"fstep", FloatDistribution{0.0, 2.0, 0.125, false}},
                                 {"i", IntDistribution{-10, 10, 1, false}},
                                 {"istep", IntDistribution{0, 100, 5, false}},
                                 {"ilog", IntDistribution{1, 1024, 1, true}},
                                 {"c", CategoricalDistribution{5}}};

double mixed(const ParamValues& p) {
  const double f = p.at("f") - 0.7, l = std::log10(p.at("flog")) + 2, s = p.at("fstep") - 1.25;
  const double i = p.at("i") - 3, k = p.at("istep") - 35, g = std::log2(p.at("ilog")) - 4;
  return f * f + l * l + s * s + 0.1 * i * i + 0.01 * k * k + g * g + (p.at("c") == 2 ? 0 : 1);
}

Outcome two_objectives_with_constraint(const ParamValues& p) {
  const double x0 = p.at("x0"), rest = p.at("x1") + p.at("x2") + p.at("x3");
  const double g = 1 + 3 * rest;
  return {{x0, g * (1 - std::sqrt(x0 / g))}, {{"c", 0.3 - x0 - p.at("x1")}}};
}

Outcome three_objectives(const ParamValues& p) {
  const double pi = 3.141592653589793;
  double g = 0;
  for (const char* name : {"x2", "x3", "x4"}) g += (p.at(name) - 0.5) * (p.at(name) - 0.5);
  const double a = p.at("x0") * pi / 2, b = p.at("x1") * pi / 2;
  return {{(1 + g) * std::cos(a) * std::cos(b), (1 + g) * std::cos(a) * std::sin(b), (1 + g) * std::sin(a)}, {}};
}

std::vector<SeededRun> runs() {
  const SearchSpace repro_space = {
      {"x", kX}, {"y", kX}, {"k", IntDistribution{1, 64, 1, true}}, {"c", CategoricalDistribution{3}}};
  const SearchSpace xy = {{"x", kX}, {"y", kX}};
  const SearchSpace branin_space = {{"x1", FloatDistribution{-5.0, 10.0, std::nullopt, false}},
                                    {"x2", FloatDistribution{0.0, 15.0, std::nullopt, false}}};
  auto single = [](double (*f)(const ParamValues&)) {
    return [f](const ParamValues& p) { return Outcome{{f(p)}, {}}; };
  };
  auto bowl_plus_c = [](const ParamValues& p) { return Outcome{{bowl(p) + p.at("c")}, {}}; };
  const std::optional<bool> joint, independent = false, always_joint = true;

  std::vector<SeededRun> all;
  for (auto [mode, multivariate] : {std::pair("joint", joint), std::pair("independent", independent)}) {
    const std::string m = mode;
    for (auto [seed_name, seed] :
         {std::pair("7", std::optional<std::uint64_t>(7)), std::pair("none", std::optional<std::uint64_t>()),
          std::pair("8", std::optional<std::uint64_t>(8))}) {
      all.push_back(
          {"same_seed_" + m + "_" + seed_name, {seed, 10, multivariate}, repro_space, bowl_plus_c, 1, 30, false});
    }
    for (std::uint64_t seed = 0; seed < 5; ++seed) {
      all.push_back(
          {"bowl_" + m + "_" + std::to_string(seed), {seed, 10, multivariate}, xy, single(bowl), 1, 60, false});
    }
    all.push_back({"branin_" + m, {0, 10, multivariate}, branin_space, single(branin), 1, 2000, true});
    all.push_back({"hartmann6_" + m, {0, 10, multivariate}, unit_cube(6), single(hartmann6), 1, 2000, true});
    all.push_back({"mixed_" + m, {3, 10, multivariate}, kMixedSpace, single(mixed), 1, 1000, true});
  }
  all.push_back({"startup", {3, 10, joint}, xy, single(bowl), 1, 12, false});
  // Few distinct points: candidates often repeat, and equal scores must go to the first of them.
  const SearchSpace choices = {
      {"a", CategoricalDistribution{3}}, {"b", CategoricalDistribution{4}}, {"n", IntDistribution{0, 3, 1, false}}};
  auto choice_cost = [](const ParamValues& p) {
    return Outcome{{(p.at("a") - 1) * (p.at("a") - 1) + (p.at("b") == 2 ? 0 : 1) + p.at("n")}, {}};
  };
  for (auto [mode, multivariate] : {std::pair("joint", joint), std::pair("independent", independent)}) {
    all.push_back({std::string("choices_") + mode, {4, 10, multivariate}, choices, choice_cost, 1, 300, false});
  }
  all.push_back(
      {"two_objectives_constrained", {5, 10, joint}, unit_cube(4), two_objectives_with_constraint, 2, 500, true});
  all.push_back({"three_objectives_joint", {6, 10, always_joint}, unit_cube(5), three_objectives, 3, 500, true});
  all.push_back({"three_objectives_independent", {6, 10, joint}, unit_cube(5), three_objectives, 3, 300, true});
  return all;
}

bool under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

std::vector<std::string> read_record() {
  std::ifstream in(kRecord);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

std::string run_of(const std::string& line) { return line.substr(0, line.find(' ')); }

TEST(TpeSeededRunsTest, EveryValueAsRecorded) {
  if (std::getenv("CORVANE_RECORD_TPE_RUNS") != nullptr) {
    std::ofstream out(kRecord);
    out << "# Seeded TPE runs (sampler/tpe/seeded_runs_test.cc): run, first trial of a block of ten, hash.\n";
    for (const SeededRun& run : runs()) {
      for (const std::string& line : record_of(run)) out << line << "\n";
    }
    FAIL() << "CORVANE_RECORD_TPE_RUNS is set: wrote the record and checked nothing; " << kRecord;
  }
  const std::vector<std::string> recorded = read_record();
  ASSERT_FALSE(recorded.empty()) << "no record at " << kRecord;
  for (const SeededRun& run : runs()) {
    if (run.long_run && under_sanitizer()) continue;
    SCOPED_TRACE(run.name);
    std::vector<std::string> want;
    for (const std::string& line : recorded) {
      if (run_of(line) == run.name) want.push_back(line);
    }
    const std::vector<std::string> got = record_of(run);
    ASSERT_EQ(got.size(), want.size()) << "blocks of " << run.name;
    for (std::size_t b = 0; b < got.size(); ++b) {
      if (got[b] != want[b]) {
        ADD_FAILURE() << "first difference in the block of trials from " << b * kBlock << ": got '" << got[b]
                      << "', recorded '" << want[b] << "'";
        break;
      }
    }
  }
}

}  // namespace
}  // namespace corvane
