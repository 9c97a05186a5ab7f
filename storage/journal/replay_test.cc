/*
 * Tests the journal replay by writing records as JSON text, decoding them with decode_log_line and
 * applying them through apply_logs, with the state's invariant check run after every record. The
 * fixture reads as worker "me", so the same line is the reader's own or another worker's depending
 * only on the worker id substituted into it. The cases cover refusing versus skipping, field
 * parsing errors, how trial ids and numbers are given out around deletions and discards,
 * first-live distributions, category labels and attribute maps. A last table replays runs of one
 * trial across put backs for two readers and checks that both reach the same trial.
 */
#include "storage/journal/replay.h"

#include <cmath>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The reader's worker id for the fixture; a record written under it is the reader's own.
constexpr std::string_view kMe = "me";

// Replays lines written as JSON text; "{W}" in a line stands for the worker id it is written under.
class JournalReplayTest : public testing::Test {
 protected:
  // Replaces every "{W}" with `writer`, then applies the record as read by kMe. The invariant
  // check runs whether or not the record failed, so a refused or skipped record must also leave
  // the state consistent.
  Status apply(std::string line, std::string_view writer = kMe) {
    for (std::size_t at; (at = line.find("{W}")) != std::string::npos;) line.replace(at, 3, writer);
    auto log = decode_log_line(line);
    EXPECT_TRUE(log.ok()) << line;
    Status status = state_.apply_logs(*log, kMe);
    EXPECT_EQ(state_.test_check_invariants(), "") << line;
    return status;
  }
  void apply_ok(const std::string& line, std::string_view writer = kMe) {
    Status status = apply(line, writer);
    EXPECT_TRUE(status.ok()) << line << ": " << status.error().to_string();
  }
  // Builds one record; for example, op(4, "\"study_id\":0") gives
  // {"op_code":4,"worker_id":"{W}","study_id":0}. The comma is added only when there are more
  // fields.
  static std::string op(int code, std::string rest = "") {
    return "{\"op_code\":" + std::to_string(code) + ",\"worker_id\":\"{W}\"" + (rest.empty() ? "" : ",") + rest + "}";
  }
  // Direction code 1 means one minimizing objective (see the Directions test).
  void create_study(const std::string& name) { apply_ok(op(0, R"("study_name":")" + name + R"(","directions":[1])")); }
  void create_trial(std::uint32_t study_id, const std::string& extra = "") {
    apply_ok(op(4, "\"study_id\":" + std::to_string(study_id) + extra));
  }
  // Dereferences the Result without checking it, so it is only called where the trial at that
  // position is live.
  const PersistedTrial& trial(std::uint32_t study_id, std::uint32_t number) {
    return **state_.trial_from_study_number(study_id, number);
  }
  // The distribution text is inserted unquoted, so callers pass either a JSON object or a quoted
  // string holding JSON; both forms are replayed.
  static std::string param(std::uint32_t trial_id, const std::string& name, const std::string& distribution,
                           const std::string& value = "0.5") {
    return op(5, "\"trial_id\":" + std::to_string(trial_id) + ",\"param_name\":\"" + name +
                     "\",\"param_value_internal\":" + value + ",\"distribution\":" + distribution);
  }

  // Discards apply, so op 10 records empty slots and update the discarded counts.
  JournalReplayState state_{/*apply_discard=*/true};
};

const std::string kUnitFloat =
    R"({"name":"FloatDistribution","attributes":{"low":0,"high":1,"step":null,"log":false}})";
const std::string kWideFloat =
    R"({"name":"FloatDistribution","attributes":{"low":-5,"high":5,"step":null,"log":false}})";
const std::string kLogFloat = R"({"name":"FloatDistribution","attributes":{"low":1,"high":5,"step":null,"log":true}})";
const std::string kInt = R"({"name":"IntDistribution","attributes":{"low":0,"high":9,"step":1,"log":false}})";

// Codes 11 and -1 fall outside the known ops. Each is a storage error with an empty message, yet
// each still counts as an applied line and creates nothing.
TEST_F(JournalReplayTest, UnknownOpCodesAreRefusedAndCounted) {
  for (int code : {11, -1}) {
    Status status = apply(op(code));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::kStorageError);
    EXPECT_EQ(status.error().message(), "");
  }
  EXPECT_EQ(state_.applied_lines(), 2u);
  EXPECT_TRUE(state_.studies().empty());
}

