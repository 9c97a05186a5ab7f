/*
 * Tests how journal lines are decoded and encoded: the fixed line layout, byte-for-byte round
 * trips, line endings, repeated members, the wording and column of each error, and numbers that
 * only nlohmann-json accepts. Most tests decode through decode_ok and then compare the record's op
 * code, worker id and raw member texts.
 */
#include "storage/journal/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane {
namespace {

// On failure this records the error and returns a record with op code -1 and an empty worker id,
// so the test keeps running and its later checks report too.
JournalLog decode_ok(std::string line) {
  auto log = decode_log_line(line);
  EXPECT_TRUE(log.ok()) << line << ": " << (log ? "" : log.error().to_string());
  return log ? std::move(*log) : JournalLog(-1, "");
}

TEST(JournalLogTest, LineLayoutPutsOpCodeAndWorkerIdFirst) {
  JournalLog log(JournalOpCode::kSetTrialParam, "w\"1");
  log.set_field("param_name", "\"x\"");
  log.set_field("trial_id", "3");
  log.set_field("param_name", "\"y\"");  // replaces, keeps its place
  const JournalLog logs[] = {log, JournalLog(JournalOpCode::kDeleteStudy, "w")};
  // The quote in the worker id comes out escaped, and trial_id's raw text 3 is copied unchanged.
  EXPECT_EQ(encode_logs(logs),
            "{\"op_code\":5,\"worker_id\":\"w\\\"1\",\"param_name\":\"y\",\"trial_id\":3}\n"
            "{\"op_code\":1,\"worker_id\":\"w\"}\n");
}

TEST(JournalLogTest, DecodedLineWritesBackTheSameBytes) {
  const std::string line =
      "{\"op_code\":7,\"worker_id\":\"a-1-ThreadId(2)\",\"values\":[ 1 , 2.50 ],\"o\":{\"k\": \"\\u00e9\"},"
      "\"n\":123456789012345678901234567890,\"s\":\"caf\xc3\xa9 \\n\"}\n";
  JournalLog log = decode_ok(line);
  EXPECT_EQ(log.op_code(), 7);
  EXPECT_EQ(log.worker_id(), "a-1-ThreadId(2)");
  EXPECT_EQ(log.field("values"), "[ 1 , 2.50 ]");
  EXPECT_EQ(log.field("o"), "{\"k\": \"\\u00e9\"}");
  EXPECT_EQ(log.field("n"), "123456789012345678901234567890");
  // Raw member text keeps its inner spaces, its escapes and digits past any integer type. Decoding
  // drops the line feed and encoding adds one, so the bytes match only if nothing was re-encoded.
  EXPECT_EQ(encode_logs({&log, 1}), line);
}

TEST(JournalLogTest, LineEndingsAndMemberOrder) {
  // The endings are none, LF, CRLF and a lone CR. worker_id comes first here, so the order of
  // members in a line does not matter when decoding.
  for (const char* ending : {"", "\n", "\r\n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(ending)));
    JournalLog log = decode_ok(std::string("{\"worker_id\":\"w\",\"op_code\":1,\"study_id\":3}") + ending);
    EXPECT_EQ(log.op_code(), 1);
    EXPECT_EQ(log.worker_id(), "w");
    EXPECT_EQ(log.field("study_id"), "3");
    // op_code and worker_id are not kept as fields, so only study_id counts.
    EXPECT_EQ(log.field_count(), 1u);
  }
}

TEST(JournalLogTest, RepeatedMembersKeepTheLast) {
  JournalLog log = decode_ok(R"({"op_code":1,"worker_id":"w","a":1,"op_code":2,"a":2,"worker_id":"v","\u0061":3})");
  EXPECT_EQ(log.op_code(), 2);
  EXPECT_EQ(log.worker_id(), "v");
  EXPECT_EQ(log.field("a"), "3");  // an escaped name is the same name
  EXPECT_EQ(log.field_count(), 1u);
}

TEST(JournalLogTest, DecodingErrors) {
  struct Case {
    const char* line;
    const char* message;  // exact, or the part that must appear when `exact` is false
    bool exact;
  };
  // The column is the offset just past the value or object at fault. For example, "1.0" starts at
  // offset 11 in the first op_code case, so 11 + 3 = 14.
  const Case cases[] = {
      {R"({"op_code":1,"study_id":3})", "Missing worker_id in journal log at line 1 column 26", true},
      {R"({"worker_id":"w","study_id":3})", "Missing op_code in journal log at line 1 column 30", true},
      {R"({"study_id":3})", "Missing op_code in journal log at line 1 column 14", true},
      {R"({"op_code":1.0,"worker_id":"w"})", "expected i32 at line 1 column 14", false},
      {R"({"op_code":2147483648,"worker_id":"w"})", "expected i32 at line 1 column 21", false},
      {R"({"op_code":"1","worker_id":"w"})", "expected i32", false},
      {R"({"op_code":1,"worker_id":7})", "expected a string at line 1 column 26", false},
      {"[1]", "invalid type: sequence, expected a journal log object at line 1 column 3", true},
      {R"({"op_code":1,"worker_id":"w"}x)", " at line 1 column 30", false},
      {"", " at line 1 column ", false},
      {R"({"op_code":1,"worker_id":"w","a":tru})", " at line 1 column ", false},
      {"{\"op_code\":1,\"worker_id\":\"\xff\"}", " at line 1 column ", false},
      {R"({"op_code":1,"worker_id":"w","a":"\ud800"})", " at line 1 column ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto log = decode_log_line(c.line);
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error().kind(), ErrorKind::kStorageError);
    if (c.exact) {
      EXPECT_EQ(log.error().message(), c.message);
    } else {
      EXPECT_NE(log.error().message().find(c.message), std::string::npos) << log.error().message();
    }
  }
}

// Every line the fast validator refuses is judged again by nlohmann-json, so nothing it accepts is lost.
TEST(JournalLogTest, LinesOnlyTheJsonLibraryAcceptsStillDecode) {
  // One value is past the 64-bit integer range and 1e-400 underflows a double. Their raw text is
  // kept, so the line must decode all the same.
  for (const char* line : {R"({"op_code":0,"worker_id":"w","big":-99999999999999999999999})",
                           R"({"op_code":0,"worker_id":"w","tiny":1e-400})"}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(nlohmann::json::accept(line));
    EXPECT_TRUE(decode_log_line(line).ok());
  }
}

}  // namespace
}  // namespace corvane
