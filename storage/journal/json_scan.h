// Cutting the members and elements of JSON text that has already been validated.
//
// Journal lines are validated whole by a JSON parser when they are read; what the journal then needs is
// the exact text of each value, which parsers do not keep. These functions walk validated text and
// hand out spans of it. On text that is not valid JSON they never read out of bounds, but what they
// return is unspecified beyond "not found".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::journal_scan {

inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `text` without the JSON white space around it.
std::string_view trim(std::string_view text);

// The end of the value that starts at `pos` (white space before it skipped); npos when none starts there.
std::size_t value_end(std::string_view text, std::size_t pos);

// Calls fn(key_token, value) for each member of the object `text` (surrounding white space allowed), in
// text order, duplicates included; key_token keeps its quotation marks. False when `text` is no object.
template <typename Fn>
bool for_each_member(std::string_view text, Fn&& fn);

// Calls fn(element) for each element of the array `text`. False when `text` is no array.
template <typename Fn>
bool for_each_element(std::string_view text, Fn&& fn);

// The content of the JSON string token `token` (quotation marks included), escapes decoded; nullopt when
// `token` is not one JSON string. A token without escapes is taken as it stands: it must come from
// validated text.
std::optional<std::string> decode_string(std::string_view token);

// Like decode_string, but without copying when the content has no escape: returns a view into `token`,
// or decodes into `scratch` and returns a view of it.
std::optional<std::string_view> string_content(std::string_view token, std::string& scratch);

// ---- implementation of the templates ----

namespace detail {
std::size_t skip_space(std::string_view text, std::size_t pos);

// The members of an object (fn(key_token, value)) or the elements of an array (fn(value)).
template <bool kObject, typename Fn>
bool for_each_item(std::string_view text, Fn&& fn) {
  constexpr char kOpen = kObject ? '{' : '[';
  constexpr char kClose = kObject ? '}' : ']';
  std::size_t pos = skip_space(text, 0);
  if (pos >= text.size() || text[pos] != kOpen) return false;
  pos = skip_space(text, pos + 1);
  if (pos < text.size() && text[pos] == kClose) return skip_space(text, pos + 1) == text.size();
  while (pos < text.size()) {
    std::string_view key;
    if constexpr (kObject) {
      if (text[pos] != '"') return false;
      const std::size_t key_end = value_end(text, pos);
      if (key_end == std::string_view::npos) return false;
      key = text.substr(pos, key_end - pos);
      pos = skip_space(text, key_end);
      if (pos >= text.size() || text[pos] != ':') return false;
      pos = skip_space(text, pos + 1);
    }
    const std::size_t end = value_end(text, pos);
    if (end == std::string_view::npos) return false;
    if constexpr (kObject) {
      fn(key, text.substr(pos, end - pos));
    } else {
      fn(text.substr(pos, end - pos));
    }
    pos = skip_space(text, end);
    if (pos >= text.size()) return false;
    if (text[pos] == kClose) return skip_space(text, pos + 1) == text.size();
    if (text[pos] != ',') return false;
    pos = skip_space(text, pos + 1);
  }
  return false;
}

}  // namespace detail

template <typename Fn>
bool for_each_member(std::string_view text, Fn&& fn) {
  return detail::for_each_item<true>(text, std::forward<Fn>(fn));
}

template <typename Fn>
bool for_each_element(std::string_view text, Fn&& fn) {
  return detail::for_each_item<false>(text, std::forward<Fn>(fn));
}

}  // namespace corvane::journal_scan
