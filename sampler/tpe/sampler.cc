#include "sampler/tpe/sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/parzen_estimator/log_pdf_estimate.h"

namespace corvane {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The newest rows keep full weight: the ramp only reaches the rows beyond them.
constexpr std::size_t kFullWeightRows = 25;

// Whether the estimator models `distribution`; the random sampler answers the others.
bool models_range(const Distribution& distribution) {
  return draws_from_range(distribution) && has_working_range(distribution);
}

// Which values the estimator of one search-space distribution can take. A row's value is one its own
// trial's distribution holds, but another program sharing the storage may have stored the parameter with a
// different distribution than this one: an index beyond these choices, or a value at or below zero on this
// log scale, cannot be modelled and counts as missing. Values outside a numerical range can (the range may
// have changed between trials).
class ModelledValues {
 public:
  explicit ModelledValues(const Distribution& distribution) {
    if (const auto* c = distribution.as_categorical()) {
      low_ = 0, above_ = static_cast<double>(c->cardinality);  // an index truncates toward zero
    } else if (distribution.as_float() != nullptr ? distribution.as_float()->log : distribution.as_int()->log) {
      low_ = std::numeric_limits<double>::denorm_min();
    }
  }

  // One interval test per value, as the estimator gathers every row's values on every sampling call.
  bool operator()(double value) const { return value >= low_ && value < above_; }  // false for NaN

 private:
  // Finite values by default; above zero on a log scale; the indices of the choices.
  double low_ = std::numeric_limits<double>::lowest();
  double above_ = kInfinity;
};

// Whether two candidates are the same point, bit for bit.
bool same_point(const ParamValues& a, const ParamValues& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && std::bit_cast<std::uint64_t>(x.second) == std::bit_cast<std::uint64_t>(y.second);
  });
}

// The candidate with the largest score log l(x) - log g(x): the first strictly best, NaN never winning, the
// first candidate when no score exceeds -inf. Each score starts as an interval from coarse log-density
// estimates; while several candidates could still be the best, theirs are narrowed, with finer estimates and
// at last exact scores. The winner is always the one exact scores give, and few candidates get that far.
std::size_t best_candidate(const ParzenEstimator& below, const ParzenEstimator& above,
                           const std::vector<ParamValues>& candidates) {
  const LogPdfEstimate below_estimate(below.mixture()), above_estimate(above.mixture());
  // Reaches of the estimates tried in turn, coarse to fine; after the last, the exact score.
  constexpr double kReaches[] = {20.0, 40.0};
  constexpr std::size_t kExact = std::size(kReaches);
  struct Score {
    double low = -kInfinity, high = kInfinity;  // the exact score lies in [low, high]
    std::size_t level = 0;  // the next way to narrow it: an index into kReaches, or kExact
    bool known() const { return low == high; }
  };
  std::vector<Score> scores(candidates.size());
  // Narrows the scores of the candidates at `which`, each by its next way, several candidates estimated in one
  // pass. Finer levels go first, so that a candidate moved up a level is not narrowed again.
  auto narrow = [&](const std::vector<std::size_t>& which) {
    std::vector<std::size_t> exact;
    for (std::size_t i : which) {
      if (scores[i].level == kExact) exact.push_back(i);
    }
    for (std::size_t level = kExact; level-- > 0;) {
      std::vector<ParamValues> points;
      std::vector<std::size_t> at;
      for (std::size_t i : which) {
        if (scores[i].level == level) points.push_back(candidates[i]), at.push_back(i);
      }
      if (points.empty()) continue;
      const auto l = below_estimate.estimate(points, kReaches[level]);
      const auto g = above_estimate.estimate(points, kReaches[level]);
      for (std::size_t k = 0; k < at.size(); ++k) {
        Score& score = scores[at[k]];
        ++score.level;
        if (l[k] && g[k] && l[k]->error == 0.0 && g[k]->error == 0.0) {
          score.low = score.high = l[k]->log_pdf - g[k]->log_pdf;
        } else if (l[k] && g[k] && std::isfinite(l[k]->log_pdf) && std::isfinite(g[k]->log_pdf)) {
          const double value = l[k]->log_pdf - g[k]->log_pdf;
          const double error =
              l[k]->error + g[k]->error + 0x1p-51 * (std::fabs(l[k]->log_pdf) + std::fabs(g[k]->log_pdf));
          score.low = std::fmax(score.low, value - error);
          score.high = std::fmin(score.high, value + error);
        } else {
          // Infinite or NaN scores are never estimated: their comparisons must come out exactly.
          exact.push_back(at[k]);
        }
      }
    }
    for (std::size_t i : exact) {
      scores[i].level = kExact;
      scores[i].low = scores[i].high = below.log_pdf(candidates[i]) - above.log_pdf(candidates[i]);
    }
  };

  std::vector<std::size_t> all(candidates.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  narrow(all);
  for (;;) {
    // Every exact score is at least the largest lower end; a candidate whose upper end is below it loses.
    double floor = -kInfinity;
    for (const Score& s : scores) floor = std::fmax(floor, s.low);
    if (floor == -kInfinity) return 0;  // every score -inf or NaN
    // A candidate drawn again later has the same score as its first draw and cannot win against it.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!(scores[i].high >= floor)) continue;
      for (std::size_t j = i + 1; j < candidates.size(); ++j) {
        if (scores[j].high >= floor && same_point(candidates[i], candidates[j])) scores[j].high = -kInfinity;
      }
    }
    std::vector<std::size_t> unknown;
    std::size_t in_doubt = 0, first = 0;
    for (std::size_t i = candidates.size(); i-- > 0;) {
      if (!(scores[i].high >= floor)) continue;
      ++in_doubt;
      first = i;
    }
    if (in_doubt == 1) return first;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (scores[i].high >= floor && !scores[i].known()) unknown.push_back(i);
    }
    if (!unknown.empty()) {
      narrow(unknown);
      continue;
    }
    // Only known scores remain in doubt: the first of the largest wins.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (scores[i].high >= floor && scores[i].low == floor) return i;
    }
    return first;
  }
}

}  // namespace