// A record naming what does not exist is refused when it is the reader's own and skipped when another
// worker wrote it.
TEST_F(JournalReplayTest, OwnRecordsFailWhereOthersAreSkipped) {
  create_study("s");
  create_trial(0);
  // Finishing trial 0 here lets the table exercise the already-finished refusals.
  apply_ok(op(6, R"("trial_id":0,"state":1,"values":[1.0])"));  // trial 0 is finished
  struct Case {
    std::string line;
    ErrorKind kind;
    const char* message;
  };
  // Every case names study 9 or trial 9, which do not exist, or the finished trial 0, or the study
  // name "s", which is already in use.
  const Case cases[] = {
      {op(1, R"("study_id":9)"), ErrorKind::kStudyNotFound, "Study not found during replay: study_id=9"},
      {op(2, R"("study_id":9,"user_attr_str":{"a":"1"})"), ErrorKind::kStudyNotFound,
       "Study not found during replay: study_id=9"},
      {op(3, R"("study_id":9,"system_attr_str":{"a":"1"})"), ErrorKind::kStudyNotFound,
       "Study not found during replay: study_id=9"},
      {op(4, R"("study_id":9)"), ErrorKind::kStudyNotFound, "Study not found during replay: study_id=9"},
      {param(9, "x", "\"" + std::string("{}") + "\""), ErrorKind::kTrialNotFound,
       "Trial not found during replay: trial_id=9"},
      {op(6, R"("trial_id":9,"state":0)"), ErrorKind::kTrialNotFound, "Trial not found during replay: trial_id=9"},
      {op(7, R"("trial_id":9,"step":1,"intermediate_value":1)"), ErrorKind::kTrialNotFound,
       "Trial not found during replay: trial_id=9"},
      {op(8, R"("trial_id":9,"user_attr_str":{"a":"1"})"), ErrorKind::kTrialNotFound,
       "Trial not found during replay: trial_id=9"},
      {op(9, R"("trial_id":9,"system_attr_str":{"a":"1"})"), ErrorKind::kTrialNotFound,
       "Trial not found during set system attr: trial_id=9"},
      {op(6, R"("trial_id":0,"state":0)"), ErrorKind::kTrialAlreadyFinished, "Trial already finished: trial_id=0"},
      {op(8, R"("trial_id":0,"user_attr_str":{"a":"1"})"), ErrorKind::kTrialAlreadyFinished,
       "Trial already finished: trial_id=0"},
      {op(9, R"("trial_id":0,"system_attr_str":{"k":"1"})"), ErrorKind::kTrialAlreadyFinished,
       "Trial already finished, cannot set system attr: key=k"},
      {op(0, R"("study_name":"s","directions":[1])"), ErrorKind::kDuplicatedStudy, "Study already exists: s"},
  };
  // Each line is applied twice: first under another worker, where it must succeed with no effect,
  // then as the reader's own, where it must fail with the listed kind and message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(apply(c.line, "other").ok());
    Status own = apply(c.line);
    ASSERT_FALSE(own.ok());
    EXPECT_EQ(own.error().kind(), c.kind);
    EXPECT_EQ(own.error().message(), c.message);
  }
  // None of the skipped or refused records changed anything: there is still one study, trial 0 has
  // no attributes, and study 0 has no new trial.
  EXPECT_EQ(state_.studies().size(), 1u);
  EXPECT_TRUE(trial(0, 0).attrs.empty());
  EXPECT_EQ(state_.trials(0)->slots.size(), 1u);
  // Skipped and refused study records take no id.
  create_study("t");
  EXPECT_NE(state_.study(1), nullptr);
}

TEST_F(JournalReplayTest, Directions) {
  apply_ok(op(0, R"("study_name":"s","directions":[1,2])"));
  // Codes map in order: 1 to Minimize and 2 to Maximize.
  EXPECT_EQ(state_.study(0)->directions, (std::vector{Direction::kMinimize, Direction::kMaximize}));
  struct Case {
    const char* directions;
    const char* message;
  };
  const Case cases[] = {
      {"[1,3]", "Invalid direction value: 3 (expected 1 for Minimize or 2 for Maximize per Velbor schema)"},
      {"[\"1\"]", "Failed to parse i32 array from field: key=directions"},
      {"[2147483648]", "Failed to parse i32 array from field: key=directions"},
      {"1", "Failed to parse i32 array from field: key=directions"},
  };
  // A malformed directions field is an error whoever wrote it. The case 2147483648 is one above
  // the largest i32, and a bare 1 is not an array.
  for (const Case& c : cases) {
    for (std::string_view writer : {kMe, std::string_view("other")}) {
      Status status = apply(op(0, std::string(R"("study_name":"t","directions":)") + c.directions), writer);
      ASSERT_FALSE(status.ok()) << c.directions;
      EXPECT_EQ(status.error().message(), c.message);
    }
  }
}

