// Elitist parent selection of NSGA-II.
//
// The parents of generation g are chosen from the complete trials of generation g - 1 together with
// the parents of generation g - 1: the members are ranked into non-dominated fronts (feasible trials by
// Pareto dominance, infeasible ones by their total constraint violation, below every feasible one),
// whole fronts are taken while they fit, and the first front that does not fit is cut by crowding
// distance, keeping the members farthest from their neighbours.
//
// Pure functions over the trial records; they draw no random numbers and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/attr.h"
#include "core/error.h"
#include "core/record.h"
#include "core/storage.h"
#include "core/values.h"
#include "sampler/nsgaii/generations.h"

namespace corvane::nsgaii {

// A parent list found in the study's attributes.
struct CachedParents {
  std::uint32_t generation = 0;  // 1 <= generation <= the child generation
  std::vector<std::uint32_t> numbers;  // trial numbers, in parent order
};

struct ParentPopulation {
  std::vector<std::uint32_t> numbers;  // the parents of `generation`, in parent order
  std::uint32_t generation = 0;
  // "NSGAIISampler:parent:{h}" for every generation h whose parents were computed here, to be stored
  // so that later asks, in any process, reuse them.
  AttrMap attrs;
};

// The parents of generation `generation`, computed generation by generation from the one after
// `cached` (or from generation 1) upwards. Computing stops early, returning what was found, when a
// previous generation holds fewer than `population_size` trials. Members that are discarded or not
// complete in `trials`, or lack one value per direction or hold a NaN one (records another program may
// have stored), are left out of the population.
ParentPopulation get_parent_population_numbers(std::size_t population_size, const GenerationTrials& generation_trials,
                                               std::span<const Direction> directions, const TrialSlots& trials,
                                               std::uint32_t generation, const std::optional<CachedParents>& cached);

// The `population_size` members to keep, as positions in `population`: whole fronts while they fit,
// then the boundary front by crowding distance. The whole population when it is not larger.
std::vector<std::size_t> select_parents(std::span<const PersistedTrial* const> population,
                                        std::span<const Direction> directions, std::size_t population_size);

// Ranks the population into non-dominated fronts, each a list of positions in `population`, best front
// first. A trial that is not complete is dominated by every complete one; an infeasible complete trial
// (a constraint above 0, NaN, or a text that is no float) by every feasible one and by infeasible ones of
// smaller total violation; feasible trials compare by Pareto dominance under `directions`.
std::vector<std::vector<std::size_t>> fast_non_dominated_sort_trials(std::span<const PersistedTrial* const> population,
                                                                     std::span<const Direction> directions);

// One crowding distance per member of `front`: per objective, the gap between a member's two
// neighbours in sorted order over the objective's finite range; the extreme members get +inf and an
// objective whose values are all equal adds nothing. Values that are missing (a trial that is not
// complete, or one with fewer values) take no part in that objective and gain nothing from it.
std::vector<double> calc_crowding_distance(std::span<const PersistedTrial* const> front, std::size_t n_objectives);

// Positions 0..n-1 ordered by distance, largest first; equal distances keep their order.
std::vector<std::size_t> crowding_distance_sort(std::span<const double> distances);

}  // namespace corvane::nsgaii
