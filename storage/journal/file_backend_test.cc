#include "storage/journal/file_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/journal/file_lock.h"
#include "storage/journal/test_util.h"
#include "storage/linux_calls.h"
#include "storage/test_processes.h"
#include "storage/thread_and_clock.h"

namespace corvane {
namespace {

using journal_testing::line;
using journal_testing::lines_of;
using journal_testing::log_for;
using journal_testing::read_file;
using journal_testing::TempDir;
using journal_testing::write_file;
using test_processes::ChildProcess;
using test_processes::exit_code;
using test_processes::PipedChild;

// A path as errors show it.
std::string in_quotes(const std::string& path) { return "\"" + path + "\""; }

std::unique_ptr<JournalFileBackend> open_backend(const std::string& path) {
  auto backend = JournalFileBackend::open(path);
  EXPECT_TRUE(backend.ok()) << backend.error().to_string();
  return std::move(*backend);
}

// The study ids of the records read from `from` on; the read's error, if any, in `error`.
std::vector<int> read_ids(JournalFileBackend& backend, std::uint64_t from, std::string* error = nullptr) {
  std::vector<int> ids;
  Status status = backend.read_logs(from, [&](JournalLog log) {
    ids.push_back(std::stoi(std::string(*log.field("study_id"))));
    return ok_status();
  });
  if (error != nullptr) *error = status ? "" : status.error().message();
  EXPECT_TRUE(error != nullptr || status.ok()) << status.error().to_string();
  return ids;
}

class JournalFileBackendTest : public testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("journal.log");
};

TEST_F(JournalFileBackendTest, OpeningCreatesAMissingFileAndKeepsAnExistingOne) {
  auto backend = open_backend(path_);
  EXPECT_EQ(read_file(path_), "");
  EXPECT_TRUE(read_ids(*backend, 0).empty());
  EXPECT_EQ(backend->test_last_line(), 0u);

  write_file(path_, line(1));
  open_backend(path_);
  EXPECT_EQ(read_file(path_), line(1));

  write_file(dir_.file("plain"), "x");
  auto below_a_file = JournalFileBackend::open(dir_.file("plain") + "/journal.log");
  ASSERT_FALSE(below_a_file.ok());
  EXPECT_EQ(below_a_file.error().message(),
            in_quotes(dir_.file("plain") + "/journal.log") + ": Not a directory (os error 20)");
}

// The system would take the path up to its NUL byte, another file: nothing is made, nothing locked.
TEST_F(JournalFileBackendTest, APathWithANulByteIsRefusedBeforeAnythingIsMade) {
  const std::string path = dir_.file(std::string("a\0b", 3));
  auto backend = JournalFileBackend::open(path);
  ASSERT_FALSE(backend.ok());
  EXPECT_EQ(backend.error().to_string().rfind("StorageError: the path contains a NUL byte", 0), 0u)
      << backend.error().to_string();
  Status locked = JournalFileSymlinkLock(path).acquire();
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message(), "the path contains a NUL byte");
  EXPECT_TRUE(dir_.entries().empty());
}

TEST_F(JournalFileBackendTest, ADirectoryWhereTheFileShouldBeFailsToRead) {
  std::filesystem::create_directory(path_);
  auto backend = open_backend(path_);
  std::string error;
  read_ids(*backend, 0, &error);
  EXPECT_EQ(error, "Failed to read log file: " + in_quotes(path_) + ": Is a directory (os error 21)");
  Status append = backend->append_logs(std::vector{log_for(1)});
  ASSERT_FALSE(append.ok());
  EXPECT_EQ(append.error().message(), "Failed to open a file: " + in_quotes(path_) + ": Is a directory (os error 21)");
}

TEST_F(JournalFileBackendTest, AnUnfinishedLastLineWaitsForItsLineFeed) {
  write_file(path_, line(0) + line(1) + "{\"op_code\":1,\"worker_id\":\"w\",\"stu");
  auto backend = open_backend(path_);
  EXPECT_EQ(read_ids(*backend, 0), (std::vector{0, 1}));
  write_file(path_, "dy_id\":2}\n", /*append=*/true);
  EXPECT_EQ(read_ids(*backend, 2), (std::vector{2}));
}