TEST_F(JournalReplayTest, CreateTrialStatesAndValues) {
  create_study("s");
  struct Case {
    const char* fields;
    TrialStateValues want;
  };
  // With no state field the trial is created running. Codes 1 to 4 give complete, pruned, fail and
  // waiting. "values" may be an array, a single "value" or absent, and the string "NaN" decodes to
  // NaN.
  const Case cases[] = {
      {"", TrialStateValues::running()},
      {R"(,"state":1,"values":[1.5,"NaN"])", TrialStateValues::complete({1.5, std::nan("")})},
      {R"(,"state":1,"value":2.5)", TrialStateValues::complete({2.5})},
      {R"(,"state":1)", TrialStateValues::complete({})},
      {R"(,"state":2,"values":null)", TrialStateValues::pruned()},
      {R"(,"state":3)", TrialStateValues::fail()},
      {R"(,"state":4)", TrialStateValues::waiting()},
  };
  // Each case creates the next trial in study 0, so the case index is also its number.
  std::uint32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    create_trial(0, c.fields);
    const PersistedTrial& t = trial(0, number++);
    EXPECT_EQ(t.state.state(), c.want.state());
    ASSERT_EQ(t.state.values().size(), c.want.values().size());
    // Only the two-valued case is checked for NaN, because NaN never compares equal to itself.
    if (c.want.values().size() == 2) {
      EXPECT_TRUE(std::isnan(t.state.values()[1]));
    }
  }
  // Codes outside 0..4 are refused, whether the trial is being created or changed.
  for (const char* code : {"5", "-1"}) {
    Status status = apply(op(4, std::string(R"("study_id":0,"state":)") + code));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), std::string("Invalid trial state code: ") + code);
  }
  // 2^32 does not wrap around to trial 0.
  Status huge = apply(op(8, R"("trial_id":4294967296,"user_attr_str":{"a":"1"})"));
  // The id is rejected while parsing the u32 instead of being truncated, so trial 0 stays
  // untouched.
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "Failed to parse u32 value: 4294967296");
  EXPECT_TRUE(trial(0, 0).attrs.empty());
}

TEST_F(JournalReplayTest, CreateTrialFromATemplate) {
  create_study("s");
  // A template trial can carry its distribution as a quoted JSON string or as an object.
  // Intermediate step "+2" parses as step 2. The start time is normalized to microseconds with a
  // space separator.
  create_trial(
      0,
      R"(,"state":4,"params":{"x":"0.25","c":"1"},)"
      R"("distributions":{"x":"{\"name\":\"FloatDistribution\",\"attributes\":{\"low\":0,\"high\":1,\"log\":false}}",)"
      R"("c":{"name":"CategoricalDistribution","attributes":{"choices":["a","b"]}}},)"
      R"("user_attrs":{"u":"1"},"system_attrs":{"fixed_params:x":"f:0x3fd0000000000000"},)"
      R"("intermediate_values":{"+2":0.5,"7":"NaN"},)"
      R"("datetime_start":"2024-05-01T10:20:30.5+00:00","datetime_complete":null)");
  const PersistedTrial& t = trial(0, 0);
  EXPECT_EQ(t.state.state(), TrialState::kWaiting);
  EXPECT_EQ(t.params.at("x"), 0.25);
  EXPECT_EQ(t.distributions.at("x"), Distribution(FloatDistribution{0, 1, std::nullopt, false}));
  // The categorical distribution keeps only its count of choices; the labels "a" and "b" are
  // stored separately and read back through labels_for_param.
  EXPECT_EQ(t.distributions.at("c"), Distribution(CategoricalDistribution{2}));
  EXPECT_EQ(t.attrs.at(AttrKey::user("u")), "1");
  EXPECT_EQ(t.attrs.at(AttrKey::system("fixed_params:x")), "f:0x3fd0000000000000");
  EXPECT_EQ(t.intermediate_values.at(2), 0.5);
  EXPECT_EQ(t.datetime_start, "2024-05-01 10:20:30.500000");
  EXPECT_FALSE(t.datetime_complete.has_value());
  EXPECT_EQ(state_.labels_for_param(0, "c"),
            (std::vector{CategoryLabel::from_string("a"), CategoryLabel::from_string("b")}));
}

// Trial ids are shared across studies and given in creation order, while numbers count per study.
// So the three creations get ids 0, 1 and 2 with numbers 0, 0 and 1.
TEST_F(JournalReplayTest, TrialIdsAndNumbers) {
  create_study("a");
  create_study("b");
  create_trial(0);
  create_trial(1);
  create_trial(0);
  EXPECT_EQ(trial(0, 0).trial_id, 0u);
  EXPECT_EQ(trial(1, 0).trial_id, 1u);
  EXPECT_EQ(trial(0, 1).trial_id, 2u);
  // Discarding id 2 (study 0, number 1) does not free the id: the next creation gets id 3 and
  // number 2.
  apply_ok(op(10, R"("trial_ids":[2])"));
  create_trial(0);
  EXPECT_EQ(trial(0, 2).trial_id, 3u);  // the discarded trial keeps its id and number
  EXPECT_EQ(state_.last_created_trial_id(), 3u);
  // The reader's own creation makes id 4. The other worker's creation in study 1 then takes id 5
  // but does not move last_created_trial_id.
  create_trial(0, "");
  apply_ok(op(4, R"("study_id":1)"), "other");
  EXPECT_EQ(state_.last_created_trial_id(), 4u);  // another worker's trial is not ours
}

