// The tree-structured Parzen estimator sampler, the default sampler of every study.
//
// The usable trials of the study are split into a small below group of the best trials and an above
// group of the rest; a Parzen estimator is built on each; 24 candidates are drawn from the below
// estimator and the one with the largest log l(x) - log g(x) is returned. Until the study has
// n_startup_trials usable trials, every parameter is drawn by an embedded random sampler. Joint sampling
// over the study's joint search space is on for one-objective studies unless `multivariate` says
// otherwise. Gamma, weights, candidate count and prior weight are fixed.
//
// Thread safety: one sampler may serve several studies and threads at once. Its state sits behind its
// own locks (generator, split cache, observations cache, snapshot prefixes, bandwidth memos), no two of
// which are ever held together, and none while the storage lock is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/parzen_estimator/model.h"
#include "core/random_sampler.h"
#include "core/rng.h"
#include "core/rw_lock.h"
#include "core/sampler.h"
#include "sampler/study_key.h"
#include "sampler/tpe/observations.h"
#include "sampler/tpe/observations_cache.h"
#include "sampler/tpe/split.h"

namespace corvane {

struct TpeSamplerConfig {
  // Without a seed the generator starts from the all-zero key, so unseeded samplers repeat across runs.
  std::optional<std::uint64_t> seed;
  // Usable trials needed before TPE replaces random sampling; the Python default is 10.
  std::size_t n_startup_trials = 10;
  // Joint sampling: nullopt = only in one-objective studies, true = always, false = never.
  std::optional<bool> multivariate;
};

// The weights of m rows ordered oldest first: 1 each for the newest 25; below them a linear ramp from 1/m
// up to 1 (for m = 26 just 1/26 for the oldest), so that old trials fade as the study moves on.
std::vector<double> tpe_ramp_weights(std::size_t m);

class TpeSampler : public Sampler {
 public:
  static constexpr std::size_t kCandidates = 24;

  // Prefer from_config, which shares the sampler as every study expects.
  explicit TpeSampler(const TpeSamplerConfig& config);
  static std::shared_ptr<TpeSampler> from_config(const TpeSamplerConfig& config);

  // Takes the study's snapshot for the trial and keeps it until after_trial.
  Status before_trial(const SamplerContext& context, SharedStorage storage) override;
  // Single-valued distributions are answered at once; during start-up the random sampler draws.
  Result<double> sample_independent(const SamplerContext& context, SharedStorage storage, std::string_view param_name,
                                    const Distribution& distribution) override;
  // False only when multivariate is false.
  bool support_joint_sampling() override { return multivariate_ != false; }
  // An empty map when joint sampling does not apply (see TpeSamplerConfig), the search space is empty or
  // the study is in its start-up phase. Single-valued distributions get their value without modelling.
  Result<ParamValues> sample_joint(const SamplerContext& context, SharedStorage storage,
                                   const SearchSpace& search_space) override;
  // Drops the trial's snapshot; the state and values are not used.
  Status after_trial(const SamplerContext& context, SharedStorage storage,
                     const TrialStateValues& state_values) override;

  // The candidate search over `view` (of the study `study_id` in `storage`, which keys the split cache).
  // Every name of `search_space` gets a value; categorical values are choice indices.
  Result<ParamValues> sample(const SharedStorage& storage, std::uint32_t study_id,
                             std::span<const Direction> directions, const TpeObservationView& view,
                             const SearchSpace& search_space);

  // The estimator of the rows at `positions`, ordered by trial number, with ramp weights (older rows
  // beyond the newest 25 weigh less) or uniform ones. Rows that lack a search-space parameter, or hold one
  // that its distribution here cannot model (an index beyond its choices, a value not above zero on its log
  // scale, stored by another program under another distribution), are left out.
  // With `memos`, the bandwidths reuse and update what they kept of the group's last build.
  static ParzenEstimator build_parzen_estimator(const TpeObservationView& view, std::span<const std::size_t> positions,
                                                const SearchSpace& search_space, bool ramp,
                                                BandwidthMemos* memos = nullptr);

  std::size_t n_startup_trials() const { return n_startup_trials_; }
  std::optional<bool> multivariate() const { return multivariate_; }
  ObservationsCache& test_observations_cache() { return observations_cache_; }

 private:
  // The trial's cached snapshot, or a fresh one (not cached) for a trial without a before-trial step.
  Result<SharedObservations> observations_for_trial(const SamplerContext& context, const SharedStorage& storage);
  // A snapshot built on the study's kept prefix.
  Result<SharedObservations> snapshot(const SamplerContext& context, const SharedStorage& storage);

  // What the above group's bandwidths kept of the last build, for one study. The group mostly grows by a row
  // per trial, and its bandwidths then change only around the new row. Taken out for a build and put back
  // after it, so that no lock is held while building; a build that finds it taken starts afresh.
  struct AboveMemos {
    std::optional<StudyKey> study;
    BandwidthMemos memos;
  };
  BandwidthMemos take_above_memos(const SharedStorage& storage, std::uint32_t study_id);
  void put_above_memos(const SharedStorage& storage, std::uint32_t study_id, BandwidthMemos memos);

  Mutex<Rng> rng_;  // candidate draws only
  Mutex<AboveMemos> above_memos_;
  RandomSampler random_sampler_;
  SplitCache split_cache_;
  ObservationsCache observations_cache_;
  PrefixStore prefixes_;
  const std::size_t n_startup_trials_;
  const std::optional<bool> multivariate_;
};

}  // namespace corvane
