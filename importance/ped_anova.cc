#include "importance/ped_anova.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/check.h"
#include "core/format.h"
#include "core/multi_objective/hssp.h"
#include "core/multi_objective/nds.h"
#include "core/multi_objective/rows.h"

namespace corvane {
namespace {

using multi_objective::Row;

// Added to every grid density so that the divergence never divides by zero.
constexpr double kDensityFloor = 1e-12;

// ceil(quantile * n), the ceiling of the floating-point product: 0.28 * 25 is 7.000000000000001, so 8.
std::size_t quantile_count(double quantile, std::size_t n) {
  const double k = std::ceil(quantile * static_cast<double>(n));
  CORVANE_CHECK(k <= static_cast<double>(n), "the quantile must be at most 1.0");
  return static_cast<std::size_t>(k);
}

// The IEEE-754 total order on finite values: -0.0 before +0.0.
bool total_less(double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); }

// Every position whose loss is at most the k-th smallest loss, in order.
std::vector<std::size_t> top_by_loss(const std::vector<double>& losses, std::size_t k) {
  std::vector<double> sorted = losses;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k - 1), sorted.end(), total_less);
  const double threshold = sorted[k - 1];
  std::vector<std::size_t> top;
  for (std::size_t i = 0; i < losses.size(); ++i) {
    if (losses[i] <= threshold) top.push_back(i);
  }
  return top;
}

// Exactly k positions: whole Pareto fronts while they fit, then a hypervolume cut of the next front.
std::vector<std::size_t> top_by_fronts(std::span<const Direction> directions, const UsableTrials& trials,
                                       std::size_t k) {
  const std::size_t n = trials.size();
  const std::size_t width = directions.size();
  std::vector<double> losses(n * width);
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const double> row = trials.row(i);
    for (std::size_t j = 0; j < width; ++j) {
      double loss = directions[j] == Direction::kMaximize ? -row[j] : row[j];
      // A maximised 0 negates to -0.0, which the subset selection's cache and sorts must not tell from 0.
      if (loss == 0.0) loss = 0.0;
      losses[i * width + j] = loss;
    }
  }
  const std::vector<Row> rows = multi_objective::row_views(losses, width);
  const std::vector<std::size_t> ranks = multi_objective::fast_non_dominated_sort_partial(rows, k);
  std::vector<std::vector<std::size_t>> fronts;
  for (std::size_t i = 0; i < n; ++i) {
    if (ranks[i] >= fronts.size()) fronts.resize(ranks[i] + 1);
    fronts[ranks[i]].push_back(i);
  }

  std::vector<std::size_t> top;
  top.reserve(k);
  for (const std::vector<std::size_t>& front : fronts) {
    if (top.size() + front.size() <= k) {
      top.insert(top.end(), front.begin(), front.end());
      continue;
    }
    const std::size_t need = k - top.size();
    if (need == 0) break;
    std::vector<Row> boundary;
    boundary.reserve(front.size());
    // Each objective's worst value pushed a tenth of its magnitude further out, so the worst points
    // still add volume; a reference of exactly 0 would give them none.
    std::vector<double> reference(width, -std::numeric_limits<double>::infinity());
    for (std::size_t i : front) {
      boundary.push_back(rows[i]);
      for (std::size_t j = 0; j < width; ++j) reference[j] = std::max(reference[j], rows[i][j]);
    }
    for (double& r : reference) {
      r = std::max(1.1 * r, 0.9 * r);
      if (r == 0.0) r = 1e-12;
    }
    const std::vector<std::size_t> chosen =
        multi_objective::hypervolume_subset_selection(boundary, front, reference, need);
    top.insert(top.end(), chosen.begin(), chosen.end());
    break;
  }
  return top;
}

