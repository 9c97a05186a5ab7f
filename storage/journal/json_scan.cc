/*
 * Implements the helpers the header declares: skip_space, trim and value_end walk text that is
 * already validated and hand out spans of it, and string_content and decode_string give a string
 * token's content, calling the JSON library only when escapes or control bytes need decoding.
 * ValueScanner is a state machine fed one byte at a time: feed hands each byte to step, which
 * dispatches on state_, opens values through begin_value and closes them through value_done, with
 * stack_ holding the open brackets. For members of the outermost object, value_done also judges
 * op_code and worker_id, and record_fault reports the result. Bytes must be fed in text order;
 * shape, whole_until and record_fault judge whatever has been fed so far.
 */
#include "storage/journal/json_scan.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace corvane::journal_scan {
namespace detail {

// Returns the first index at or after `pos` that is not JSON white space, or text.size() when none
// is left.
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

// Chooses the kind of value by its first byte. Example: in `  [1,"]"] x` the bracket at 2 opens
// depth 1, the string at 5 is skipped whole up to 8, and the `]` at 8 brings the depth to 0, so
// the result is 9.
std::size_t value_end(std::string_view text, std::size_t pos) {
  constexpr std::size_t npos = std::string_view::npos;
  pos = skip_space(text, pos);
  if (pos >= text.size()) return npos;
  const char first = text[pos];
  if (first == '"') {
    // A string ends at the first quotation mark that no reverse solidus escapes.
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
      // memchr jumps from quote to quote instead of testing every byte.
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
    // The depth counts brackets of either kind without matching them, which holds only on
    // validated text.
    for (std::size_t i = pos; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        const std::size_t end = value_end(text, i);
        if (end == npos) return npos;
        // Setting `i` to end - 1 makes the loop's increment land on the byte after the closing
        // quote.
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
  // ':' is also a delimiter, so a number written as a member name would still end there.
  while (i < text.size() && !is_json_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         text[i] != ':') {
    ++i;
  }
  // npos when `pos` already stands on a delimiter, for example ",".
  return i == pos ? npos : i;
}

std::optional<std::string_view> string_content(std::string_view token, std::string& scratch) {
  // A lone `"` is refused because a token needs two bytes with a quotation mark at each end.
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  std::string_view content = token.substr(1, token.size() - 2);
  bool plain = content.find('\\') == std::string_view::npos && content.find('"') == std::string_view::npos;
  if (plain) {
    // A control byte sends the token to the library, which refuses it, instead of returning it as
    // plain content.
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
    // The whole token must be one value. `"a" "b"` holds an inner quote, so it is parsed here, and
    // the parse fails, so the result is nullopt.
    nlohmann::json value = nlohmann::json::parse(token.begin(), token.end());
    if (!value.is_string()) return std::nullopt;
    // The decoded text moves into `scratch`, and the returned view points into it, so `scratch`
    // must outlive that view.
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
  // A view into `scratch` means the content was decoded, so that string is returned as it is;
  // otherwise the view into `token` is copied.
  if (content->data() == scratch.data()) return scratch;
  return std::string(*content);
}

std::string_view kind_named_by(char first) {
  switch (first) {
    case '{': return "map";
    case '[': return "sequence";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    // Every other byte, including '-', digits and bytes that begin no value, is named "number".
    default: return "number";
  }
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hex_value(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  // OR-ing with 0x20 lowercases 'A' to 'F', so both cases map to 10 to 15. Only bytes that passed
  // is_hex reach here.
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// An op code as the decoder takes it: a JSON integer, without fraction or exponent, in the signed 32-bit range.
bool is_op_code(std::string_view raw) {
  if (raw.empty() || !(raw.front() == '-' || is_digit(raw.front()))) return false;
  // "1.0" and "1e2" are refused even though their values are whole.
  if (raw.find_first_of(".eE") != std::string_view::npos) return false;
  std::int64_t value = 0;
  // Parsing into 64 bits lets a value just past the 32-bit range be seen and refused: "2147483648"
  // parses but exceeds the maximum. The end check refuses trailing bytes, as in "12x".
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  return ec == std::errc() && end == raw.data() + raw.size() && value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

void ValueScanner::feed(std::string_view bytes) {
  // head_ keeps only the first kHeadBytes of the whole text, across all pieces.
  if (head_.size() < kHeadBytes) head_.append(bytes.substr(0, kHeadBytes - head_.size()));
  for (std::size_t i = 0; i < bytes.size() && state_ != State::kFault; ++i) {
    const char c = bytes[i];
    // A member of the outermost object is kept from its first byte on, up to one byte past kHeadBytes;
    // the byte that ends a number is dropped again when the number ends.
    if (capturing_key_ && key_.size() <= kHeadBytes) key_.push_back(c);
    if (capture_from_ && member_value_.size() <= kHeadBytes) member_value_.push_back(c);
    // These remember whether capture was on before the step, so that a key or value opened by this
    // very byte (for example a member name's opening quote) still gets that byte appended below.
    const bool had_key = capturing_key_;
    const bool had_value = capture_from_.has_value();
    // Repeats while step returns false. That happens when a number ends before `c`, which must
    // then be handled again from kAfterValue. In "[1]", the ']' first ends the 1 and then closes
    // the array. Because kAfterValue always returns true, this runs at most twice.
    while (!step(c, fed_ + i)) {
    }
    if (!had_key && capturing_key_) key_.push_back(c);
    if (!had_value && capture_from_) member_value_.push_back(c);
  }
  // fed_ grows only after the piece, so an offset inside the piece is fed_ + i.
  fed_ += bytes.size();
}

bool ValueScanner::number_can_end(State state) {
  // True for "0", "12", "1.5" and "1e5"; false for "-", "1.", "1e" and "1e+".
  return state == State::kZero || state == State::kInt || state == State::kFrac || state == State::kExpDigits;
}

// The number grammar, -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, one byte at a time.
ValueScanner::State ValueScanner::in_number_after(State state, char c) {
  using enum State;
  const bool digit = is_digit(c), exp = c == 'e' || c == 'E';
  switch (state) {
    case kMinus: return c == '0' ? kZero : digit ? kInt : kFault;
    case kZero: return c == '.' ? kDot : exp ? kExp : kFault;
    case kInt: return digit ? kInt : c == '.' ? kDot : exp ? kExp : kFault;
    case kDot: return digit ? kFrac : kFault;
    case kFrac: return digit ? kFrac : exp ? kExp : kFault;
    case kExp: return c == '+' || c == '-' ? kExpSign : digit ? kExpDigits : kFault;
    case kExpSign:
    case kExpDigits: return digit ? kExpDigits : kFault;
    default: return kFault;
  }
}

ValueScanner::Shape ValueScanner::shape() const {
  if (state_ == State::kFault) return Shape::kNotJson;
  // A top-level number with no byte after it counts as whole: "12" is whole, "12." is cut short,
  // and empty or blank text is cut short.
  if (stack_.empty() && (state_ == State::kAfterValue || number_can_end(state_))) return Shape::kWhole;
  return Shape::kCutShort;
}

std::optional<std::size_t> ValueScanner::whole_until() const {
  if (value_end_) return value_end_;
  // A number at the text's end ends with it.
  if (shape() == Shape::kWhole) return fed_;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::size_t>> ValueScanner::record_fault() const {
  // When the value is not whole, a fault is placed at fed_.
  const std::size_t end = whole_until().value_or(fed_);
  if (first_ != '{') {
    return std::pair{"invalid type: " + std::string(kind_named_by(first_)) + ", expected a journal log object", end};
  }
  // Checked in order: a value that is not an object, then the first member fault, then a missing
  // op code, then a missing worker id.
  if (member_fault_) return member_fault_;
  if (!op_code_ok_) return std::pair{std::string("Missing op_code in journal log"), end};
  if (!worker_id_ok_) return std::pair{std::string("Missing worker_id in journal log"), end};
  return std::nullopt;
}

void ValueScanner::fail(std::size_t at) {
  state_ = State::kFault;
  fault_at_ = at;
}

void ValueScanner::begin_value(char c, std::size_t at) {
  // first_ is set only by the outermost value.
  if (stack_.empty()) first_ = c;
  // When the only open bracket is the outer object, the value beginning now is one of its member
  // values, so it is captured from this offset.
  if (in_top_member()) {
    member_value_.clear();
    capture_from_ = at;
  }
  switch (c) {
    case '{':
      stack_.push_back('{');
      state_ = State::kObjectFirst;
      return;
    case '[':
      stack_.push_back('[');
      state_ = State::kArrayFirst;
      return;
    case '"':
      in_key_ = false;
      state_ = State::kString;
      return;
    case '-': state_ = State::kMinus; return;
    case '0': state_ = State::kZero; return;
    case 't': literal_ = "true"; break;
    case 'f': literal_ = "false"; break;
    case 'n': literal_ = "null"; break;
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::kInt;
        return;
      }
      // A byte that can begin no value leaves no capture behind.
      capture_from_.reset();
      fail(at);
      return;
  }
  // The switch has already matched the literal's first letter.
  literal_at_ = 1;
  state_ = State::kLiteral;
}

void ValueScanner::begin_unicode() {
  hex_left_ = 4;
  code_unit_ = 0;
  state_ = State::kUnicode;
}

void ValueScanner::value_done(std::size_t end) {
  state_ = State::kAfterValue;
  if (stack_.empty()) {
    value_end_ = end;
    return;
  }
  // Nested values are skipped. An object or array that is a member value is popped before
  // value_done is called, so it still counts as a top member.
  if (!in_top_member() || !capture_from_) return;
  const std::size_t length = end - *capture_from_;
  capture_from_.reset();
  // Drops the delimiter byte that ended a number, or anything captured past the value.
  if (length < member_value_.size()) member_value_.resize(length);
  // Only the first member fault is kept, and a name longer than kHeadBytes is not compared.
  // Example: {"op_code":1.5} gives "invalid value: number 1.5, expected i32".
  if (member_fault_ || key_.size() > kHeadBytes) return;
  std::string name_scratch;
  const std::optional<std::string_view> name = string_content(key_, name_scratch);
  if (!name) return;
  const std::string shown = length > kHeadBytes ? member_value_.substr(0, kHeadBytes) + "..." : member_value_;
  const std::string kind(kind_named_by(member_value_.front()));
  if (*name == "op_code") {
    // A repeated op_code member overrides the earlier verdict, unless a member fault is already
    // recorded.
    op_code_ok_ = length <= kHeadBytes && is_op_code(member_value_);
    if (!op_code_ok_) member_fault_ = {"invalid value: " + kind + " " + shown + ", expected i32", end};
  } else if (*name == "worker_id") {
    worker_id_ok_ = member_value_.front() == '"';
    if (!worker_id_ok_) member_fault_ = {"invalid type: " + kind + ", expected a string", end};
  }
}

bool ValueScanner::step(char c, std::size_t at) {
  const auto byte = static_cast<unsigned char>(c);
  switch (state_) {
    case State::kBeforeValue:
      if (!is_json_space(c)) begin_value(c, at);
      return true;
    case State::kArrayFirst:
      if (is_json_space(c)) return true;
      if (c != ']') {
        begin_value(c, at);
        return true;
      }
      stack_.pop_back();
      value_done(at + 1);
      return true;
    case State::kObjectFirst:
    case State::kBeforeKey:
      if (is_json_space(c)) return true;
      if (c == '"') {
        // Only the outer object's member names are captured, each starting from an empty key_.
        if (in_top_member()) {
          key_.clear();
          capturing_key_ = true;
        }
        in_key_ = true;
        state_ = State::kString;
      } else if (c == '}' && state_ == State::kObjectFirst) {
        stack_.pop_back();
        value_done(at + 1);
      } else {
        fail(at);
      }
      return true;
    case State::kBeforeColon:
      if (c == ':') {
        state_ = State::kBeforeValue;
      } else if (!is_json_space(c)) {
        fail(at);
      }
      return true;
    case State::kAfterValue:
      if (is_json_space(c)) return true;
      // A comma at top level, as in "1 , 2", falls through to the fault.
      if (c == ',' && !stack_.empty()) {
        state_ = stack_.back() == '{' ? State::kBeforeKey : State::kBeforeValue;
      } else if (!stack_.empty() && c == (stack_.back() == '{' ? '}' : ']')) {
        stack_.pop_back();
        value_done(at + 1);
      } else {
        // Any byte other than white space after the outer value fails, as in "{} x".
        fail(at);
      }
      return true;
    case State::kString:
      if (c == '"') {
        if (in_key_) {
          capturing_key_ = false;
          state_ = State::kBeforeColon;
        } else {
          value_done(at + 1);
        }
      } else if (c == '\\') {
        state_ = State::kEscape;
      } else if (byte < 0x20) {
        fail(at);
      } else if (byte >= 0x80) {
        // UTF-8: how many continuation bytes follow, and the range of the first, which excludes overlong
        // forms, surrogates and code points past U+10FFFF.
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
          utf8_left_ = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
          utf8_left_ = 2;
          if (byte == 0xE0) utf8_low_ = 0xA0;
          if (byte == 0xED) utf8_high_ = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
          utf8_left_ = 3;
          if (byte == 0xF0) utf8_low_ = 0x90;
          if (byte == 0xF4) utf8_high_ = 0x8F;
        } else {
          // 0x80 to 0xC1 and 0xF5 and above cannot begin a UTF-8 sequence.
          fail(at);
          return true;
        }
        state_ = State::kUtf8;
      }
      return true;
    case State::kUtf8:
      if (byte < utf8_low_ || byte > utf8_high_) {
        fail(at);
        return true;
      }
      // Only the first continuation byte has the narrowed range; later ones take 0x80 to 0xBF.
      utf8_low_ = 0x80;
      utf8_high_ = 0xBF;
      if (--utf8_left_ == 0) state_ = State::kString;
      return true;
    case State::kEscape:
      if (c == 'u') {
        begin_unicode();
      } else if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) {
        state_ = State::kString;
      } else {
        fail(at);
      }
      return true;
    case State::kLowSurrogateEscape:
      // A high surrogate is followed by the escape of a low one.
      if (c != "\\u"[literal_at_]) {
        fail(at);
      } else if (++literal_at_ == 2) {
        begin_unicode();
      }
      return true;
    case State::kUnicode: {
      if (!is_hex(c)) {
        fail(at);
        return true;
      }
      code_unit_ = code_unit_ * 16 + hex_value(c);
      // The code units the escape can still become, from `low` to `high`: a low surrogate (DC00-DFFF) must
      // follow a high one and stand nowhere else, and the digit that rules it in or out is the fault.
      const unsigned span = 1u << (4 * --hex_left_);
      const unsigned low = code_unit_ * span, high = low + span - 1;
      if (want_low_surrogate_ ? (high < 0xDC00 || low > 0xDFFF) : (low >= 0xDC00 && high <= 0xDFFF)) {
        fail(at);
      } else if (hex_left_ == 0 && !want_low_surrogate_ && code_unit_ >= 0xD800 && code_unit_ <= 0xDBFF) {
        want_low_surrogate_ = true;
        literal_at_ = 0;
        state_ = State::kLowSurrogateEscape;
      } else if (hex_left_ == 0) {
        want_low_surrogate_ = false;
        state_ = State::kString;
      }
      return true;
    }
    case State::kMinus:
    case State::kZero:
    case State::kInt:
    case State::kDot:
    case State::kFrac:
    case State::kExp:
    case State::kExpSign:
    case State::kExpDigits:
      if (const State next = in_number_after(state_, c); next != State::kFault) {
        state_ = next;
        return true;
      }
      // A number that can end here ends before the byte, which is read again; one that cannot is no JSON.
      if (!number_can_end(state_)) {
        fail(at);
        return true;
      }
      value_done(at);
      // The number ends before `c`, and returning false makes feed step `c` again.
      return false;
    case State::kLiteral:
      // For example "tru " fails at the space, because the space does not match the 'e' expected
      // at that position.
      if (c != literal_[literal_at_]) {
        fail(at);
      } else if (++literal_at_ == literal_.size()) {
        value_done(at + 1);
      }
      return true;
    // Bytes after a fault change nothing, and feed stops reading once state_ is kFault.
    case State::kFault: return true;
  }
  return true;
}

}  // namespace corvane::journal_scan
