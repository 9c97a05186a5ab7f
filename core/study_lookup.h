// Finding a stored study by its name: what loading a study, creating one that may already exist and
// copying one share, so that every caller finds the same study.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "core/storage.h"

namespace corvane {

// The first study in get_studies order whose name equals `name` byte for byte; null when none does.
// Errors of get_studies pass through.
// REQUIRES: the caller holds the write side of the storage's lock; the pointer is valid while it holds
// it, until its next storage call.
Result<const PersistedStudy*> find_study_by_name(Storage& storage, std::string_view name);

// "Study {name} not found": how a failed lookup by name is reported, wherever it is.
std::string study_not_found_message(std::string_view name);

// Refuses to take into use (load, copy, wrap in a study handle) a stored study without directions: no
// value could be told to it. Only another program writing into a shared file stores one, since
// create_study asks for a direction at least. kStorageError "Study {name} has no directions; ...".
Status check_has_directions(const PersistedStudy& study);

}  // namespace corvane