std::vector<double> tpe_ramp_weights(std::size_t m) {
  std::vector<double> weights(m, 1.0);
  if (m == kFullWeightRows + 1) {
    weights[0] = 1.0 / static_cast<double>(m);
  } else if (m > kFullWeightRows + 1) {
    const double md = static_cast<double>(m);
    const double span = static_cast<double>(m - kFullWeightRows - 1);
    for (std::size_t i = 0; i + kFullWeightRows < m; ++i) {
      weights[i] = static_cast<double>(i) * (1.0 - 1.0 / md) / span + 1.0 / md;
    }
  }
  return weights;
}

TpeSampler::TpeSampler(const TpeSamplerConfig& config)
    : rng_(config.seed ? Rng::seed_from_u64(*config.seed) : Rng()),
      // The generator's first output seeds the start-up sampler, which then draws on its own.
      random_sampler_(Rng::seed_from_u64(rng_.lock()->next_u64())),
      n_startup_trials_(config.n_startup_trials),
      multivariate_(config.multivariate) {}

std::shared_ptr<TpeSampler> TpeSampler::from_config(const TpeSamplerConfig& config) {
  return std::make_shared<TpeSampler>(config);
}

Result<SharedObservations> TpeSampler::snapshot(const SamplerContext& context, const SharedStorage& storage) {
  Result<ObservationPrefix> prefix = prefixes_.take(storage, context.study_id);
  if (!prefix) return std::move(prefix).error();
  Result<SharedObservations> snapshot =
      snapshot_from_storage(n_startup_trials_, context.directions.size(), context.study_id, storage, &*prefix);
  Status kept = prefixes_.put(storage, context.study_id, std::move(*prefix));
  if (!snapshot) return snapshot;
  if (!kept) return std::move(kept).error();
  return snapshot;
}

Result<SharedObservations> TpeSampler::observations_for_trial(const SamplerContext& context,
                                                              const SharedStorage& storage) {
  Result<std::optional<SharedObservations>> cached =
      observations_cache_.find(storage, context.study_id, context.trial_id);
  if (!cached) return std::move(cached).error();
  if (cached->has_value()) return **cached;
  return snapshot(context, storage);
}

