#include "sampler/nsgaii/parent_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/check.h"
#include "sampler/nsgaii/attrs.h"

namespace corvane::nsgaii {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The rank class of one member. Ordered from best to worst class.
struct TrialFeasibility {
  enum class Kind { kFeasible, kInfeasible, kNoValues };
  Kind kind = Kind::kNoValues;
  double violation = 0;  // kInfeasible only
  // kFeasible only: the objective values in minimisation form (maximised ones negated, which keeps
  // equality and reverses order), as a span into one array shared by the population.
  std::size_t offset = 0;
  std::size_t count = 0;
};

TrialFeasibility feasibility_of(const PersistedTrial& trial) {
  if (!trial.state.is_complete()) return TrialFeasibility{};
  const std::unordered_map<std::string, double> constraints = trial.constraints_or_nan();
  // Summed in name order: the map's own order varies between processes and float addition does not
  // commute exactly, and every worker must rank the same population the same way.
  std::vector<std::pair<std::string, double>> sorted(constraints.begin(), constraints.end());
  std::sort(sorted.begin(), sorted.end());
  bool infeasible = false;
  double violation = -0.0;
  for (const auto& [name, value] : sorted) {
    if (std::isnan(value)) {
      // An unmeasured constraint, or one whose text is no float, cannot count as met, but adds no amount.
      infeasible = true;
    } else if (value > 0) {
      infeasible = true;
      violation += value;
    }
  }
  if (infeasible) return TrialFeasibility{TrialFeasibility::Kind::kInfeasible, violation};
  return TrialFeasibility{TrialFeasibility::Kind::kFeasible};
}

// +1 when a dominates b, -1 when b dominates a, 0 when neither; both in minimisation form.
int compare_feasible(const double* a, const double* b, std::size_t m) {
  bool a_worse = false, b_worse = false;
  for (std::size_t c = 0; c < m; ++c) {
    a_worse |= a[c] > b[c];
    b_worse |= b[c] > a[c];
  }
  // Equal in every objective (or none to compare): neither.
  if (a_worse == b_worse) return 0;
  return a_worse ? -1 : 1;
}

int compare(const TrialFeasibility& a, const TrialFeasibility& b, const std::vector<double>& values) {
  using Kind = TrialFeasibility::Kind;
  if (a.kind != b.kind) return a.kind < b.kind ? 1 : -1;
  switch (a.kind) {
    case Kind::kFeasible: return compare_feasible(&values[a.offset], &values[b.offset], std::min(a.count, b.count));
    case Kind::kInfeasible: return a.violation < b.violation ? 1 : (b.violation < a.violation ? -1 : 0);
    case Kind::kNoValues: return 0;
  }
  return 0;
}

// How far apart a member's neighbours lie, relative to the objective's finite range. Works on halves
// when the range overflows, so that huge finite values give finite gaps instead of inf / inf.
double scaled_gap(double left, double right, double lo, double hi) {
  if (right == left) return 0;
  double width = hi - lo;
  if (std::isfinite(width)) return (right - left) / (width > 0 ? width : 1);
  return (right * 0.5 - left * 0.5) / (hi * 0.5 - lo * 0.5);
}

}  // namespace

std::vector<std::vector<std::size_t>> fast_non_dominated_sort_trials(std::span<const PersistedTrial* const> population,
                                                                     std::span<const Direction> directions) {
  const std::size_t n = population.size();
  std::vector<TrialFeasibility> classes;
  std::vector<double> values;
  classes.reserve(n);
  for (const PersistedTrial* trial : population) {
    TrialFeasibility feasibility = feasibility_of(*trial);
    if (feasibility.kind == TrialFeasibility::Kind::kFeasible) {
      const std::vector<double>& own = trial->state.values();
      feasibility.offset = values.size();
      feasibility.count = std::min(own.size(), directions.size());
      for (std::size_t c = 0; c < feasibility.count; ++c) {
        values.push_back(directions[c] == Direction::kMaximize ? -own[c] : own[c]);
      }
    }
    classes.push_back(feasibility);
  }

  std::vector<std::vector<std::size_t>> dominated(n);
  std::vector<std::size_t> domination_count(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      int c = compare(classes[i], classes[j], values);
      if (c > 0) {
        dominated[i].push_back(j);
        ++domination_count[j];
      } else if (c < 0) {
        dominated[j].push_back(i);
        ++domination_count[i];
      }
    }
  }

  std::vector<std::vector<std::size_t>> fronts;
  std::vector<std::size_t> remaining(n);
  for (std::size_t i = 0; i < n; ++i) remaining[i] = i;
  while (!remaining.empty()) {
    std::vector<std::size_t> front;
    for (std::size_t pos = 0; pos < remaining.size();) {
      if (domination_count[remaining[pos]] == 0) {
        front.push_back(remaining[pos]);
        remaining[pos] = remaining.back();
        remaining.pop_back();
      } else {
        ++pos;
      }
    }
    // Dominance is a strict order, so some remaining member is always undominated.
    CORVANE_CHECK(!front.empty(), "NSGA-II dominance has a cycle");
    for (std::size_t member : front) {
      for (std::size_t d : dominated[member]) --domination_count[d];
    }
    fronts.push_back(std::move(front));
  }
  return fronts;
}

