/*
 * Converts categorical choice labels to and from tagged text forms, and stores or reads a
 * parameter's whole list of labels as indexed system attributes. serialize and deserialize are
 * inverses for every label, with floats going through their exact bit pattern.
 * category_labels_to_attrs writes one attribute per index, and get_category_labels reads indices
 * from zero up, failing on the first gap or unreadable value. The two private parsers accept only
 * the strict forms the serializer writes, plus a leading '+'.
 */
#include "core/attr.h"

#include <bit>
#include <charconv>
#include <cstdio>

#include "core/format.h"

namespace corvane {
namespace {

// The index comes last and the name is not escaped: parameter "a:b" with index 2 gives
// "category_labels:a:b:2".
std::string label_attr_name(std::string_view param_name, std::size_t index) {
  std::string name = "category_labels:";
  name += param_name;
  name += ':';
  name += std::to_string(index);
  return name;
}

// Optional '+', then one or more hex digits, value below 2^64.
bool parse_hex_u64(std::string_view text, std::uint64_t* out) {
  // std::from_chars takes no '+', so it is stripped here; an empty text or a lone '+' then fails.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  // Base 16 accepts either letter case and any number of leading zeros; a value above 2^64 - 1
  // sets an error code.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, 16);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Optional sign, then one or more decimal digits, within the signed 64-bit range.
bool parse_i64(std::string_view text, std::int64_t* out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Requiring a digit here turns away "i:-", a doubled sign and a leading space before from_chars
  // sees them.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // Parse the magnitude unsigned so that the smallest integer, whose magnitude has no positive twin, reads.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  constexpr std::uint64_t kMaxPositive = 9223372036854775807ULL;
  if (negative) {
    // A magnitude of 2^63 is allowed only when negative: 0 - 2^63 wraps to 2^63 unsigned, which
    // converts to the smallest int64.
    if (magnitude > kMaxPositive + 1) return false;
    *out = static_cast<std::int64_t>(0 - magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    *out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

}  // namespace

std::string AttrKey::debug_string() const {
  return std::string(kind == AttrKind::kUser ? "User(" : "System(") + name.debug_string() + ")";
}

// Floats are written as their raw bits so that -0.0, infinities and NaN payloads read back
// unchanged; the 24-byte buffer holds the 20 characters plus the terminator.
std::string CategoryLabel::serialize() const {
  switch (kind()) {
    case Kind::kFloat: {
      char buf[24];
      std::snprintf(buf, sizeof(buf), "f:0x%016llx",
                    static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(float_value())));
      return buf;
    }
    case Kind::kInt: return "i:" + std::to_string(int_value());
    // The text is not escaped; deserialize takes everything after "s:" as it stands.
    case Kind::kString: return "s:" + string_value();
    case Kind::kBool: return bool_value() ? "true" : "false";
    case Kind::kNone: return "None";
  }
  return {};
}

std::optional<CategoryLabel> CategoryLabel::deserialize(std::string_view text) {
  // The three bare words must match exactly, so "True" or "NONE" fall through to the prefix check
  // and fail.
  if (text == "None") return none();
  if (text == "true") return from_bool(true);
  if (text == "false") return from_bool(false);
  if (text.size() < 2) return std::nullopt;
  std::string_view prefix = text.substr(0, 2);
  std::string_view rest = text.substr(2);
  if (prefix == "f:") {
    std::uint64_t bits = 0;
    // The hex form needs at least one digit after "0x"; anything else, such as "1e3" or "-inf", is
    // tried as decimal float text.
    if (rest.size() > 2 && rest.substr(0, 2) == "0x" && parse_hex_u64(rest.substr(2), &bits)) {
      return from_float(std::bit_cast<double>(bits));
    }
    double value = 0;
    if (parse_float_text(rest, &value)) return from_float(value);
    return std::nullopt;
  }
  if (prefix == "i:") {
    std::int64_t value = 0;
    if (parse_i64(rest, &value)) return from_int(value);
    return std::nullopt;
  }
  if (prefix == "s:") return from_string(std::string(rest));
  return std::nullopt;
}

std::string CategoryLabel::debug_string() const {
  switch (kind()) {
    case Kind::kFloat: return "Float(" + format_float_debug(float_value()) + ")";
    case Kind::kInt: return "Int(" + std::to_string(int_value()) + ")";
    case Kind::kString: return "String(" + quote_debug(string_value()) + ")";
    case Kind::kBool: return std::string("Bool(") + (bool_value() ? "true" : "false") + ")";
    case Kind::kNone: return "None";
  }
  return {};
}

bool operator==(const CategoryLabel& a, const CategoryLabel& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case CategoryLabel::Kind::kFloat: return a.float_value() == b.float_value();
    case CategoryLabel::Kind::kInt: return a.int_value() == b.int_value();
    case CategoryLabel::Kind::kString: return a.string_value() == b.string_value();
    case CategoryLabel::Kind::kBool: return a.bool_value() == b.bool_value();
    case CategoryLabel::Kind::kNone: return true;
  }
  return false;
}

AttrMap category_labels_to_attrs(std::string_view param_name, const std::vector<CategoryLabel>& labels) {
  AttrMap attrs;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    attrs.emplace(AttrKey::system(label_attr_name(param_name, i)), labels[i].serialize());
  }
  return attrs;
}

std::optional<std::vector<CategoryLabel>> get_category_labels(const AttrMap& attrs, std::string_view param_name,
                                                              std::size_t cardinality) {
  // Never sized by `cardinality`: it is any count a caller asks for, far above what is stored.
  std::vector<CategoryLabel> labels;
  // Each index is looked up in turn and the first miss returns, so a huge cardinality costs at
  // most one lookup past what is stored.
  for (std::size_t i = 0; i < cardinality; ++i) {
    // find interns nothing, so reading an absent parameter adds no names, and a name never
    // interned cannot be a key in any map.
    std::optional<AttrKey> key = AttrKey::find(AttrKind::kSystem, label_attr_name(param_name, i));
    auto it = key ? attrs.find(*key) : attrs.end();
    if (it == attrs.end()) return std::nullopt;
    auto label = CategoryLabel::deserialize(it->second);
    if (!label) return std::nullopt;
    labels.push_back(std::move(*label));
  }
  return labels;
}

}  // namespace corvane
