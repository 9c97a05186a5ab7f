/*
 * Turns the raw JSON text of journal record fields into typed values, and typed values back into
 * the raw text the journal stores. Each field reader starts from get_raw or get_optional_raw on a
 * JournalLog, then hands the member's text to a decoder. Floats round-trip through strings:
 * append_float_value writes NaN and the infinities as quoted strings, and parse_f64_raw unwraps a
 * quoted value before parsing float text. Every failure is built by storage_error, so callers see
 * only kStorageError.
 */
#include "storage/journal/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "storage/distribution_json.h"
#include "storage/journal/json_scan.h"
#include "storage/json_text.h"

namespace corvane {
namespace {

Error storage_error(std::string message) { return Error(ErrorKind::kStorageError, std::move(message)); }

// A JSON integer (optional minus, digits) as a 64-bit magnitude and sign; nullopt for anything else or a
// magnitude beyond 64 bits.
struct JsonInteger {
  bool negative;
  std::uint64_t magnitude;
};
// Trims first, so white space around the integer is allowed, but a '-' must sit right before the
// first digit: "- 5" is refused.
std::optional<JsonInteger> read_json_integer(std::string_view raw) {
  std::string_view text = journal_scan::trim(raw);
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // A sign must be followed by a digit, which refuses "", "-" and "+5". "-0" passes as negative
  // with magnitude 0.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  // The whole text must be consumed, so "1.5", "1e3" and "12abc" fail. A magnitude above 2^64 - 1
  // fails with an out-of-range error. Leading zeros, as in "007", are accepted.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return JsonInteger{negative, magnitude};
}

// The kind named by a distribution document, for the messages that differ between float and integer.
bool names_int_distribution(std::string_view text) {
  // If the text fails to parse, is not an object, or its "name" is not a string, nlohmann throws
  // an exception derived from json::exception. All of these land here and choose the float
  // wording.
  try {
    nlohmann::json document = nlohmann::json::parse(text.begin(), text.end());
    return document.value("name", std::string()) == "IntDistribution";
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

Result<std::string_view> get_raw(const JournalLog& log, std::string_view name) {
  if (auto raw = log.field(name)) return *raw;
  return storage_error("Missing field in journal log: key=" + std::string(name));
}

Result<std::uint32_t> get_u32(const JournalLog& log, std::string_view name) {
  auto raw = get_raw(log, name);
  if (!raw) return raw.error();
  // "-0" reads as 0, because only a negative value with a nonzero magnitude is refused.
  auto integer = read_json_integer(*raw);
  // A value above 2^32 - 1 names no id: refusing it keeps 2^32 from silently meaning id 0.
  if (!integer || (integer->negative && integer->magnitude != 0) ||
      integer->magnitude > std::numeric_limits<std::uint32_t>::max()) {
    return storage_error("Failed to parse u32 value: " + std::string(*raw));
  }
  return static_cast<std::uint32_t>(integer->magnitude);
}

std::optional<std::string_view> get_optional_raw(const JournalLog& log, std::string_view name) {
  auto raw = log.field(name);
  // An explicit null is reported exactly like an absent field, so callers of the optional readers
  // cannot tell the two apart.
  if (!raw || *raw == "null") return std::nullopt;
  return raw;
}

Result<std::optional<std::string>> get_optional_string(const JournalLog& log, std::string_view name) {
  auto raw = get_optional_raw(log, name);
  if (!raw) return std::optional<std::string>();
  auto text = raw_value_to_plain_string(*raw);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<RawMap>> get_optional_raw_map(const JournalLog& log, std::string_view name) {
  auto raw = get_optional_raw(log, name);
  if (!raw) return std::optional<RawMap>();
  RawMap map;
  bool names_ok = true;
  // for_each_member returns false when the text is not an object. A name that fails to decode is
  // left out and flags the whole map as an error once iteration ends.
  const bool is_object = journal_scan::for_each_member(*raw, [&](std::string_view key, std::string_view value) {
    auto decoded = journal_scan::decode_string(key);
    if (!decoded) {
      names_ok = false;
      return;
    }
    map.emplace_back(std::move(*decoded), value);
  });
  if (!is_object || !names_ok) return storage_error("Failed to parse object from field: key=" + std::string(name));
  // A repeated name keeps its last value, at the place of its first occurrence. Maps are small and
  // repeats rare, so a quadratic pass costs less than hashing.
  for (std::size_t i = 0; i < map.size(); ++i) {
    // Example: {"a":1,"b":2,"a":3} becomes [("a",3),("b",2)]. Names are compared after decoding,
    // so differently escaped spellings of one name merge.
    for (std::size_t j = i + 1; j < map.size();) {
      if (map[j].first == map[i].first) {
        map[i].second = map[j].second;
        map.erase(map.begin() + static_cast<std::ptrdiff_t>(j));
      } else {
        ++j;
      }
    }
  }
  return std::optional<RawMap>(std::move(map));
}

Result<std::optional<std::vector<std::string_view>>> get_optional_raw_vec(const JournalLog& log) {
  auto raw = get_optional_raw(log, "values");
  if (!raw) return std::optional<std::vector<std::string_view>>();
  std::vector<std::string_view> elements;
  // The member name is fixed to "values", which is why the message names it directly.
  if (!journal_scan::for_each_element(*raw, [&](std::string_view element) { elements.push_back(element); })) {
    return storage_error("Failed to parse array from field: key=values");
  }
  return std::optional<std::vector<std::string_view>>(std::move(elements));
}

Result<double> parse_f64_from_str(std::string_view text) {
  double value = 0;
  // Besides decimal literals the reader takes inf, infinity and nan in any letter case, which covers
  // "NaN", "Infinity" and "-Infinity" as the writers put them.
  if (!parse_float_text(text, &value)) return storage_error("Failed to parse f64 value: " + std::string(text));
  return value;
}

Result<double> parse_f64_raw(std::string_view raw) {
  // A leading quote marks a JSON string, whose content is parsed as float text. This is how the
  // writers' "NaN" and "Infinity" read back. Anything else is parsed as float text directly.
  if (!raw.empty() && raw.front() == '"') {
    std::string scratch;
    auto text = journal_scan::string_content(raw, scratch);
    if (!text) return storage_error("Failed to parse string as JSON");
    return parse_f64_from_str(*text);
  }
  return parse_f64_from_str(raw);
}

Result<std::int64_t> parse_i64_raw(std::string_view raw) {
  auto integer = read_json_integer(raw);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Negative values get one more unit of range. "-9223372036854775808" has magnitude 2^63, which
  // is kMax + 1, and passes. "9223372036854775808" is refused.
  if (!integer || integer->magnitude > kMax + (integer->negative ? 1 : 0)) {
    return storage_error("Failed to parse i64 value: " + std::string(raw));
  }
  if (!integer->negative) return static_cast<std::int64_t>(integer->magnitude);
  // -(2^63) has no positive counterpart; negate in unsigned arithmetic.
  return static_cast<std::int64_t>(~integer->magnitude + 1);
}

Result<std::vector<double>> parse_f64_vec_raw(const std::vector<std::string_view>& raws) {
  std::vector<double> values;
  // Stops at the first element that fails and returns its error; no partial vector is returned.
  values.reserve(raws.size());
  for (std::string_view raw : raws) {
    auto value = parse_f64_raw(raw);
    if (!value) return value.error();
    values.push_back(*value);
  }
  return values;
}

Result<std::string> raw_value_to_plain_string(std::string_view raw) {
  if (auto text = journal_scan::decode_string(raw)) return std::move(*text);
  return storage_error("Failed to parse value as string");
}

Result<std::string> raw_value_to_attr_string(std::string_view raw) {
  // A value that is not a string is returned verbatim without validation: 12 gives "12" and true
  // gives "true".
  if (!raw.empty() && raw.front() == '"') return raw_value_to_plain_string(raw);
  return std::string(raw);
}

Result<std::unordered_map<std::uint32_t, double>> intermediate_values_from_raw(const RawMap& map) {
  std::unordered_map<std::uint32_t, double> values;
  for (const auto& [name, raw] : map) {
    std::string_view digits = name;
    // Only one '+' is stripped. The check below then refuses "+", "++1" and "+-1", values past
    // 2^32 - 1, and trailing characters. "+007" reads as step 7. The message quotes the name as
    // written.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t step = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), step);
    if (digits.empty() || digits.front() == '-' || digits.front() == '+' || ec != std::errc() ||
        end != digits.data() + digits.size()) {
      return storage_error("Failed to parse step as u32: " + name);
    }
    auto value = parse_f64_raw(raw);
    if (!value) return value.error();
    // The map was deduplicated by exact name only, so "7", "07" and "+7" all land on step 7. The
    // last of them wins.
    values.insert_or_assign(step, *value);
  }
  return values;
}

Result<JournalDistribution> json_to_distribution(std::string_view text, std::string_view param_name) {
  auto read = read_distribution_json(text);
  if (auto* document = std::get_if<DistributionDocument>(&read)) {
    return JournalDistribution{std::move(document->distribution), std::move(document->labels)};
  }
  const auto& fault = std::get<DistributionJsonError>(read);
  // The text is parsed a second time only on these errors, just to choose between "int" and
  // "float" in the message.
  auto per_kind = [&](const char* what) {
    return storage_error(std::string("Failed to get ") + what + " from " +
                         (names_int_distribution(text) ? "int" : "float") + " distribution");
  };
  switch (fault.fault) {
    case DistributionJsonFault::kSyntax: return storage_error("Failed to parse distribution JSON");
    case DistributionJsonFault::kName: return storage_error("Failed to get name field from distribution JSON");
    case DistributionJsonFault::kAttributes:
      return storage_error("Failed to get attributes field from distribution JSON");
    case DistributionJsonFault::kUnknownName: return storage_error("Unknown distribution type: " + fault.detail);
    case DistributionJsonFault::kLow: return per_kind("low value");
    case DistributionJsonFault::kHigh: return per_kind("high value");
    case DistributionJsonFault::kLog: return per_kind("log flag");
    case DistributionJsonFault::kSize: return storage_error("Failed to get size from categorical distribution");
    case DistributionJsonFault::kSizeAboveLimit:
      return storage_error("Failed to get size from categorical distribution of parameter '" + std::string(param_name) +
                           "': " + fault.detail + " is above the limit of " + std::to_string(kMaxCategoricalSize) +
                           " choices");
  }
  // Reached only for a fault value outside the listed enumerators.
  return storage_error("Failed to parse distribution JSON");
}

void append_float_value(std::string& out, double value) {
  // JSON has no number for NaN or infinity, so these are written as quoted strings that
  // parse_f64_raw accepts back.
  if (std::isnan(value)) {
    out += "\"NaN\"";
  } else if (std::isinf(value)) {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    append_json_double(out, value);
  }
}

std::string float_value_raw(double value) {
  std::string out;
  append_float_value(out, value);
  return out;
}

std::string string_raw(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string float_array_raw(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    append_float_value(out, values[i]);
  }
  out.push_back(']');
  return out;
}

std::string string_map_raw(std::vector<std::pair<std::string_view, std::string_view>> members) {
  // Sorting the pairs orders members by name byte order, breaking ties by value. Repeated names
  // are all written.
  std::sort(members.begin(), members.end());
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, members[i].first);
    out.push_back(':');
    append_json_string(out, members[i].second);
  }
  out.push_back('}');
  return out;
}

Result<std::string> distribution_to_json(const Distribution& distribution, const std::vector<CategoryLabel>* labels) {
  // Only float distributions are checked here. A non-finite low, high or step is refused before
  // writing, because JSON cannot hold it as a number. Other kinds go straight to
  // write_distribution_json.
  if (const auto* f = distribution.as_float()) {
    if (!std::isfinite(f->low))
      return storage_error("Failed to convert low f64 to JSON: " + format_float_plain(f->low));
    if (!std::isfinite(f->high)) {
      return storage_error("Failed to convert high f64 to JSON: " + format_float_plain(f->high));
    }
    if (f->step && !std::isfinite(*f->step)) {
      return storage_error("Failed to convert step f64 to JSON: " + format_float_plain(*f->step));
    }
  }
  return write_distribution_json(distribution, labels);
}

}  // namespace corvane
