#include "importance/common.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "core/check.h"
#include "core/storage_lock.h"

namespace corvane {
namespace {

// Hashes a distribution consistently with Distribution equality, under which 0.0 equals -0.0.
struct DistributionHash {
  static std::size_t mix(std::size_t seed, std::uint64_t v) {
    return seed ^ (std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
  static std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v); }

  std::size_t operator()(const Distribution& d) const {
    std::size_t h = d.variant().index();
    if (const auto* f = d.as_float()) {
      h = mix(mix(mix(h, bits(f->low)), bits(f->high)), f->log);
      return f->step ? mix(h, bits(*f->step)) : h;
    }
    if (const auto* i = d.as_int()) {
      return mix(mix(mix(mix(h, static_cast<std::uint64_t>(i->low)), static_cast<std::uint64_t>(i->high)),
                     static_cast<std::uint64_t>(i->step)),
                 i->log);
    }
    return mix(h, d.as_categorical()->cardinality);
  }
};

// Builds the parameter columns, one trial (row) at a time.
//
// Trials of one study nearly always list the same names, and each trial's two lists are sorted by name,
// so each name is first compared (by its interned id) with the name at the same place of the previous
// trial's list, and each distribution with the column's last one; the hash tables are consulted only when
// those differ.
class ColumnBuilder {
 public:
  explicit ColumnBuilder(std::size_t n_rows) : n_rows_(n_rows) {}

  // Adds the rows: `trials`, n_rows of them.
  void add(std::span<const PersistedTrial* const> trials) {
    for (std::size_t row = 0; row < trials.size(); ++row) add_one(*trials[row], row);
  }

  // The columns of the parameters, ordered by name.
  std::vector<ParamColumn> finish() && {
    std::vector<ParamColumn> columns;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      // A name met only among distributions is no parameter.
      if (state_[c].value_row != kNoRow) columns.push_back(std::move(columns_[c]));
    }
    std::sort(columns.begin(), columns.end(),
              [](const ParamColumn& a, const ParamColumn& b) { return a.name < b.name; });
    return columns;
  }

 private:
  static constexpr std::size_t kNoRow = SIZE_MAX;

  // A name at one place of the previous trial's list, and its column.
  struct PreviousName {
    InternedString name;
    std::size_t column;
  };

  // What the builder keeps of one column besides the column itself.
  struct ColumnState {
    std::unordered_map<Distribution, std::uint32_t, DistributionHash> ids;  // the distributions met
    std::uint32_t last = ParamColumn::kAbsent;  // the one met last
    std::size_t value_row = kNoRow;  // the last row that gave the parameter a value
  };

  void add_one(const PersistedTrial& trial, std::size_t row) {
    touched_.clear();
    const TrialDistributions& distributions = trial.distributions;
    const auto n_distributions = static_cast<std::uint32_t>(distributions.size());
    for (std::uint32_t i = 0; i < n_distributions; ++i) {
      const std::size_t c = column_at(previous_distribution_names_, i, distributions.name_at(i));
      columns_[c].distribution_of[row] = distribution_id(c, distributions.distribution_at(i));
      touched_.push_back(c);
    }
    truncate(previous_distribution_names_, n_distributions);
    const TrialParams& params = trial.params;
    const auto n_params = static_cast<std::uint32_t>(params.size());
    for (std::uint32_t i = 0; i < n_params; ++i) {
      const std::size_t c = column_at(previous_param_names_, i, params.name_at(i));
      // A value its distribution does not hold, or one without a distribution, cannot be placed on the
      // distribution's grid: another program may have stored it, and it is left out.
      const std::uint32_t d = columns_[c].distribution_of[row];
      const double value = params.value_at(i);
      if (d == ParamColumn::kAbsent || !columns_[c].distributions[d].contains(value)) continue;
      columns_[c].values[row] = value;
      state_[c].value_row = row;
    }
    truncate(previous_param_names_, n_params);
    // A distribution without a usable value counts as absent.
    for (std::size_t c : touched_) {
      if (state_[c].value_row != row) columns_[c].distribution_of[row] = ParamColumn::kAbsent;
    }
  }