// Deleting a study lowers the next trial id by its trials, unless that id belongs to a present trial:
// then the new trial takes one above the largest id in use, so that no write meant for one lands on
// the other.
TEST_F(JournalReplayTest, TrialIdsAfterAStudyIsDeleted) {
  create_study("a");
  create_study("b");
  for (int i = 0; i < 3; ++i) create_trial(0);  // ids 0, 1, 2
  for (int i = 0; i < 2; ++i) create_trial(1);  // ids 3, 4
  apply_ok(op(1, R"("study_id":0)"));
  create_trial(1);
  EXPECT_EQ(trial(1, 2).trial_id, 2u);  // two ids in use, and 2 is free: the usual rule
  create_trial(1);
  EXPECT_EQ(trial(1, 3).trial_id, 5u);  // 3 is trial 0 of study b
  // The write naming id 3 lands on study b's number 0, not on the newer trial with id 5.
  apply_ok(op(8, R"("trial_id":3,"user_attr_str":{"who":"first"})"));
  EXPECT_EQ(trial(1, 0).attrs.at(AttrKey::user("who")), "first");
  EXPECT_TRUE(trial(1, 3).attrs.empty());
  create_study("c");
  EXPECT_NE(state_.study(2), nullptr);  // deleted study ids are never given again
}

