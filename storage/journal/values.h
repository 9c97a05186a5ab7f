// The fields of journal records: reading a member's raw JSON text as an id, a float, a text, a map or a
// distribution, and writing values as the raw text the journal stores.
//
// Floats: a finite value is a JSON number; NaN and the infinities, which JSON has no number for, are the
// strings "NaN", "Infinity" and "-Infinity"; readers also take any float text inside a JSON string.
// Every error here is kStorageError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/attr.h"
#include "core/distribution.h"
#include "core/error.h"
#include "storage/journal/log.h"

namespace corvane {

// ---- Field readers ----

// "Missing field in journal log: key={name}" when absent.
Result<std::string_view> get_raw(const JournalLog& log, std::string_view name);
// A JSON integer from 0 to 2^32 - 1 (white space around allowed); else "Failed to parse u32 value: {raw}".
Result<std::uint32_t> get_u32(const JournalLog& log, std::string_view name);
// Absent, or the text null: nullopt.
std::optional<std::string_view> get_optional_raw(const JournalLog& log, std::string_view name);
// get_optional_raw, then the decoded JSON string.
Result<std::optional<std::string>> get_optional_string(const JournalLog& log, std::string_view name);

// An object's members in text order, a repeated name keeping its last value.
using RawMap = std::vector<std::pair<std::string, std::string_view>>;
// "Failed to parse object from field: key={name}" when present and not an object.
Result<std::optional<RawMap>> get_optional_raw_map(const JournalLog& log, std::string_view name);
// The member "values" as an array's elements; "Failed to parse array from field: key=values".
Result<std::optional<std::vector<std::string_view>>> get_optional_raw_vec(const JournalLog& log);

// ---- Value decoders ----

// A JSON string holding float text, or float text itself (a JSON number among others).
Result<double> parse_f64_raw(std::string_view raw);
// "nan", "NaN", "inf", "INF", "-inf", "-INF", "Infinity", "-Infinity", or a decimal float literal; else
// "Failed to parse f64 value: {text}".
Result<double> parse_f64_from_str(std::string_view text);
// One JSON integer in the signed 64-bit range; else "Failed to parse i64 value: {raw}".
Result<std::int64_t> parse_i64_raw(std::string_view raw);
Result<std::vector<double>> parse_f64_vec_raw(const std::vector<std::string_view>& raws);
// One JSON string's text; else "Failed to parse value as string".
Result<std::string> raw_value_to_plain_string(std::string_view raw);
// A JSON string's text; any other value's JSON text unchanged.
Result<std::string> raw_value_to_attr_string(std::string_view raw);
// Member names are steps (decimal digits, one optional leading '+', at most 2^32 - 1).
Result<std::unordered_map<std::uint32_t, double>> intermediate_values_from_raw(const RawMap& map);

struct JournalDistribution {
  Distribution distribution;
  // For a categorical distribution that lists its choices: those that are labels, in order.
  std::optional<std::vector<CategoryLabel>> labels;
};
// Reads the distribution document of parameter `param_name` (the decoded text of a JSON string member,
// or an object's JSON text). A "size" above kMaxCategoricalSize is refused naming the parameter.
Result<JournalDistribution> json_to_distribution(std::string_view text, std::string_view param_name);

// ---- Value writers ----

// A float as the journal stores it (see above).
void append_float_value(std::string& out, double value);
std::string float_value_raw(double value);
// A JSON string.
std::string string_raw(std::string_view text);
// A JSON array of floats.
std::string float_array_raw(const std::vector<double>& values);
// A JSON object from name to JSON string, members in name order.
std::string string_map_raw(std::vector<std::pair<std::string_view, std::string_view>> members);
// The document of a distribution, with the study's labels for a categorical one when it has some.
// Refuses non-finite float bounds and steps: "Failed to convert low f64 to JSON: {}" and the like.
Result<std::string> distribution_to_json(const Distribution& distribution, const std::vector<CategoryLabel>* labels);

}  // namespace corvane
