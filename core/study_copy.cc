/*
 * Copies a study in two steps. read_study_copy finds the source study by name, refuses one without
 * directions, and copies the study record and its trial slots out by value. write_study_copy then
 * creates the destination study, sets its attributes and recreates each present trial from its
 * template. If any write fails, it deletes the new study again.
 */
#include "core/study_copy.h"

#include <string>

#include "core/study_lookup.h"

namespace corvane {

Result<std::optional<StudyRecords>> read_study_copy(Storage& source, std::string_view name) {
  auto found = find_study_by_name(source, name);
  if (!found) return std::move(found).error();
  // A missing name is a successful read that finds nothing, not an error.
  if (*found == nullptr) return std::optional<StudyRecords>();
  if (auto usable = check_has_directions(**found); !usable) return std::move(usable).error();
  // The id is read before get_study, since the pointer from find_study_by_name is only valid until
  // the next storage call.
  const std::uint32_t study_id = (*found)->study_id;
  auto study = source.get_study(study_id);
  if (!study) return std::move(study).error();
  StudyRecords records{**study, {}};
  auto trials = source.get_trials(study_id);
  if (!trials) return std::move(trials).error();
  records.trials = **trials;
  return std::optional(std::move(records));
}

Status write_study_copy(Storage& destination, std::string_view name, const StudyRecords& records) {
  const PersistedStudy& study = records.study;
  const TrialSlots& trials = records.trials;
  auto created = destination.create_new_study(name, study.directions);
  if (!created) return created.error();
  const std::uint32_t study_id = (*created)->study_id;
  // Every write runs inside this lambda, so each failure reaches the single cleanup path below.
  Status copied = [&]() -> Status {
    if (!study.attrs.empty()) {
      if (auto status = destination.set_study_attrs(study_id, study.attrs, false); !status) return status;
    }
    for (const auto& trial : trials) {
      // Discarded slots are skipped, so the new trials take consecutive numbers. Source trials 0
      // and 2 become 0 and 1.
      if (!trial) continue;
      if (auto made = destination.create_new_trial_from_template(study_id, *trial); !made) return made.error();
    }
    return ok_status();
  }();
  if (copied) return copied;
  // The first error keeps its kind and location; a failed delete only adds its text to the
  // message.
  if (auto deleted = destination.delete_study(study_id); !deleted) {
    const Error& error = copied.error();
    return Error(error.kind(),
                 error.message() + "; the partial copy could not be deleted: " + deleted.error().to_string(),
                 error.location());
  }
  return copied;
}

}  // namespace corvane
