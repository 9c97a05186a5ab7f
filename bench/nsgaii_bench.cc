// Cost of choosing one NSGA-II generation's parents: ranking the previous generation together with
// its parents (2 x population members) into fronts and cutting the boundary front by crowding distance.
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/rng.h"
#include "sampler/nsgaii/parent_selection.h"

namespace corvane::nsgaii {
namespace {

// Two minimised objectives scattered above the front f2 = 1 - sqrt(f1), so that the members spread
// over many fronts as in a study under way. Numbers [0, p) are generation 1, [p, 2p) the parents of
// generation 1, which were chosen from generation 0.
struct Fixture {
  explicit Fixture(std::size_t population_size) {
    Rng rng = Rng::seed_from_u64(42);
    const std::uint32_t n = static_cast<std::uint32_t>(2 * population_size);
    for (std::uint32_t i = 0; i < n; ++i) {
      PersistedTrial trial = PersistedTrial::make(i, 0, i);
      double f1 = rng.uniform_f64(0, 1);
      double g = 1 + rng.uniform_f64(0, 2);
      trial.state = TrialStateValues::complete({f1, g * (1 - std::sqrt(f1 / g))});
      trials.emplace_back(std::move(trial));
    }
    CachedParents parents{1, {}};
    for (std::uint32_t i = 0; i < n; ++i) {
      (i < population_size ? generations[1] : parents.numbers).push_back(i);
    }
    generations[0] = parents.numbers;  // generation 0 only needs to be full
    cached = std::move(parents);
  }

  TrialSlots trials;
  GenerationTrials generations;
  std::optional<CachedParents> cached;
};

void BM_OneGenerationParentSelection(benchmark::State& state) {
  const auto population_size = static_cast<std::size_t>(state.range(0));
  Fixture fixture(population_size);
  const std::vector<Direction> directions = {Direction::kMinimize, Direction::kMinimize};
  for (auto _ : state) {
    auto parents = get_parent_population_numbers(population_size, fixture.generations, directions, fixture.trials, 2,
                                                 fixture.cached);
    if (parents.numbers.size() != population_size) state.SkipWithError("selection failed");
    benchmark::DoNotOptimize(parents);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("population " + std::to_string(population_size) + ", " + std::to_string(2 * population_size) +
                 " candidates");
}
BENCHMARK(BM_OneGenerationParentSelection)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::nsgaii

BENCHMARK_MAIN();
