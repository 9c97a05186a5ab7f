#include "importance/common.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <string_view>
#include <utility>

#include "core/check.h"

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

// Builds the parameter columns trial by trial.
//
// Trials of one study nearly always carry the same names in the same map order, and a parameter's
// distribution rarely changes between trials. So each name is first compared with the name at the same
// place in the previous trial and each distribution with the column's last one; the hash tables are
// consulted only when those differ.
class ColumnBuilder {
 public:
  void add(const PersistedTrial& trial, std::size_t row) {
    std::size_t place = 0;
    auto next_distribution = trial.distributions.begin();
    for (const auto& [name, value] : trial.params) {
      const std::size_t c = column_at(place, name);
      // The distributions map holds the same names, and usually in the same order.
      const Distribution* distribution = nullptr;
      if (next_distribution != trial.distributions.end() && next_distribution->first == name) {
        distribution = &next_distribution->second;
        ++next_distribution;
      } else if (auto found = trial.distributions.find(name); found != trial.distributions.end()) {
        distribution = &found->second;
        next_distribution = std::next(found);
      }
      ParamColumn& column = columns_[c];
      column.distribution_of.resize(row + 1, ParamColumn::kAbsent);
      column.values.resize(row + 1, 0.0);
      // A parameter without a distribution (a record no storage should hold) counts as absent.
      if (distribution != nullptr) {
        column.distribution_of[row] = distribution_id(c, *distribution);
        column.values[row] = value;
      }
      ++place;
    }
    previous_names_.resize(place);
  }

  // The columns, each `n_rows` long, ordered by name.
  std::vector<ParamColumn> finish(std::size_t n_rows) && {
    for (ParamColumn& column : columns_) {
      column.distribution_of.resize(n_rows, ParamColumn::kAbsent);
      column.values.resize(n_rows, 0.0);
    }
    std::sort(columns_.begin(), columns_.end(),
              [](const ParamColumn& a, const ParamColumn& b) { return a.name < b.name; });
    return std::move(columns_);
  }

 private:
  struct PreviousName {
    const std::string* name;  // a key of the previous trial's map, valid while the storage lock is held
    std::size_t column;
  };

  std::size_t column_at(std::size_t place, const std::string& name) {
    if (place < previous_names_.size() && *previous_names_[place].name == name) {
      previous_names_[place].name = &name;
      return previous_names_[place].column;
    }
    auto [it, inserted] = index_.try_emplace(name, columns_.size());
    if (inserted) {
      columns_.push_back(ParamColumn{name, {}, {}, {}});
      seen_.emplace_back();
    }
    const PreviousName entry{&name, it->second};
    if (place < previous_names_.size()) {
      previous_names_[place] = entry;
    } else {
      previous_names_.push_back(entry);
    }
    return it->second;
  }

  std::uint32_t distribution_id(std::size_t c, const Distribution& distribution) {
    ParamColumn& column = columns_[c];
    Seen& seen = seen_[c];
    if (seen.last != ParamColumn::kAbsent && column.distributions[seen.last] == distribution) return seen.last;
    auto [it, inserted] = seen.ids.try_emplace(distribution, static_cast<std::uint32_t>(column.distributions.size()));
    if (inserted) column.distributions.push_back(distribution);
    seen.last = it->second;
    return seen.last;
  }

  // The distributions already met in one column.
  struct Seen {
    std::unordered_map<Distribution, std::uint32_t, DistributionHash> ids;
    std::uint32_t last = ParamColumn::kAbsent;
  };

  std::vector<ParamColumn> columns_;
  std::vector<Seen> seen_;  // one per column
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<PreviousName> previous_names_;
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
  ColumnBuilder columns;
  {
    auto storage = study.storage()->write();
    if (!storage) {
      return Error(ErrorKind::kUnexpected, "Failed to acquire storage guard: " + std::string(kPoisonedLockText));
    }
    auto slots = storage->get_trials(study.study_id());
    if (!slots) return slots.error();
    for (const auto& slot : **slots) {
      if (!slot || !slot->state.is_complete()) continue;
      const std::vector<double>& values = slot->state.values();
      if (target != nullptr) {
        const double value = (*target)(*slot);
        if (!std::isfinite(value)) continue;
        usable.rows.push_back(value);
      } else {
        if (values.size() < usable.width || !all_finite(values)) continue;
        usable.rows.insert(usable.rows.end(), values.begin(), values.begin() + usable.width);
      }
      columns.add(*slot, usable.trial_ids.size());
      usable.trial_ids.push_back(slot->trial_id);
    }
  }
  usable.params = std::move(columns).finish(usable.size());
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
