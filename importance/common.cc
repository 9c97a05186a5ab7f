#include "importance/common.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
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

// Whether two parameter names are equal, compared in place eight bytes at a time: for short names that is
// cheaper than the library call that std::string's comparison makes, and the copy compares twice per value.
bool same_name(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) return false;
  }
  std::uint64_t x = 0, y = 0;
  for (; i < n; ++i) {
    x = x << 8 | static_cast<unsigned char>(p[i]);
    y = y << 8 | static_cast<unsigned char>(q[i]);
  }
  return x == y;
}

// Builds the parameter columns, a batch of trials at a time.
//
// The parameters and distributions of a trial sit in two hash maps, node after node in memory that the
// copy touches for the first time, so following one map's nodes waits for one memory load after another.
// The maps of a batch of trials are therefore walked side by side, each step loading one node of every
// map, and the names and values are processed afterwards.
//
// Trials of one study nearly always list the same names in the same order in each of their two maps
// (not necessarily the same order in both), and a parameter's distribution rarely changes between
// trials. So each name is first compared with the name at the same place of the same map of the previous
// trial, and each distribution with the column's last one; the hash tables are consulted only when those
// differ.
class ColumnBuilder {
 public:
  static constexpr std::size_t kBatch = 8;

  explicit ColumnBuilder(std::size_t n_rows) : n_rows_(n_rows) {}

  // Adds the rows: `trials`, n_rows of them.
  void add(std::span<const PersistedTrial* const> trials) {
    for (std::size_t start = 0; start < trials.size(); start += kBatch) {
      const std::span<const PersistedTrial* const> batch =
          trials.subspan(start, std::min(kBatch, trials.size() - start));
      gather(batch);
      for (std::size_t j = 0; j < batch.size(); ++j) add_one(j, start + j);
    }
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
  using ParamEntry = std::pair<const std::string, double>;
  using DistributionEntry = std::pair<const std::string, Distribution>;
  static constexpr std::size_t kNoRow = SIZE_MAX;

  // A name at one place of the previous trial's map, and its column.
  struct PreviousName {
    const std::string* name;  // a key of that map, valid while the storage lock is held
    std::size_t column;
  };

  // What the builder keeps of one column besides the column itself.
  struct ColumnState {
    std::unordered_map<Distribution, std::uint32_t, DistributionHash> ids;  // the distributions met
    std::uint32_t last = ParamColumn::kAbsent;  // the one met last
    std::size_t value_row = kNoRow;  // the last row that gave the parameter a value
  };

  // Walks the maps of up to kBatch trials side by side into params_ and distributions_.
  void gather(std::span<const PersistedTrial* const> batch) {
    std::array<std::unordered_map<std::string, double>::const_iterator, kBatch> p;
    std::array<std::unordered_map<std::string, Distribution>::const_iterator, kBatch> d;
    for (std::size_t j = 0; j < batch.size(); ++j) {
      p[j] = batch[j]->params.begin();
      d[j] = batch[j]->distributions.begin();
      params_[j].clear();
      distributions_[j].clear();
    }
    for (bool more = true; more;) {
      more = false;
      for (std::size_t j = 0; j < batch.size(); ++j) {
        if (p[j] != batch[j]->params.end()) params_[j].push_back(&*p[j]++), more = true;
        if (d[j] != batch[j]->distributions.end()) distributions_[j].push_back(&*d[j]++), more = true;
      }
    }
  }

  // Adds trial `j` of the gathered batch as row `row`.
  void add_one(std::size_t j, std::size_t row) {
    touched_.clear();
    std::size_t place = 0;
    for (const DistributionEntry* entry : distributions_[j]) {
      const std::size_t c = column_at(previous_distribution_names_, place++, entry->first);
      columns_[c].distribution_of[row] = distribution_id(c, entry->second);
      touched_.push_back(c);
    }
    previous_distribution_names_.resize(place);
    place = 0;
    for (const ParamEntry* entry : params_[j]) {
      const std::size_t c = column_at(previous_param_names_, place++, entry->first);
      columns_[c].values[row] = entry->second;
      state_[c].value_row = row;
    }
    previous_param_names_.resize(place);
    // A distribution without a value (a record no storage should hold) counts as absent.
    for (std::size_t c : touched_) {
      if (state_[c].value_row != row) columns_[c].distribution_of[row] = ParamColumn::kAbsent;
    }
  }

  std::size_t column_at(std::vector<PreviousName>& previous, std::size_t place, const std::string& name) {
    if (place < previous.size() && same_name(*previous[place].name, name)) {
      previous[place].name = &name;
      return previous[place].column;
    }
    auto [it, inserted] = index_.try_emplace(name, columns_.size());
    if (inserted) {
      columns_.push_back(ParamColumn{
          name, {}, std::vector<std::uint32_t>(n_rows_, ParamColumn::kAbsent), std::vector<double>(n_rows_, 0.0)});
      state_.emplace_back();
    }
    const PreviousName entry{&name, it->second};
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
  std::array<std::vector<const ParamEntry*>, kBatch> params_;  // the gathered batch, per trial
  std::array<std::vector<const DistributionEntry*>, kBatch> distributions_;
  std::vector<ParamColumn> columns_;  // in order of first appearance
  std::vector<ColumnState> state_;  // one per column
  std::unordered_map<std::string, std::size_t> index_;  // name to column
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
    auto storage = study.storage()->write();
    if (!storage) {
      return poisoned_lock_error(ErrorKind::kUnexpected, "Failed to acquire storage guard");
    }
    auto slots = storage->get_trials(study.study_id());
    if (!slots) return slots.error();
    const std::size_t capacity = (*slots)->size();
    std::vector<const PersistedTrial*> kept;
    kept.reserve(capacity);
    usable.trial_ids.reserve(capacity);
    usable.rows.reserve(capacity * usable.width);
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
