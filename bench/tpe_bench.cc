// The cost of TPE's inner loop and of one TPE trial.
//
// ParzenLogPdf scores 24 candidates against an estimator of n observations of one float parameter, as
// TPE does for each group; NormalLogPdfBaseline evaluates the same number of normal log-densities
// (-(z^2)/2 - ln sigma - ln sqrt(2 pi)) in a plain loop over flat arrays, the yardstick for it. The TPE
// cases run on a study of complete trials with 10 float parameters drawn at random, 1,000 of them unless the
// case's argument says how many.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/in_memory_storage.h"
#include "core/parzen_estimator/model.h"
#include "sampler/tpe/observations.h"
#include "sampler/tpe/sampler.h"

namespace corvane {
namespace {

constexpr std::size_t kCandidates = TpeSampler::kCandidates;
const Distribution kUnit = FloatDistribution{0.0, 1.0, std::nullopt, false};

std::vector<double> uniform_values(std::size_t n, std::uint64_t seed) {
  Rng rng = Rng::seed_from_u64(seed);
  std::vector<double> v(n);
  for (double& x : v) x = rng.uniform_f64(0.0, 1.0);
  return v;
}

void ParzenLogPdf(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const ParzenEstimator estimator =
      ParzenEstimator::make({{"x", uniform_values(n, 1)}}, {{"x", kUnit}}, std::vector<double>(n, 1.0), 1.0);
  std::vector<ParamValues> points;
  for (double x : uniform_values(kCandidates, 2)) points.push_back({{"x", x}});
  for (auto _ : state) {
    double sum = 0;
    for (const ParamValues& p : points) sum += estimator.log_pdf(p);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCandidates * (n + 1)));
}
BENCHMARK(ParzenLogPdf)->Arg(100)->Arg(1000)->Arg(10000);

void NormalLogPdfBaseline(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0)) + 1;  // as many kernels, prior included
  const std::vector<double> mus = uniform_values(n, 1);
  std::vector<double> sigmas = uniform_values(n, 3);
  for (double& s : sigmas) s = 0.01 + s;
  const std::vector<double> points = uniform_values(kCandidates, 2);
  for (auto _ : state) {
    double sum = 0;
    for (double x : points) {
      for (std::size_t j = 0; j < n; ++j) {
        const double z = (x - mus[j]) / sigmas[j];
        sum += -0.5 * z * z - std::log(sigmas[j]) - 0.9189385332046727;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCandidates * n));
}
BENCHMARK(NormalLogPdfBaseline)->Arg(100)->Arg(1000)->Arg(10000);

// A study of `n` complete trials with `d` float parameters on [0, 1] and one running trial, the one
// being sampled.
struct TpeFixture {
  static constexpr std::size_t kParams = 10;

  SharedStorage storage = InMemoryStorage::make_shared();
  SearchSpace space;
  SamplerContext context;
  std::shared_ptr<TpeSampler> sampler = TpeSampler::from_config({42, 10, std::nullopt});

  explicit TpeFixture(std::size_t n_trials = 1000) {
    for (std::size_t p = 0; p < kParams; ++p) {
      std::string name = "x";
      name += std::to_string(p);
      space.emplace(name, kUnit);
    }
    auto guard = storage->write();
    const std::uint32_t study = (*guard->create_new_study("bench", {Direction::kMinimize}))->study_id;
    Rng rng = Rng::seed_from_u64(7);
    for (std::size_t t = 0; t < n_trials; ++t) {
      const std::uint32_t id = (*guard->create_new_trial(study))->trial_id;
      double value = 0;
      for (const auto& [name, distribution] : space) {
        const double x = rng.uniform_f64(0.0, 1.0);
        (void)guard->set_trial_param(id, name, distribution, x);
        value += (x - 0.3) * (x - 0.3);
      }
      (void)guard->set_trial_state_values(id, TrialStateValues::complete({value}));
    }
    const PersistedTrial* running = *guard->create_new_trial(study);
    context = SamplerContext{{Direction::kMinimize}, study, running->number, running->trial_id};
  }
};

void TpeSampleIndependent(benchmark::State& state) {
  TpeFixture f(static_cast<std::size_t>(state.range(0)));
  (void)f.sampler->before_trial(f.context, f.storage);
  for (auto _ : state) benchmark::DoNotOptimize(f.sampler->sample_independent(f.context, f.storage, "x0", kUnit));
}
BENCHMARK(TpeSampleIndependent)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

void TpeSampleJoint(benchmark::State& state) {
  TpeFixture f(static_cast<std::size_t>(state.range(0)));
  (void)f.sampler->before_trial(f.context, f.storage);
  for (auto _ : state) benchmark::DoNotOptimize(f.sampler->sample_joint(f.context, f.storage, f.space));
}
BENCHMARK(TpeSampleJoint)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// What the sampler spends on one jointly sampled trial: the snapshot, the joint sample, the release.
void TpeTrial(benchmark::State& state) {
  TpeFixture f;
  for (auto _ : state) {
    (void)f.sampler->before_trial(f.context, f.storage);
    benchmark::DoNotOptimize(f.sampler->sample_joint(f.context, f.storage, f.space));
    (void)f.sampler->after_trial(f.context, f.storage, TrialStateValues::fail());
  }
}
BENCHMARK(TpeTrial)->Unit(benchmark::kMicrosecond);

// The two estimators of a joint sample on a study of n trials, built from a split taken once: the part of
// a trial that grows with the study besides scoring.
void TpeBuildEstimators(benchmark::State& state) {
  TpeFixture f(static_cast<std::size_t>(state.range(0)));
  const SharedObservations rows = *snapshot_from_storage(10, 1, f.context.study_id, f.storage);
  const TpeObservationView view = rows->view(f.space);
  const RowSplit split = split_single_objective(view, Direction::kMinimize, tpe_n_below(view.n_rows(), 1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(TpeSampler::build_parzen_estimator(view, split.below, f.space, true));
    benchmark::DoNotOptimize(TpeSampler::build_parzen_estimator(view, split.above, f.space, true));
  }
}
BENCHMARK(TpeBuildEstimators)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

void TpeSplit(benchmark::State& state) {
  TpeFixture f(static_cast<std::size_t>(state.range(0)));
  const SharedObservations rows = *snapshot_from_storage(10, 1, f.context.study_id, f.storage);
  const TpeObservationView view = rows->view(f.space);
  for (auto _ : state) {
    benchmark::DoNotOptimize(split_single_objective(view, Direction::kMinimize, tpe_n_below(view.n_rows(), 1)));
  }
}
BENCHMARK(TpeSplit)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The snapshot as every trial after the first takes it: the settled prefix is reused and only the trials
// after it are read.
void TpeSnapshotReusingPrefix(benchmark::State& state) {
  TpeFixture f;
  for (auto _ : state) {
    (void)f.sampler->before_trial(f.context, f.storage);
    (void)f.sampler->after_trial(f.context, f.storage, TrialStateValues::fail());
  }
}
BENCHMARK(TpeSnapshotReusingPrefix)->Unit(benchmark::kMicrosecond);

// A snapshot read from every trial, as the first trial of a sampler pays it.
void TpeSnapshotFromScratch(benchmark::State& state) {
  TpeFixture f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(snapshot_from_storage(10, 1, f.context.study_id, f.storage));
  }
}
BENCHMARK(TpeSnapshotFromScratch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
