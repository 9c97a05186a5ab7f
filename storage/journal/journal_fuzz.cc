// libFuzzer target over journal lines: each line of the input is decoded and, when accepted, checked
// and replayed. Records whose worker id is "w" are the reader's own; any other id is another worker's.
//
// Checked for every accepted line: the JSON library accepts it too and it is an object; written back
// and decoded again it gives the same record. After every record the replay state's invariants hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    (void)states[i].apply_logs(*log, "w");
    const std::string broken = states[i].test_check_invariants();
    if (!broken.empty()) fail("replay invariant broken", broken);
  }
}

}  // namespace
}  // namespace corvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::JournalReplayState;
  JournalReplayState states[] = {JournalReplayState(/*apply_discard=*/true), JournalReplayState(false)};
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    corvane::check_line(line, states, std::size(states));
    input.remove_prefix(line.size());
  }
  return 0;
}
