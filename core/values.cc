/*
 * Maps each TrialState to its upper-case name, and gives "UNKNOWN" for any integer that names no
 * enumerator.
 */
#include "core/values.h"

namespace corvane {

std::string_view trial_state_name(TrialState state) {
  switch (state) {
    case TrialState::kRunning: return "RUNNING";
    case TrialState::kComplete: return "COMPLETE";
    case TrialState::kPruned: return "PRUNED";
    case TrialState::kWaiting: return "WAITING";
    case TrialState::kFail: return "FAIL";
  }
  return "UNKNOWN";
}

}  // namespace corvane