// The error gives the damaged line's place in the file, not in the line, and names the file.
TEST_F(JournalFileBackendTest, AnUndecodableLineStopsReadsOnceAnotherFollows) {
  write_file(path_, line(0) + line(1) + "{\"op_code\":1,\"worker_id\":7}\n");
  auto backend = open_backend(path_);
  EXPECT_EQ(read_ids(*backend, 0), (std::vector{0, 1}));  // the damaged line is last: not yet an error
  write_file(path_, line(3), true);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    EXPECT_TRUE(read_ids(*backend, 2, &error).empty());
    EXPECT_EQ(error, "invalid type: number, expected a string at line 3 column 26 of the journal " + in_quotes(path_));
  }
  EXPECT_EQ(backend->test_last_line(), 2u);
}

TEST_F(JournalFileBackendTest, ReadsFromALineSeekThroughTheOffsetIndex) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += line(i);
  write_file(path_, text);
  auto backend = open_backend(path_);
  std::vector<int> ids = read_ids(*backend, 5000);
  ASSERT_EQ(ids.size(), 5000u);
  EXPECT_EQ(ids.front(), 5000);
  EXPECT_EQ(backend->test_last_line(), 10000u);
  std::vector<std::uint64_t> starts = {0};
  for (std::size_t offset = 0, n = 0; n < 8192; ++n) {
    offset = text.find('\n', offset) + 1;
    if (n + 1 == 4096 || n + 1 == 8192) starts.push_back(offset);
  }
  EXPECT_EQ(backend->test_offsets(), starts);
  // Behind the counters: from the indexed line at or before 4500, skipping up to it.
  ids = read_ids(*backend, 4500);
  ASSERT_EQ(ids.size(), 5500u);
  EXPECT_EQ(ids.front(), 4500);
}

TEST_F(JournalFileBackendTest, LongLinesAndCallbackErrors) {
  JournalLog long_log = log_for(0);
  long_log.set_field("pad", "\"" + std::string(100000, 'x') + "\"");
  auto backend = open_backend(path_);
  ASSERT_TRUE(backend->append_logs(std::vector{long_log, log_for(1), log_for(2), log_for(3)}).ok());
  int calls = 0;
  Status status = backend->read_logs(0, [&](JournalLog log) -> Status {
    if (calls == 0) {
      EXPECT_EQ(log.field("pad")->size(), 100002u);
    }
    if (++calls == 3) return Error(ErrorKind::kUnexpected, "stop");
    return ok_status();
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "stop");
  EXPECT_EQ(backend->test_last_line(), 2u);
  EXPECT_EQ(read_ids(*backend, 2), (std::vector{2, 3}));
}

TEST_F(JournalFileBackendTest, AppendingToADeletedFileFailsAndFreesTheLock) {
  auto backend = open_backend(path_);
  std::filesystem::remove(path_);
  Status status = backend->append_logs(std::vector{log_for(1)});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "Failed to open a file: " + in_quotes(path_) + ": No such file or directory (os error 2)");
  EXPECT_TRUE(dir_.entries().empty());
}

