// Conversions from parsed JSON values (nlohmann-json) that the SQLite and journal readers share.
// Only storage/ sources include this header: nlohmann-json is a private dependency of corvane_storage.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "core/attr.h"

namespace corvane {

// One categorical choice: null, a Boolean, an integer (a non-negative one above 2^63 - 1 becomes the
// nearest float), a float or a string. Arrays and objects are no label.
std::optional<CategoryLabel> value_to_category_label(const nlohmann::json& value);

}  // namespace corvane