Status TpeSampler::before_trial(const SamplerContext& context, SharedStorage storage) {
  Result<SharedObservations> snapshot = this->snapshot(context, storage);
  if (!snapshot) return std::move(snapshot).error();
  return observations_cache_.insert(storage, context.study_id, context.trial_id, std::move(*snapshot));
}

Status TpeSampler::after_trial(const SamplerContext& context, SharedStorage storage, const TrialStateValues&) {
  return observations_cache_.remove(storage, context.study_id, context.trial_id);
}

Result<double> TpeSampler::sample_independent(const SamplerContext& context, SharedStorage storage,
                                              std::string_view param_name, const Distribution& distribution) {
  if (distribution.is_single()) return distribution.single_value();
  Result<SharedObservations> observations = observations_for_trial(context, storage);
  if (!observations) return std::move(observations).error();
  // A range with nothing to draw from would give the estimator a negative or NaN width, and one without a
  // working range a zero one: the random sampler's answer stands (a refusal, or a uniform draw).
  if (*observations == nullptr || !models_range(distribution)) {
    return random_sampler_.sample_independent(context, storage, param_name, distribution);
  }
  const SearchSpace search_space = {{std::string(param_name), distribution}};
  Result<ParamValues> values =
      sample(storage, context.study_id, context.directions, (*observations)->view(search_space), search_space);
  if (!values) return std::move(values).error();
  return values->begin()->second;
}

Result<ParamValues> TpeSampler::sample_joint(const SamplerContext& context, SharedStorage storage,
                                             const SearchSpace& search_space) {
  const bool applies = multivariate_ == true || (!multivariate_ && context.directions.size() == 1);
  if (!applies || search_space.empty()) return ParamValues{};
  Result<SharedObservations> observations = observations_for_trial(context, storage);
  if (!observations) return std::move(observations).error();
  // In start-up the study then asks sample_independent for each parameter, which draws at random.
  if (*observations == nullptr) return ParamValues{};

  // A single-valued distribution would get kernels of zero width, and a range with nothing to draw from a
  // negative or NaN one: the random sampler answers these without modelling them.
  ParamValues fixed;
  SearchSpace modelled;
  for (const auto& [name, distribution] : search_space) {
    if (distribution.is_single() || !models_range(distribution)) {
      Result<double> value = random_sampler_.sample(distribution);
      if (!value) return std::move(value).error();
      fixed.emplace(name, *value);
    } else {
      modelled.emplace(name, distribution);
    }
  }
  if (modelled.empty()) return fixed;
  Result<ParamValues> values =
      sample(storage, context.study_id, context.directions, (*observations)->view(modelled), modelled);
  if (!values) return values;
  values->merge(fixed);
  return values;
}

Result<ParamValues> TpeSampler::sample(const SharedStorage& storage, std::uint32_t study_id,
                                       std::span<const Direction> directions, const TpeObservationView& view,
                                       const SearchSpace& search_space) {
  const std::size_t k = directions.size();
  const std::size_t n_below = tpe_n_below(view.n_rows(), k);
  Result<RowSplit> cached = split_cache_.split(storage, study_id, view, directions, n_below);
  if (!cached) return std::move(cached).error();
  const RowSplit split = std::move(*cached);
  // With several objectives the below group is already chosen for spread; only its age is ignored.
  const ParzenEstimator below = build_parzen_estimator(view, split.below, search_space, k <= 1);
  BandwidthMemos memos = take_above_memos(storage, study_id);
  const ParzenEstimator above = build_parzen_estimator(view, split.above, search_space, true, &memos);
  put_above_memos(storage, study_id, std::move(memos));

  Result<std::vector<ParamValues>> candidates = [&]() -> Result<std::vector<ParamValues>> {
    auto rng = rng_.lock();
    if (!rng) return poisoned_lock_error(ErrorKind::kSamplerError, "Failed to acquire RNG guard");
    return below.sample(*rng, kCandidates);
  }();
  if (!candidates) return std::move(candidates).error();

  const std::size_t best = best_candidate(below, above, *candidates);
  return std::move((*candidates)[best]);
}

