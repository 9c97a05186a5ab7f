// One acquisition and release of the locks every storage call and sampler draw takes (core/rw_lock.h),
// uncontended, as the Python module makes them: the subject functions live in a shared library
// (lock_bench_subject.h).
//
// Run: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON &&
//      ninja -C build-bench lock_bench && build-bench/bench/lock_bench
#include <benchmark/benchmark.h>

#include "bench/lock_bench_subject.h"

namespace corvane::lock_bench {
namespace {

void BM_RwLockWrite(benchmark::State& state) {
  RwLock<int> lock(std::in_place, 0);
  for (auto _ : state) benchmark::DoNotOptimize(write_once(lock));
}
BENCHMARK(BM_RwLockWrite);

void BM_RwLockRead(benchmark::State& state) {
  RwLock<int> lock(std::in_place, 0);
  for (auto _ : state) benchmark::DoNotOptimize(read_once(lock));
}
BENCHMARK(BM_RwLockRead);

void BM_Mutex(benchmark::State& state) {
  Mutex<int> mutex(0);
  for (auto _ : state) benchmark::DoNotOptimize(hold_once(mutex));
}
BENCHMARK(BM_Mutex);

void BM_ThreeNested(benchmark::State& state) {
  RwLock<int> outer(std::in_place, 0);
  RwLock<int> inner(std::in_place, 1);
  Mutex<int> mutex(0);
  for (auto _ : state) benchmark::DoNotOptimize(nested_three(outer, inner, mutex));
}
BENCHMARK(BM_ThreeNested);

// The read side shared: every thread reads one lock, so each finds others inside it.
void BM_RwLockReadShared(benchmark::State& state) {
  static RwLock<int> lock(std::in_place, 0);
  for (auto _ : state) benchmark::DoNotOptimize(read_once(lock));
}
BENCHMARK(BM_RwLockReadShared)->Threads(1)->Threads(4);

}  // namespace
}  // namespace corvane::lock_bench

BENCHMARK_MAIN();
