/*
 * Builds the kTrialNotFound error that refuses a write by a process whose run of a trial ended
 * when the trial was put back.
 */
#include "storage/trial_runs.h"

#include <string>

namespace corvane {

Error run_over(std::uint32_t trial_id, std::uint32_t study_id, std::uint32_t number, bool started_again,
               std::source_location location) {
  // For example, run_over(7, 2, 3, false) gives "Trial 7 (number 3 of study_id=2) was put back to
  // waiting after this process started it...".
  return Error(ErrorKind::kTrialNotFound,
               "Trial " + std::to_string(trial_id) + " (number " + std::to_string(number) +
                   " of study_id=" + std::to_string(study_id) + ") was put back " +
                   (started_again ? "and started again elsewhere" : "to waiting") +
                   " after this process started it: its run here is over, and the write was refused",
               location);
}

}  // namespace corvane
