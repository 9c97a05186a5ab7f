// Text forms of numbers and strings shared by messages, attributes and debug texts.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Shortest decimal text that reads back to the same double, never with an exponent: "3", "0.5", "-0",
// "1e-7" as "0.0000001"; "inf", "-inf" and "NaN". Used in messages and constraint attributes.
std::string format_float_plain(double value);

// Debug form: shortest round-trip text; exponent form ("1e-5", "2.5e16") when the magnitude is at least
// 1e16 or below 1e-4 and not zero; otherwise decimal with at least one fractional digit ("1.0", "-0.0");
// "NaN", "inf", "-inf".
std::string format_float_debug(double value);

// `text` as a double-quoted literal: \" \\ \t \r \n \0 escaped, other control or non-printable
// characters as \u{hex}. Invalid UTF-8 bytes are shown as \u{fffd}.
std::string quote_debug(std::string_view text);

// Parses a decimal float text: optional sign, digits with an optional point and fraction, an optional
// exponent, or inf / infinity / nan in any letter case. The whole text must match.
bool parse_float_text(std::string_view text, double* out);

}  // namespace corvane
