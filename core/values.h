// Objective directions and trial states, with and without objective values.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

enum class Direction : std::uint8_t { kMinimize = 0, kMaximize = 1 };

// The integers are those of the Python TrialState and of every state filter and count.
enum class TrialState : std::uint8_t { kRunning = 0, kComplete = 1, kPruned = 2, kWaiting = 3, kFail = 4 };

// "RUNNING", "COMPLETE", "PRUNED", "WAITING" or "FAIL".
std::string_view trial_state_name(TrialState state);

// Complete, pruned and failed trials are finished; running and waiting ones may still change.
inline bool is_finished(TrialState state) {
  return state == TrialState::kComplete || state == TrialState::kPruned || state == TrialState::kFail;
}

// A trial's state together with its objective values; only a complete state carries values.
class TrialStateValues {
 public:
  static TrialStateValues running() { return TrialStateValues(TrialState::kRunning, {}); }
  static TrialStateValues pruned() { return TrialStateValues(TrialState::kPruned, {}); }
  static TrialStateValues complete(std::vector<double> values) {
    return TrialStateValues(TrialState::kComplete, std::move(values));
  }
  static TrialStateValues fail() { return TrialStateValues(TrialState::kFail, {}); }
  static TrialStateValues waiting() { return TrialStateValues(TrialState::kWaiting, {}); }

  TrialState state() const { return state_; }
  bool is_complete() const { return state_ == TrialState::kComplete; }
  bool is_finished() const { return corvane::is_finished(state_); }
  // The objective values; empty unless complete.
  const std::vector<double>& values() const { return values_; }

  friend bool operator==(const TrialStateValues&, const TrialStateValues&) = default;

 private:
  TrialStateValues(TrialState state, std::vector<double> values) : state_(state), values_(std::move(values)) {}

  TrialState state_;
  std::vector<double> values_;
};

}  // namespace corvane
