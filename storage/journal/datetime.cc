/*
 * Converts between naive-UTC text and journal text: one way turns the first space into "T" and
 * appends "+00:00"; the other checks a timestamp's separators at fixed positions and rebuilds it
 * with a space and six fraction digits.
 */
#include "storage/journal/datetime.h"

#include <algorithm>

#include "core/datetime.h"

namespace corvane {

std::string now_aware_utc() { return naive_utc_to_aware_utc(now_naive_utc()); }

std::string naive_utc_to_aware_utc(std::string_view naive) {
  std::string out(naive);
  // Only the first space is replaced.
  if (std::size_t space = out.find(' '); space != std::string::npos) out[space] = 'T';
  out += "+00:00";
  return out;
}

std::string journal_datetime_to_naive_utc(std::string_view text) {
  // The length check makes every fixed index up to 18 valid.
  const bool shaped = text.size() >= 19 && text[4] == '-' && text[7] == '-' &&
                      (text[10] == ' ' || text[10] == 'T' || text[10] == 't') && text[13] == ':' && text[16] == ':';
  // A multi-byte character among the copied bytes could be cut in two; such text is no timestamp.
  const bool ascii = shaped && std::all_of(text.begin(), text.begin() + 19,
                                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return std::string(text);
  std::string out;
  // 26 is the 19 characters of date and time, the dot and six digits.
  out.reserve(26);
  out.append(text.substr(0, 10));
  out.push_back(' ');
  out.append(text.substr(11, 8));
  out.push_back('.');
  std::size_t digits = 0;
  // Fraction digits beyond six are dropped, not rounded, and so is anything after them, such as an
  // offset.
  if (text.size() > 19 && text[19] == '.') {
    for (std::size_t i = 20; i < text.size() && digits < 6 && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      out.push_back(text[i]);
    }
  }
  // Short fractions are padded with zeros: ".5" becomes ".500000", and no fraction gives
  // ".000000".
  out.append(6 - digits, '0');
  return out;
}

}  // namespace corvane
