// Copying a study's records into a storage: the destination half of copying a study between storages
// (or within one), kept apart from the reading half so that the two storage locks are never held
// together.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "core/storage.h"

namespace corvane {

// Creates study `name` in `destination` with the directions and every attribute of `study`, then one
// trial per present slot of `trials` (empty slots are discarded trials), in number order, each taking
// the next number of the new study. Fails with kDuplicatedStudy, writing nothing, when the name is
// taken. When a later write fails, the new study is deleted again before the error is returned, so that
// no partial copy is left behind and a retry does not meet its own name.
// REQUIRES: the caller holds the write side of destination's lock for the whole call.
Status write_study_copy(Storage& destination, std::string_view name, const PersistedStudy& study,
                        const TrialSlots& trials);

}  // namespace corvane
