// The JSON text that the stored files share: the SQLite distribution column and the journal's lines.
//
// Other programs read and write these files, so the layout of every scalar is fixed here rather than
// left to a library: doubles in the shortest digits that read back exactly, positional with a fraction
// for powers of ten from -5 to 15 ("1.0", "0.00001", "1000000000000000.0") and in exponent form
// outside ("1e-6", "1.5e-7", "1e+16"); strings with only the escapes JSON requires. Parsing is left to
// nlohmann-json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Appends `text` as a JSON string: quotation mark and reverse solidus escaped, U+0008, U+0009, U+000A,
// U+000C and U+000D as \b \t \n \f \r, the other control characters below U+0020 as \u00XX in lower-case
// hex, every other byte copied (UTF-8 stays UTF-8).
void append_json_string(std::string& out, std::string_view text);

// Appends a finite double in the layout above, "-0.0" for negative zero; NaN and the infinities, which
// JSON has no number for, as null.
void append_json_double(std::string& out, double value);

// The text append_json_double writes.
std::string json_double_text(double value);

void append_json_int(std::string& out, std::int64_t value);
void append_json_uint(std::string& out, std::uint64_t value);

}  // namespace corvane
