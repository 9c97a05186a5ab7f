/*
 * Writes JSON scalars as text in a fixed layout. Strings get only the escapes JSON requires.
 * Doubles take their shortest round-trip digits and are placed positionally or in exponent form,
 * depending on the power of ten of their first digit. Each append function adds to the caller's
 * string, json_double_text wraps append_json_double for a new one, and both integer writers share
 * append_integer.
 */
#include "storage/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "core/check.h"

namespace corvane {
namespace {

// Powers of ten of the first significant digit that are written without an exponent.
constexpr int kMinPositionalExponent = -5;
constexpr int kMaxPositionalExponent = 15;

template <typename T>
void append_integer(std::string& out, T value) {
  // The longest 64-bit integer text is 20 characters, so 24 always suffices.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  CORVANE_CHECK(ec == std::errc(), "an integer always fits 24 characters");
  out.append(buf, end);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Characters that need no escape are copied a run at a time.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The test is on unsigned values, so bytes from 0x80 up pass unchanged and UTF-8 sequences are
    // copied whole.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  // Copies the tail after the last escape, which is the whole text when nothing was escaped.
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits in exponent form, "d.ddde±XX", give the digits and the exponent of
  // the first one; the layout is then built from those.
  char buf[32];
  // For example, 123.456 gives 1.23456e+02: digits 123456 and exponent 2.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  CORVANE_CHECK(ec == std::errc(), "a double always fits 32 characters");
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());

  if (negative) out.push_back('-');
  // Exponent form: the first digit, a point only when more digits follow, then the signed exponent
  // unpadded, as in 1e-6 and 1.5e-7.
  if (exponent < kMinPositionalExponent || exponent > kMaxPositionalExponent) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    append_integer(out, std::abs(exponent));
    return;
  }
  // The point is followed by -exponent - 1 zeros: 1.5e-5 has exponent -5 and gives 0.000015.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // 123.456 has three integer digits, giving 123 and then 456 after the point. For 100.0 the
  // single digit 1 is padded with two zeros and ends in .0.
  const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integer_digits) {
    out += digits;
    out.append(integer_digits - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, integer_digits);
    out.push_back('.');
    out.append(digits, integer_digits);
  }
}

std::string json_double_text(double value) {
  std::string out;
  append_json_double(out, value);
  return out;
}

void append_json_int(std::string& out, std::int64_t value) { append_integer(out, value); }
void append_json_uint(std::string& out, std::uint64_t value) { append_integer(out, value); }

}  // namespace corvane
