// One journal record and the line it is stored as.
//
// The journal is a text file with one JSON object per line, each a change to the stored studies and
// trials. Other programs read and write the same files, so the line layout is fixed: "op_code" first,
// "worker_id" second, then the record's other members, no white space, one line feed at the end.
// Member values are kept as the exact JSON text that stood in the line and are copied back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane {

enum class JournalOpCode : std::int32_t {
  kCreateStudy = 0,
  kDeleteStudy = 1,
  kSetStudyUserAttr = 2,
  kSetStudySystemAttr = 3,
  kCreateTrial = 4,
  kSetTrialParam = 5,
  kSetTrialStateValues = 6,
  kSetTrialIntermediateValue = 7,
  kSetTrialUserAttr = 8,
  kSetTrialSystemAttr = 9,
  kDiscardTrials = 10,
};

// A record: the writer's worker id, the op code, and every other member of the line by name, each as
// raw JSON text (one valid JSON value without surrounding white space). A name appears once; setting it
// again replaces its text. Members keep the order they were first set or read in.
class JournalLog {
 public:
  JournalLog(std::int32_t op_code, std::string worker_id) : worker_id_(std::move(worker_id)), op_code_(op_code) {}
  JournalLog(JournalOpCode op_code, std::string worker_id)
      : JournalLog(static_cast<std::int32_t>(op_code), std::move(worker_id)) {}

  std::int32_t op_code() const { return op_code_; }
  const std::string& worker_id() const { return worker_id_; }

  // REQUIRES: `raw` is one valid JSON value.
  void set_field(std::string_view name, std::string_view raw);
  // The member's raw text; nullopt when the record has no such member.
  std::optional<std::string_view> field(std::string_view name) const;
  std::size_t field_count() const { return members_.size(); }
  std::string_view field_name(std::size_t i) const { return view(members_[i].name); }
  std::string_view field_raw(std::size_t i) const { return view(members_[i].raw); }

 private:
  friend Result<JournalLog> decode_log_line(std::string line, std::uint64_t line_number);

  struct Span {
    std::uint32_t offset;
    std::uint32_t size;
  };
  struct Member {
    Span name;
    Span raw;
  };

  std::string_view view(Span s) const { return std::string_view(text_).substr(s.offset, s.size); }
  Span append_text(std::string_view text);
  void put(Span name, Span raw);

  // Holds the bytes every span points into: the decoded line, then any names and texts set later.
  std::string text_;
  std::vector<Member> members_;
  std::string worker_id_;
  std::int32_t op_code_;
};

// The bytes that append `logs` to a journal: one line per record, each ending in a line feed.
std::string encode_logs(std::span<const JournalLog> logs);
void append_log_line(std::string& out, const JournalLog& log);

// Reads one line (a trailing line feed, then a carriage return, are dropped). Errors are kStorageError
// with the JSON reader's description and " at line {line_number} column {n}", or "Missing op_code in
// journal log" / "Missing worker_id in journal log" with the same suffix; a reader of a file passes the
// line's number in it (from 1), so that the position points into the file.
Result<JournalLog> decode_log_line(std::string line, std::uint64_t line_number = 1);

}  // namespace corvane
