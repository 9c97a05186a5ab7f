// Minimises the Branin function with the random sampler in memory, printing each trial as it finishes
// and then the best trial.
#include <cmath>
#include <cstdio>
#include <numbers>

#include "core/in_memory_storage.h"
#include "core/random_sampler.h"
#include "core/study.h"

namespace {

// The Branin test function of two variables; on the box searched below it has three global minima,
// each of value about 0.398.
double branin(double x1, double x2) {
  constexpr double a = 1, b = 5.1 / (4 * std::numbers::pi * std::numbers::pi), c = 5 / std::numbers::pi;
  constexpr double r = 6, s = 10, t = 1 / (8 * std::numbers::pi);
  return a * std::pow(x2 - b * x1 * x1 + c * x1 - r, 2) + s * (1 - t) * std::cos(x1) + s;
}

int fail(const corvane::Error& error) {
  std::fprintf(stderr, "error: %s\n", error.to_string().c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace corvane;
  // A fixed seed makes the random sampler suggest the same points on every run; the one direction
  // makes each trial carry a single objective value.
  auto study =
      create_study("branin", InMemoryStorage::make_shared(), RandomSampler::seed_from_u64(42), {Direction::kMinimize});
  if (!study) return fail(study.error());
  for (int i = 0; i < 30; ++i) {
    auto trial = study->ask();
    if (!trial) return fail(trial.error());
    // Low, high, no step and no log scale: a continuous uniform range.
    auto x1 = trial->suggest("x1", FloatDistribution{-5, 10, std::nullopt, false});
    auto x2 = trial->suggest("x2", FloatDistribution{0, 15, std::nullopt, false});
    if (!x1) return fail(x1.error());
    if (!x2) return fail(x2.error());
    double value = branin(*x1, *x2);
    // The one value matches the study's single direction; a complete state is what makes the trial
    // count for get_best_trial.
    if (auto told = study->tell(trial->number(), TrialStateValues::complete({value})); !told) {
      return fail(told.error());
    }
    std::printf("trial %2u: x1=%8.4f x2=%8.4f value=%.6f\n", trial->number(), *x1, *x2, value);
  }
  // The result is used both as the printed trial number and as the index into the study's trial
  // list.
  auto best = get_best_trial(*study);
  if (!best) return fail(best.error());
  // The write guard stays held until the end of main, so the trial read below cannot change
  // meanwhile.
  auto storage = study->storage()->write();
  auto trials = storage->get_trials(study->study_id());
  if (!trials) return fail(trials.error());
  // The slot is dereferenced without a check, and values()[0] exists because every trial was told
  // complete with one value.
  const PersistedTrial& trial = *(**trials)[*best];
  std::printf("best trial %u: value=%.6f x1=%.4f x2=%.4f\n", *best, trial.state.values()[0], trial.params.at("x1"),
              trial.params.at("x2"));
  return 0;
}
