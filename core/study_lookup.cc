/*
 * Looks up a stored study by a linear scan of get_studies, returning the first exact name match or
 * null. It also supplies the shared not-found message and refuses studies without directions.
 */
#include "core/study_lookup.h"

namespace corvane {

Result<const PersistedStudy*> find_study_by_name(Storage& storage, std::string_view name) {
  auto studies = storage.get_studies();
  if (!studies) return std::move(studies).error();
  for (const PersistedStudy& study : **studies) {
    if (study.study_name == name) return &study;
  }
  return static_cast<const PersistedStudy*>(nullptr);
}

std::string study_not_found_message(std::string_view name) { return "Study " + std::string(name) + " not found"; }

Status check_has_directions(const PersistedStudy& study) {
  if (!study.directions.empty()) return ok_status();
  return Error(ErrorKind::kStorageError,
               "Study " + study.study_name + " has no directions; a study needs at least one to be used");
}

}  // namespace corvane
