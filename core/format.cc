/*
 * Turns doubles into display text, escapes strings for debug output, and parses float text. Both
 * float formatters start from the shortest round-trip digits of std::to_chars and share the words
 * NaN, inf and -inf. format_float_plain spells these digits out with no exponent.
 * format_float_debug keeps fixed form in a middle range of magnitudes and a trimmed exponent form
 * outside it. quote_debug decodes UTF-8 one code point at a time, copying what is printable and
 * escaping the rest. parse_float_text checks its own grammar before handing the text to
 * from_chars.
 */
#include "core/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane {
namespace {

// Returns true once it has written the text of a NaN or an infinity, so each formatter can return
// before calling to_chars. A NaN's sign is not shown.
bool non_finite_text(double value, std::string* out) {
  if (std::isnan(value)) {
    *out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    *out = value > 0 ? "inf" : "-inf";
    return true;
  }
  return false;
}

std::string to_chars_string(double value, std::chars_format format) {
  // 400 bytes hold the longest output: fixed form of the smallest subnormal, 5e-324, needs 326
  // characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, format);
  return std::string(buf, end);
}

// Only a is lowered, and only for ASCII letters, so b must be given in lowercase, as the lowercase
// literals passed here are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Decodes one UTF-8 code point at text[i]; returns its length, or 0 for an invalid sequence.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t* cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  // The lead byte gives the length through the UTF-8 patterns 0xxxxxxx, 110xxxxx, 1110xxxx and
  // 11110xxx. A continuation byte or any other lead gives 0.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  // Masking keeps only the payload bits of the lead byte.
  std::uint32_t value = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    // Each following byte must be 10xxxxxx and adds six bits. For example, C3 A9 gives (0x03 << 6)
    // | 0x29 = 0xE9.
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  *cp = value;
  return len;
}

// Rejects the C0 controls, DEL and each listed range, including surrogates and every code point
// ending in FFFE or FFFF, and anything past 0x10FFFF. quote_debug escapes whatever fails here.
bool is_printable(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
      (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE) {
    return false;
  }
  return cp <= 0x10FFFF;
}

}  // namespace

std::string format_float_plain(double value) {
  std::string out;
  if (non_finite_text(value, &out)) return out;
  // The shortest round-trip digits written out in full: 1e23 gives a 1 and 23 zeros. Fixed-format
  // to_chars would print the exact binary value instead (99999999999999991611392), not the shortest digits.
  std::string scientific = to_chars_string(value, std::chars_format::scientific);  // "-1.25e-07"
  std::size_t e = scientific.find('e');
  // The exponent text keeps its sign, so "-07" reads as -7.
  int exponent = std::stoi(scientific.substr(e + 1));
  std::string digits;
  for (char c : std::string_view(scientific).substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // signbit instead of value < 0, so -0.0 prints as -0.
  if (std::signbit(value)) out = "-";
  // For 1.25e-07 the digits are 125 and point is -6, giving 0.000000125. For 1e23, point is 24
  // against 1 digit, giving a 1 and 23 zeros. For 1.5, point 1 splits 15 into 1.5.
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string format_float_debug(double value) {
  std::string out;
  if (non_finite_text(value, &out)) return out;
  double magnitude = std::fabs(value);
  // Zero is excluded from the small side, so it takes fixed form as 0.0.
  if (magnitude >= 1e16 || (magnitude < 1e-4 && magnitude != 0.0)) {
    out = to_chars_string(value, std::chars_format::scientific);  // "2.5e+16", "1e-05"
    std::size_t e = out.find('e');
    std::string mantissa = out.substr(0, e);
    std::string exponent = out.substr(e + 1);
    bool negative = exponent[0] == '-';
    std::size_t digits = exponent.find_first_not_of("+-0");
    // to_chars writes a signed exponent of at least two digits. Dropping the plus sign and the
    // leading zeros turns 1e-05 into 1e-5 and 2.5e+16 into 2.5e16.
    return mantissa + "e" + (negative ? "-" : "") + (digits == std::string::npos ? "0" : exponent.substr(digits));
  }
  out = to_chars_string(value, std::chars_format::fixed);
  // Fixed form of a whole number has no point, for example "1"; the added .0 marks it as a float.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(text, i, &cp);
    // A byte that starts no valid sequence becomes one replacement escape, and only that byte is
    // skipped, so decoding resumes at the next byte.
    if (len == 0) {
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(cp)) {
          // Printable code points are copied as their original UTF-8 bytes.
          out.append(text.substr(i, len));
        } else {
          char buf[16];
          std::snprintf(buf, sizeof(buf), "\\u{%x}", cp);
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Accepts an optional sign, then inf, infinity or nan in any letter case, or decimal digits with
// an optional point and exponent. On anything else it returns false and leaves *out untouched.
bool parse_float_text(std::string_view text, double* out) {
  if (text.empty()) return false;
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    *out = negative ? -INFINITY : INFINITY;
    return true;
  }
  if (iequals(body, "nan")) {
    *out = negative ? -NAN : NAN;
    return true;
  }
  // Validate the grammar ourselves: from_chars accepts no leading '+', and we refuse hex floats.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // A bare point, or text that starts with e, has no digit and fails.
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // An exponent marker needs at least one digit after its optional sign, so "1e" and "1e+" fail.
    if (exp_digits == 0) return false;
  }
  // Trailing text, such as "1.5x" or a space, fails here.
  if (i != body.size()) return false;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ptr != body.data() + body.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched on overflow and underflow; strtod rounds as Rust does.
    value = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return false;
  }
  *out = negative ? -value : value;
  return true;
}

}  // namespace corvane