TEST_F(JournalReplayTest, StateChangesAndTimestamps) {
  create_study("s");
  create_trial(0, R"(,"datetime_start":"2024-01-01T00:00:00.000000+00:00")");
  // Setting a trial waiting keeps its existing start time. Setting it running replaces the start
  // time, and finishing sets the completion time but keeps the start.
  apply_ok(op(6, R"("trial_id":0,"state":4,"datetime_start":"2024-02-01T00:00:00+00:00")"));
  EXPECT_EQ(trial(0, 0).datetime_start, "2024-01-01 00:00:00.000000");  // waiting keeps both times
  apply_ok(op(6, R"("trial_id":0,"state":0,"datetime_start":"2024-03-01T00:00:00+00:00")"));
  EXPECT_EQ(trial(0, 0).datetime_start, "2024-03-01 00:00:00.000000");
  apply_ok(op(6, R"("trial_id":0,"state":2,"datetime_complete":"2024-04-01T00:00:00+00:00")"));
  EXPECT_EQ(trial(0, 0).state.state(), TrialState::kPruned);
  EXPECT_EQ(trial(0, 0).datetime_start, "2024-03-01 00:00:00.000000");
  EXPECT_EQ(trial(0, 0).datetime_complete, "2024-04-01 00:00:00.000000");
  create_trial(0);
  Status bad = apply(op(6, R"("trial_id":1,"state":7)"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Invalid trial state code: 7");
  Status missing = apply(op(6, R"("trial_id":1)"));
  EXPECT_EQ(missing.error().message(), "Missing field in journal log: key=state");
  // The string "-Infinity" decodes to negative infinity.
  apply_ok(op(7, R"("trial_id":1,"step":3,"intermediate_value":"-Infinity")"));
  EXPECT_EQ(trial(0, 1).intermediate_values.at(3), -std::numeric_limits<double>::infinity());
}

TEST_F(JournalReplayTest, DiscardedTrials) {
  create_study("s");
  for (int i = 0; i < 3; ++i) create_trial(0);
  apply_ok(op(6, R"("trial_id":1,"state":1,"values":[1])"));
  // Id 1 is listed twice but counted once. The counts go by the state each trial had before the
  // discard: trial 1 was complete and trial 0 was running.
  apply_ok(op(10, R"("trial_ids":[1,1,0])"));
  EXPECT_FALSE(state_.trials(0)->slots[0]);
  EXPECT_EQ(state_.trials(0)->discarded_counts[static_cast<int>(TrialState::kComplete)], 1u);
  EXPECT_EQ(state_.trials(0)->discarded_counts[static_cast<int>(TrialState::kRunning)], 1u);
  apply_ok(op(10, R"("trial_ids":[0])"));  // already discarded: passed over
  // An unknown id in a discard record is an error even from another worker. The whole list is
  // checked before any slot is emptied.
  Status unknown = apply(op(10, R"("trial_ids":[2,9])"), "other");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Trial not found during discard: trial_id=9");
  EXPECT_TRUE(state_.trials(0)->slots[2]);  // nothing emptied before the unknown id

  // Every write to a discarded trial is refused with kTrialDiscarded, whoever wrote it.
  const std::string writes[] = {param(0, "x", "\"{}\""), op(6, R"("trial_id":0,"state":0)"),
                                op(7, R"("trial_id":0,"step":1,"intermediate_value":1)"),
                                op(8, R"("trial_id":0,"user_attr_str":{"a":"1"})")};
  for (const std::string& line : writes) {
    for (std::string_view writer : {kMe, std::string_view("other")}) {
      Status status = apply(line, writer);
      ASSERT_FALSE(status.ok()) << line;
      EXPECT_EQ(status.error().kind(), ErrorKind::kTrialDiscarded);
      EXPECT_EQ(status.error().message(), "Trial not found at position: trial_number=0");
    }
  }
  // The system attribute op reports the discard with its own message.
  Status system = apply(op(9, R"("trial_id":0,"system_attr_str":{})"), "other");
  EXPECT_EQ(system.error().message(), "Trial discarded during set system attr: trial_number=0");

  // A string, a negative number and a value above the u32 range all fail the trial_ids decoding.
  for (const char* ids : {R"("trial_ids":"1")", R"("trial_ids":[-1])", R"("trial_ids":[4294967296])"}) {
    Status malformed = apply(op(10, ids));
    EXPECT_EQ(malformed.error().message(), "Failed to deserialize trial_ids in discard trials log") << ids;
  }
  EXPECT_EQ(apply(op(10)).error().message(), "Missing trial_ids in discard trials log");
}

// Without discard, op 10 records succeed and change nothing, even when trial_ids is malformed or
// missing.
TEST(JournalReplayWithoutDiscardTest, DiscardRecordsChangeNothing) {
  JournalReplayState state(/*apply_discard=*/false);
  for (const char* line :
       {R"({"op_code":0,"worker_id":"w","study_name":"s","directions":[1]})",
        R"({"op_code":4,"worker_id":"w","study_id":0})", R"({"op_code":10,"worker_id":"w","trial_ids":[0]})",
        R"({"op_code":10,"worker_id":"w","trial_ids":"bad"})", R"({"op_code":10,"worker_id":"w"})"}) {
    EXPECT_TRUE(state.apply_logs(*decode_log_line(line), "w").ok()) << line;
  }
  EXPECT_TRUE(state.trials(0)->slots[0]);
  EXPECT_FALSE(state.has_discarded_trials());
}

TEST_F(JournalReplayTest, ExistingDistributions) {
  create_study("s");
  for (int i = 0; i < 4; ++i) create_trial(0);
  EXPECT_EQ(state_.existing_distribution(0, "x"), nullptr);
  // Trial 2 is given x first, but trial 1 has a lower number. So once trial 1 holds x too, it is
  // the first live holder that existing_distribution returns.
  apply_ok(param(2, "x", R"("{\"name\":\"IntDistribution\",\"attributes\":{\"low\":0,\"high\":9,\"log\":false}}")"));
  apply_ok(param(1, "x", kInt));
  EXPECT_EQ(*state_.existing_distribution(0, "x"), Distribution(IntDistribution{0, 9, 1, false}));
  apply_ok(param(3, "y", kUnitFloat));
  apply_ok(op(10, R"("trial_ids":[1])"));
  EXPECT_NE(state_.existing_distribution(0, "x"), nullptr);  // trial 2 still has it
  apply_ok(op(10, R"("trial_ids":[3])"));
  EXPECT_EQ(state_.existing_distribution(0, "y"), nullptr);  // only on a discarded trial
  // So the name takes another kind, whatever the study cache recorded for it before.
  apply_ok(param(2, "y", kInt));
  EXPECT_EQ(*state_.existing_distribution(0, "y"), Distribution(IntDistribution{0, 9, 1, false}));

  // Another range with the same kind and log flag replaces value and distribution.
  apply_ok(param(0, "z", kUnitFloat));
  apply_ok(param(0, "z", kWideFloat, "-3"));
  EXPECT_EQ(trial(0, 0).params.at("z"), -3);
  EXPECT_EQ(*state_.existing_distribution(0, "z"), Distribution(FloatDistribution{-5, 5, std::nullopt, false}));
  EXPECT_TRUE(apply(param(2, "z", kLogFloat), "other").ok());
  EXPECT_FALSE(trial(0, 2).params.contains("z"));
  Status own = apply(param(2, "z", kLogFloat));
  EXPECT_EQ(own.error().kind(), ErrorKind::kIncompatibleDistribution);
  EXPECT_EQ(own.error().message(), "Incompatible distribution for parameter: param_name=z");
}

// A size-only document stands for that many choices in a few bytes; above the bound it is refused whoever
// wrote it, naming the parameter, so that every reader of the journal agrees on the trials and their ids.
TEST_F(JournalReplayTest, CategoricalSizeAboveTheLimit) {
  // The size 4294967295 is above the 1048576-choice bound. It is refused for both writers, both
  // when creating a trial and when setting a parameter.
  const std::string huge = R"({"name":"CategoricalDistribution","attributes":{"size":4294967295}})";
  const std::string refused =
      "Failed to get size from categorical distribution of parameter 'c': 4294967295 is above the limit of 1048576 "
      "choices";
  create_study("s");
  create_trial(0);
  for (std::string_view writer : {kMe, std::string_view("other")}) {
    SCOPED_TRACE(writer);
    Status created = apply(op(4, R"("study_id":0,"params":{"c":"0"},"distributions":{"c":)" + huge + "}"), writer);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), refused);
    Status set = apply(param(0, "c", huge, "0"), writer);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), refused);
  }
  // Neither refused creation added a slot or took an id, so the next trial gets number 1 and id 1.
  EXPECT_EQ(state_.trials(0)->slots.size(), 1u);
  EXPECT_TRUE(trial(0, 0).params.empty());
  create_trial(0);
  EXPECT_EQ(trial(0, 1).trial_id, 1u);
}

