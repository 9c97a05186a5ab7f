#include "core/multi_objective/split.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/check.h"
#include "core/multi_objective/hssp.h"
#include "core/multi_objective/nds.h"

namespace corvane::multi_objective {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kGammaTooLarge = "gamma must be less than or equal to the number of trials";

// Loss rows of the feasible observations, in minimisation form, in one flat buffer.
class LossRows {
 public:
  LossRows(std::span<const Row> values, std::span<const std::size_t> feasible, std::span<const Direction> directions) {
    std::vector<std::size_t> offsets;
    offsets.reserve(feasible.size() + 1);
    offsets.push_back(0);
    for (std::size_t position : feasible) {
      const Row row = values[position];
      const std::size_t width = std::min(row.size(), directions.size());
      for (std::size_t j = 0; j < width; ++j) {
        double loss = directions[j] == Direction::kMaximize ? -row[j] : row[j];
        // Negating a maximised 0 gives -0.0, which must not differ from +0.0 in any sorting of these rows.
        if (loss == 0.0) loss = 0.0;
        values_.push_back(loss);
      }
      offsets.push_back(values_.size());
    }
    rows_.reserve(feasible.size());
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
      rows_.push_back(Row(values_).subspan(offsets[i], offsets[i + 1] - offsets[i]));
    }
  }

  std::span<const Row> rows() const { return rows_; }
  Row operator[](std::size_t place) const { return rows_[place]; }

 private:
  std::vector<double> values_;
  std::vector<Row> rows_;
};

// The reference point for cutting the boundary front: each objective's worst value pushed a tenth of its
// magnitude further out, so the worst points still add volume. Empty when some objective has no number.
std::vector<double> reference_beyond_worst(const LossRows& loss, std::span<const std::size_t> members,
                                           std::size_t objectives) {
  std::vector<double> worst(objectives, -kInf);
  for (std::size_t place : members) {
    const Row row = loss[place];
    CORVANE_CHECK(row.size() >= objectives, "split: an observation has fewer values than objectives");
    for (std::size_t j = 0; j < objectives; ++j) {
      if (row[j] > worst[j]) worst[j] = row[j];
    }
  }
  std::vector<double> reference(objectives);
  for (std::size_t j = 0; j < objectives; ++j) {
    if (worst[j] == -kInf) return {};
    reference[j] = std::fmax(1.1 * worst[j], 0.9 * worst[j]);
    // A zero worst value would put the reference on the worst points and give them no volume at all.
    if (reference[j] == 0.0) reference[j] = 1e-12;
  }
  return reference;
}