// The backend keeps its file open between calls; what other programs do at the path in between must
// still decide where the next append goes and what the next read gives, whichever of the two comes first.
TEST_F(JournalFileBackendTest, AKeptFileFollowsWhatOthersDoAtThePath) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> meanwhile;
    std::string file_after;  // after the backend's second append
    std::vector<int> read_after;  // read from line 1 after it
    std::string error;  // of the second append, or of the read when the append succeeds
    std::vector<int> read_first;  // read from line 1 straight after what others did, in place of the append
    std::string read_first_error;
  };
  const std::string fragment = "{\"op_code\":1,\"wor";
  const std::string replaced =
      "was cut or replaced since this process read it (it no longer begins with the bytes read)";
  const std::string missing = in_quotes(path_) + ": No such file or directory (os error 2)";
  const Case cases[] = {
      {"another appender's line",
       [](const std::string& p) { write_file(p, line(7), true); },
       line(1) + line(7) + line(2),
       {7, 2},
       "",
       {7},
       ""},
      {"an unfinished line",
       [&](const std::string& p) { write_file(p, fragment, true); },
       line(1) + line(2),
       {2},
       "",
       {},
       ""},
      {"cut back to an unfinished line",
       [&](const std::string& p) { write_file(p, fragment); },
       fragment,
       {},
       "was cut or replaced since this process read it (it holds 17 bytes, fewer than the 43 read)",
       {},
       "was cut or replaced since this process read it (it holds 17 bytes, fewer than the 43 read)"},
      // Same file, longer than what was read: only the bytes before the read's end tell.
      {"cut and written again past what was read",
       [](const std::string& p) { write_file(p, line(7) + line(8)); },
       line(7) + line(8),
       {},
       replaced,
       {},
       replaced},
      {"cut and written again with a longer first line",
       [](const std::string& p) { write_file(p, line(100) + line(8)); },
       line(100) + line(8),
       {},
       replaced,
       {},
       replaced},
      {"an undecodable line",
       [](const std::string& p) { write_file(p, "not json\n", true); },
       line(1) + "not json\n",
       {},
       in_quotes(path_) +
           " ends with a line that is not a journal record, so nothing was appended to it: syntax error while "
           "parsing value - invalid literal; last read: 'no' at line 2 column 2",
       {},
       ""},
      {"replaced by another file",
       [](const std::string& p) {
         write_file(p + ".new", line(9));
         std::filesystem::rename(p + ".new", p);
       },
       line(9),
       {},
       replaced,
       {},
       replaced},
      {"replaced by a copy that goes on",
       [](const std::string& p) {
         write_file(p + ".new", line(1) + line(7));
         std::filesystem::rename(p + ".new", p);
       },
       line(1) + line(7) + line(2),
       {7, 2},
       "",
       {7},
       ""},
      {"deleted",
       [](const std::string& p) { std::filesystem::remove(p); },
       "",
       {},
       "Failed to open a file: " + missing,
       {},
       missing},
  };
  for (const Case& c : cases) {
    for (const bool read_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (read_first ? ", read first" : ", appended first"));
      std::filesystem::remove(path_);
      auto backend = open_backend(path_);
      ASSERT_TRUE(backend->append_logs(std::vector{log_for(1)}).ok());
      EXPECT_EQ(read_ids(*backend, 0), std::vector{1});
      c.meanwhile(path_);
      std::string error;
      std::vector<int> ids;
      if (read_first) {
        const std::string before = read_file(path_);
        ids = read_ids(*backend, 1, &error);
        EXPECT_NE(error.find(c.read_first_error), std::string::npos) << error;
        EXPECT_EQ(c.read_first_error.empty(), error.empty()) << error;
        EXPECT_EQ(ids, c.read_first);
        EXPECT_EQ(read_file(path_), before);
        continue;
      }
      Status append = backend->append_logs(std::vector{log_for(2)});
      error = append.ok() ? "" : append.error().message();
      if (append.ok()) ids = read_ids(*backend, 1, &error);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(c.error.empty(), error.empty()) << error;
      EXPECT_EQ(ids, c.read_after);
      EXPECT_EQ(read_file(path_), c.file_after);
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path_ + ".lock")));
    }
  }
}

// A daemon closes every descriptor after fork; the number of the backend's kept one may then name another
// file, which must neither receive records nor be closed by the backend.
TEST_F(JournalFileBackendTest, ADescriptorClosedBehindItsBackIsLeftAlone) {
  auto backend = open_backend(path_);
  ASSERT_TRUE(backend->append_logs(std::vector{log_for(1)}).ok());
  struct stat journal;
  ASSERT_EQ(::stat(path_.c_str(), &journal), 0);
  int kept = -1;
  for (int fd : open_descriptors()) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_dev == journal.st_dev && st.st_ino == journal.st_ino) kept = fd;
  }
  ASSERT_GE(kept, 0);
  ASSERT_EQ(::close(kept), 0);
  const std::string other = dir_.file("other");
  const int reused = ::open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(reused, kept);

  ASSERT_TRUE(backend->append_logs(std::vector{log_for(2)}).ok());
  EXPECT_EQ(read_ids(*backend, 0), (std::vector{1, 2}));
  backend.reset();
  EXPECT_EQ(read_file(path_), line(1) + line(2));
  EXPECT_EQ(read_file(other), "");
  EXPECT_EQ(::fcntl(reused, F_GETFD), FD_CLOEXEC);  // still open
  ::close(reused);
}