  static void truncate(std::vector<PreviousName>& previous, std::size_t n) {
    if (previous.size() > n) previous.erase(previous.begin() + static_cast<std::ptrdiff_t>(n), previous.end());
  }

  std::size_t column_at(std::vector<PreviousName>& previous, std::size_t place, InternedString name) {
    if (place < previous.size() && previous[place].name == name) return previous[place].column;
    auto [it, inserted] = index_.try_emplace(name, columns_.size());
    if (inserted) {
      columns_.push_back(ParamColumn{name.str(),
                                     {},
                                     std::vector<std::uint32_t>(n_rows_, ParamColumn::kAbsent),
                                     std::vector<double>(n_rows_, 0.0)});
      state_.emplace_back();
    }
    const PreviousName entry{name, it->second};
    if (place < previous.size()) {
      previous[place] = entry;
    } else {
      previous.push_back(entry);
    }
    return it->second;
  }

  std::uint32_t distribution_id(std::size_t c, const Distribution& distribution) {
    ParamColumn& column = columns_[c];
    ColumnState& state = state_[c];
    if (state.last != ParamColumn::kAbsent && column.distributions[state.last] == distribution) return state.last;
    auto [it, inserted] = state.ids.try_emplace(distribution, static_cast<std::uint32_t>(column.distributions.size()));
    if (inserted) column.distributions.push_back(distribution);
    state.last = it->second;
    return state.last;
  }

  std::size_t n_rows_;
  std::vector<ParamColumn> columns_;  // in order of first appearance
  std::vector<ColumnState> state_;  // one per column
  std::unordered_map<InternedString, std::size_t> index_;  // name to column
  std::vector<PreviousName> previous_param_names_, previous_distribution_names_;
  std::vector<std::size_t> touched_;  // the columns given a distribution in the current row
};

bool all_finite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

double default_target(const PersistedTrial& trial) {
  CORVANE_CHECK(trial.state.is_complete() && !trial.state.values().empty(),
                "default_target: a complete trial with a value is required");
  return trial.state.values()[0];
}

Result<UsableTrials> get_filtered_trials(const Study& study, const TargetFunction* target) {
  UsableTrials usable;
  usable.by_target = target != nullptr;
  usable.width = target != nullptr ? 1 : std::max<std::size_t>(study.directions().size(), 1);
  {
    auto locked = lock_storage(*study.storage(), ErrorKind::kUnexpected, kStorageGuardText);
    if (!locked) return locked.error();
    auto& storage = *locked;
    auto slots = storage->get_trials(study.study_id());
    if (!slots) return slots.error();
    const std::size_t capacity = (*slots)->size();
    std::vector<const PersistedTrial*> kept;
    kept.reserve(capacity);
    usable.trial_ids.reserve(capacity);
    usable.rows.reserve(capacity * usable.width);
    const std::size_t n_directions = study.directions().size();
    for (const auto& slot : **slots) {
      if (!slot || !slot->state.is_complete()) continue;
      const std::vector<double>& values = slot->state.values();
      // Another program sharing the storage may have stored a complete trial with another number of values.
      if (values.size() != n_directions) continue;
      if (target != nullptr) {
        const double value = (*target)(*slot);
        if (!std::isfinite(value)) continue;
        usable.rows.push_back(value);
      } else {
        if (values.empty() || !all_finite(values)) continue;
        usable.rows.insert(usable.rows.end(), values.begin(), values.begin() + usable.width);
      }
      kept.push_back(&*slot);
      usable.trial_ids.push_back(slot->trial_id);
    }
    ColumnBuilder columns(kept.size());
    columns.add(kept);
    usable.params = std::move(columns).finish();
  }
  return usable;
}

ImportanceMap normalize_importances(const ImportanceMap& importances) {
  double sum = -0.0;
  for (const auto& [name, value] : importances) sum += value;
  ImportanceMap normalized;
  normalized.reserve(importances.size());
  const double uniform = 1.0 / static_cast<double>(importances.size());
  for (const auto& [name, value] : importances) normalized.emplace(name, sum != 0.0 ? value / sum : uniform);
  return normalized;
}

}  // namespace corvane
