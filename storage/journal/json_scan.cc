#include "storage/journal/json_scan.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace corvane::journal_scan {
namespace detail {

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
  return pos;
}

}  // namespace detail

using detail::skip_space;

std::string_view trim(std::string_view text) {
  std::size_t begin = skip_space(text, 0);
  std::size_t end = text.size();
  while (end > begin && is_json_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::size_t value_end(std::string_view text, std::size_t pos) {
  constexpr std::size_t npos = std::string_view::npos;
  pos = skip_space(text, pos);
  if (pos >= text.size()) return npos;
  const char first = text[pos];
  if (first == '"') {
    // A string ends at the first quotation mark that no reverse solidus escapes.
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
      const char* hit = static_cast<const char*>(std::memchr(text.data() + i, '"', text.size() - i));
      if (hit == nullptr) return npos;
      std::size_t quote = static_cast<std::size_t>(hit - text.data());
      std::size_t backslashes = 0;
      while (quote - backslashes > pos + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return quote + 1;
      i = quote;
    }
    return npos;
  }
  if (first == '{' || first == '[') {
    // Brackets nest; strings inside are skipped whole so that brackets in them do not count.
    int depth = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        const std::size_t end = value_end(text, i);
        if (end == npos) return npos;
        i = end - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return npos;
  }
  // A number or a literal runs to the next delimiter.
  std::size_t i = pos;
  while (i < text.size() && !is_json_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         text[i] != ':') {
    ++i;
  }
  return i == pos ? npos : i;
}

std::optional<std::string_view> string_content(std::string_view token, std::string& scratch) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  std::string_view content = token.substr(1, token.size() - 2);
  bool plain = content.find('\\') == std::string_view::npos && content.find('"') == std::string_view::npos;
  if (plain) {
    for (char c : content) {
      if (static_cast<unsigned char>(c) < 0x20) {
        plain = false;
        break;
      }
    }
  }
  if (plain) return content;
  // Escapes are rare in journal text; the JSON library decodes them (and checks the token on the way).
  try {
    nlohmann::json value = nlohmann::json::parse(token.begin(), token.end());
    if (!value.is_string()) return std::nullopt;
    scratch = std::move(value.get_ref<std::string&>());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return std::string_view(scratch);
}

std::optional<std::string> decode_string(std::string_view token) {
  std::string scratch;
  auto content = string_content(token, scratch);
  if (!content) return std::nullopt;
  if (content->data() == scratch.data()) return scratch;
  return std::string(*content);
}

}  // namespace corvane::journal_scan
