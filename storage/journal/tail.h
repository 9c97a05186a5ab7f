// What an append does with the bytes after a journal file's last line feed: the unfinished last line that a
// crash leaves, or the end of a file that is no journal.
//
// No reader ever delivers those bytes (readers take whole lines only), so what becomes of them is the
// appender's to decide, under the journal's lock, before its batch lands after them. The rule (tail.cc
// states it whole) cuts what an interrupted append leaves, keeps a whole record, never cuts one, and
// refuses everything else with the file left as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/journal/json_scan.h"

namespace corvane {

// What this format's writers put first on every line: a record's first member is its op code.
inline constexpr std::string_view kRecordStart = "{\"op_code\":";

// Whether `text` begins as this format's writers begin every line ({"op_code":, an integer,
// ,"worker_id":"), or is such a beginning cut short. A beginning cut short and followed at once by another
// line's "{", as appends killed one after another leave them, counts as the beginning that follows.
bool begins_as_written(std::string_view text);

struct TailFate {
  enum class Action {
    kCut,  // the tail goes
    kKeep,  // its first `kept` bytes, a whole record, stay and get their line feed; the rest goes
    kRefuse,  // nothing is appended: the file is no journal, or not one this rule can tell goes on
  };
  Action action = Action::kRefuse;
  std::uint64_t kept = 0;
  // Where the tail's first whole record ends, when it begins with one (0 otherwise): what a refusal may
  // tell to keep.
  std::uint64_t record_until = 0;
  // Refused for a whole record that begins at this offset among the bytes that would otherwise go.
  std::optional<std::uint64_t> whole_record_at;
  // What the tail was found to be, for a refusal's words.
  journal_scan::ValueScanner scan;
};

// The tail's bytes from offset `from` to `to`; fewer only where the tail ends.
using TailReader = std::function<Result<std::string>(std::uint64_t from, std::uint64_t to)>;

// Judges a tail of `size` bytes, read through `read` a piece at a time, so that a tail of any size is judged
// in little memory (a whole value is read whole, to be decoded as every reader will decode it).
// `after_records`: whole records come before it; otherwise it is all the file holds.
Result<TailFate> judge_tail(std::uint64_t size, bool after_records, const TailReader& read);

}  // namespace corvane
