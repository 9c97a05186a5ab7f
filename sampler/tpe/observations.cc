#include "sampler/tpe/observations.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "core/storage_lock.h"

namespace corvane {
namespace {

bool is_usable(const std::optional<PersistedTrial>& slot, std::size_t n_objectives) {
  return slot && slot->has_rankable_values(n_objectives);
}

// A slot that no later write can change: a finished trial, or a discarded one (discards are final).
bool is_settled(const std::optional<PersistedTrial>& slot) { return !slot || is_finished(slot->state.state()); }

std::int64_t slot_id(const std::optional<PersistedTrial>& slot) { return slot ? slot->trial_id : -1; }

// Whether the prefix was taken from these slots: every slot it covers still holds the same trial. A
// different study, a storage that replaced its trials, or a discard inside the prefix all fail this.
// A storage that applies no discards never empties or refills a slot, so a prefix whose first and last
// slots still hold their trials holds all of them, and the check stays constant in the study's size;
// where discards apply, any slot may have been emptied and every one is compared.
bool prefix_matches(const ObservationPrefix& prefix, const TrialSlots& slots, std::size_t n_objectives,
                    bool slots_may_empty) {
  if (!prefix.rows || prefix.rows->n_objectives != n_objectives || prefix.slot_ids.size() > slots.size()) {
    return false;
  }
  const std::size_t n = prefix.slot_ids.size();
  if (n == 0) return true;
  if (!slots_may_empty)
    return prefix.slot_ids.front() == slot_id(slots.front()) && prefix.slot_ids[n - 1] == slot_id(slots[n - 1]);
  for (std::size_t i = 0; i < n; ++i) {
    if (prefix.slot_ids[i] != slot_id(slots[i])) return false;
  }
  return true;
}

// Appends the usable trial as a row. A parameter whose value its own distribution does not hold is left
// out of the row, as if the trial lacked it.
void append_row(TpeObservationSet& set, const PersistedTrial& trial) {
  const std::vector<double>& values = trial.state.values();
  multi_objective::Feasibility feasibility{true, -0.0};
  for (const auto& [name, c] : trial.constraints_or_nan()) {
    if (!(c <= 0.0)) feasibility.feasible = false;  // NaN is infeasible too
    if (c > 0.0) feasibility.violation += c;
  }

  const std::size_t row = set.n_rows();
  set.trial_numbers.push_back(trial.number);
  set.objective_values.insert(set.objective_values.end(), values.begin(), values.end());
  set.feasibility.push_back(feasibility);
  // Records that other programs wrote into a shared file may hold a value beyond its range, NaN, or an
  // index beyond the choices. Nearly every record holds all its values, which one pass tells.
  const bool all_held = holds_every_value(trial.params, trial.distributions);
  const auto n_params = static_cast<std::uint32_t>(trial.params.size());
  for (std::uint32_t i = 0; i < n_params; ++i) {
    if (!all_held && !holds_value_at(trial.params, i, trial.distributions)) continue;
    const auto [name, value] = trial.params.entry(i);
    ParamColumn& column = set.param_columns[name];
    column.resize(row);
    column.push_back(value);
  }
}

void pad_columns(TpeObservationSet& set) {
  for (auto& [name, column] : set.param_columns) column.resize(set.n_rows());
}

// Puts the usable trial's row where its number falls among the rows of `set`, whose columns are padded.
void insert_row(TpeObservationSet& set, const PersistedTrial& trial) {
  TpeObservationSet one;
  append_row(one, trial);
  const auto at = static_cast<std::size_t>(
      std::lower_bound(set.trial_numbers.begin(), set.trial_numbers.end(), trial.number) - set.trial_numbers.begin());
  const auto offset = [](auto& list, std::size_t i) { return list.begin() + static_cast<std::ptrdiff_t>(i); };
  set.trial_numbers.insert(offset(set.trial_numbers, at), trial.number);
  set.objective_values.insert(offset(set.objective_values, at * set.n_objectives), one.objective_values.begin(),
                              one.objective_values.end());
  set.feasibility.insert(offset(set.feasibility, at), one.feasibility.front());
  for (auto& [name, column] : set.param_columns) column.insert(offset(column, at), std::nullopt);
  for (auto& [name, column] : one.param_columns) {
    ParamColumn& into = set.param_columns[name];
    into.resize(set.n_rows());  // a column no row had before
    into[at] = column.front();
  }
}

}  // namespace

TpeObservationView TpeObservationSet::view(const SearchSpace& search_space) const {
  TpeObservationView view;
  view.columns.reserve(search_space.size());
  for (const auto& [name, distribution] : search_space) {  // ascending byte order
    auto it = param_columns.find(name);
    view.columns.push_back(it == param_columns.end() ? nullptr : &it->second);
  }
  view.trial_numbers = trial_numbers;
  view.objective_values = objective_values;
  view.feasibility = feasibility;
  view.n_objectives = n_objectives;
  return view;
}

Result<SharedObservations> snapshot_from_storage(std::size_t n_startup_trials, std::size_t n_objectives,
                                                 std::uint32_t study_id, const SharedStorage& storage,
                                                 ObservationPrefix* prefix) {
  auto locked = lock_storage(*storage, ErrorKind::kUnexpected, kStorageGuardText);
  if (!locked) return locked.error();
  auto& guard = *locked;
  Result<const TrialSlots*> read = guard->get_trials(study_id);
  if (!read) return std::move(read).error();
  const TrialSlots& slots = **read;

  ObservationPrefix scratch;
  ObservationPrefix& known = prefix != nullptr ? *prefix : scratch;
  if (!prefix_matches(known, slots, n_objectives, guard->may_omit_trials())) {
    known.slot_ids.clear();
    known.unsettled.clear();
    known.rows = std::make_shared<TpeObservationSet>();
    known.rows->n_objectives = n_objectives;
  }

  // A snapshot handed out earlier may share the rows; it must not see them change.
  bool changed = false;
  auto rows_to_change = [&]() -> TpeObservationSet& {
    if (!changed && known.rows.use_count() > 1) known.rows = std::make_shared<TpeObservationSet>(*known.rows);
    changed = true;
    return *known.rows;
  };
  // The trials read before as running or waiting: a row for each that has finished usable since, in its
  // place among the rows. They are few, whereas the finished trials after them grow with the study.
  std::erase_if(known.unsettled, [&](std::size_t i) {
    if (!is_settled(slots[i])) return false;
    if (is_usable(slots[i], n_objectives)) insert_row(rows_to_change(), *slots[i]);
    return true;
  });
  for (std::size_t i = known.slot_ids.size(); i < slots.size(); ++i) {
    if (!is_settled(slots[i])) {
      known.unsettled.push_back(i);
    } else if (is_usable(slots[i], n_objectives)) {
      append_row(rows_to_change(), *slots[i]);
    }
    known.slot_ids.push_back(slot_id(slots[i]));
  }
  if (changed) pad_columns(*known.rows);

  if (known.rows->n_rows() < n_startup_trials) return SharedObservations(nullptr);
  return SharedObservations(known.rows);
}

}  // namespace corvane
