#include "sampler/tpe/split.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>

#include "core/check.h"
#include "core/multi_objective/rows.h"
#include "core/multi_objective/split.h"

namespace corvane {
namespace {

constexpr std::string_view kSplitCacheGuard = "Failed to acquire split cache guard";

// a strictly better than b in `direction`; NaN after every number (rows never hold NaN).
bool better_value(double a, double b, Direction direction) {
  if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
  return direction == Direction::kMaximize ? a > b : a < b;
}

// The first n_below positions as the below group and the rest as the above group, each ascending. The below
// group is small; the above group is every position not in it, which one pass finds in order.
RowSplit sorted_groups(const std::vector<std::size_t>& positions, std::size_t n_below) {
  RowSplit split;
  split.below.assign(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(n_below));
  std::sort(split.below.begin(), split.below.end());
  split.above.reserve(positions.size() - n_below);
  std::size_t next_below = 0;
  for (std::size_t pos = 0; pos < positions.size(); ++pos) {
    if (next_below < split.below.size() && split.below[next_below] == pos) {
      ++next_below;
    } else {
      split.above.push_back(pos);
    }
  }
  return split;
}

// The split of an all-feasible view whose n_below-th best value is not shared across the boundary: the below
// group is then every row at least as good as that value, the one set any selection finds. nullopt
// otherwise, for the general selection.
std::optional<RowSplit> split_by_threshold(const TpeObservationView& view, Direction direction, std::size_t n_below) {
  const std::size_t n = view.n_rows(), k = view.n_objectives;
  if (k == 0) return std::nullopt;
  thread_local std::vector<double> values;
  values.resize(n);
  // Negated for maximising, so that the best are the smallest; NaN never holds a row's value.
  const double sign = direction == Direction::kMaximize ? -1.0 : 1.0;
  std::size_t infeasible = 0;
  for (std::size_t pos = 0; pos < n; ++pos) {
    values[pos] = sign * view.objective_values[pos * k];
    infeasible += !view.feasibility[pos].feasible;
  }
  if (infeasible > 0) return std::nullopt;
  // The n_below-th smallest value: the largest of the n_below smallest, which a heap of them keeps on top.
  // Once it is full, most values are above its top and cost one comparison.
  thread_local std::vector<double> best;
  best.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n_below));
  std::make_heap(best.begin(), best.end());
  for (std::size_t pos = n_below; pos < n; ++pos) {
    if (!(values[pos] < best.front())) continue;
    std::pop_heap(best.begin(), best.end());
    best.back() = values[pos];
    std::push_heap(best.begin(), best.end());
  }
  const double threshold = best.front();
  RowSplit split;
  split.below.reserve(n_below);
  split.above.resize(n);
  std::size_t n_above = 0;
  for (std::size_t pos = 0; pos < n; ++pos) {
    const bool below = values[pos] <= threshold;
    split.above[n_above] = pos;
    n_above += !below;
    if (below) split.below.push_back(pos);
  }
  if (split.below.size() != n_below || std::isnan(threshold)) return std::nullopt;
  split.above.resize(n_above);
  return split;
}

}  // namespace

std::size_t tpe_n_below(std::size_t n_rows, std::size_t n_objectives) {
  const auto tenth = static_cast<std::size_t>(std::ceil(static_cast<double>(n_rows) * 0.1));
  return n_objectives <= 1 ? std::min<std::size_t>(tenth, 25) : tenth;
}

RowSplit split_single_objective(const TpeObservationView& view, Direction direction, std::size_t n_below) {
  const std::size_t n = view.n_rows();
  CORVANE_CHECK(n_below <= n, "n_below must not exceed the number of rows");
  if (n_below > 0 && n_below < n) {
    if (std::optional<RowSplit> split = split_by_threshold(view, direction, n_below)) return std::move(*split);
  }
  std::vector<std::size_t> positions(n);
  std::iota(positions.begin(), positions.end(), 0);
  if (n_below == n || n_below == 0) return sorted_groups(positions, n_below);

  const std::size_t k = view.n_objectives;
  auto first_value = [&](std::size_t pos) { return k == 0 ? 0.0 : view.objective_values[pos * k]; };
  auto before = [&](std::size_t a, std::size_t b) {
    const multi_objective::Feasibility& fa = view.feasibility[a];
    const multi_objective::Feasibility& fb = view.feasibility[b];
    if (fa.feasible != fb.feasible) return fa.feasible;
    if (fa.feasible) return better_value(first_value(a), first_value(b), direction);
    CORVANE_CHECK(!std::isnan(fa.violation) && !std::isnan(fb.violation), "constraint is non-Nan value");
    return fa.violation < fb.violation;
  };
  std::nth_element(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(n_below), positions.end(),
                   before);
  return sorted_groups(positions, n_below);
}

Result<RowSplit> SplitCache::split(const SharedStorage& storage, std::uint32_t study_id, const TpeObservationView& view,
                                   std::span<const Direction> directions, std::size_t n_below) {
  {
    auto entry = entry_.read();
    if (!entry) return poisoned_lock_error(ErrorKind::kSamplerError, kSplitCacheGuard);
    const std::optional<Entry>& cached = *entry;
    if (cached && cached->n_below == n_below && cached->study.matches(storage, study_id) &&
        std::ranges::equal(cached->trial_numbers, view.trial_numbers)) {
      return cached->split;
    }
  }
  // Computed without the lock: two threads that miss together both compute, and the later one stays.
  RowSplit split;
  if (directions.size() <= 1) {
    split = split_single_objective(view, directions.empty() ? Direction::kMinimize : directions[0], n_below);
  } else {
    const std::vector<multi_objective::Row> rows = multi_objective::row_views(view.objective_values, view.n_objectives);
    multi_objective::SplitIndices indices =
        multi_objective::split_observation_indices_for_multi_objective(rows, view.feasibility, directions, n_below);
    split = {std::move(indices.below), std::move(indices.above)};
    std::sort(split.below.begin(), split.below.end());
    std::sort(split.above.begin(), split.above.end());
  }

  auto entry = entry_.write();
  if (!entry) return poisoned_lock_error(ErrorKind::kSamplerError, kSplitCacheGuard);
  *entry = Entry{StudyKey(storage, study_id),
                 std::vector<std::uint32_t>(view.trial_numbers.begin(), view.trial_numbers.end()), n_below, split};
  return split;
}

}  // namespace corvane
