// Cutting the members and elements of JSON text that has already been validated.
//
// Journal lines are validated whole by a JSON parser when they are read; what the journal then needs is
// the exact text of each value, which parsers do not keep. These functions walk validated text and
// hand out spans of it. On text that is not valid JSON they never read out of bounds, but what they
// return is unspecified beyond "not found". ValueScanner, last, is the exception: it reads text not yet
// validated, too large to hold, to tell what it is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::journal_scan {

inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a JSON value is, named after its first character ("map", "sequence", "string", "boolean", "null",
// "number"), as the journal's error texts name it.
std::string_view kind_named_by(char first);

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

// Follows JSON text fed to it in pieces, without keeping it, and tells what the text is: one whole value
// (white space around it allowed), a value cut short (every byte fits, but the text ends inside the value
// or before it begins), or no JSON (a byte that no JSON text can hold where it stands). For a whole object
// it also notes, member by member, what a journal record needs: an op code that is an integer in the signed
// 32-bit range and a worker id that is a string. It keeps a stack of the open brackets and a few short
// tokens, so a file of any size is judged in little memory.
class ValueScanner {
 public:
  enum class Shape { kWhole, kCutShort, kNotJson };
  // What is kept of the text's first bytes, and of a member name or value.
  static constexpr std::size_t kHeadBytes = 64;

  // Reads the text's next piece; once the text is known to be no JSON, reads nothing more.
  void feed(std::string_view bytes);
  // What the text fed so far is, taken as all there is.
  Shape shape() const;
  // The text's first bytes, up to kHeadBytes.
  const std::string& head() const { return head_; }
  // The value's first character; 0 while none has begun.
  char first() const { return first_; }
  // The offset of the byte that makes the text no JSON.
  std::size_t fault_at() const { return fault_at_; }
  // Where the text's value ends once it is whole, whatever bytes follow it; nullopt while it is not.
  std::optional<std::size_t> whole_until() const;
  // Why a whole value is no journal record, as the journal's decoder words it, and the offset where it
  // tells it (just past the member at fault, or past the value); nullopt when the value is an object with
  // a valid op code and a worker id. A member value longer than kHeadBytes shows only its start.
  std::optional<std::pair<std::string, std::size_t>> record_fault() const;

 private:
  enum class State : unsigned char {
    kBeforeValue,
    kArrayFirst,
    kObjectFirst,
    kBeforeKey,
    kBeforeColon,
    kAfterValue,
    kString,
    kEscape,
    kUnicode,
    kLowSurrogateEscape,
    kUtf8,
    kMinus,
    kZero,
    kInt,
    kDot,
    kFrac,
    kExp,
    kExpSign,
    kExpDigits,
    kLiteral,
    kFault,
  };

  // Whether a number may end in `state`, and the state after `c` in a number (kFault when `c` cannot go on).
  static bool number_can_end(State state);
  static State in_number_after(State state, char c);
  // Handles byte `c` at offset `at`; false when the byte ends a number and must be handled again.
  bool step(char c, std::size_t at);
  void begin_value(char c, std::size_t at);
  // After "\u": four hex digits follow.
  void begin_unicode();
  // A value ended just before offset `end`.
  void value_done(std::size_t end);
  void fail(std::size_t at);
  // Whether the value now ending is a member of the outermost object.
  bool in_top_member() const { return stack_.size() == 1 && stack_[0] == '{'; }

  State state_ = State::kBeforeValue;
  std::string stack_;  // the open brackets, outermost first
  std::size_t fed_ = 0;  // bytes fed before the current piece
  std::string head_;
  char first_ = 0;
  std::optional<std::size_t> value_end_;  // set when the outermost value ends
  std::size_t fault_at_ = 0;
  bool in_key_ = false;  // the string being read is a member name
  int hex_left_ = 0;
  unsigned code_unit_ = 0;
  bool want_low_surrogate_ = false;
  int utf8_left_ = 0;
  unsigned char utf8_low_ = 0x80, utf8_high_ = 0xBF;
  // The literal being read (true, false, null; or the "\u" of the low surrogate that a high one wants)
  // and how many of its bytes were read.
  std::string_view literal_;
  std::size_t literal_at_ = 0;
  // The member of the outermost object being read: its name token and its value, from where each begins
  // (capture_from_), up to kHeadBytes + 1 bytes.
  std::string key_, member_value_;
  std::optional<std::size_t> capture_from_;
  bool capturing_key_ = false;
  bool op_code_ok_ = false, worker_id_ok_ = false;
  std::optional<std::pair<std::string, std::size_t>> member_fault_;
};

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