TEST_F(JournalReplayTest, CategoryLabels) {
  create_study("s");
  create_trial(0);
  create_trial(0);
  // Choices 0..c-1 are placeholders written before any labels existed: they store none.
  apply_ok(param(0, "c", R"({"name":"CategoricalDistribution","attributes":{"choices":[0,1,2]}})", "1"));
  EXPECT_FALSE(state_.labels_for_param(0, "c").has_value());
  // The real labels then arrive as study attributes, refused by no one.
  apply_ok(op(3, R"("study_id":0,"system_attr_str":{"category_labels:c:0":"s:a","category_labels:c:1":"s:b",)"
                 R"("category_labels:c:2":"s:c"},"system_attr":{"corvane":null})"));
  const std::vector<CategoryLabel> abc = {CategoryLabel::from_string("a"), CategoryLabel::from_string("b"),
                                          CategoryLabel::from_string("c")};
  EXPECT_EQ(state_.labels_for_param(0, "c"), abc);
  // Labels carried by a later parameter record do not replace stored ones.
  apply_ok(param(1, "c", R"({"name":"CategoricalDistribution","attributes":{"choices":["x","y","z"]}})", "0"));
  EXPECT_EQ(state_.labels_for_param(0, "c"), abc);
  // A different value for a stored label is passed over; the own record fails, the rest of it applies.
  const std::string relabel =
      op(3, R"("study_id":0,"system_attr_str":{"category_labels:c:0":"s:q","category_labels:c:1":"s:b","k":"v"})");
  EXPECT_TRUE(apply(relabel, "other").ok());
  Status own = apply(relabel);
  EXPECT_EQ(own.error().kind(), ErrorKind::kAttrOverwriteNotAllowed);
  EXPECT_EQ(own.error().message(), "Attribute already exists and overwrite not allowed: key=" +
                                       AttrKey::system("category_labels:c:0").debug_string());
  EXPECT_EQ(state_.labels_for_param(0, "c"), abc);
  EXPECT_EQ(state_.study(0)->attrs.at(AttrKey::system("k")), "v");
  // Other system attributes are replaced as usual.
  apply_ok(op(3, R"("study_id":0,"system_attr_str":{"k":"w"})"));
  EXPECT_EQ(state_.study(0)->attrs.at(AttrKey::system("k")), "w");

  // A gap ends the labels.
  apply_ok(op(3, R"("study_id":0,"system_attr_str":{"category_labels:g:0":"i:1","category_labels:g:1":"true",)"
                 R"("category_labels:g:3":"None"})"));
  EXPECT_EQ(state_.labels_for_param(0, "g"), (std::vector{CategoryLabel::from_int(1), CategoryLabel::from_bool(true)}));
}

TEST_F(JournalReplayTest, AttributeRecords) {
  create_study("s");
  create_trial(0);
  // Values in an attribute map that are not strings are kept as compact JSON text: 5 becomes "5"
  // and {"a":1} becomes "{\"a\":1}".
  apply_ok(op(2, R"("study_id":0,"user_attr_str":{"n":5,"o":{"a":1},"s":"t"},"user_attr":{"corvane":null})"));
  EXPECT_EQ(state_.study(0)->attrs.at(AttrKey::user("n")), "5");
  EXPECT_EQ(state_.study(0)->attrs.at(AttrKey::user("o")), "{\"a\":1}");
  apply_ok(op(2, R"("study_id":9)"));  // no map: nothing is looked up
  apply_ok(op(6, R"("trial_id":0,"state":3)"));
  // An empty map changes nothing, so even the reader's own record on a finished trial succeeds.
  apply_ok(op(9, R"("trial_id":0,"system_attr_str":{})"));  // an empty map on a finished trial
  // An attribute map that is not an object is an error.
  Status bad = apply(op(2, R"("study_id":0,"user_attr_str":[1])"));
  EXPECT_EQ(bad.error().message(), "Failed to parse object from field: key=user_attr_str");
}