// Chooses `count` members of the boundary front (places in the feasible list), in the order they are taken:
// rows with a -inf first (nothing finite beats them), then the finite rows by hypervolume subset selection,
// then rows with a +inf.
std::vector<std::size_t> cut_boundary_front(const LossRows& loss, std::span<const std::size_t> front, std::size_t count,
                                            std::size_t objectives) {
  std::vector<std::size_t> negative, positive, finite;
  for (std::size_t place : front) {
    const Row row = loss[place];
    const bool has_minus_inf = std::any_of(row.begin(), row.end(), [](double v) { return v == -kInf; });
    const bool has_plus_inf = std::any_of(row.begin(), row.end(), [](double v) { return v == kInf; });
    (has_minus_inf ? negative : has_plus_inf ? positive : finite).push_back(place);
  }
  std::vector<std::size_t> taken;
  auto take_in_order = [&](const std::vector<std::size_t>& members) {
    for (std::size_t i = 0; i < members.size() && taken.size() < count; ++i) taken.push_back(members[i]);
  };
  take_in_order(negative);
  if (taken.size() < count && !finite.empty()) {
    const std::size_t k = std::min(finite.size(), count - taken.size());
    const std::vector<double> reference = reference_beyond_worst(loss, finite, objectives);
    if (reference.empty()) {
      taken.insert(taken.end(), finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      std::vector<Row> rows;
      rows.reserve(finite.size());
      for (std::size_t place : finite) rows.push_back(loss[place]);
      const std::vector<std::size_t> chosen = hypervolume_subset_selection(rows, finite, reference, k);
      taken.insert(taken.end(), chosen.begin(), chosen.end());
    }
  }
  take_in_order(positive);
  return taken;
}

// Splits the feasible observations (places 0 .. loss.rows().size()-1) when not all of them fit below: whole
// Pareto fronts while they fit, then a cut through the first front that does not.
SplitIndices split_feasible_observation_indices(const LossRows& loss, std::size_t n_below, std::size_t objectives) {
  const std::size_t count = loss.rows().size();
  const std::vector<std::size_t> ranks = fast_non_dominated_sort_partial(loss.rows(), n_below);
  std::vector<std::vector<std::size_t>> fronts;
  for (std::size_t place = 0; place < count; ++place) {
    if (ranks[place] >= fronts.size()) fronts.resize(ranks[place] + 1);
    fronts[ranks[place]].push_back(place);
  }
  SplitIndices split;
  for (const std::vector<std::size_t>& front : fronts) {
    if (split.below.size() + front.size() > n_below) {
      const std::size_t rest = n_below - split.below.size();
      if (rest > 0) {
        const std::vector<std::size_t> cut = cut_boundary_front(loss, front, rest, objectives);
        split.below.insert(split.below.end(), cut.begin(), cut.end());
      }
      break;
    }
    split.below.insert(split.below.end(), front.begin(), front.end());
  }
  std::vector<bool> is_below(count, false);
  for (std::size_t place : split.below) is_below[place] = true;
  for (std::size_t place = 0; place < count; ++place) {
    if (!is_below[place]) split.above.push_back(place);
  }
  return split;
}

void append_mapped(std::vector<std::size_t>& out, std::span<const std::size_t> places,
                   std::span<const std::size_t> positions) {
  for (std::size_t place : places) out.push_back(positions[place]);
}

}  // namespace

SplitIndices split_observation_indices_for_multi_objective(std::span<const Row> values,
                                                           std::span<const Feasibility> feasibility,
                                                           std::span<const Direction> directions, std::size_t gamma) {
  CORVANE_CHECK(values.size() == feasibility.size(), "values and feasibles_violations must have the same length");
  const std::size_t n = values.size();
  CORVANE_CHECK(gamma <= n, kGammaTooLarge);
  SplitIndices split;
  if (n == 0) return split;
  if (gamma == n) {
    for (std::size_t i = 0; i < n; ++i) split.below.push_back(i);
    return split;
  }

  std::vector<std::size_t> feasible;
  std::vector<InfeasibleItem> infeasible;
  for (std::size_t i = 0; i < n; ++i) {
    if (feasibility[i].feasible) {
      feasible.push_back(i);
    } else {
      infeasible.push_back({i, feasibility[i].violation});
    }
  }

  if (gamma >= feasible.size()) {
    split.below = feasible;
  } else {
    const LossRows loss(values, feasible, directions);
    const SplitIndices places = split_feasible_observation_indices(loss, gamma, directions.size());
    append_mapped(split.below, places.below, feasible);
    append_mapped(split.above, places.above, feasible);
  }

  const std::size_t infeasible_below = gamma - std::min(gamma, split.below.size());
  const SplitIndices rest = split_infeasible_observation_indices(infeasible, infeasible_below);
  split.below.insert(split.below.end(), rest.below.begin(), rest.below.end());
  split.above.insert(split.above.end(), rest.above.begin(), rest.above.end());
  return split;
}

SplitIndices split_infeasible_observation_indices(std::span<InfeasibleItem> items, std::size_t n_below) {
  const std::size_t m = items.size();
  CORVANE_CHECK(n_below <= m, kGammaTooLarge);
  SplitIndices split;
  if (0 < n_below && n_below < m) {
    for (const InfeasibleItem& item : items) {
      CORVANE_CHECK(!std::isnan(item.violation), "constraint is non-Nan value");
    }
    std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n_below), items.end(),
                     [](const InfeasibleItem& a, const InfeasibleItem& b) { return a.violation < b.violation; });
  }
  for (std::size_t i = 0; i < m; ++i) (i < n_below ? split.below : split.above).push_back(items[i].position);
  return split;
}

}  // namespace corvane::multi_objective
