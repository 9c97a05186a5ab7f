// The finished trials of a study as the TPE sampler sees them: one row per usable trial (complete, one
// value per objective, none NaN) with its number, objective values, feasibility and the parameter values
// that the trial's own distributions hold.
//
// A snapshot is taken once per trial, before the trial samples anything, so that every parameter of the
// trial is drawn from the same picture of the study however many writes happen meanwhile. Snapshots are
// immutable once handed out and shared read-only.
//
// Taking a snapshot reads every trial of the study, which grows with the study. Finished trials never
// change, so the rows of the trials read so far are kept between snapshots (an ObservationPrefix), and a
// snapshot reads only the trials added since and those that were still running or waiting: a trial left
// running does not make every snapshot read the trials that finished after it. The result is the same as
// a rebuild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/distribution.h"
#include "core/error.h"
#include "core/multi_objective/split.h"
#include "core/storage.h"

namespace corvane {

// One entry per row: the trial's internal value, or nullopt when the trial has no such parameter.
using ParamColumn = std::vector<std::optional<double>>;

struct TpeObservationView;

struct TpeObservationSet {
  std::vector<std::uint32_t> trial_numbers;  // in the storage's order, which is ascending
  std::vector<double> objective_values;  // n_objectives per row, never NaN
  // Feasible when every constraint is at most 0; the violation sums the positive constraints (-0.0 for
  // none). A NaN constraint, or a text that is no float, is not met and adds nothing.
  std::vector<multi_objective::Feasibility> feasibility;
  std::map<std::string, ParamColumn> param_columns;  // every parameter any row has
  std::size_t n_objectives = 0;

  std::size_t n_rows() const { return trial_numbers.size(); }

  // The columns of `search_space`'s names, in ascending name order. The view borrows this set.
  TpeObservationView view(const SearchSpace& search_space) const;
};

// What one sampling call reads of a snapshot.
struct TpeObservationView {
  // One per search-space name, ascending; nullptr when no row has the parameter.
  std::vector<const ParamColumn*> columns;
  std::span<const std::uint32_t> trial_numbers;
  std::span<const double> objective_values;
  std::span<const multi_objective::Feasibility> feasibility;
  std::size_t n_objectives = 0;

  std::size_t n_rows() const { return trial_numbers.size(); }
};

using SharedObservations = std::shared_ptr<const TpeObservationSet>;

// The leading slots of a study read so far, carried from one snapshot to the next: the rows of their
// finished trials, which no later write can change, and which of them were running or waiting. Empty for
// a study not seen before.
struct ObservationPrefix {
  std::vector<std::int64_t> slot_ids;  // per slot read: the trial id, or -1 for an empty slot
  std::vector<std::size_t> unsettled;  // the slots read while running or waiting, ascending: read again
  std::shared_ptr<TpeObservationSet> rows;  // the usable trials of the other slots, columns padded to n_rows()
};

// The snapshot of study `study_id` with `n_objectives` directions, or nullptr when the study has fewer
// than `n_startup_trials` usable trials (then the trial is sampled at random). Takes the write side of
// the storage lock for the whole read and no other lock.
// `prefix`, when given, is used to skip the trials it already covers (a stale one, for a different
// storage or study, is detected and rebuilt) and is brought up to date; the snapshot may share its rows.
// Errors: kUnexpected for a poisoned storage lock; the storage's errors as they come.
Result<SharedObservations> snapshot_from_storage(std::size_t n_startup_trials, std::size_t n_objectives,
                                                 std::uint32_t study_id, const SharedStorage& storage,
                                                 ObservationPrefix* prefix = nullptr);

}  // namespace corvane