// Whether a distribution holds a single value as far as importance goes. Unlike the samplers' test, a
// stepped float holding exactly two values counts as single, while an integer range of two values does
// not. Integer widths are taken in unsigned arithmetic: high - low of the full 64-bit range does not fit
// a signed integer.
bool holds_single_value(const Distribution& distribution) {
  if (const auto* f = distribution.as_float()) {
    return f->low == f->high || (f->step && (f->high - f->low) - *f->step < 1e-12);
  }
  if (const auto* i = distribution.as_int()) {
    const std::uint64_t width = static_cast<std::uint64_t>(i->high) - static_cast<std::uint64_t>(i->low);
    return i->low == i->high || (!i->log && width < static_cast<std::uint64_t>(i->step));
  }
  return distribution.as_categorical()->cardinality == 1;
}

// The number of grid points of a distribution: its cardinality, or at most n_steps for a numerical one.
std::size_t grid_size(const Distribution& distribution, std::size_t n_steps) {
  if (const auto* c = distribution.as_categorical()) return c->cardinality;
  if (const auto* f = distribution.as_float()) {
    if (!f->step) return n_steps;
    const double count = std::round((f->high - f->low) / *f->step) + 1.0;
    return count < static_cast<double>(n_steps) ? static_cast<std::size_t>(count) : n_steps;
  }
  const IntDistribution& i = *distribution.as_int();
  // REQUIRES (caller): high >= low, so the unsigned difference is the exact width.
  const std::uint64_t width = static_cast<std::uint64_t>(i.high) - static_cast<std::uint64_t>(i.low);
  if (i.log) {
    const double count = std::ceil(std::log2(static_cast<double>(width) + 1.0)) + 1.0;
    return count < static_cast<double>(n_steps) ? static_cast<std::size_t>(count) : n_steps;
  }
  const std::uint64_t steps = width / static_cast<std::uint64_t>(i.step);
  return steps < n_steps - 1 ? static_cast<std::size_t>(steps) + 1 : n_steps;
}

// The grid points of one distribution: for a categorical parameter its choices, else n evenly spaced
// points over the (log-)range; a value goes to the nearest point, one half-way between two to the lower.
class Grid {
 public:
  Grid(const Distribution& distribution, std::size_t n_steps) : n_(grid_size(distribution, n_steps)) {
    if (distribution.as_categorical() != nullptr) {
      categorical_ = true;
      return;
    }
    if (const auto* f = distribution.as_float()) {
      lo_ = f->low, hi_ = f->high, log_ = f->log;
    } else {
      const IntDistribution& i = *distribution.as_int();
      lo_ = static_cast<double>(i.low), hi_ = static_cast<double>(i.high), log_ = i.log;
    }
    if (log_) lo_ = std::log(lo_), hi_ = std::log(hi_);
    spacing_ = (hi_ - lo_) / static_cast<double>(n_ - 1);
  }

  std::size_t size() const { return n_; }

  // The grid point of an internal value.
  std::size_t index(double value) const {
    if (categorical_) {
      CORVANE_CHECK(value >= 0.0 && value < static_cast<double>(n_),
                    "importance: a categorical value outside its choices");
      return static_cast<std::size_t>(value);
    }
    const double x = log_ ? std::log(value) : value;
    const double index = std::ceil((x - lo_) / spacing_ - 0.5);
    if (!(index > 0.0)) return 0;  // NaN included: a single point has a spacing of 0 / 0
    return index < static_cast<double>(n_ - 1) ? static_cast<std::size_t>(index) : n_ - 1;
  }

 private:
  std::size_t n_;
  bool categorical_ = false;
  bool log_ = false;
  double lo_ = 0.0, hi_ = 0.0, spacing_ = 0.0;
};

// The grid estimator of a count table: one observation per occupied grid point, weighted by its count. A
// numerical parameter's grid is seen as the integer range [0, n - 1]; a categorical one is its own.
GridEstimator estimator_from_counts(const std::string& param_name, const Distribution& distribution,
                                    std::span<const std::uint32_t> counts, double prior_weight) {
  const std::size_t n = counts.size();
  std::vector<double> cells, weights;
  for (std::size_t i = 0; i < n; ++i) {
    if (counts[i] == 0) continue;
    cells.push_back(static_cast<double>(i));
    weights.push_back(static_cast<double>(counts[i]));
  }
  const Distribution grid = distribution.as_categorical() != nullptr
                                ? distribution
                                : Distribution(IntDistribution{0, static_cast<std::int64_t>(n - 1), 1, false});
  ParzenObservations observations{{param_name, std::move(cells)}};
  const SearchSpace space{{param_name, grid}};
  return GridEstimator{ParzenEstimator::with_scott(observations, space, weights, prior_weight), n};
}

