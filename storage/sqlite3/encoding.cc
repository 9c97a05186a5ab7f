/*
 * Converts values between their in-memory forms and the texts and nullable columns the SQLite file
 * holds. Distribution documents go through read_distribution_json, and each parser fault becomes a
 * kStorageError message through fault_text. State and direction names are matched exactly, in both
 * directions, and unknown_text builds the error a caller reports when a stored name matches
 * nothing. Objective and intermediate values decode from a (value, type) pair, and
 * intermediate_value_row produces the pair that intermediate_value reads back.
 */
#include "storage/sqlite3/encoding.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/format.h"
#include "storage/distribution_json.h"

namespace corvane::sqlite {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only kSizeAboveLimit uses param_name. The final return covers fault values outside the listed
// cases.
std::string fault_text(const DistributionJsonError& error, std::string_view param_name) {
  switch (error.fault) {
    case DistributionJsonFault::kSyntax: return error.detail;
    case DistributionJsonFault::kName: return "missing 'name' field";
    case DistributionJsonFault::kAttributes: return "missing 'attributes' field";
    case DistributionJsonFault::kUnknownName: return "unknown distribution name '" + error.detail + "'";
    case DistributionJsonFault::kLow: return "invalid 'low' value";
    case DistributionJsonFault::kHigh: return "invalid 'high' value";
    case DistributionJsonFault::kLog: return "invalid 'log' value";
    case DistributionJsonFault::kSize: return "invalid 'size' or 'choices'";
    case DistributionJsonFault::kSizeAboveLimit:
      return "'size' " + error.detail + " of parameter '" + std::string(param_name) + "' is above the limit of " +
             std::to_string(kMaxCategoricalSize) + " choices";
  }
  return error.detail;
}

}  // namespace

Result<std::pair<Distribution, std::optional<std::vector<CategoryLabel>>>> json_to_distribution(
    std::string_view text, std::string_view param_name) {
  auto read = read_distribution_json(text);
  // The read yields either an error or a document, so the std::get below cannot throw once the
  // error case has returned.
  if (auto* error = std::get_if<DistributionJsonError>(&read)) {
    return Error(ErrorKind::kStorageError, "JSON serialization failed: " + fault_text(*error, param_name));
  }
  auto& document = std::get<DistributionDocument>(read);
  return std::pair(std::move(document.distribution), std::move(document.labels));
}

std::string_view state_text(TrialState state) { return trial_state_name(state); }

// Names compare exactly and are case-sensitive, so "complete" gives nullopt.
std::optional<TrialState> state_from_text(std::string_view text) {
  for (TrialState state :
       {TrialState::kRunning, TrialState::kComplete, TrialState::kPruned, TrialState::kWaiting, TrialState::kFail}) {
    if (text == trial_state_name(state)) return state;
  }
  return std::nullopt;
}

// Compares the stored text without parsing it, so "RUNNING", "WAITING" and any unknown text all
// count as unfinished.
bool is_finished_text(std::string_view text) { return text == "COMPLETE" || text == "PRUNED" || text == "FAIL"; }

std::string_view direction_text(Direction direction) {
  // Every value other than kMinimize is spelled "MAXIMIZE".
  return direction == Direction::kMinimize ? "MINIMIZE" : "MAXIMIZE";
}

std::optional<Direction> direction_from_text(std::string_view text) {
  if (text == "MINIMIZE") return Direction::kMinimize;
  if (text == "MAXIMIZE") return Direction::kMaximize;
  return std::nullopt;
}

Error unknown_text(NamingColumn column, std::string_view text, std::string_view row) {
  constexpr std::size_t kShown = 40;
  std::string shown;
  if (text.size() <= kShown) {
    shown = quote_debug(text);
  } else {
    // text.size() > 40 here, so text[cut] is in range at the first check.
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;  // not inside a character
    shown = quote_debug(text.substr(0, cut)) + "...";
  }
  // Any column other than kTrialState is reported as study_directions.direction.
  const bool state = column == NamingColumn::kTrialState;
  return Error(ErrorKind::kStorageError,
               "Invalid text " + shown + " in column " + (state ? "trials.state" : "study_directions.direction") +
                   " of " + std::string(row) + ": expected " +
                   (state ? "RUNNING, COMPLETE, PRUNED, WAITING or FAIL" : "MINIMIZE or MAXIMIZE"));
}

double objective_value(std::optional<double> value, std::string_view type) {
  // A stored number wins over the type. (2.0, "INF_NEG") reads 2.0, while (NULL, "INF_NEG") reads
  // -inf, and (NULL, "FINITE") or NULL with an unknown type reads NaN.
  if (value) return *value;
  if (type == "INF_POS") return kInf;
  if (type == "INF_NEG") return -kInf;
  return kNaN;
}

Result<double> intermediate_value(std::optional<double> value, std::string_view type) {
  // Here the type decides first. (0.5, "NAN") reads NaN, and "FINITE" with no number reads NaN.
  if (type == "FINITE") return value.value_or(kNaN);
  if (type == "NAN") return kNaN;
  if (type == "INF_POS") return kInf;
  if (type == "INF_NEG") return -kInf;
  // Type names are case-sensitive, so "finite" fails here.
  return Error(ErrorKind::kStorageError, "Invalid intermediate value type: " + std::string(type));
}

std::pair<std::optional<double>, std::string_view> intermediate_value_row(double value) {
  // NaN is tested first. Only finite numbers keep their value; the others are written as NULL with
  // their type.
  if (std::isnan(value)) return {std::nullopt, "NAN"};
  if (std::isinf(value)) return {std::nullopt, value > 0 ? "INF_POS" : "INF_NEG"};
  return {value, "FINITE"};
}

}  // namespace corvane::sqlite
