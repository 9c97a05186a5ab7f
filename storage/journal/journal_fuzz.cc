// libFuzzer target over journal lines: each line of the input is decoded and, when accepted, checked
// and replayed. Records whose worker id is "w" are the reader's own; any other id is another worker's.
//
// Checked for every accepted line: the JSON library accepts it too and it is an object; written back
// and decoded again it gives the same record. After every record the replay state's invariants hold, and a
// reader of another worker id holds the same studies and trials as the writer's own read: the file means
// the same to every reader.
// Every line the writer writes, cut anywhere (a killed append), with NUL bytes after it (a power cut) or
// with another cut line after it, is a tail that an append cuts, or keeps whole; with a whole line joined
// to it, one that it refuses.
//
// Checked for the input whole: the streaming scanner tells what the JSON library tells, however the input
// comes in pieces; and the bytes after its last line feed, judged as a journal's unfinished last line,
// leave a line that the decoder and the JSON library both read when anything of them is kept, and what
// goes of them holds no record that the decoder reads.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/journal/json_scan.h"
#include "storage/journal/log.h"
#include "storage/journal/replay.h"
#include "storage/journal/tail.h"

namespace corvane {
namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool same_record(const JournalLog& a, const JournalLog& b) {
  if (a.op_code() != b.op_code() || a.worker_id() != b.worker_id() || a.field_count() != b.field_count()) return false;
  for (std::size_t i = 0; i < a.field_count(); ++i) {
    if (b.field(a.field_name(i)) != a.field_raw(i)) return false;
  }
  return true;
}

// The JSON library takes a NUL byte after a value for the end of its input, where JSON holds none.
bool library_accepts(std::string_view text) {
  return text.find('\0') == std::string_view::npos && nlohmann::json::accept(text.begin(), text.end());
}

// Whether `bytes` up to their first NUL byte hold a value that begins as a record of ours and that the
// decoder reads as a record.
bool holds_a_record(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  for (std::size_t at = bytes.find(kRecordStart); at != std::string_view::npos; at = bytes.find(kRecordStart, at + 1)) {
    const std::size_t end = journal_scan::value_end(bytes, at);
    if (end != std::string_view::npos && decode_log_line(std::string(bytes.substr(at, end - at))).ok()) return true;
  }
  return false;
}

TailFate judge(std::string_view tail, bool after_records) {
  auto fate = judge_tail(tail.size(), after_records, [&](std::uint64_t from, std::uint64_t to) -> Result<std::string> {
    return std::string(tail.substr(from, to - from));
  });
  if (!fate) fail("a tail in memory fails to be read", tail);
  if (fate->action == TailFate::Action::kKeep) {
    const std::string_view kept = tail.substr(0, fate->kept);
    if (fate->kept > tail.size() || !decode_log_line(std::string(kept)).ok() || !library_accepts(kept)) {
      fail("kept a tail that is no line the readers read", tail);
    }
  }
  // Nothing the decoder takes for a record is cut.
  if (fate->action == TailFate::Action::kCut && decode_log_line(std::string(tail)).ok()) {
    fail("cut a tail that the decoder reads as a record", tail);
  }
  const bool cuts = fate->action == TailFate::Action::kCut || fate->action == TailFate::Action::kKeep;
  if (cuts && holds_a_record(tail.substr(fate->kept))) fail("cut a record joined to the tail", tail);
  return std::move(*fate);
}

// `written`, one line of the writer's, cut at `cut` bytes as a killed append cuts it, is cut by the next
// append; whole but for its line feed, it is kept. With a whole record joined to it (`joined`), it is
// refused, naming where that record begins.
void check_killed_append(const std::string& written, std::size_t cut, std::string_view after, bool joined = false) {
  const std::string tail = written.substr(0, cut) + std::string(after);
  const TailFate fate = judge(tail, true);
  const bool whole = cut == written.size() - 1;
  const bool right = joined  ? fate.action == TailFate::Action::kRefuse && fate.whole_record_at == cut
                     : whole ? fate.action == TailFate::Action::kKeep && fate.kept == cut
                             : fate.action == TailFate::Action::kCut;
  if (!right) fail("an append's remnant is not cut, a whole record not kept, or a joined one not refused", tail);
}

// The scanner over `text` fed whole and in two pieces split at `at` sees the same, and what it sees is what
// the JSON library tells: whole text it accepts, no JSON or a cut short text it refuses.
void check_scanner(std::string_view text, std::size_t at) {
  using Shape = journal_scan::ValueScanner::Shape;
  journal_scan::ValueScanner whole, split;
  whole.feed(text);
  split.feed(text.substr(0, at));
  split.feed(text.substr(at));
  if (whole.shape() != split.shape() || whole.whole_until() != split.whole_until() ||
      (whole.shape() == Shape::kNotJson && whole.fault_at() != split.fault_at())) {
    fail("the scanner sees otherwise when the text comes in pieces", text);
  }
  const bool accepted = library_accepts(text);
  // The library refuses a number past a double's range, which the scanner judges by its form alone.
  const bool may_overflow = text.find_first_of("eE") != std::string_view::npos || text.size() > 300;
  if (accepted ? whole.shape() != Shape::kWhole : whole.shape() == Shape::kWhole && !may_overflow) {
    fail("the scanner and the JSON library disagree", text);
  }
}

// Doubles by their bits, so that a NaN equals itself.
bool same_double(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_trial(const PersistedTrial& a, const PersistedTrial& b) {
  const auto& va = a.state.values();
  const auto& vb = b.state.values();
  if (a.state.state() != b.state.state() || va.size() != vb.size()) return false;
  for (std::size_t i = 0; i < va.size(); ++i) {
    if (!same_double(va[i], vb[i])) return false;
  }
  if (a.params.size() != b.params.size()) return false;
  for (std::uint32_t i = 0; i < a.params.size(); ++i) {
    if (a.params.name_at(i) != b.params.name_at(i) || !same_double(a.params.value_at(i), b.params.value_at(i))) {
      return false;
    }
  }
  if (a.intermediate_values.size() != b.intermediate_values.size()) return false;
  for (const auto& [step, value] : a.intermediate_values) {
    auto other = b.intermediate_values.find(step);
    if (other == b.intermediate_values.end() || !same_double(value, other->second)) return false;
  }
  return a.distributions == b.distributions && a.attrs == b.attrs && a.datetime_start == b.datetime_start &&
         a.datetime_complete == b.datetime_complete && a.trial_id == b.trial_id && a.number == b.number;
}

// Where the two states differ in what a reader is given; empty when nowhere.
std::string difference(const JournalReplayState& a, const JournalReplayState& b) {
  if (a.studies().size() != b.studies().size()) return "the number of studies";
  for (const auto& [id, study] : a.studies()) {
    const PersistedStudy* other = b.study(id);
    if (other == nullptr || other->study_name != study.study_name || other->directions != study.directions ||
        other->attrs != study.attrs) {
      return "study " + std::to_string(id);
    }
    const JournalStudyTrials& ta = *a.trials(id);
    const JournalStudyTrials& tb = *b.trials(id);
    if (ta.ids != tb.ids || ta.run_turns != tb.run_turns || ta.slots.size() != tb.slots.size()) {
      return "the trial ids or run turns of study " + std::to_string(id);
    }
    for (std::size_t n = 0; n < ta.slots.size(); ++n) {
      const bool same = ta.slots[n] ? tb.slots[n] && same_trial(*ta.slots[n], *tb.slots[n]) : !tb.slots[n];
      if (!same) return "trial " + std::to_string(n) + " of study " + std::to_string(id);
    }
  }
  return std::string();
}

// Each reader applies every line; states[2 * i] reads as the worker "w", states[2 * i + 1] as a stranger.
void check_line(std::string_view line, JournalReplayState* states, std::size_t n_states) {
  auto log = decode_log_line(std::string(line));
  if (!log) return;
  std::string_view body = line;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    fail("accepted a line the JSON library refuses", line);
  }
  if (!parsed.is_object()) fail("accepted a line that is no object", line);
  const std::string written = encode_logs({&*log, 1});
  auto again = decode_log_line(written);
  if (!again || !same_record(*log, *again)) fail("a written record reads back otherwise", written);
  // A line that holds a value begun as a record inside it may hold a whole record in any piece of it,
  // which no append cuts: such a line is left out.
  if (written.find(kRecordStart, 1) == std::string::npos) {
    const std::size_t cut = line.size() % written.size();
    check_killed_append(written, cut, "");
    check_killed_append(written, cut, std::string(line.size() % 5000, '\0'));
    if (cut > 0 && cut + 1 < written.size()) {
      const std::size_t next = (cut * 7 + 3) % written.size();
      check_killed_append(written, cut, written.substr(0, next), next == written.size() - 1);
    }
    if (cut > 0) check_killed_append(written, cut, written.substr(0, written.size() - 1), true);
  }
  for (std::size_t i = 0; i < n_states; ++i) {
    (void)states[i].apply_logs(*log, i % 2 == 0 ? "w" : "a stranger");
    const std::string broken = states[i].test_check_invariants();
    if (!broken.empty()) fail("replay invariant broken", broken);
  }
  for (std::size_t i = 0; i + 1 < n_states; i += 2) {
    const std::string differs = difference(states[i], states[i + 1]);
    if (!differs.empty()) fail("the writer and a stranger read the journal otherwise", differs);
  }
}

}  // namespace
}  // namespace corvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::JournalReplayState;
  JournalReplayState states[] = {JournalReplayState(/*apply_discard=*/true), JournalReplayState(true),
                                 JournalReplayState(false), JournalReplayState(false)};
  std::string_view input(reinterpret_cast<const char*>(data), size);
  corvane::check_scanner(input, size == 0 ? 0 : data[0] % (size + 1));
  const std::size_t last_line_feed = input.rfind('\n');
  const std::string_view tail = last_line_feed == std::string_view::npos ? input : input.substr(last_line_feed + 1);
  (void)corvane::judge(tail, last_line_feed != std::string_view::npos);
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    corvane::check_line(line, states, std::size(states));
    input.remove_prefix(line.size());
  }
  return 0;
}