std::vector<double> calc_crowding_distance(std::span<const PersistedTrial* const> front, std::size_t n_objectives) {
  std::vector<double> distances(front.size(), 0.0);
  std::vector<std::pair<std::size_t, double>> sorted;
  sorted.reserve(front.size());
  for (std::size_t c = 0; c < n_objectives; ++c) {
    sorted.clear();
    for (std::size_t i = 0; i < front.size(); ++i) {
      const PersistedTrial& trial = *front[i];
      if (!trial.state.is_complete() || c >= trial.state.values().size()) continue;
      double v = trial.state.values()[c];
      if (!std::isnan(v)) sorted.emplace_back(i, v);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    if (sorted.empty() || sorted.front().second == sorted.back().second) continue;

    // The sorted values between an -inf and a +inf sentinel.
    auto extended = [&](std::size_t k) {
      if (k == 0) return -kInf;
      if (k > sorted.size()) return kInf;
      return sorted[k - 1].second;
    };
    double lo = 0, hi = 0;
    auto first_finite =
        std::find_if(sorted.begin(), sorted.end(), [](const auto& p) { return std::isfinite(p.second); });
    if (first_finite != sorted.end()) {
      auto last_finite =
          std::find_if(sorted.rbegin(), sorted.rend(), [](const auto& p) { return std::isfinite(p.second); });
      lo = first_finite->second;
      hi = last_finite->second;
    }  // With no finite value the width is 1, as for a range of zero width.
    for (std::size_t s = 0; s < sorted.size(); ++s) {
      distances[sorted[s].first] += scaled_gap(extended(s), extended(s + 2), lo, hi);
    }
  }
  return distances;
}

std::vector<std::size_t> crowding_distance_sort(std::span<const double> distances) {
  std::vector<std::size_t> order(distances.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return distances[a] > distances[b]; });
  return order;
}

std::vector<std::size_t> select_parents(std::span<const PersistedTrial* const> population,
                                        std::span<const Direction> directions, std::size_t population_size) {
  std::vector<std::size_t> selected;
  selected.reserve(std::min(population_size, population.size()));
  for (const std::vector<std::size_t>& front : fast_non_dominated_sort_trials(population, directions)) {
    if (selected.size() + front.size() <= population_size) {
      selected.insert(selected.end(), front.begin(), front.end());
      continue;
    }
    std::size_t wanted = population_size - selected.size();
    if (wanted == 0) break;
    std::vector<const PersistedTrial*> members;
    members.reserve(front.size());
    for (std::size_t position : front) members.push_back(population[position]);
    std::vector<double> distances = calc_crowding_distance(members, directions.size());
    std::vector<std::size_t> order = crowding_distance_sort(distances);
    for (std::size_t k = 0; k < wanted; ++k) selected.push_back(front[order[k]]);
    break;
  }
  return selected;
}

ParentPopulation get_parent_population_numbers(std::size_t population_size, const GenerationTrials& generation_trials,
                                               std::span<const Direction> directions, const TrialSlots& trials,
                                               std::uint32_t generation, const std::optional<CachedParents>& cached) {
  ParentPopulation result;
  result.generation = generation;
  if (generation == 0) return result;
  if (cached && cached->generation == generation) {
    result.numbers = cached->numbers;
    return result;
  }

  std::vector<std::uint32_t> parents = cached ? cached->numbers : std::vector<std::uint32_t>();
  const std::uint64_t first = cached ? std::uint64_t{cached->generation} + 1 : 1;
  for (std::uint64_t h = first; h <= generation; ++h) {
    auto previous = generation_trials.find(static_cast<std::uint32_t>(h - 1));
    if (previous == generation_trials.end() || previous->second.size() < population_size) break;

    // The previous generation, then its parents. A trial discarded or no longer complete since it was
    // recorded has no values to rank and is left out, and so is one that another program stored with
    // other than one number per objective; a number listed twice is taken once.
    std::vector<std::uint32_t> numbers;
    std::vector<const PersistedTrial*> members;
    std::unordered_set<std::uint32_t> seen;
    for (const std::vector<std::uint32_t>* source : {&previous->second, &std::as_const(parents)}) {
      for (std::uint32_t number : *source) {
        if (number >= trials.size() || !trials[number] || !trials[number]->has_rankable_values(directions.size())) {
          continue;
        }
        if (!seen.insert(number).second) continue;
        numbers.push_back(number);
        members.push_back(&*trials[number]);
      }
    }
    parents.clear();
    std::vector<std::uint32_t> ids;
    for (std::size_t position : select_parents(members, directions, population_size)) {
      parents.push_back(numbers[position]);
      ids.push_back(members[position]->trial_id);
    }
    result.attrs.insert_or_assign(parent_key(static_cast<std::uint32_t>(h)), format_parent_list(ids));
  }
  result.numbers = std::move(parents);
  return result;
}

}  // namespace corvane::nsgaii
