/*
 * Implements the NSGA-II sampler: independent parameters are drawn uniformly, and a joint ask
 * breeds a child from two parents taken from the ranked population. Under the storage lock,
 * sample_joint refreshes the per-study generation map, looks up a usable parent list stored by any
 * worker, computes the remaining generations, stores the trial's generation and the new lists,
 * picks two distinct parents and gathers the values both hold inside the search space. With the
 * lock released it applies crossover and then mutation, where a mutated parameter is left out so
 * that sample_independent draws it afresh.
 */
#include "sampler/nsgaii/sampler.h"

#include <array>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/format.h"
#include "core/random_sampler.h"
#include "core/storage_lock.h"
#include "sampler/nsgaii/attrs.h"

namespace corvane {
namespace {

using nsgaii::CachedParents;
using nsgaii::ParentPopulation;

constexpr std::string_view kRngGuard = "Failed to acquire RNG guard";

// Runs one draw under the generator's mutex; the mutex is taken per draw so that other callers of the
// sampler are not held up by a whole ask.
template <typename F>
auto draw(Mutex<Rng>& rng, F&& f) -> Result<decltype(f(std::declval<Rng&>()))> {
  auto guard = rng.lock();
  if (!guard) return poisoned_lock_error(ErrorKind::kSamplerError, kRngGuard);
  return f(*guard);
}

// Accepts the closed range, so 0 and 1 pass; the error names the parameter and shows the rejected
// value.
Status check_probability(const char* name, double p) {
  if (p >= 0 && p <= 1) return ok_status();  // false for NaN
  return Error(ErrorKind::kSamplerError,
               std::string(name) + " must be a number in [0, 1], but got " + format_float_plain(p) + ".");
}

// One inherited parameter with the values of both parents.
struct Inherited {
  // Points at a key of the search space passed to sample_joint, which outlives the child being
  // built.
  const std::string* name;
  double first;
  double second;
};

}  // namespace

// Builds the generation map in place, empty; a study enters it on its first ask.
NSGAIISampler::NSGAIISampler(Rng rng, std::size_t population_size, std::optional<double> mutation_prob,
                             double crossover_prob, double swapping_prob)
    : population_size_(population_size),
      mutation_prob_(mutation_prob),
      crossover_prob_(crossover_prob),
      swapping_prob_(swapping_prob),
      rng_(std::move(rng)),
      generations_(std::in_place) {}

Result<std::shared_ptr<NSGAIISampler>> NSGAIISampler::make(std::size_t population_size,
                                                           std::optional<double> mutation_prob, double crossover_prob,
                                                           double swapping_prob) {
  return make_with_rng(Rng(), population_size, mutation_prob, crossover_prob, swapping_prob);
}

// Every draw goes through this one generator, so a fixed seed repeats the same draws for the same
// order of calls.
Result<std::shared_ptr<NSGAIISampler>> NSGAIISampler::seed_from_u64(std::uint64_t seed, std::size_t population_size,
                                                                    std::optional<double> mutation_prob,
                                                                    double crossover_prob, double swapping_prob) {
  return make_with_rng(Rng::seed_from_u64(seed), population_size, mutation_prob, crossover_prob, swapping_prob);
}

// Validation happens before construction, so an existing sampler has population_size of at least 2
// and every given probability in [0, 1]. A missing mutation_prob is allowed and later becomes one
// over the number of inherited parameters.
Result<std::shared_ptr<NSGAIISampler>> NSGAIISampler::make_with_rng(Rng rng, std::size_t population_size,
                                                                    std::optional<double> mutation_prob,
                                                                    double crossover_prob, double swapping_prob) {
  if (population_size < 2) {
    return Error(ErrorKind::kSamplerError,
                 "population_size must be at least 2, since every child needs two distinct parents, but got " +
                     std::to_string(population_size) + ".");
  }
  if (mutation_prob) {
    if (auto status = check_probability("mutation_prob", *mutation_prob); !status) return status.error();
  }
  if (auto status = check_probability("crossover_prob", crossover_prob); !status) return status.error();
  if (auto status = check_probability("swapping_prob", swapping_prob); !status) return status.error();
  return std::shared_ptr<NSGAIISampler>(
      new NSGAIISampler(std::move(rng), population_size, mutation_prob, crossover_prob, swapping_prob));
}

// A single-valued distribution returns its value without locking or drawing, so it does not shift
// later draws.
Result<double> NSGAIISampler::sample_independent(const SamplerContext&, SharedStorage, std::string_view,
                                                 const Distribution& distribution) {
  if (distribution.is_single()) return distribution.single_value();
  auto rng = rng_.lock();
  if (!rng) return poisoned_lock_error(ErrorKind::kSamplerError, kRngGuard);
  return sample_uniform(*rng, distribution);
}

// Under the map's write lock, the study's record is refreshed from the current trials and then
// asked which generation the next child belongs to.
Result<std::uint32_t> NSGAIISampler::update_generations(const SharedStorage& storage, std::uint32_t study_id,
                                                        const TrialSlots& trials) {
  auto map = generations_.write();
  CORVANE_CHECK(map, "NSGA-II generation map poisoned");
  auto [it, inserted] = map->try_emplace(StudyKey(storage, study_id));
  if (inserted) {
    // Forget the studies of storages that are gone, so that a long-lived sampler does not grow.
    std::erase_if(*map, [](const auto& entry) { return entry.first.expired(); });
  }
  it->second.update(trials);
  return it->second.child_generation(population_size_);
}

// Walks from the child generation down to 1 and returns the newest stored list holding exactly
// population_size ids, each a distinct complete trial of this study, translated to numbers. A list
// that fails to parse, or a storage error other than a missing or discarded trial, ends the search
// with that error. For generation 3 with a short list at 3 and a valid one at 2, generation 2's
// numbers come back and only generation 3 is then computed.
Result<std::optional<CachedParents>> NSGAIISampler::find_cached_parents(Storage& storage, std::uint32_t study_id,
                                                                        std::uint32_t generation) {
  auto study = storage.get_study(study_id);
  if (!study) return study.error();
  const AttrMap& attrs = (*study)->attrs;
  // k is unsigned: decrementing from 1 gives 0 and ends the loop; sample_joint calls this only for
  // a generation above 0.
  for (std::uint32_t k = generation; k >= 1; --k) {
    auto found = attrs.find(nsgaii::parent_key(k));
    if (found == attrs.end()) continue;
    auto ids = nsgaii::parse_parent_list(found->second);
    if (!ids) return ids.error();
    if (ids->size() != population_size_) continue;

    // A list written by another worker may name trials since discarded, or be stale in other ways;
    // such a list is passed over for an older one rather than trusted.
    CachedParents cached{k, {}};
    std::unordered_set<std::uint32_t> seen;
    bool usable = true;
    for (std::uint32_t id : *ids) {
      auto trial = storage.get_cached_trial(id);
      if (!trial) {
        ErrorKind kind = trial.error().kind();
        if (kind != ErrorKind::kTrialNotFound && kind != ErrorKind::kTrialDiscarded) return trial.error();
        usable = false;
        break;
      }
      if (!seen.insert(id).second || (*trial)->study_id != study_id || !(*trial)->state.is_complete()) {
        usable = false;
        break;
      }
      cached.numbers.push_back((*trial)->number);
    }
    if (usable) return std::optional(std::move(cached));
  }
  return std::optional<CachedParents>();
}

// Reads under the map's lock and needs update_generations to have added this study first, which
// sample_joint does under the same storage lock.
ParentPopulation NSGAIISampler::parent_population(const SharedStorage& storage, const SamplerContext& context,
                                                  const TrialSlots& trials, std::uint32_t generation,
                                                  const std::optional<CachedParents>& cached) {
  auto map = generations_.read();
  CORVANE_CHECK(map, "NSGA-II generation map poisoned");
  auto it = map->find(StudyKey(storage, context.study_id));
  CORVANE_CHECK(it != map->end(), "NSGA-II study generations missing after their update");
  return nsgaii::get_parent_population_numbers(population_size_, it->second.trials(), context.directions, trials,
                                               generation, cached);
}

// The generation attribute is written before the generation 0 return, so initial trials are tagged
// too, and computed parent lists are stored before any parent check so that other workers can
// reuse them.
Result<ParamValues> NSGAIISampler::sample_joint(const SamplerContext& context, SharedStorage storage,
                                                const SearchSpace& search_space) {
  std::vector<Inherited> inherited;
  {
    auto locked = lock_storage(*storage, ErrorKind::kUnexpected, kStorageGuardText);
    if (!locked) return locked.error();
    Storage& store = **locked;

    auto trials = store.get_trials(context.study_id);
    if (!trials) return trials.error();
    auto generation = update_generations(storage, context.study_id, **trials);
    if (!generation) return generation.error();
    const std::uint32_t g = *generation;

    std::optional<CachedParents> cached;
    if (g > 0) {
      auto found = find_cached_parents(store, context.study_id, g);
      if (!found) return found.error();
      cached = std::move(*found);
    }
    ParentPopulation population = parent_population(storage, context, **trials, g, cached);

    AttrMap trial_attrs;
    trial_attrs.emplace(AttrKey::system(nsgaii::kGenerationKey), nsgaii::format_generation(g));
    if (auto status = store.set_trial_attrs(context.trial_id, std::move(trial_attrs), false); !status) {
      return status.error();
    }
    if (!population.attrs.empty()) {
      if (auto status = store.set_study_attrs(context.study_id, std::move(population.attrs), false); !status) {
        return status.error();
      }
    }
    // Generation 0 has no parents: an empty result leaves every parameter to sample_independent.
    if (g == 0) return ParamValues();

    const std::vector<std::uint32_t>& parents = population.numbers;
    // Fewer than two can come back when the computation stopped at a generation that was not full,
    // or left members out.
    if (parents.size() < 2) {
      return Error(ErrorKind::kSamplerError, "NSGA-II requires at least two parent trials");
    }
    // Two distinct positions, so the parents are different trials; the second is the one whose
    // values a swap takes.
    auto chosen = draw(rng_, [&](Rng& rng) { return rng.choose_distinct(parents.size(), 2); });
    if (!chosen) return chosen.error();

    // Read again: the writes above may have moved the records.
    trials = store.get_trials(context.study_id);
    if (!trials) return trials.error();
    std::array<const PersistedTrial*, 2> pair{};
    for (std::size_t i = 0; i < 2; ++i) {
      std::uint32_t number = parents[(*chosen)[i]];
      // A parent missing from the fresh read fails the ask instead of another being picked.
      if (number >= (*trials)->size() || !(**trials)[number]) return Error(ErrorKind::kTrialDiscarded);
      pair[i] = &*(**trials)[number];
    }
    // A name that a parent lacks has nothing to inherit and is left to sample_independent. The study's
    // own joint search space never holds one, since every complete trial has all of its names. So is a
    // value the distribution does not hold, which another program may have stored (beyond the range,
    // NaN, an index beyond the choices) or which an older range held: a child must not carry it on.
    for (const auto& [name, distribution] : search_space) {
      auto first = pair[0]->params.find(name);
      auto second = pair[1]->params.find(name);
      if (first == pair[0]->params.end() || second == pair[1]->params.end()) continue;
      if (!distribution.contains(first->second) || !distribution.contains(second->second)) continue;
      inherited.push_back({&name, first->second, second->second});
    }
  }  // The storage lock is not needed for the draws below.

  // One draw per child: without crossover every value comes from the first parent; with it, each
  // parameter takes the second parent's value with probability swapping_prob.
  auto crossover = draw(rng_, [&](Rng& rng) { return rng.bernoulli(crossover_prob_); });
  if (!crossover) return crossover.error();
  std::vector<double> child;
  child.reserve(inherited.size());
  for (const Inherited& p : inherited) {
    if (!*crossover) {
      child.push_back(p.first);
      continue;
    }
    auto swap = draw(rng_, [&](Rng& rng) { return rng.bernoulli(swapping_prob_); });
    if (!swap) return swap.error();
    child.push_back(*swap ? p.second : p.first);
  }

  // By default each parameter mutates with probability one over their count, 0.25 for four; the
  // max keeps the divisor at 1 when nothing is inherited, where the loop below draws nothing.
  const double mutation_prob =
      mutation_prob_.value_or(1.0 / static_cast<double>(std::max<std::size_t>(inherited.size(), 1)));
  ParamValues result;
  for (std::size_t i = 0; i < inherited.size(); ++i) {
    auto drop = draw(rng_, [&](Rng& rng) { return rng.bernoulli(mutation_prob); });
    if (!drop) return drop.error();
    // A dropped name is absent from the result and is therefore drawn by sample_independent.
    if (!*drop) result.emplace(*inherited[i].name, child[i]);
  }
  return result;
}

}  // namespace corvane
