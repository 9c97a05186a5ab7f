// Copying a study between storages (or within one), in two halves: reading the study whole out of the
// source under its lock, then writing it into the destination under the destination's lock, so that the
// two storage locks are never held together.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "core/storage.h"

namespace corvane {

// A study's records as a copy needs them: the study (its directions and every attribute) and its trial
// slots, empty where a trial was discarded.
struct StudyRecords {
  PersistedStudy study;
  TrialSlots trials;
};

// Copies out of `source` the records of the study named `name` (find_study_by_name); nullopt when no
// study has the name. Errors of the storage pass through.
// REQUIRES: the caller holds the write side of source's lock for the whole call.
Result<std::optional<StudyRecords>> read_study_copy(Storage& source, std::string_view name);

// Creates study `name` in `destination` with the directions and every attribute of `records.study`, then
// one trial per present slot of `records.trials`, in number order, each taking the next number of the
// new study. Fails with kDuplicatedStudy, writing nothing, when the name is taken. When a later write
// fails, the new study is deleted again before the error is returned, so that no partial copy is left
// behind and a retry does not meet its own name.
// REQUIRES: the caller holds the write side of destination's lock for the whole call.
Status write_study_copy(Storage& destination, std::string_view name, const StudyRecords& records);

}  // namespace corvane
