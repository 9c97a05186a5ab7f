// NSGA-II: the genetic sampler for studies with one or several objectives, with or without constraints.
//
// Trials are grouped into generations of `population_size` complete trials. Generation 0 is sampled
// uniformly. A trial of a later generation takes two distinct parents at random from its generation's
// parent population (chosen elitistically, see parent_selection.h), mixes their values by uniform
// crossover with probability `crossover_prob` (else copies the first parent), then drops each inherited
// value with the mutation probability; the study draws every dropped or missing parameter through
// sample_independent, uniformly.
//
// The bookkeeping lives in the storage so that every worker agrees: each trial's generation in its
// system attribute "generation", each generation's parents in the study system attribute
// "NSGAIISampler:parent:{generation}" (see attrs.h). In memory the sampler keeps, per study, which
// complete trials belong to which generation, brought up to date from the study's trial list on every
// ask; so workers in other threads or processes sharing the storage advance through the same
// generations.
//
// Thread safety: one sampler may serve several studies, in one storage or several, from any threads.
// Lock order: the storage's write lock, then either the generation map's lock or the generator's mutex,
// never those two together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "core/rng.h"
#include "core/rw_lock.h"
#include "core/sampler.h"
#include "sampler/nsgaii/generations.h"
#include "sampler/nsgaii/parent_selection.h"
#include "sampler/study_key.h"

namespace corvane {

class NSGAIISampler : public Sampler {
 public:
  // A sampler whose generator starts from the all-zero key, so that unseeded samplers given the same
  // calls return the same values in every process. `mutation_prob` absent means 1 / n for a child
  // inheriting n parameters. kSamplerError when `population_size` is below 2 (a child needs two
  // distinct parents) or a probability is outside [0, 1] or NaN.
  static Result<std::shared_ptr<NSGAIISampler>> make(std::size_t population_size, std::optional<double> mutation_prob,
                                                     double crossover_prob, double swapping_prob);
  // The same with the generator seeded from `seed`.
  static Result<std::shared_ptr<NSGAIISampler>> seed_from_u64(std::uint64_t seed, std::size_t population_size,
                                                              std::optional<double> mutation_prob,
                                                              double crossover_prob, double swapping_prob);

  Status before_trial(const SamplerContext&, SharedStorage) override { return ok_status(); }
  // A uniform draw, as the random sampler makes it; single-valued distributions without a draw.
  Result<double> sample_independent(const SamplerContext& context, SharedStorage storage, std::string_view param_name,
                                    const Distribution& distribution) override;
  bool support_joint_sampling() override { return true; }
  // Fixes the trial's generation (written to its "generation" attribute), stores the parent lists it
  // had to compute, and returns the values inherited from two parents: empty in generation 0, and
  // never a name that either parent lacks or whose value in either parent the name's distribution in
  // `search_space` does not hold. Errors: kUnexpected for a poisoned storage lock or generation
  // overflow; kStorageError for an unreadable stored parent list; kSamplerError when the generation has
  // fewer than two parents; kTrialDiscarded when a chosen parent has been discarded; and the storage's
  // own errors.
  Result<ParamValues> sample_joint(const SamplerContext& context, SharedStorage storage,
                                   const SearchSpace& search_space) override;
  // Does nothing: a trial joins its generation once the storage shows it complete, which the next
  // sample_joint reads. Recording it here, before tell writes the state, would also count trials whose
  // final write fails.
  Status after_trial(const SamplerContext&, SharedStorage, const TrialStateValues&) override { return ok_status(); }

 private:
  using GenerationMap = std::map<StudyKey, nsgaii::StudyGenerations, StudyKey::Less>;

  // Checks the settings, then builds.
  static Result<std::shared_ptr<NSGAIISampler>> make_with_rng(Rng rng, std::size_t population_size,
                                                              std::optional<double> mutation_prob,
                                                              double crossover_prob, double swapping_prob);
  NSGAIISampler(Rng rng, std::size_t population_size, std::optional<double> mutation_prob, double crossover_prob,
                double swapping_prob);

  // Brings the study's generations up to date from `trials` and returns the child generation.
  Result<std::uint32_t> update_generations(const SharedStorage& storage, std::uint32_t study_id,
                                           const TrialSlots& trials);
  // The newest usable stored parent list of a generation in [1, generation], if any.
  Result<std::optional<nsgaii::CachedParents>> find_cached_parents(Storage& storage, std::uint32_t study_id,
                                                                   std::uint32_t generation);
  nsgaii::ParentPopulation parent_population(const SharedStorage& storage, const SamplerContext& context,
                                             const TrialSlots& trials, std::uint32_t generation,
                                             const std::optional<nsgaii::CachedParents>& cached);

  // Fixed at construction.
  const std::size_t population_size_;
  const std::optional<double> mutation_prob_;
  const double crossover_prob_;
  const double swapping_prob_;

  Mutex<Rng> rng_;
  RwLock<GenerationMap> generations_;
};

}  // namespace corvane