// What an append does with a last line that lacks its line feed. The start of a record cut short, as a
// killed append leaves it, is cut (as the file's only line, only when it begins as this format's writers
// begin every line); a whole record is kept and given its line feed, so that the next record lands on a
// line of its own and both are read; anything else is refused and the file left byte for byte, a whole
// record joined to what comes before it included, for no cut takes a whole record. Lines past the length up
// to which a refused line is decoded for the decoder's words are judged as they are read.
TEST_F(JournalFileBackendTest, AnUnfinishedLastLineIsCutOnlyWhenItIsARecordCutShort) {
  enum Outcome { kCut, kKept, kRecordKept, kRefused, kJoined };
  const std::string records = line(0) + line(1);
  const std::string fragment = "{\"op_code\":1,\"wor";
  const std::string record = "{\"op_code\":1,\"worker_id\":\"w\",\"study_id\":2}";
  // Records that a script or an editor joined to what comes before them.
  const std::string told = "{\"op_code\":6,\"worker_id\":\"w\",\"trial_id\":0,\"state\":1,\"values\":[2.0]}";
  const std::string third = "{\"op_code\":1,\"worker_id\":\"w\",\"study_id\":3}";
  const std::string no_such_op = "{\"op_code\":99,\"worker_id\":\"w\"}";
  // An attribute named "op_code" begins inside the record as a record does.
  const std::string attribute =
      "{\"op_code\":8,\"worker_id\":\"w\",\"trial_id\":0,\"user_attr_str\":{\"op_code\":\"5\"}}";
  // Cut short where a member's value begins: the record that follows reads as that value.
  const std::string cut_at_a_value = "{\"op_code\":6,\"worker_id\":\"w\",\"trial_id\":";
  std::string nested;
  for (int i = 0; i < 17; ++i) nested += cut_at_a_value;
  // Cut short so that the next record begins across the tail's reads of 8 KiB.
  const std::string cut_long = "{\"op_code\":1,\"worker_id\":\"w\",\"pad\":\"" + std::string(8187 - 36, 'x');
  const std::string users = "{\"op_code\": 7, \"note\": \"my own data\"}";
  const std::string long_text(3 << 20, 'x');  // past what is decoded for a refusal's words
  const std::string long_record = "{\"op_code\":1,\"worker_id\":\"w\",\"study_id\":3,\"pad\":\"" + long_text + "\"}";
  const std::string long_list = "[" + std::string(long_text.size(), '1') + ",2";
  // What a power cut leaves where data did not land, on a file system that grew the file first.
  auto nul_bytes = [](std::size_t n) { return std::string(n, '\0'); };
  // The JSON library takes a NUL byte for the end of its input.
  const std::string kNothing =
      "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column ";
  struct Case {
    const char* name;
    std::string before;
    Outcome outcome;
    // The record kept; the decoder's reason when refused; the whole error's end for a joined record.
    std::string text;
    std::size_t record_first = 0;  // refused: the length of a record the tail begins with, kept by the advice
  };
  const Case cases[] = {
      {"an_empty_file", "", kCut, ""},
      // Cut short: a killed append's.
      {"a_record_cut_short_after_records", records + fragment, kCut, ""},
      {"a_record_cut_short_alone", fragment, kCut, ""},
      {"a_brace_alone", "{", kCut, ""},
      {"the_first_bytes_of_a_record_alone", "{\"op", kCut, ""},
      {"cut_inside_an_escape", records + "{\"op_code\":1,\"worker_id\":\"w\\u00", kCut, ""},
      {"cut_inside_a_character", records + "{\"op_code\":1,\"worker_id\":\"\xc3", kCut, ""},
      {"cut_inside_a_number", records + "{\"op_code\":1,\"worker_id\":\"w\",\"value\":1.", kCut, ""},
      {"another_writers_record_cut_short_after_records", records + "{\"worker_id\": \"anoth", kCut, ""},
      {"a_long_record_cut_short_after_records", records + long_record.substr(0, long_record.size() - 2), kCut, ""},
      // A crash's tail: NUL bytes where data did not land, white space, appends killed one after another.
      {"a_nul_byte_after_records", records + nul_bytes(1), kCut, ""},
      {"a_page_of_nul_bytes_after_records", records + nul_bytes(4096), kCut, ""},
      {"a_record_cut_short_then_nul_bytes", records + fragment + nul_bytes(3000), kCut, ""},
      {"a_records_first_bytes_alone_then_nul_bytes", "{\"op_co" + nul_bytes(100), kCut, ""},
      {"another_writers_record_cut_short_then_nul_bytes", records + "{\"worker_id\": \"a" + nul_bytes(9), kCut, ""},
      {"nul_bytes_then_what_landed_after_them", records + nul_bytes(512) + "ker_id\":\"w\",\"study_id\":4}", kCut, ""},
      {"a_space_after_records", records + " ", kCut, ""},
      {"a_tab_after_records", records + "\t", kCut, ""},
      {"a_carriage_return_after_records", records + "\r", kCut, ""},
      {"spaces_and_a_carriage_return_after_records", records + "   \r", kCut, ""},
      {"two_killed_appends_on_one_line",
       records + "{\"op_code\":5,\"worker_id\":\"1-2-Threa{\"op_code\":6,\"worker_id\":\"1-2-ThreadId(1)\",\"tri", kCut,
       ""},
      {"an_append_killed_in_its_first_bytes_then_another", records + "{\"op_code\":1{\"op_code\":6,\"worker_id\":\"w",
       kCut, ""},
      {"a_record_cut_short_then_a_byte_no_text_holds", records + "{\"op_code\":1,\"worker_id\":\"\xff", kCut, ""},
      // Whole records without their line feed: kept; only the record, when a crash's bytes follow it.
      {"a_record_after_records", records + record, kKept, ""},
      {"a_record_alone", record, kKept, ""},
      {"a_record_and_a_carriage_return", records + record + "\r", kKept, ""},
      {"another_writers_record_alone", "{\"worker_id\": \"w\", \"op_code\": 1, \"study_id\": 0}", kKept, ""},
      {"a_long_record_after_records", records + long_record, kKept, ""},
      {"a_record_then_nul_bytes", records + record + nul_bytes(64), kRecordKept, record},
      {"a_record_then_nul_bytes_and_text", records + record + nul_bytes(8) + "ker_id\":\"w\"}", kRecordKept, record},
      {"a_record_then_a_killed_append", records + record + fragment, kRecordKept, record},
      {"a_record_and_more_on_its_line", records + record + " {\"op", kRecordKept, record},
      {"a_record_alone_then_nul_bytes", record + "  " + nul_bytes(16) + "x", kRecordKept, record},
      // No record, whole or cut short, alone or after records: refused.
      {"a_users_object_alone", users, kRefused, "Missing worker_id in journal log at line 1 column 37"},
      {"a_users_object_after_records", records + users, kRefused,
       "Missing worker_id in journal log at line 3 column 37"},
      {"an_op_code_out_of_range", records + "{\"op_code\":3000000000,\"worker_id\":\"w\"}", kRefused,
       "invalid value: number 3000000000, expected i32 at line 3 column 21"},
      {"a_json_object", "{\"lr\": 0.01, \"layers\": [64, 64]}", kRefused,
       "Missing op_code in journal log at line 1 column 32"},
      {"a_score", "0.9731", kRefused, "invalid type: number, expected a journal log object at line 1 column 6"},
      {"a_score_after_records", records + "0.9731", kRefused,
       "invalid type: number, expected a journal log object at line 3 column 6"},
      {"a_list", "[1, 2, 3]", kRefused, "invalid type: sequence, expected a journal log object at line 1 column 9"},
      {"a_list_cut_short_after_records", records + "[1, 2", kRefused,
       "syntax error while parsing array - unexpected end of input; expected ']' at line 3 column 6"},
      {"text", "hello", kRefused,
       "syntax error while parsing value - invalid literal; last read: 'h' at line 1 column 1"},
      {"text_after_records", records + "hello", kRefused,
       "syntax error while parsing value - invalid literal; last read: 'h' at line 3 column 1"},
      {"a_record_then_text", records + record + " and a note", kRefused,
       "syntax error while parsing value - invalid literal; last read: '2} a'; expected end of input at line 3 column "
       "44",
       record.size()},
      {"a_record_then_text_alone", record + " and a note", kRefused,
       "syntax error while parsing value - invalid literal; last read: '2} a'; expected end of input at line 1 column "
       "44",
       record.size()},
      {"an_object_that_begins_as_a_record_does_not", "{\"op\": 1}", kRefused,
       "Missing op_code in journal log at line 1 column 9"},
      {"another_writers_record_cut_short_alone", "{\"worker_id\": \"anoth", kRefused,
       "syntax error while parsing value - invalid string: missing closing quote; last read: '\"anoth' at line 1 "
       "column 21"},
      {"a_users_object_cut_short_alone", users.substr(0, 20), kRefused,
       "syntax error while parsing object key - invalid string: missing closing quote; last read: '\"note'; "
       "expected string literal at line 1 column 21"},
      {"a_long_object_alone", "{\"data\":\"" + long_text + "\"}", kRefused,
       "Missing op_code in journal log at line 1 column " + std::to_string(long_text.size() + 11)},
      {"a_long_list_cut_short", long_list, kRefused,
       "unexpected end of input at line 1 column " + std::to_string(long_list.size())},
      {"long_text_after_records", records + "{\"a\":1 " + long_text, kRefused, "invalid JSON at line 3 column 8"},
      // Neighbours of a crash's tail that are a user's: nothing but blanks in a file of nothing else, a value
      // that is no record before NUL bytes, text before them.
      {"a_nul_byte_alone", nul_bytes(1), kRefused, kNothing + "1"},
      {"a_page_of_nul_bytes_alone", nul_bytes(4096), kRefused, kNothing + "1"},
      {"white_space_alone", "  \r", kRefused, kNothing + "3"},
      {"a_score_then_nul_bytes", records + "0.9731" + nul_bytes(4), kRefused,
       "invalid type: number, expected a journal log object at line 3 column 10"},
      {"a_users_object_then_nul_bytes", users + nul_bytes(4), kRefused,
       "Missing worker_id in journal log at line 1 column 41"},
      {"text_then_nul_bytes", records + "hello" + nul_bytes(4), kRefused,
       "syntax error while parsing value - invalid literal; last read: 'h' at line 3 column 1"},
      // Whole records joined to what comes before them: none is cut, so the line is refused, naming where
      // the record begins that would go. After a NUL byte nothing was acknowledged, records included.
      {"two_records_joined", records + record + told, kJoined, "line 3 holds a whole record from column 43"},
      {"two_records_joined_alone", record + told, kJoined, "line 1 holds a whole record from column 43"},
      {"two_records_joined_by_a_space", records + record + " " + told, kJoined,
       "line 3 holds a whole record from column 44"},
      {"three_records_joined", records + record + told + third, kJoined, "line 3 holds a whole record from column 43"},
      {"two_records_joined_then_one_cut_short", records + record + told + fragment, kJoined,
       "line 3 holds a whole record from column 43"},
      {"a_record_joined_to_one_no_replay_takes", records + record + no_such_op, kJoined,
       "line 3 holds a whole record from column 43"},
      {"a_record_joined_to_one_with_an_attribute_named_op_code", records + record + attribute, kJoined,
       "line 3 holds a whole record from column 43"},
      {"a_record_cut_short_then_a_whole_one", records + fragment + told, kJoined,
       "line 3 holds a whole record from column 18"},
      {"a_record_cut_short_where_a_value_begins_then_a_whole_one", records + cut_at_a_value + told, kJoined,
       "line 3 holds a whole record from column 41"},
      {"a_record_cut_short_then_a_whole_one_across_reads", records + cut_long + told, kJoined,
       "line 3 holds a whole record from column 8188"},
      {"a_record_cut_short_then_a_long_whole_one", records + fragment + long_record, kJoined,
       "line 3 holds a whole record from column 18"},
      {"a_record_then_nul_bytes_and_a_whole_one", records + record + nul_bytes(8) + told, kRecordKept, record},
      // Past what the search follows, records begun inside one another are not cleared to go.
      {"records_begun_inside_one_another", records + nested, kRefused,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 3 column "
       "681"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, c.before);
    auto backend = open_backend(path_);
    read_ids(*backend, 0);  // as the storage reads first: without error
    Status append = backend->append_logs(std::vector{log_for(9)});
    const std::string file = read_file(path_);
    const std::size_t whole_lines = c.before.rfind('\n') + 1;  // 0 without a line feed
    if (c.outcome == kRefused || c.outcome == kJoined) {
      // What mends it loses no record: a line feed before a joined one; a cut back to the last record
      // where records come first; else the file is no journal, and is left to its owner.
      const std::size_t records_end = whole_lines + c.record_first;
      const std::string what_to_do =
          c.outcome == kJoined
              ? " on, joined without a line feed to what comes before it, which no crash leaves; put a line feed "
                "before column " +
                    c.text.substr(c.text.rfind(' ') + 1) + " to append again"
          : records_end > 0
              ? ". The file's last " + std::to_string(c.before.size() - records_end) +
                    " bytes after its last record are not what an interrupted append leaves; truncate it to " +
                    std::to_string(records_end) + " bytes to append again"
              : ". Its " + std::to_string(c.before.size()) +
                    " bytes hold no journal record: the file is not a journal, and a journal needs a path of its own";
      EXPECT_EQ(append.ok() ? "" : append.error().message(),
                "The file " + in_quotes(path_) +
                    " ends with a line that is not a journal record, so nothing was appended to it: " + c.text +
                    what_to_do);
      EXPECT_TRUE(file == c.before) << file.substr(0, 300);
    } else {
      EXPECT_TRUE(append.ok()) << append.error().to_string().substr(0, 300);
      if (!append.ok()) continue;
      const std::string lines = c.before.substr(0, whole_lines);
      const std::string kept = c.outcome == kKept         ? c.before + "\n"
                               : c.outcome == kRecordKept ? lines + c.text + "\n"
                                                          : lines;
      EXPECT_TRUE(file == kept + line(9)) << file.substr(0, 300);
      // Every line of the file is a record that a new reader delivers, the appended one last, and a line
      // that the JSON library takes.
      std::vector<int> ids = read_ids(*open_backend(path_), 0);
      EXPECT_EQ(ids.size(), lines_of(file).size());
      EXPECT_EQ(ids.empty() ? -1 : ids.back(), 9);
      for (const std::string& each : lines_of(file)) EXPECT_TRUE(nlohmann::json::accept(each)) << each.substr(0, 80);
    }
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"journal.log"});
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kUnderAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// A large JSON file without a final line feed, given by mistake, is read and refused a buffer at a time:
// the process grows by a small part of the file, where decoding it whole took several times its size.
// (AddressSanitizer's allocator keeps what is freed, so the growth is not measured under it.)
TEST_F(JournalFileBackendTest, ALargeLastLineIsJudgedInLittleMemory) {
  const std::size_t kSize = 64 << 20;
  std::size_t written = 0;
  {
    std::string json = "{\"data\":[";
    while (json.size() < kSize) json += "{\"id\":1234,\"name\":\"item1234\",\"score\":617.5,\"tags\":[\"a\",\"b\"]},";
    json += "{}]}";
    write_file(path_, json);
    written = json.size();
  }
  ChildProcess child = ChildProcess::fork([&] {
    rusage before, after;
    ::getrusage(RUSAGE_SELF, &before);
    auto backend = JournalFileBackend::open(path_);
    if (!backend.ok() || !(*backend)->read_logs(0, [](JournalLog) { return ok_status(); }).ok()) return 2;
    Status append = (*backend)->append_logs(std::vector{log_for(9)});
    if (append.ok() || append.error().message().find("Missing op_code in journal log at line 1") == std::string::npos) {
      return 3;
    }
    ::getrusage(RUSAGE_SELF, &after);
    const auto grown = static_cast<std::size_t>(after.ru_maxrss - before.ru_maxrss) * 1024;
    return kUnderAddressSanitizer || grown < kSize / 4 ? 0 : 4;
  });
  EXPECT_EQ(exit_code(child.wait()), 0);
  EXPECT_EQ(std::filesystem::file_size(path_), written);  // left as it was
}

