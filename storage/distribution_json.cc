/*
 * Converts a Distribution to and from one JSON object of the form
 * {"attributes":{...},"name":"FloatDistribution" | "IntDistribution" | "CategoricalDistribution"}.
 * The writer builds the text by hand with keys in a fixed order; the reader parses it with
 * nlohmann::json, checks the name and the attributes object, then hands off to one reader per
 * kind. Each failure comes back as a DistributionJsonError naming the faulty part and, for some
 * faults, a detail. Float and int results go through align_high_to_step before they are returned,
 * and categorical ones may carry their labels alongside.
 */
#include "storage/distribution_json.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "storage/json_text.h"
#include "storage/json_value.h"

namespace corvane {
namespace {

using nlohmann::json;

// Writes each label kind as the matching JSON scalar, so value_to_category_label can read it back.
void append_label(std::string& out, const CategoryLabel& label) {
  switch (label.kind()) {
    case CategoryLabel::Kind::kFloat: append_json_double(out, label.float_value()); break;
    case CategoryLabel::Kind::kInt: append_json_int(out, label.int_value()); break;
    case CategoryLabel::Kind::kString: append_json_string(out, label.string_value()); break;
    case CategoryLabel::Kind::kBool: out += label.bool_value() ? "true" : "false"; break;
    case CategoryLabel::Kind::kNone: out += "null"; break;
  }
}

// A signed 64-bit integer: a negative JSON integer, or a non-negative one up to 2^63 - 1.
std::optional<std::int64_t> as_i64(const json& value) {
  // nlohmann stores parsed non-negative integers as unsigned, so this branch holds the negative
  // ones; a float such as 3.0 falls through to nullopt.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // 9223372036854775807 passes; 9223372036854775808 (2^63) does not and gives nullopt.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

std::optional<double> as_double(const json& value) {
  // Integers are accepted and converted, so an integer above 2^53 may come back rounded.
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// A string step holding an optional sign and decimal digits that fit 64 bits.
std::optional<std::int64_t> parse_i64_text(const std::string& text) {
  std::string_view digits = text;
  // from_chars takes a leading '-' but not '+', so one '+' is stripped by hand; "++5" and "+-5"
  // are refused, while "-5" still parses.
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (plus && digits.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

using ReadResult = std::variant<DistributionDocument, DistributionJsonError>;

DistributionJsonError fault(DistributionJsonFault kind, std::string detail = {}) { return {kind, std::move(detail)}; }

ReadResult read_float(const json& attributes) {
  const json* low = member(attributes, "low");
  std::optional<double> lo = low ? as_double(*low) : std::nullopt;
  // Checked in the order low, high, log, so only the first missing or non-numeric field is
  // reported.
  if (!lo) return fault(DistributionJsonFault::kLow);
  const json* high = member(attributes, "high");
  std::optional<double> hi = high ? as_double(*high) : std::nullopt;
  if (!hi) return fault(DistributionJsonFault::kHigh);
  const json* log = member(attributes, "log");
  if (!log || !log->is_boolean()) return fault(DistributionJsonFault::kLog);
  std::optional<double> step;
  // A step that is absent, of any other type, or a string parse_float_text rejects leaves the step
  // empty rather than causing a fault.
  if (const json* s = member(attributes, "step")) {
    if (s->is_number()) {
      step = s->get<double>();
    } else if (s->is_string()) {
      double parsed = 0;
      if (parse_float_text(s->get_ref<const std::string&>(), &parsed)) step = parsed;
    }
  }
  Distribution d = FloatDistribution{*lo, *hi, step, log->get<bool>()};
  return DistributionDocument{align_high_to_step(d), std::nullopt};
}

ReadResult read_int(const json& attributes) {
  const json* low = member(attributes, "low");
  // Only integers that fit int64 pass; a low of 1.0 or 2^63 reports kLow.
  std::optional<std::int64_t> lo = low ? as_i64(*low) : std::nullopt;
  if (!lo) return fault(DistributionJsonFault::kLow);
  const json* high = member(attributes, "high");
  std::optional<std::int64_t> hi = high ? as_i64(*high) : std::nullopt;
  if (!hi) return fault(DistributionJsonFault::kHigh);
  const json* log = member(attributes, "log");
  if (!log || !log->is_boolean()) return fault(DistributionJsonFault::kLog);
  std::int64_t step = 1;
  if (const json* s = member(attributes, "step")) {
    if (s->is_string()) {
      // An unusable step never faults: "abc", 2.5, null or a value above int64 all become 1, the
      // same as an absent step.
      step = parse_i64_text(s->get_ref<const std::string&>()).value_or(1);
    } else {
      step = as_i64(*s).value_or(1);
    }
  }
  Distribution d = IntDistribution{*lo, *hi, step, log->get<bool>()};
  return DistributionDocument{align_high_to_step(d), std::nullopt};
}

ReadResult read_categorical(const json& attributes) {
  const json* size = member(attributes, "size");
  const json* choices = member(attributes, "choices");
  std::size_t cardinality = 0;
  if (size) {
    // A negative or fractional size gives kSize; a size above kMaxCategoricalSize gives
    // kSizeAboveLimit with the number as detail.
    if (!size->is_number_unsigned()) return fault(DistributionJsonFault::kSize);
    const auto n = size->get<std::uint64_t>();
    if (n > kMaxCategoricalSize) return fault(DistributionJsonFault::kSizeAboveLimit, std::to_string(n));
    cardinality = static_cast<std::size_t>(n);
  } else if (choices && choices->is_array()) {
    // Without a size, the cardinality is the number of choices, counting those that later give no
    // label.
    cardinality = choices->size();
  } else {
    return fault(DistributionJsonFault::kSize);
  }
  std::optional<std::vector<CategoryLabel>> labels;
  if (choices && choices->is_array()) {
    labels.emplace();
    for (const json& choice : *choices) {
      // Arrays and objects give no label and are dropped, so the label list can be shorter than
      // the cardinality: {"size":3,"choices":[1,[2]]} gives cardinality 3 and labels [1].
      if (auto label = value_to_category_label(choice)) labels->push_back(std::move(*label));
    }
  }
  return DistributionDocument{CategoricalDistribution{cardinality}, std::move(labels)};
}

}  // namespace

std::string write_distribution_json(const Distribution& distribution, const std::vector<CategoryLabel>* labels) {
  std::string out = "{\"attributes\":{";
  const char* name = "";
  if (const auto* f = distribution.as_float()) {
    out += "\"high\":";
    append_json_double(out, f->high);
    // Keys are written in sorted order, high, log, low, step, with "attributes" before "name".
    out += f->log ? ",\"log\":true,\"low\":" : ",\"log\":false,\"low\":";
    append_json_double(out, f->low);
    out += ",\"step\":";
    append_json_double(out, f->step ? *f->step : std::numeric_limits<double>::quiet_NaN());
    name = "FloatDistribution";
  } else if (const auto* i = distribution.as_int()) {
    out += "\"high\":";
    append_json_int(out, i->high);
    out += i->log ? ",\"log\":true,\"low\":" : ",\"log\":false,\"low\":";
    append_json_int(out, i->low);
    out += ",\"step\":";
    append_json_int(out, i->step);
    name = "IntDistribution";
  } else {
    // Anything that is neither float nor int is written as categorical.
    const std::size_t cardinality = distribution.as_categorical()->cardinality;
    out += "\"choices\":[";
    if (labels) {
      for (std::size_t k = 0; k < labels->size(); ++k) {
        if (k) out.push_back(',');
        append_label(out, (*labels)[k]);
      }
    } else {
      // Without labels, the choices are the indices 0 to cardinality - 1, which read back as
      // integer labels.
      for (std::size_t k = 0; k < cardinality; ++k) {
        if (k) out.push_back(',');
        append_json_uint(out, k);
      }
    }
    out += "]";
    name = "CategoricalDistribution";
  }
  out += "},\"name\":\"";
  out += name;
  out += "\"}";
  return out;
}

std::variant<DistributionDocument, DistributionJsonError> read_distribution_json(std::string_view text) {
  json document;
  try {
    document = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return fault(DistributionJsonFault::kSyntax, e.what());
  }
  // A top-level value that is not an object is reported as a name fault; the name is checked
  // before the attributes.
  if (!document.is_object()) return fault(DistributionJsonFault::kName);
  const json* name = member(document, "name");
  if (!name || !name->is_string()) return fault(DistributionJsonFault::kName);
  const json* attributes = member(document, "attributes");
  if (!attributes || !attributes->is_object()) return fault(DistributionJsonFault::kAttributes);
  const auto& kind = name->get_ref<const std::string&>();
  if (kind == "FloatDistribution") return read_float(*attributes);
  if (kind == "IntDistribution") return read_int(*attributes);
  if (kind == "CategoricalDistribution") return read_categorical(*attributes);
  // The unrecognised name becomes the detail.
  return fault(DistributionJsonFault::kUnknownName, kind);
}

std::optional<CategoryLabel> value_to_category_label(const nlohmann::json& value) {
  switch (value.type()) {
    case json::value_t::null: return CategoryLabel::none();
    case json::value_t::boolean: return CategoryLabel::from_bool(value.get<bool>());
    case json::value_t::number_integer: return CategoryLabel::from_int(value.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      if (auto i = as_i64(value)) return CategoryLabel::from_int(*i);
      // An unsigned value above int64's range becomes a float label, so 18446744073709551615 is
      // stored as a rounded double.
      return CategoryLabel::from_float(static_cast<double>(value.get<std::uint64_t>()));
    }
    case json::value_t::number_float: return CategoryLabel::from_float(value.get<double>());
    case json::value_t::string: return CategoryLabel::from_string(value.get<std::string>());
    // Arrays, objects and any other JSON type give no label.
    default: return std::nullopt;
  }
}

}  // namespace corvane