// Runs of trial 0 across put backs: every record acts on the trial by id, in the file's order, for every
// reader alike, its writer included, whoever started which run (as the format's other readers read it);
// the replay only counts the trial's run turns, which its writers compare before they append.
namespace runs {

constexpr std::string_view kR1 = "1700000000000000001-101-ThreadId(1)";
constexpr std::string_view kR1Thread = "1700000000000000001-101-ThreadId(2)";  // another thread of R1's storage
constexpr std::string_view kR1Sibling = "1700000000000000004-101-ThreadId(1)";  // another storage in R1's process
constexpr std::string_view kR2 = "1700000000000000002-202-ThreadId(1)";
constexpr std::string_view kOperator = "1700000000000000003-303-ThreadId(1)";
// Another program's "{uuid}-{thread}" ids.
constexpr std::string_view kUuidA = "0b6e2c0c-8f5e-4c1a-9d3b-5d1e0f6a7b21-140001";
constexpr std::string_view kUuidAThread = "0b6e2c0c-8f5e-4c1a-9d3b-5d1e0f6a7b21-140002";
constexpr std::string_view kUuidB = "5c2d9a41-7f3e-4b8a-a6c1-2e9f8d7c6b50-140001";
// A worker that writes nothing; it reads the same journal as a stranger would.
constexpr std::string_view kReader = "1700000000000000009-909-ThreadId(1)";

struct Step {
  std::string_view writer;
  std::string line;
};

// Step lines begin with the op code and a comma. For example, "6,\"trial_id\":0}" becomes
// {"op_code":6,"worker_id":"<writer>","trial_id":0}.
std::string with_writer(std::string line, std::string_view writer) {
  return "{\"op_code\":" + line.substr(0, line.find(',')) + ",\"worker_id\":\"" + std::string(writer) + "\"" +
         line.substr(line.find(','));
}
// A creation without a state starts running at turn 1. An enqueue creates the trial waiting at
// turn 0.
Step create(std::string_view w) { return {w, R"(4,"study_id":0,"datetime_start":"2024-05-01T10:00:00+00:00"})"}; }
Step enqueue(std::string_view w) { return {w, R"(4,"study_id":0,"state":4})"}; }
// A start turns the run only when the trial is waiting; on a running trial the turn stays where it
// is.
Step start(std::string_view w) {
  return {w, R"(6,"trial_id":0,"state":0,"values":null,"datetime_start":"2024-05-01T11:00:00+00:00"})"};
}
// A put back turns the run only from running; a second put back leaves the turn unchanged.
Step put_back(std::string_view w) { return {w, R"(6,"trial_id":0,"state":4,"values":null})"}; }
// Code 1 finishes the trial complete with a value, and other codes finish it without values.
// Finishing never changes the turn.
Step tell(std::string_view w, int code) {
  return {w, "6,\"trial_id\":0,\"state\":" + std::to_string(code) +
                 (code == 1 ? ",\"values\":[2.5]" : ",\"values\":null") +
                 ",\"datetime_complete\":\"2024-05-01T12:00:00+00:00\"}"};
}

// The writes a runner makes, each of which changes trial 0 when applied.
const char* const kProbes[] = {
    R"(5,"trial_id":0,"param_name":"p","param_value_internal":0.5,"distribution":{"name":"FloatDistribution","attributes":{"low":0,"high":1,"step":null,"log":false}}})",
    R"(7,"trial_id":0,"step":3,"intermediate_value":0.5})",
    R"(8,"trial_id":0,"user_attr_str":{"u":"1"},"user_attr":{"corvane":null}})",
    R"(9,"trial_id":0,"system_attr_str":{"s":"1"},"system_attr":{"corvane":null}})",
    R"(6,"trial_id":0,"state":1,"values":[1.5],"datetime_complete":"2024-05-01T13:00:00+00:00"})",
    R"(6,"trial_id":0,"state":3,"values":null,"datetime_complete":"2024-05-01T13:00:00+00:00"})",
};

// Ties the compared members so that two trials compare as one tuple.
auto fields(const PersistedTrial& t) {
  return std::tie(t.state, t.params, t.distributions, t.intermediate_values, t.attrs, t.datetime_start,
                  t.datetime_complete);
}

}  // namespace runs