// A file whose last whole line is no record is not a journal, or not one this system can go on: an append
// is refused, naming the file and the line, and the file is left as it was. What others appended since
// the backend read counts as much as what it read; an unfinished last line stays a killed append's.
TEST_F(JournalFileBackendTest, AnAppendAfterALineThatIsNoRecordIsRefused) {
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += line(i);
  const std::string fragment = "{\"op_code\":1,\"wor";
  const std::string long_record =
      "{\"op_code\":1,\"worker_id\":\"w\",\"study_id\":5,\"pad\":\"" + std::string(20000, 'x') + "\"}\n";
  struct Case {
    const char* name;
    std::string before;  // when the backend opens the file and reads it
    std::string after_read;  // appended by others after that read
    std::string refusal;  // the end of the error; none when the append goes through
  };
  const Case cases[] = {
      {"not_a_journal", "hello\n", "",
       "syntax error while parsing value - invalid literal; last read: 'h' at line 1 column 1"},
      {"a_line_after_eight_records", eight + "not a record\n", "",
       "syntax error while parsing value - invalid literal; last read: 'no' at line 9 column 2"},
      {"then_an_unfinished_line", eight + "not a record\n" + fragment, "",
       "syntax error while parsing value - invalid literal; last read: 'no' at line 9 column 2"},
      {"a_record_without_its_worker", eight + "{\"op_code\":1}\n", "",
       "Missing worker_id in journal log at line 9 column 13"},
      {"a_record_without_its_op_code_after_the_read", eight, "{\"study_id\":3}\n",
       "Missing op_code in journal log at line 9 column 14"},
      {"longer_than_a_read", line(0), line(1) + std::string(20000, 'x') + "\n",
       "syntax error while parsing value - invalid literal; last read: 'x' at line 3 column 1"},
      {"appended_after_the_read", line(0), line(1) + line(2) + "[1]\n",
       "invalid type: sequence, expected a journal log object at line 4 column 3"},
      // A blank line (`echo >> journal`), named with what mends it.
      {"a_blank_line", eight + "\n", "",
       "line 9 is blank; delete it, and any blank lines just before it, to append again"},
      {"blank_lines_of_white_space", eight + "\n \t\r\n", "",
       "line 10 is blank; delete it, and any blank lines just before it, to append again"},
      {"a_blank_line_then_an_unfinished_one", eight + "\n" + fragment, "",
       "line 9 is blank; delete it, and any blank lines just before it, to append again"},
      {"a_blank_line_after_the_read", eight, "\n",
       "line 9 is blank; delete it, and any blank lines just before it, to append again"},
      // No false alarm: lines of others, whole or still unfinished, long or ending in CR LF.
      {"another_appenders_batch_unfinished", eight, line(8) + fragment, ""},
      {"a_long_record_of_another_appender", line(0), long_record, ""},
      {"records_ending_in_cr_lf", "{\"op_code\":1,\"worker_id\":\"w\",\"study_id\":0}\r\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, c.before);
    auto backend = open_backend(path_);
    std::string error;  // the line before an unfinished one is an error to reads already
    read_ids(*backend, 0, &error);
    write_file(path_, c.after_read, /*append=*/true);
    const std::string file = read_file(path_);
    Status append = backend->append_logs(std::vector{log_for(9)});
    const std::string message = append.ok() ? "" : append.error().message();
    if (c.refusal.empty()) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(read_file(path_), file.substr(0, file.rfind('\n') + 1) + line(9));
    } else {
      EXPECT_EQ(message,
                "The file " + in_quotes(path_) +
                    " ends with a line that is not a journal record, so nothing was appended to it: " + c.refusal);
      EXPECT_EQ(read_file(path_), file);
    }
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"journal.log"});
  }
}