// exp(log density) + floor at each grid point 0 .. n-1.
std::vector<double> grid_densities(const GridEstimator& grid, const std::string& name) {
  std::vector<double> densities(grid.n_points);
  ParamValues point{{name, 0.0}};
  double& x = point.begin()->second;
  for (std::size_t i = 0; i < grid.n_points; ++i) {
    x = static_cast<double>(i);
    densities[i] = std::exp(grid.estimator.log_pdf(point)) + kDensityFloor;
  }
  return densities;
}

}  // namespace

Result<PedAnovaImportanceEvaluator> PedAnovaImportanceEvaluator::make(double target_quantile, double region_quantile,
                                                                      bool evaluate_on_local) {
  if (!(0.0 < target_quantile && target_quantile < region_quantile && region_quantile <= 1.0)) {
    return Error(ErrorKind::kImportanceEvaluatorError,
                 "condition 0.0 < `target_quantile` < `region_quantile` <= 1.0 must be satisfied");
  }
  return PedAnovaImportanceEvaluator(target_quantile, region_quantile, evaluate_on_local);
}

std::vector<std::size_t> get_top_quantile_trials(std::span<const Direction> directions, const UsableTrials& trials,
                                                 double quantile) {
  const std::size_t n = trials.size();
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  if (quantile == 1.0 || n == 0) return all;
  const std::size_t k = quantile_count(quantile, n);
  if (directions.size() >= 2 && !trials.by_target) {
    CORVANE_CHECK(trials.width == directions.size(), "importance: one value per direction is required");
    return k == n ? all : top_by_fronts(directions, trials, k);
  }
  const bool negate = !trials.by_target && !directions.empty() && directions[0] == Direction::kMaximize;
  std::vector<double> losses(n);
  for (std::size_t i = 0; i < n; ++i) losses[i] = negate ? -trials.row(i)[0] : trials.row(i)[0];
  return top_by_loss(losses, k);
}

GridEstimator build_parzen_estimator_on_grid(const std::string& param_name, const Distribution& distribution,
                                             std::span<const double> values, double prior_weight, std::size_t n_steps) {
  const Grid grid(distribution, n_steps);
  std::vector<std::uint32_t> counts(grid.size(), 0);
  for (double value : values) ++counts[grid.index(value)];
  return estimator_from_counts(param_name, distribution, counts, prior_weight);
}

