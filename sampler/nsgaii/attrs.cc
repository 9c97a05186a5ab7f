/*
 * Writes and reads the text formats of the NSGA-II generation and parent-list attributes.
 * Generations are plain decimal text, parsed strictly by hand. Parent lists are compact JSON
 * arrays, checked element by element, and each fault becomes a kStorageError rather than a thrown
 * exception.
 */
#include "sampler/nsgaii/attrs.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace corvane::nsgaii {
namespace {

Error invalid_parent_cache(std::string_view why) {
  return Error(ErrorKind::kStorageError, "Invalid NSGA-II parent cache: " + std::string(why));
}

}  // namespace

std::string format_generation(std::uint32_t generation) { return std::to_string(generation); }

std::optional<std::uint32_t> parse_generation(std::string_view text) {
  // Only one '+' is removed, so "++3" fails at the next character.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // For example, "42" goes 4, then 4·10+2 = 42.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked per digit so that a long run of digits cannot wrap around.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> generation_of(const AttrMap& trial_attrs) {
  auto it = trial_attrs.find(AttrKey::system(kGenerationKey));
  if (it == trial_attrs.end()) return std::nullopt;
  return parse_generation(it->second);
}

AttrKey parent_key(std::uint32_t generation) {
  // For example, generation 3 gives the system key "NSGAIISampler:parent:3".
  return AttrKey::system(std::string(kParentKeyPrefix) + format_generation(generation));
}

std::string format_parent_list(std::span<const std::uint32_t> trial_ids) {
  // The ids are copied into a vector so that they serialise as a JSON array. dump() with no indent
  // writes no spaces.
  return nlohmann::json(std::vector<std::uint32_t>(trial_ids.begin(), trial_ids.end())).dump();
}

Result<std::vector<std::uint32_t>> parse_parent_list(std::string_view text) {
  // The reader reports syntax faults by exception; it is caught here so that none leaves the library.
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return invalid_parent_cache(e.what());
  }
  // For example, "{}" gives "expected an array, found object".
  if (!parsed.is_array()) return invalid_parent_cache("expected an array, found " + std::string(parsed.type_name()));
  std::vector<std::uint32_t> ids;
  ids.reserve(parsed.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const nlohmann::json& element = parsed[i];
    // Negatives, floats and exponent forms such as 1e2, which the JSON reader reads as floats,
    // fail is_number_unsigned. Larger values fail the bound check.
    if (!element.is_number_unsigned() || element.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return invalid_parent_cache("element " + std::to_string(i) + " is " + element.dump() +
                                  ", not an unsigned 32-bit integer");
    }
    ids.push_back(static_cast<std::uint32_t>(element.get<std::uint64_t>()));
  }
  return ids;
}

}  // namespace corvane::nsgaii
