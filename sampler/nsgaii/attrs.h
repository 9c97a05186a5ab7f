// The attributes through which NSGA-II workers share their generation bookkeeping.
//
// Every trial carries its generation as the system attribute "generation" (decimal digits), and the
// study keeps the parent population of each generation as the system attribute
// "NSGAIISampler:parent:{generation}", a compact JSON array of the parents' trial ids in parent order.
// Several processes sharing one storage read and overwrite both, so the formats are fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/attr.h"
#include "core/error.h"

namespace corvane::nsgaii {

inline constexpr std::string_view kGenerationKey = "generation";
inline constexpr std::string_view kParentKeyPrefix = "NSGAIISampler:parent:";

// The generation's text: its decimal digits, "0" or "12".
std::string format_generation(std::uint32_t generation);

// The generation stored in `text`: one or more ASCII digits, optionally after a single "+", at most
// 4294967295. Anything else (empty, a sign alone, "-0", spaces, "3.0", a larger value) is nullopt, and
// a trial holding it belongs to no generation.
std::optional<std::uint32_t> parse_generation(std::string_view text);

// The trial's generation read from its "generation" system attribute; nullopt when missing or unreadable.
std::optional<std::uint32_t> generation_of(const AttrMap& trial_attrs);

// The study system attribute key of the parent list of `generation`.
AttrKey parent_key(std::uint32_t generation);

// "[12,5,40]": the ids in order, no spaces; "[]" for none.
std::string format_parent_list(std::span<const std::uint32_t> trial_ids);

// The ids of a stored parent list. The text must be a JSON array of unsigned 32-bit integers, with
// whitespace allowed around tokens and nothing else after the closing bracket; otherwise kStorageError
// "Invalid NSGA-II parent cache: {why}".
Result<std::vector<std::uint32_t>> parse_parent_list(std::string_view text);

}  // namespace corvane::nsgaii
