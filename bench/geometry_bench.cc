// Hypervolume and hypervolume subset selection on random three-objective point sets.
//
// Run: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON &&
//      ninja -C build-bench geometry_bench && build-bench/bench/geometry_bench
//
// Two shapes of input: points uniform in the unit cube (few of them are on the Pareto front, so the filter
// does most of the work) and points on the front x + y + z = 1 (all mutually non-dominated, the worst case
// for the sweep, and what the multi-objective split hands to the subset selection).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/multi_objective/hssp.h"
#include "core/multi_objective/hypervolume.h"
#include "core/rng.h"

namespace corvane::multi_objective {
namespace {

constexpr std::size_t kObjectives = 3;

std::vector<double> cube_points(std::size_t n, std::uint64_t seed) {
  Rng rng = Rng::seed_from_u64(seed);
  std::vector<double> flat(n * kObjectives);
  for (double& v : flat) v = rng.uniform_f64(0.0, 1.0);
  return flat;
}

std::vector<double> front_points(std::size_t n, std::uint64_t seed) {
  Rng rng = Rng::seed_from_u64(seed);
  std::vector<double> flat;
  flat.reserve(n * kObjectives);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = rng.uniform_f64(0.0, 1.0);
    const double b = rng.uniform_f64(0.0, 1.0);
    const double sum = a + b + rng.uniform_f64(0.0, 1.0);
    flat.push_back(a / sum);
    flat.push_back(b / sum);
    flat.push_back(1.0 - a / sum - b / sum);
  }
  return flat;
}

const std::vector<double> kReference(kObjectives, 1.1);

void BM_HypervolumeCube(benchmark::State& state) {
  const std::vector<double> flat = cube_points(static_cast<std::size_t>(state.range(0)), 1);
  const std::vector<Row> rows = row_views(flat, kObjectives);
  for (auto _ : state) benchmark::DoNotOptimize(compute_hypervolume_with(rows, kReference, false));
}
BENCHMARK(BM_HypervolumeCube)->Arg(100)->Arg(1000);

void BM_HypervolumeFront(benchmark::State& state) {
  const std::vector<double> flat = front_points(static_cast<std::size_t>(state.range(0)), 2);
  const std::vector<Row> rows = row_views(flat, kObjectives);
  for (auto _ : state) benchmark::DoNotOptimize(compute_hypervolume_with(rows, kReference, false));
}
BENCHMARK(BM_HypervolumeFront)->Arg(100)->Arg(1000);

void run_subset_selection(benchmark::State& state, const std::vector<double>& flat, bool cached) {
  const std::vector<Row> rows = row_views(flat, kObjectives);
  std::vector<std::size_t> labels(rows.size());
  for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = i;
  for (auto _ : state) {
    if (!cached) test_set_hss_cache_entry(std::nullopt);
    benchmark::DoNotOptimize(hypervolume_subset_selection(rows, labels, kReference, 10));
  }
}

void BM_SubsetSelection10Of200Front(benchmark::State& state) {
  run_subset_selection(state, front_points(200, 3), /*cached=*/false);
}
BENCHMARK(BM_SubsetSelection10Of200Front);

void BM_SubsetSelection10Of200Cube(benchmark::State& state) {
  run_subset_selection(state, cube_points(200, 4), /*cached=*/false);
}
BENCHMARK(BM_SubsetSelection10Of200Cube);

// A repeated call with the same inputs, answered by the thread's cache.
void BM_SubsetSelection10Of200FrontCached(benchmark::State& state) {
  run_subset_selection(state, front_points(200, 3), /*cached=*/true);
}
BENCHMARK(BM_SubsetSelection10Of200FrontCached);

}  // namespace
}  // namespace corvane::multi_objective

BENCHMARK_MAIN();