double PedAnovaImportanceEvaluator::importance_of(const ParamColumn& column, std::span<const std::size_t> region,
                                                  const std::vector<bool>& is_target, std::size_t n_target) const {
  // Region trials grouped by distribution (the trials lacking the parameter form a group too), groups in
  // order of first appearance. Only the counts matter: each trial's grid cell is found once, and counted
  // for the region and, for a target trial, for the target.
  struct Group {
    const Distribution* distribution = nullptr;  // null for the trials lacking the parameter
    bool evaluated = false;  // whether the group can contribute at all: it has a distribution of several values
    std::optional<Grid> grid;  // when evaluated
    std::size_t n_region = 0, n_target = 0;
    std::vector<std::uint32_t> region_counts, target_counts;  // per grid point, when evaluated
  };
  std::vector<Group> groups;
  std::vector<std::uint32_t> group_of(column.distributions.size() + 1, ParamColumn::kAbsent);
  for (std::size_t i : region) {
    const std::uint32_t d = column.distribution_of[i];
    std::uint32_t& g = group_of[d == ParamColumn::kAbsent ? column.distributions.size() : d];
    if (g == ParamColumn::kAbsent) {
      g = static_cast<std::uint32_t>(groups.size());
      const Distribution* distribution = d == ParamColumn::kAbsent ? nullptr : &column.distributions[d];
      Group& group = groups.emplace_back();
      group.distribution = distribution;
      group.evaluated = distribution != nullptr && !holds_single_value(*distribution);
      if (group.evaluated) {
        group.grid.emplace(*distribution, n_steps_);
        group.region_counts.assign(group.grid->size(), 0);
        group.target_counts.assign(group.grid->size(), 0);
      }
    }
    Group& group = groups[g];
    ++group.n_region;
    group.n_target += is_target[i];
    if (group.evaluated) {
      const std::size_t cell = group.grid->index(column.values[i]);
      ++group.region_counts[cell];
      group.target_counts[cell] += is_target[i];
    }
  }

  const double b = static_cast<double>(n_target);
  const double d = static_cast<double>(region.size());
  double total = -0.0;
  for (const Group& group : groups) {
    if (group.n_region < min_n_trials_) continue;
    double contribution = 0.0;
    if (group.evaluated && group.n_target > 0) {
      const GridEstimator target =
          estimator_from_counts(column.name, *group.distribution, group.target_counts, prior_weight_);
      const std::vector<double> p_target = grid_densities(target, column.name);
      std::vector<double> p_local;
      if (evaluate_on_local_) {
        p_local = grid_densities(
            estimator_from_counts(column.name, *group.distribution, group.region_counts, prior_weight_), column.name);
      } else {
        p_local.assign(target.n_points, 1.0 / static_cast<double>(target.n_points));
      }
      double divergence = -0.0;
      for (std::size_t i = 0; i < target.n_points; ++i) {
        const double ratio = p_target[i] / p_local[i] - 1.0;
        divergence += p_local[i] * (ratio * ratio);
      }
      const double target_share = static_cast<double>(group.n_target) / b;
      const double region_share = static_cast<double>(group.n_region) / d;
      contribution = (target_share * target_share / region_share) * divergence;
    }
    total += contribution;
  }
  return total * ((b / d) * (b / d));
}

Result<ImportanceMap> PedAnovaImportanceEvaluator::evaluate_with(const Study& study,
                                                                 const std::optional<std::vector<std::string>>& params,
                                                                 const TargetFunction* target) const {
  Result<UsableTrials> trials = get_filtered_trials(study, target);
  if (!trials) return trials.error();

  // The columns to evaluate, in the order of evaluation.
  std::vector<const ParamColumn*> columns;
  if (params) {
    std::string missing;
    for (const std::string& name : *params) {
      auto found = std::lower_bound(trials->params.begin(), trials->params.end(), name,
                                    [](const ParamColumn& c, const std::string& n) { return c.name < n; });
      if (found != trials->params.end() && found->name == name) {
        columns.push_back(&*found);
      } else {
        missing += (missing.empty() ? "" : ", ") + quote_debug(name);
      }
    }
    if (!missing.empty()) {
      return Error(ErrorKind::kImportanceEvaluatorError,
                   "Study must contain at least one completed trial for each specified parameter. Missing "
                   "parameters: [" +
                       missing + "].");
    }
  } else {
    for (const ParamColumn& column : trials->params) columns.push_back(&column);
  }

  ImportanceMap importances;
  auto all_zero = [&] {
    for (const ParamColumn* column : columns) importances.insert_or_assign(column->name, 0.0);
    return importances;
  };
  if (trials->size() < 2) return all_zero();
  const std::vector<std::size_t> target_rows = get_top_quantile_trials(study.directions(), *trials, target_quantile_);
  const std::vector<std::size_t> region_rows = get_top_quantile_trials(study.directions(), *trials, region_quantile_);
  if (target_rows.empty()) return all_zero();

  std::vector<bool> is_target(trials->size(), false), is_region(trials->size(), false);
  for (std::size_t i : region_rows) is_region[i] = true;
  for (std::size_t i : target_rows) {
    CORVANE_CHECK(is_region[i], "importance: every target trial must be a region trial");
    is_target[i] = true;
  }
  for (const ParamColumn* column : columns) {
    importances.insert_or_assign(column->name, importance_of(*column, region_rows, is_target, target_rows.size()));
  }
  return importances;
}

}  // namespace corvane
