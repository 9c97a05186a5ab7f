// libFuzzer target over journal lines: each line of the input is decoded and, when accepted, checked
// and replayed. Records whose worker id is "w" are the reader's own; any other id is another worker's.
//
// Checked for every accepted line: the JSON library accepts it too and it is an object; written back
// and decoded again it gives the same record. After every record the replay state's invariants hold, and a
// reader of another worker id holds the same studies and trials as the writer's own read: the file means
// the same to every reader.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/journal/log.h"
#include "storage/journal/replay.h"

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
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    corvane::check_line(line, states, std::size(states));
    input.remove_prefix(line.size());
  }
  return 0;
}