// Each case is replayed for every probe, first as read by the probe's writer and then by kReader.
// The test checks the trial's turn count, that only the writer's reader sees its own run start and
// sees it once, how the probe applies, and that both readers end with the same trial.
TEST(JournalReplayRunsTest, EveryReaderAppliesEveryRecordOfATrialInTheFilesOrder) {
  using namespace runs;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string_view writer;  // of the probe
    std::uint32_t turn;  // of trial 0 after the steps
    std::optional<std::uint32_t> own_turn;  // of the last run that the writer of the probe started
  };
  // For example, in "put back and started by R2: R1" the create makes turn 1 (R1's start), the put
  // back makes 2 and R2's start makes 3. R1's last own start stays at turn 1 while the trial is at
  // 3, yet R1's probe still changes the trial.
  const Case cases[] = {
      {"the runner", {create(kR1)}, kR1, 1, 1},
      {"another thread of the runner's storage", {create(kR1)}, kR1Thread, 1, std::nullopt},
      {"an operator who never ran it, while it runs", {create(kR1)}, kOperator, 1, std::nullopt},
      {"started again without a put back", {create(kR1), start(kR2)}, kR1, 1, 1},
      {"put back and started by R2: R1", {create(kR1), put_back(kOperator), start(kR2)}, kR1, 3, 1},
      {"put back and started by R2: R2", {create(kR1), put_back(kOperator), start(kR2)}, kR2, 3, 3},
      {"put back, not started: R1", {create(kR1), put_back(kOperator)}, kR1, 2, 1},
      {"put back twice, not started: R1", {create(kR1), put_back(kOperator), put_back(kOperator)}, kR1, 2, 1},
      {"put back by R1 itself: R1", {create(kR1), put_back(kR1)}, kR1, 2, 1},
      {"put back by R1 and run again by R1", {create(kR1), put_back(kR1), start(kR1)}, kR1, 3, 3},
      {"put back and run again by R1 after R2",
       {create(kR1), put_back(kOperator), start(kR2), put_back(kOperator), start(kR1)},
       kR1,
       5,
       5},
      {"put back, run by R2, put back again: R1",
       {create(kR1), put_back(kOperator), start(kR2), put_back(kOperator)},
       kR1,
       4,
       1},
      {"put back, failed while waiting: R1", {create(kR1), put_back(kOperator), tell(kOperator, 3)}, kR1, 2, 1},
      {"R2 finished it after R1's run was over: R1",
       {create(kR1), put_back(kOperator), start(kR2), tell(kR2, 1)},
       kR1,
       3,
       1},
      {"enqueued, run by R1, put back, run by R2: R1",
       {enqueue(kOperator), start(kR1), put_back(kOperator), start(kR2)},
       kR1,
       3,
       1},
      {"another program's ids: the first runner's other thread",
       {create(kUuidA), put_back(kOperator), start(kUuidB)},
       kUuidAThread,
       3,
       std::nullopt},
  };
  for (const Case& c : cases) {
    for (const char* probe : kProbes) {
      SCOPED_TRACE(std::string(c.name) + ": " + probe);
      std::optional<PersistedTrial> seen;
      // The writer reads its own record; a stranger reads the same journal to the same trial.
      for (std::string_view reader : {c.writer, kReader}) {
        JournalReplayState state(/*apply_discard=*/true);
        auto apply = [&](const Step& step) {
          auto log = decode_log_line(with_writer(step.line, step.writer));
          EXPECT_TRUE(log.ok()) << step.line;
          Status status = state.apply_logs(*log, reader);
          EXPECT_EQ(state.test_check_invariants(), "");
          return status;
        };
        // The operator creates the study, so the study record is never the reader's own.
        ASSERT_TRUE(apply({kOperator, R"(0,"study_name":"s","directions":[1]})"}).ok());
        for (const Step& step : c.steps) ASSERT_TRUE(apply(step).ok()) << step.line;
        EXPECT_EQ(state.trials(0)->run_turns.at(0), c.turn);
        auto own = state.take_own_run_start();
        const std::optional<std::uint32_t> own_turn = own ? std::optional(own->turn) : std::nullopt;
        // Only the reader that wrote the probe sees a run start of its own; kReader never does.
        EXPECT_EQ(own_turn, reader == c.writer ? c.own_turn : std::nullopt);
        EXPECT_FALSE(state.take_own_run_start()) << "reported once";
        const PersistedTrial before = **state.trial_from_study_number(0, 0);
        Status status = apply({c.writer, probe});
        const PersistedTrial& after = **state.trial_from_study_number(0, 0);
        // If the steps already finished the trial, the probe changes nothing: the writer's own
        // read refuses it and the stranger's read skips it.
        if (before.state.is_finished()) {
          // As on any finished trial: its writer's own read refuses it, the others pass over it.
          EXPECT_EQ(fields(after), fields(before));
          EXPECT_EQ(status.ok(), reader != c.writer);
        } else {
          EXPECT_TRUE(status.ok()) << status.error().to_string();
          EXPECT_NE(fields(after), fields(before));
        }
        // The second reader must reach exactly the trial that the first reader reached.
        if (seen) {
          EXPECT_EQ(fields(after), fields(*seen));
        }
        seen = after;
      }
    }
  }
}

}  // namespace
}  // namespace corvane