// A lock link that cannot be made names the link, the journal and why; nothing is appended.
TEST_F(JournalFileBackendTest, ALockLinkThatCannotBeMadeNamesTheJournal) {
  const std::string long_name = dir_.file(std::string(252, 'j'));  // room for the file, not for ".lock"
  const int kept = ::open(dir_.file("kept").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(kept, 0);
  const std::string through_descriptor = "/proc/self/fd/" + std::to_string(kept);
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {"name_too_long", long_name, "File name too long (os error 36)"},
      {"a_descriptor_of_the_process", through_descriptor, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = open_backend(c.path);
    Status append = backend->append_logs(std::vector{log_for(1)});
    ASSERT_FALSE(append.ok());
    EXPECT_EQ(append.error().message(), "Failed to create a symlink filej " + in_quotes(c.path + ".lock") +
                                            " to lock the journal " + in_quotes(c.path) + ": " + c.reason);
    EXPECT_EQ(read_file(c.path), "");
  }
  ::close(kept);
}

// A write that stops part way (here at a file size limit) leaves the whole lines it wrote and no
// fragment for the next append to join.
TEST_F(JournalFileBackendTest, AFailedWriteLeavesOnlyWholeLines) {
  write_file(path_, line(0));
  const auto limit = static_cast<rlim_t>(line(0).size() * 2 + 10);  // room for one more line and a bit
  ChildProcess child = ChildProcess::fork([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    auto backend = JournalFileBackend::open(path_);
    Status status = (*backend)->append_logs(std::vector{log_for(1), log_for(2), log_for(3)});
    return !status.ok() && status.error().message() ==
                               "Failed to write logs: " + in_quotes(path_) + ": File too large (os error 27)"
               ? 0
               : 1;
  });
  EXPECT_EQ(exit_code(child.wait()), 0);
  EXPECT_EQ(read_file(path_), line(0) + line(1));
  auto backend = open_backend(path_);
  ASSERT_TRUE(backend->append_logs(std::vector{log_for(4)}).ok());
  EXPECT_EQ(read_ids(*backend, 0), (std::vector{0, 1, 4}));
}

TEST_F(JournalFileBackendTest, AFullDeviceFailsTheWrite) {
  auto backend = open_backend("/dev/full");
  Status status = backend->append_logs(std::vector{log_for(1)});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Failed to write logs: \"/dev/full\": No space left on device (os error 28)");
}

TEST_F(JournalFileBackendTest, ConcurrentAppendsComeOutWhole) {
  constexpr int kThreads = 4, kBatches = 25, kBatch = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto backend = open_backend(path_);  // each its own backend: they meet at the lock link
      for (int b = 0; b < kBatches; ++b) {
        std::vector<JournalLog> batch;
        for (int k = 0; k < kBatch; ++k) batch.push_back(log_for((t * kBatches + b) * kBatch + k));
        EXPECT_TRUE(backend->append_logs(batch).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<int> ids = read_ids(*open_backend(path_), 0);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kBatches * kBatch));
  for (std::size_t i = 0; i < ids.size(); i += kBatch) {
    EXPECT_EQ(ids[i] % kBatch, 0);
    for (int k = 1; k < kBatch; ++k) EXPECT_EQ(ids[i + k], ids[i] + k);
  }
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"journal.log"});
}

}  // namespace
}  // namespace corvane
