#include "storage/journal/log.h"

#include <charconv>
#include <limits>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "core/check.h"
#include "storage/journal/json_scan.h"
#include "storage/json_text.h"

namespace corvane {
namespace {

// What a JSON value is, named after its first character; for messages only.
std::string_view kind_of(std::string_view raw) {
  return raw.empty() ? std::string_view("nothing") : journal_scan::kind_named_by(raw.front());
}

Error decode_error(std::string_view description, std::uint64_t line, std::size_t column) {
  return Error(ErrorKind::kStorageError,
               std::string(description) + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

// The JSON library's account of why `text`, line `line_number` of its file, is not JSON, with its position
// when it gives one; nullopt when it accepts the text after all.
std::optional<Error> json_fault(std::string_view text, std::uint64_t line_number) {
  try {
    nlohmann::json accepted = nlohmann::json::parse(text.begin(), text.end());
    (void)accepted;
    return std::nullopt;
  } catch (const nlohmann::json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 3: <description>"
    std::string_view what = e.what();
    constexpr std::string_view kAt = "parse error at line ";
    std::size_t at = what.find(kAt);
    std::size_t colon = what.find(": ", at == std::string_view::npos ? 0 : at);
    std::size_t column = what.find("column ", at == std::string_view::npos ? 0 : at);
    if (at != std::string_view::npos && colon != std::string_view::npos && column != std::string_view::npos &&
        column < colon) {
      // The library counts lines within the text, which holds no line feed: its line is the file's.
      std::string_view col = what.substr(column + 7, colon - (column + 7));
      return Error(ErrorKind::kStorageError, std::string(what.substr(colon + 2)) + " at line " +
                                                 std::to_string(line_number) + " column " + std::string(col));
    }
    return Error(ErrorKind::kStorageError, std::string(what));
  } catch (const nlohmann::json::exception& e) {
    // Faults found after a value was read (a number out of range) come without a column.
    std::string_view what = e.what();
    std::size_t close = what.find("] ");
    return Error(ErrorKind::kStorageError,
                 std::string(close == std::string_view::npos ? what : what.substr(close + 2)) + " at line " +
                     std::to_string(line_number));
  }
}

// Whether `text` (with SIMDJSON_PADDING readable bytes after it) is valid JSON. The fast validator never
// accepts what the JSON library refuses; what it refuses the library judges again.
std::optional<Error> validate(const std::string& text, std::uint64_t line_number) {
  thread_local simdjson::dom::parser parser;
  CORVANE_CHECK(text.capacity() >= text.size() + simdjson::SIMDJSON_PADDING, "journal line without padding");
  if (parser.parse(text.data(), text.size(), false).error() == simdjson::SUCCESS) return std::nullopt;
  return json_fault(text, line_number);
}

// An op code: a JSON integer in the signed 32-bit range, written without fraction or exponent.
std::optional<std::int32_t> read_op_code(std::string_view raw) {
  if (kind_of(raw) != "number" || raw.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

JournalLog::Span JournalLog::append_text(std::string_view text) {
  CORVANE_CHECK(text_.size() + text.size() <= std::numeric_limits<std::uint32_t>::max(), "journal record over 4 GiB");
  Span span{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(text.size())};
  text_.append(text);
  return span;
}

void JournalLog::put(Span name, Span raw) {
  for (Member& member : members_) {
    if (view(member.name) == view(name)) {
      member.raw = raw;
      return;
    }
  }
  members_.push_back({name, raw});
}

void JournalLog::set_field(std::string_view name, std::string_view raw) {
  Span name_span = append_text(name);
  Span raw_span = append_text(raw);
  put(name_span, raw_span);
}

std::optional<std::string_view> JournalLog::field(std::string_view name) const {
  for (const Member& member : members_) {
    if (view(member.name) == name) return view(member.raw);
  }
  return std::nullopt;
}

void append_log_line(std::string& out, const JournalLog& log) {
  out += "{\"op_code\":";
  append_json_int(out, log.op_code());
  out += ",\"worker_id\":";
  append_json_string(out, log.worker_id());
  for (std::size_t i = 0; i < log.field_count(); ++i) {
    out.push_back(',');
    append_json_string(out, log.field_name(i));
    out.push_back(':');
    out += log.field_raw(i);
  }
  out += "}\n";
}

std::string encode_logs(std::span<const JournalLog> logs) {
  std::string out;
  for (const JournalLog& log : logs) append_log_line(out, log);
  return out;
}

Result<JournalLog> decode_log_line(std::string line, std::uint64_t line_number) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line.reserve(line.size() + simdjson::SIMDJSON_PADDING);
  if (auto fault = validate(line, line_number)) return std::move(*fault);

  const std::string_view text(line);
  const std::string_view body = journal_scan::trim(text);
  auto error_after = [&](std::string_view description, std::string_view part) {
    return decode_error(description, line_number, static_cast<std::size_t>(part.data() - text.data()) + part.size());
  };
  if (body.front() != '{') {
    return error_after("invalid type: " + std::string(kind_of(body)) + ", expected a journal log object", body);
  }

  JournalLog log(0, std::string());
  // Members are noted first and stored after the walk: decoding an escaped name appends to log.text_,
  // which must not move while the walk views it.
  struct Noted {
    JournalLog::Span raw;
    JournalLog::Span name;  // into the line, unless escaped
    std::optional<std::string> escaped_name;
  };
  std::vector<Noted> noted;
  std::optional<std::int32_t> op_code;
  bool has_worker_id = false;
  std::optional<Error> fault;
  std::string scratch;
  auto span_of = [&](std::string_view part) {
    return JournalLog::Span{static_cast<std::uint32_t>(part.data() - text.data()),
                            static_cast<std::uint32_t>(part.size())};
  };
  journal_scan::for_each_member(body, [&](std::string_view key, std::string_view raw) {
    if (fault) return;
    auto name = journal_scan::string_content(key, scratch);
    CORVANE_CHECK(name.has_value(), "member name of a validated line");
    if (*name == "op_code") {
      op_code = read_op_code(raw);
      if (!op_code) {
        fault =
            error_after("invalid value: " + std::string(kind_of(raw)) + " " + std::string(raw) + ", expected i32", raw);
      }
    } else if (*name == "worker_id") {
      auto worker = raw.front() == '"' ? journal_scan::decode_string(raw) : std::nullopt;
      if (!worker) {
        fault = error_after("invalid type: " + std::string(kind_of(raw)) + ", expected a string", raw);
        return;
      }
      log.worker_id_ = std::move(*worker);
      has_worker_id = true;
    } else if (name->data() == scratch.data()) {
      noted.push_back({span_of(raw), {}, std::string(*name)});
    } else {
      noted.push_back({span_of(raw), span_of(*name), std::nullopt});
    }
  });
  if (fault) return std::move(*fault);
  if (!op_code) return error_after("Missing op_code in journal log", body);
  if (!has_worker_id) return error_after("Missing worker_id in journal log", body);
  log.op_code_ = *op_code;
  log.text_ = std::move(line);
  log.members_.reserve(noted.size());
  for (Noted& member : noted) {
    log.put(member.escaped_name ? log.append_text(*member.escaped_name) : member.name, member.raw);
  }
  return log;
}

}  // namespace corvane