BandwidthMemos TpeSampler::take_above_memos(const SharedStorage& storage, std::uint32_t study_id) {
  auto guard = above_memos_.lock();
  if (!guard || !guard->study || !guard->study->matches(storage, study_id)) return {};
  return std::move(guard->memos);
}

void TpeSampler::put_above_memos(const SharedStorage& storage, std::uint32_t study_id, BandwidthMemos memos) {
  auto guard = above_memos_.lock();
  if (!guard) return;
  guard->study.emplace(storage, study_id);
  guard->memos = std::move(memos);
}

ParzenEstimator TpeSampler::build_parzen_estimator(const TpeObservationView& view,
                                                   std::span<const std::size_t> positions,
                                                   const SearchSpace& search_space, bool ramp, BandwidthMemos* memos) {
  std::vector<std::size_t> rows(positions.begin(), positions.end());
  auto by_number = [&](std::size_t a, std::size_t b) { return view.trial_numbers[a] < view.trial_numbers[b]; };
  // Rows are kept in the storage's order, which is by number, so ascending positions need no sort.
  if (!std::is_sorted(rows.begin(), rows.end(), by_number)) std::sort(rows.begin(), rows.end(), by_number);
  std::vector<double> weights = ramp ? tpe_ramp_weights(rows.size()) : std::vector<double>(rows.size(), 1.0);

  std::vector<ModelledValues> modelled;
  modelled.reserve(search_space.size());
  for (const auto& [name, distribution] : search_space) modelled.emplace_back(distribution);

  // The search space's values at `use`, column by column; false when a row lacks one or has one that cannot
  // be modelled (its value reads 0).
  auto gather = [&](const std::vector<std::size_t>& use, ParzenObservations& observations) {
    bool complete = true;
    std::size_t c = 0;
    for (const auto& [name, distribution] : search_space) {
      const ModelledValues& fits = modelled[c];
      const ParamColumn* column = view.columns[c++];
      std::vector<double> values(use.size());
      if (column == nullptr) {
        complete = complete && use.empty();
      } else {
        std::size_t gaps = 0;
        for (std::size_t i = 0; i < use.size(); ++i) {
          const std::optional<double>& value = (*column)[use[i]];
          const bool present = value.has_value() && fits(*value);
          gaps += !present;
          values[i] = present ? *value : 0.0;
        }
        complete = complete && gaps == 0;
      }
      observations.emplace(name, std::move(values));
    }
    return complete;
  };
  auto has_all = [&](std::size_t row) {
    for (std::size_t c = 0; c < view.columns.size(); ++c) {
      const ParamColumn* column = view.columns[c];
      if (column == nullptr || !(*column)[row] || !modelled[c](*(*column)[row])) return false;
    }
    return true;
  };

  // Only rows with a value for every parameter: the estimator's components are products over all of them.
  // Mostly every row has every parameter, so the complete rows are picked out only when a gather finds gaps.
  ParzenObservations observations;
  std::vector<std::size_t> kept;
  std::vector<double> kept_weights;
  if (gather(rows, observations)) {
    kept = std::move(rows);
    kept_weights = std::move(weights);
  } else {
    kept.reserve(rows.size());
    kept_weights.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (!has_all(rows[r])) continue;
      kept.push_back(rows[r]);
      kept_weights.push_back(weights[r]);
    }
    observations.clear();
    gather(kept, observations);
  }
  if (memos == nullptr) return ParzenEstimator::make(observations, search_space, kept_weights, 1.0);
  // Trial numbers name the rows: within a study a number always names the same finished trial.
  std::vector<std::uint32_t> ids(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) ids[i] = view.trial_numbers[kept[i]];
  if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) != ids.end()) {
    return ParzenEstimator::make(observations, search_space, kept_weights, 1.0);
  }
  return ParzenEstimator::make(observations, search_space, kept_weights, 1.0,
                               DefaultNumericalDistributionBuilder(ids, memos));
}

}  // namespace corvane
