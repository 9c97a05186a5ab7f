/*
 * Tests of JournalStorage over journal files in temporary directories. The shared storage contract
 * runs twice, once with discards applied and once without. The other tests then check the exact
 * lines each write appends, that a fresh reader replays to the same trials, which refused records
 * are reported to whom, how discards and missing ids behave, threads and storage objects competing
 * on one file, and the rules by which a storage's run of a trial holds. Helpers open a storage
 * through the file backend, decode the journal's last line, and (Runs) set up several storage
 * objects on one file that act as separate processes.
 */
#include "storage/journal/storage.h"

#include <cmath>
#include <functional>
#include <map>
#include <regex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "core/random_sampler.h"
#include "core/storage_contract_test.h"
#include "core/study.h"
#include "storage/cache.h"
#include "storage/journal/file_backend.h"
#include "storage/journal/json_scan.h"
#include "storage/journal/test_util.h"
#include "storage/trial_runs.h"

namespace corvane {
namespace {

using journal_testing::lines_of;
using journal_testing::read_file;
using journal_testing::TempDir;
using journal_testing::write_file;

// Opens the file backend and then the storage, which reads the whole journal at once. A failed
// open is recorded as a test failure rather than aborting the test, and nullptr is returned so
// callers can ASSERT_NE on it.
std::unique_ptr<JournalStorage> open_storage(const std::string& path, bool apply_discard = false) {
  auto backend = JournalFileBackend::open(path);
  EXPECT_TRUE(backend.ok());
  auto storage = JournalStorage::new_with_options(std::move(*backend), apply_discard);
  EXPECT_TRUE(storage.ok()) << storage.error().to_string();
  return storage ? std::move(*storage) : nullptr;
}

template <typename T>
Error error_of(const Result<T>& result) {
  // Expects a failure. When the result is unexpectedly ok, a placeholder error of kind kUnexpected
  // is returned instead, so the caller's kind or message comparison fails visibly rather than
  // reading the error of a successful result.
  EXPECT_FALSE(result.ok());
  return result ? Error(ErrorKind::kUnexpected, "<no error>") : result.error();
}

// Every field, ids included (the study loop stores no NaN value, which would equal nothing).
void expect_same_trial(const PersistedTrial& a, const PersistedTrial& b) {
  // Names the trial in any mismatch message, since a loop may call this for many trials.
  SCOPED_TRACE("trial " + std::to_string(a.trial_id));
  // std::tie builds tuples of references, so every field is compared in one expectation and
  // nothing is copied.
  EXPECT_EQ(std::tie(a.trial_id, a.study_id, a.number, a.state, a.params, a.distributions, a.intermediate_values,
                     a.attrs, a.datetime_start, a.datetime_complete),
            std::tie(b.trial_id, b.study_id, b.number, b.state, b.params, b.distributions, b.intermediate_values,
                     b.attrs, b.datetime_start, b.datetime_complete));
}

// The common storage contract, over a journal file in a temporary directory.
class JournalTestStore : public TestStore {
 public:
  // apply_discard_ picks which of the two contract configurations this store stands for.
  explicit JournalTestStore(bool apply_discard) : apply_discard_(apply_discard) {}
  SharedStorage handle() override { return handle_; }
  // Another storage object on the same file, as another process opens it.
  SharedStorage another_handle() override {
    // Each call opens a new storage that reads the journal from its start, as a separate process
    // would.
    return std::make_shared<RwLock<Storage>>(open_storage(path_, apply_discard_));
  }

 private:
  // Members are initialized in declaration order: dir_ must exist before path_ asks it for a file
  // name, and path_ and apply_discard_ must be set before handle_ opens the storage below.
  TempDir dir_;
  std::string path_ = dir_.file("journal.log");
  bool apply_discard_;
  SharedStorage handle_ = std::make_shared<RwLock<Storage>>(open_storage(path_, apply_discard_));
};

// Two configurations of the contract suite; each factory's bool equals the apply_discard its store
// passes on.
const StorageFactory kJournalStorages[] = {
    {"journal", false, [] { return std::unique_ptr<TestStore>(std::make_unique<JournalTestStore>(false)); }},
    {"journal_discarding", true, [] { return std::unique_ptr<TestStore>(std::make_unique<JournalTestStore>(true)); }},
};
// Instantiates the common contract tests once for each factory in kJournalStorages.
CORVANE_INSTANTIATE_STORAGE_CONTRACT(Journal, kJournalStorages);

// Fixture with a storage that applies discards, opened over a file that is still empty.
class JournalStorageTest : public testing::Test {
 protected:
  // The members of the journal's last line after "op_code" and "worker_id", with timestamps masked.
  std::map<std::string, std::string> last_members(int want_op_code) {
    // Re-reads the whole file on each call, so it sees the line the last write just appended.
    std::vector<std::string> lines = lines_of(read_file(path_));
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return {};
    // Built from this thread's worker id, so the check also proves the line was written by this
    // storage and thread, with op_code and worker_id first and in that order.
    const std::string prefix =
        "{\"op_code\":" + std::to_string(want_op_code) + ",\"worker_id\":\"" + storage_->worker_id() + "\"";
    // Compares only the prefix, since the remaining members may come in any order.
    EXPECT_EQ(lines.back().substr(0, prefix.size()), prefix);
    std::map<std::string, std::string> members;
    // Matches UTC timestamps with microseconds and replaces each one with T, so the golden values
    // do not depend on the moment the test runs.
    static const std::regex kTimestamp(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00")");
    journal_scan::for_each_member(lines.back(), [&](std::string_view key, std::string_view raw) {
      // Keys arrive as raw JSON strings and are decoded. Values stay raw JSON text, so string
      // values keep their quotes in the expectations.
      std::string name = *journal_scan::decode_string(key);
      if (name == "op_code" || name == "worker_id") return;
      members[name] = std::regex_replace(std::string(raw), kTimestamp, "T");
    });
    return members;
  }

  TempDir dir_;
  std::string path_ = dir_.file("journal.log");
  std::unique_ptr<JournalStorage> storage_ = open_storage(path_, /*apply_discard=*/true);
};

// Drives the study API through six trials. A storage opened afterwards on the same file must then
// rebuild every trial, field for field.
TEST_F(JournalStorageTest, StudyLoopReplaysToTheSameTrials) {
  // storage_ is moved into the shared lock and is null from here on, so this test cannot use
  // last_members.
  SharedStorage shared = std::make_shared<RwLock<Storage>>(std::move(storage_));
  auto study = create_study("loop", shared, RandomSampler::seed_from_u64(1), {Direction::kMinimize});
  ASSERT_TRUE(study.ok()) << study.error().to_string();
  const std::vector<CategoryLabel> choices = {CategoryLabel::from_string("a"), CategoryLabel::from_float(2.5),
                                              CategoryLabel::none()};
  // The queued trial is taken by the first ask, which is why i == 0 must get x = 0.25 and c =
  // none.
  ASSERT_TRUE(study->enqueue_trial({{"x", CategoryLabel::from_float(0.25)}, {"c", CategoryLabel::none()}},
                                   AttrMap{{AttrKey::user("queued"), "yes"}}));
  for (int i = 0; i < 6; ++i) {
    auto trial = study->ask();
    ASSERT_TRUE(trial.ok()) << trial.error().to_string();
    auto x = trial->suggest("x", FloatDistribution{0, 1, std::nullopt, false});
    ASSERT_TRUE(x.ok()) << x.error().to_string();
    ASSERT_TRUE(trial->suggest("n", IntDistribution{1, 64, 1, true}).ok());
    auto c = trial->suggest_categorical_enum("c", choices);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    if (i == 0) {
      EXPECT_EQ(*x, 0.25);
      EXPECT_EQ(*c, CategoryLabel::none());
    }
    ASSERT_TRUE(trial->set_user_attr("i", std::to_string(i)));
    ASSERT_TRUE(trial->set_constraints({{"g", *x - 0.5}}));
    {
      auto storage = shared->write();
      ASSERT_TRUE(storage->set_trial_intermediate_values(trial->trial_id(), {{1, *x}, {2, *x * 2}}));
    }
    // Trial 4 is pruned and the other five complete with x as their value.
    TrialStateValues end = i == 4 ? TrialStateValues::pruned() : TrialStateValues::complete({*x});
    ASSERT_TRUE(study->tell(trial->number(), end));
  }
  {
    auto storage = shared->write();
    // Trial id 2 is discarded. With apply_discard its slot empties but keeps its place, so there
    // are still six slots.
    ASSERT_TRUE(storage->discard_trials({2}));
    // The labels recorded by suggest_categorical_enum come back for cardinality 3, matching the
    // three choices.
    EXPECT_EQ(**storage->get_category_labels(study->study_id(), "c", 3), choices);
  }

  // Opened only after every write, so this storage replays the complete journal at open time.
  std::unique_ptr<JournalStorage> fresh = open_storage(path_, /*apply_discard=*/true);
  auto storage = shared->write();
  const TrialSlots& original = **storage->get_trials(study->study_id());
  const TrialSlots& replayed = **fresh->get_trials(study->study_id());
  ASSERT_EQ(original.size(), 6u);
  ASSERT_EQ(replayed.size(), original.size());
  for (std::size_t i = 0; i < original.size(); ++i) {
    // Slot by slot, an emptied slot must be empty in both, and every trial that is present must
    // match exactly.
    ASSERT_EQ(original[i].has_value(), replayed[i].has_value());
    if (original[i]) expect_same_trial(*original[i], *replayed[i]);
  }
  EXPECT_FALSE(original[2].has_value());
  EXPECT_EQ((*fresh->get_study(study->study_id()))->attrs, (*storage->get_study(study->study_id()))->attrs);
  // Five are complete: trials 0, 1, 2, 3 and 5. Trial 4 was pruned. Discarded trial 2 still
  // counts, as the Discards test also shows for get_n_trials.
  EXPECT_EQ(*fresh->get_n_trials(study->study_id(), std::vector{TrialState::kComplete}), 5u);
  EXPECT_EQ(*fresh->get_joint_search_space(study->study_id()), *storage->get_joint_search_space(study->study_id()));
}

// The line each writer appends: "op_code" and "worker_id" first, then these members (in any order).
TEST_F(JournalStorageTest, GoldenLines) {
  using Members = std::map<std::string, std::string>;
  // The quote in the name must come out escaped in the line.
  ASSERT_TRUE(storage_->create_new_study("s\"1", {Direction::kMinimize, Direction::kMaximize}).ok());
  // Op code 0 creates a study; minimize is written as 1 and maximize as 2.
  EXPECT_EQ(last_members(0), (Members{{"study_name", R"("s\"1")"}, {"directions", "[1,2]"}}));
  ASSERT_TRUE(storage_->create_new_trial(0).ok());
  // Op code 4 creates a trial; it carries the trial's start time, masked here to T.
  EXPECT_EQ(last_members(4), (Members{{"study_id", "0"}, {"datetime_start", "T"}}));
  ASSERT_TRUE(storage_->set_trial_param(0, "x", FloatDistribution{0, 1, 0.25, false}, 0.5));
  // The distribution is embedded as a JSON string with sorted keys, and the float bounds are
  // written as 1.0 and 0.0.
  EXPECT_EQ(
      last_members(5),
      (Members{
          {"trial_id", "0"},
          {"param_name", "\"x\""},
          {"param_value_internal", "0.5"},
          {"distribution",
           R"("{\"attributes\":{\"high\":1.0,\"log\":false,\"low\":0.0,\"step\":0.25},\"name\":\"FloatDistribution\"}")"}}));
  // A NaN intermediate value is written as the string "NaN", not as a bare number.
  ASSERT_TRUE(storage_->set_trial_intermediate_values(0, {{3, NAN}}));
  EXPECT_EQ(last_members(7), (Members{{"trial_id", "0"}, {"step", "3"}, {"intermediate_value", "\"NaN\""}}));
  ASSERT_TRUE(storage_->set_study_attrs(0, {{AttrKey::user("u"), "1"}}, false));
  // Attribute records carry the values in user_attr_str and add the fixed user_attr member shown.
  EXPECT_EQ(last_members(2),
            (Members{{"study_id", "0"}, {"user_attr_str", R"({"u":"1"})"}, {"user_attr", R"({"corvane":null})"}}));
  ASSERT_TRUE(storage_->set_category_labels(0, "c", {CategoryLabel::from_int(4), CategoryLabel::from_bool(false)}));
  // Category labels are stored as system attributes keyed by parameter and position; the int label
  // is written as "i:4" and the bool as false.
  EXPECT_EQ(last_members(3),
            (Members{{"study_id", "0"},
                     {"system_attr_str", R"({"category_labels:c:0":"i:4","category_labels:c:1":"false"})"},
                     {"system_attr", R"({"corvane":null})"}}));
  // A categorical distribution of size 2 is written with the labels stored for "c" as its choices.
  ASSERT_TRUE(storage_->set_trial_param(0, "c", CategoricalDistribution{2}, 1));
  EXPECT_EQ(last_members(5)["distribution"],
            R"("{\"attributes\":{\"choices\":[4,false]},\"name\":\"CategoricalDistribution\"}")");
  ASSERT_TRUE(storage_->set_trial_attrs(0, {{AttrKey::user("a"), "x\ny"}}, false));
  EXPECT_EQ(last_members(8),
            (Members{{"trial_id", "0"}, {"user_attr_str", R"({"a":"x\ny"})"}, {"user_attr", R"({"corvane":null})"}}));
  ASSERT_TRUE(storage_->set_trial_attrs(0, {{AttrKey::system("b"), "2"}}, false));
  EXPECT_EQ(last_members(9),
            (Members{{"trial_id", "0"}, {"system_attr_str", R"({"b":"2"})"}, {"system_attr", R"({"corvane":null})"}}));
  // Completion writes state 1, writes minus infinity as a string, and stamps datetime_complete.
  ASSERT_TRUE(storage_->set_trial_state_values(0, TrialStateValues::complete({1.5, -INFINITY})));
  EXPECT_EQ(
      last_members(6),
      (Members{{"trial_id", "0"}, {"state", "1"}, {"values", R"([1.5,"-Infinity"])"}, {"datetime_complete", "T"}}));

  // The template copies trial 0 but replaces its intermediate values. The keys are chosen so that
  // numeric order, 2 before 10, differs from text order.
  PersistedTrial templ = **storage_->get_trial(0);
  templ.intermediate_values = {{10, 0.5}, {2, 1e-7}};
  ASSERT_TRUE(storage_->create_new_trial_from_template(0, templ).ok());
  // The new trial is a full copy in one record: state, values, params, attributes, intermediate
  // values and both timestamps.
  EXPECT_EQ(
      last_members(4),
      (Members{
          {"study_id", "0"},
          {"state", "1"},
          {"values", R"([1.5,"-Infinity"])"},
          {"params", R"({"c":"1","x":"0.5"})"},
          {"distributions",
           R"({"c":"{\"attributes\":{\"choices\":[4,false]},\"name\":\"CategoricalDistribution\"}",)"
           R"("x":"{\"attributes\":{\"high\":1.0,\"log\":false,\"low\":0.0,\"step\":0.25},\"name\":\"FloatDistribution\"}"})"},
          {"user_attrs", R"({"a":"x\ny"})"},
          {"system_attrs", R"({"b":"2"})"},
          {"intermediate_values", R"({"2":1e-7,"10":0.5})"},
          {"datetime_start", "T"},
          {"datetime_complete", "T"}}));
  // Trial 1 is the one the template just made. The duplicate id is written once.
  ASSERT_TRUE(storage_->discard_trials({1, 1}));
  EXPECT_EQ(last_members(10), (Members{{"trial_ids", "[1]"}}));
  ASSERT_TRUE(storage_->delete_study(0));
  // Op code 1 deletes the study and names only its id.
  EXPECT_EQ(last_members(1), (Members{{"study_id", "0"}}));
}

// A duplicate name is refused when the writer replays its own record. The record stays in the
// file, and other readers skip it without reporting it.
TEST_F(JournalStorageTest, ADuplicateStudyIsRefusedByItsOwnRecordOnly) {
  ASSERT_TRUE(storage_->create_new_study("s", {Direction::kMinimize}).ok());
  // Opened before the refused record is written, so it picks that record up on its next query.
  auto other = open_storage(path_);
  EXPECT_EQ(error_of(storage_->create_new_study("s", {Direction::kMaximize})).kind(), ErrorKind::kDuplicatedStudy);
  EXPECT_EQ(lines_of(read_file(path_)).size(), 2u);  // the record stays in the journal
  EXPECT_EQ((*storage_->get_studies())->size(), 1u);
  EXPECT_EQ((*other->get_studies())->size(), 1u);  // and other readers skip it
  ASSERT_TRUE(other->create_new_study("t", {Direction::kMinimize}).ok());
  // The refused record used no study id: the next study made by the other storage gets id 1.
  EXPECT_EQ((*storage_->get_studies())->back().study_id, 1u);
}

// Opening reads every record as another worker's; records that their own writers saw refused (an
// invalid state code, a parameter for a trial discarded meanwhile) must not make the journal unopenable.
TEST_F(JournalStorageTest, OtherWorkersRefusedRecordsDoNotBlockReading) {
  ASSERT_TRUE(storage_->create_new_study("s", {Direction::kMinimize}).ok());
  ASSERT_TRUE(storage_->create_new_trial(0).ok());
  ASSERT_TRUE(storage_->create_new_trial(0).ok());
  // Discards trial 1, so a later parameter record for it cannot apply.
  ASSERT_TRUE(storage_->discard_trials({1}));
  // Appends two records under a worker id that no storage here has: one with an invalid state code
  // and one with a parameter for the discarded trial.
  write_file(path_,
             R"({"op_code":6,"worker_id":"gone","trial_id":0,"state":9})"
             "\n"
             R"({"op_code":5,"worker_id":"gone","trial_id":1,"param_name":"x","param_value_internal":0,)"
             R"("distribution":{"name":"CategoricalDistribution","attributes":{"size":1}}})"
             "\n",
             /*append=*/true);
  // Opening must still succeed, since these are other workers' refused records.
  auto reader = open_storage(path_, /*apply_discard=*/true);
  ASSERT_NE(reader, nullptr);
  // The invalid state record was skipped, so trial 0 stays running.
  EXPECT_EQ((*reader->get_trial(0))->state.state(), TrialState::kRunning);
  // storage_ reads the same new lines on its query and does not report them either.
  EXPECT_TRUE(storage_->get_studies().ok());
  ASSERT_TRUE(storage_->set_trial_state_values(0, TrialStateValues::complete({1})));
  // The caller's own refused record is reported.
  Status own = storage_->set_trial_attrs(0, {{AttrKey::user("a"), "1"}}, false);
  EXPECT_EQ(own.error().kind(), ErrorKind::kTrialAlreadyFinished);
  EXPECT_EQ(own.error().message(), "Trial already finished: trial_id=0");
}

// What another program may append: a study without directions, a categorical document that stands for
// billions of choices. Each is refused where it would be used; the journal still opens, every other
// record applies and the ids of studies and trials stay those every reader gives them.
TEST_F(JournalStorageTest, ForeignRecordsRefusedWhereTheyWouldBeUsed) {
  // Records as another program could append them: study 0 "kept", study 1 with no directions, a
  // trial whose distribution is far too large, a plain trial, and two parameters.
  const std::string path = dir_.file("foreign.log");
  const std::string huge = R"({"name":"CategoricalDistribution","attributes":{"size":4294967295}})";
  write_file(path, std::string(R"({"op_code":0,"worker_id":"w","study_name":"kept","directions":[1]})") + "\n" +
                       R"({"op_code":0,"worker_id":"w","study_name":"bare","directions":[]})" + "\n" +
                       R"({"op_code":4,"worker_id":"w","study_id":0,"params":{"c":"0"},"distributions":{"c":)" + huge +
                       "}}\n" + R"({"op_code":4,"worker_id":"w","study_id":0})" + "\n" +
                       R"({"op_code":5,"worker_id":"w","trial_id":0,"param_name":"c","param_value_internal":0,)" +
                       R"("distribution":)" + huge + "}\n" +
                       R"({"op_code":5,"worker_id":"w","trial_id":0,"param_name":"d","param_value_internal":1,)" +
                       R"("distribution":{"name":"CategoricalDistribution","attributes":{"size":3}}})" + "\n");
  auto reader = open_storage(path);
  ASSERT_NE(reader, nullptr);
  // Only one trial exists and it has id 0: the refused trial record used no id, so the next trial
  // record took id 0.
  const TrialSlots& trials = **reader->get_trials(0);
  ASSERT_EQ(trials.size(), 1u);
  EXPECT_EQ(trials[0]->trial_id, 0u);
  // The parameter with the oversized distribution is refused, and the size-3 one applies.
  EXPECT_EQ(trials[0]->params, (TrialParams{{"d", 1.0}}));
  EXPECT_EQ(trials[0]->distributions.at("d"), Distribution(CategoricalDistribution{3}));
  // The study with no directions still holds id 1, so the next study gets id 2, as every reader
  // would number it.
  EXPECT_EQ((*reader->create_new_study("next", {Direction::kMinimize}))->study_id, 2u);

  SharedStorage shared = std::make_shared<RwLock<Storage>>(std::move(reader));
  // The directionless study is refused only when it is loaded for use, with kStorageError.
  auto bare = load_study("bare", shared, RandomSampler::seed_from_u64(1));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind(), ErrorKind::kStorageError);
  EXPECT_EQ(bare.error().message(), "Study bare has no directions; a study needs at least one to be used");
  // The study that was kept still loads from the same journal.
  EXPECT_TRUE(load_study("kept", shared, RandomSampler::seed_from_u64(1)));
}

TEST_F(JournalStorageTest, WritesThatAppendNothing) {
  ASSERT_TRUE(storage_->create_new_study("s", {Direction::kMinimize}).ok());
  ASSERT_TRUE(storage_->create_new_trial(0).ok());
  const std::string before = read_file(path_);
  // An empty set of values returns ok even though trial 77 does not exist.
  EXPECT_TRUE(storage_->set_trial_intermediate_values(77, {}));  // even for an unknown trial
  EXPECT_TRUE(storage_->set_study_attrs(0, {}, false));
  ASSERT_TRUE(storage_->set_study_attrs(0, {{AttrKey::user("k"), "1"}}, false));
  const std::string with_attr = read_file(path_);
  // With reject_overwrite, one existing key refuses the whole write: the new key "new" is not
  // appended either.
  Status refused = storage_->set_study_attrs(0, {{AttrKey::user("new"), "1"}, {AttrKey::user("k"), "2"}}, true);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kAttrOverwriteNotAllowed);
  EXPECT_EQ(refused.error().message(),
            "Attribute already exists and overwrite not allowed: key=" + AttrKey::user("k").debug_string());
  // The refused write left the file exactly as it was.
  EXPECT_EQ(read_file(path_), with_attr);
  EXPECT_EQ(before.size() < with_attr.size(), true);

  // A template that has a distribution for "x" but no internal value for it is refused with this
  // message.
  PersistedTrial templ = PersistedTrial::make(0, 0, 0);
  templ.distributions.emplace("x", FloatDistribution{0, 1, std::nullopt, false});
  EXPECT_EQ(error_of(storage_->create_new_trial_from_template(0, templ)).message(),
            "Template trial has no internal param for 'x'");
  templ.params.emplace("x", 0.5);
  // An infinite bound cannot be written as JSON. That refusal also comes before anything is
  // appended, as the check after it confirms.
  templ.distributions.emplace("bad", FloatDistribution{0, INFINITY, std::nullopt, false});
  templ.params.emplace("bad", 0.5);
  EXPECT_EQ(error_of(storage_->create_new_trial_from_template(0, templ)).message(),
            "Failed to convert high f64 to JSON: inf");
  EXPECT_EQ(read_file(path_), with_attr);

  // Without the infinite distribution, the template trial is made.
  templ.distributions.erase("bad");
  ASSERT_TRUE(storage_->create_new_trial_from_template(0, templ).ok());
  std::map<std::string, std::string> members = last_members(4);
  // A template without a start time still writes datetime_start, as null.
  EXPECT_EQ(members["datetime_start"], "null");  // always written
  // The template is not finished, so no completion time is written.
  EXPECT_FALSE(members.contains("datetime_complete"));
}

TEST_F(JournalStorageTest, StateWritesCarryTheRightTimestamps) {
  ASSERT_TRUE(storage_->create_new_study("s", {Direction::kMinimize}).ok());
  ASSERT_TRUE(storage_->create_new_trial(0).ok());
  ASSERT_TRUE(storage_->set_trial_state_values(0, TrialStateValues::running()));
  // The trial is already running with a start time, so running again does not write a new one.
  EXPECT_FALSE(last_members(6).contains("datetime_start"));  // running with a start time already
  ASSERT_TRUE(storage_->set_trial_state_values(0, TrialStateValues::waiting()));
  std::map<std::string, std::string> waiting = last_members(6);
  // Waiting writes no timestamp and writes values as null.
  EXPECT_FALSE(waiting.contains("datetime_start") || waiting.contains("datetime_complete"));
  EXPECT_EQ(waiting["values"], "null");
  ASSERT_TRUE(storage_->set_trial_state_values(0, TrialStateValues::running()));
  // Running after waiting stamps a new start time.
  EXPECT_EQ(last_members(6)["datetime_start"], "T");
  ASSERT_TRUE(storage_->set_trial_state_values(0, TrialStateValues::fail()));
  EXPECT_EQ(last_members(6)["datetime_complete"], "T");
  // Once failed, the trial is finished and even a change back to running is refused.
  Status finished = storage_->set_trial_state_values(0, TrialStateValues::running());
  EXPECT_EQ(finished.error().message(), "Trial already finished and cannot be updated: trial_id=0");
  // A parameter for an unknown trial fails at the updatable check.
  EXPECT_EQ(storage_->set_trial_param(5, "x", CategoricalDistribution{2}, 0).error().message(),
            "Trial not found during updatable check: trial_id=5");
}

// Three trials are created, trial 1 completes, and discards are then applied and counted.
TEST_F(JournalStorageTest, Discards) {
  ASSERT_TRUE(storage_->create_new_study("s", {Direction::kMinimize}).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(storage_->create_new_trial(0).ok());
  ASSERT_TRUE(storage_->set_trial_state_values(1, TrialStateValues::complete({1})));
  // Nothing has been discarded yet, so no study may omit trials.
  EXPECT_FALSE(storage_->may_omit_trials());
  // Duplicate ids are written once, in order of first appearance: {1, 0, 1} becomes [1,0].
  ASSERT_TRUE(storage_->discard_trials({1, 0, 1}));
  EXPECT_EQ(last_members(10)["trial_ids"], "[1,0]");
  ASSERT_TRUE(storage_->discard_trials({0}));
  // Discarding trial 0 a second time still appends a record, with an empty id list.
  EXPECT_EQ(last_members(10)["trial_ids"], "[]");  // already discarded: an empty list, still appended
  // The message speaks of the trial number because the lookup goes through the study's slots.
  EXPECT_EQ(error_of(storage_->get_cached_trial(1)).message(),
            "Trial number out of bounds or discarded: trial_number=1, num_trials=3");
  EXPECT_EQ(error_of(storage_->get_trial(0)).kind(), ErrorKind::kTrialDiscarded);
  // Id-to-number and number-to-id lookups still work for discarded trials.
  EXPECT_EQ(*storage_->get_trial_number_from_id(1), 1u);
  EXPECT_EQ(*storage_->get_trial_id_from_study_id_trial_number(0, 0), 0u);
  // Counts include discarded trials: all 3 with no filter, and 1 complete, the discarded trial 1.
  // An empty state list counts nothing, which differs from no filter.
  EXPECT_EQ(*storage_->get_n_trials(0, std::nullopt), 3u);
  EXPECT_EQ(*storage_->get_n_trials(0, std::vector{TrialState::kComplete}), 1u);
  EXPECT_EQ(*storage_->get_n_trials(0, std::vector<TrialState>{}), 0u);
  EXPECT_TRUE(storage_->may_omit_trials());
  // An id that was never made is refused with kTrialNotFound.
  EXPECT_EQ(storage_->discard_trials({9}).error().kind(), ErrorKind::kTrialNotFound);

  // A storage that does not apply discards reads the same journal as if nothing was discarded.
  auto keeping = open_storage(path_, /*apply_discard=*/false);
  ASSERT_TRUE(keeping->discard_trials({2}));
  EXPECT_TRUE(keeping->get_cached_trial(1).ok());
  EXPECT_EQ((*keeping->get_trials(0))->size(), 3u);
  EXPECT_FALSE(keeping->may_omit_trials());
}

// Against an empty journal, each query reports a missing study or trial with its own kind or
// message.
TEST_F(JournalStorageTest, QueriesOnWhatDoesNotExist) {
  EXPECT_EQ(error_of(storage_->get_study(3)).message(), "Study not found in storage: study_id=3");
  EXPECT_EQ(error_of(storage_->get_trials(3)).message(), "Failed to get trials for study: study_id=3");
  EXPECT_EQ(error_of(storage_->get_trial(3)).message(), "Trial not found in storage: trial_id=3");
  EXPECT_EQ(error_of(storage_->get_trial_number_from_id(3)).message(), "Trial not found in storage: trial_id=3");
  EXPECT_EQ(error_of(storage_->get_n_trials(3, std::nullopt)).kind(), ErrorKind::kStudyNotFound);
  EXPECT_EQ(error_of(storage_->get_category_labels(3, "c", 2)).kind(), ErrorKind::kStudyNotFound);
  EXPECT_EQ(error_of(storage_->get_joint_search_space(3)).message(), "Failed to get trials for study: study_id=3");
  EXPECT_EQ(error_of(storage_->get_trial_id_from_study_id_trial_number(3, 0)).message(),
            "Study not found in trial id lookup: study_id=3");
  EXPECT_EQ(storage_->set_trial_attrs(3, {}, false).error().message(),
            "Trial not found during set_trial_attrs: trial_id=3");
  // The message comes from the replay: the refusal of a trial for an unknown study is reported
  // when the storage reads its own record.
  EXPECT_EQ(error_of(storage_->create_new_trial(3)).message(), "Study not found during replay: study_id=3");
  EXPECT_EQ(storage_->delete_study(3).error().kind(), ErrorKind::kStudyNotFound);
  // With the study present but no trials, the lookups fail on the attribute or on the trial
  // position instead.
  ASSERT_TRUE(storage_->create_new_study("s", {Direction::kMinimize}).ok());
  EXPECT_EQ(error_of(storage_->get_study_attr(0, AttrKey::user("k"))).kind(), ErrorKind::kAttrNotFound);
  EXPECT_EQ(error_of(storage_->get_trial_id_from_study_id_trial_number(0, 0)).message(),
            "Trial not found at position in trial id lookup: trial_number=0");
}

// A parameter that is incompatible with the one another trial already has is refused before
// anything is appended.
TEST_F(JournalStorageTest, IncompatibleParametersAreRefusedBeforeAppending) {
  ASSERT_TRUE(storage_->create_new_study("s", {Direction::kMinimize}).ok());
  ASSERT_TRUE(storage_->create_new_trial(0).ok());
  ASSERT_TRUE(storage_->create_new_trial(0).ok());
  ASSERT_TRUE(storage_->set_trial_param(0, "x", FloatDistribution{0, 1, std::nullopt, false}, 0.5));
  const std::string before = read_file(path_);
  // "x" is a float in trial 0, so an int distribution for "x" in trial 1 is refused, with an empty
  // message.
  Status status = storage_->set_trial_param(1, "x", IntDistribution{0, 1, 1, false}, 1);
  EXPECT_EQ(status.error().kind(), ErrorKind::kIncompatibleDistribution);
  EXPECT_EQ(status.error().message(), "");
  EXPECT_EQ(read_file(path_), before);
  // A float with a different range counts as compatible and is accepted.
  ASSERT_TRUE(storage_->set_trial_param(1, "x", FloatDistribution{-1, 2, std::nullopt, false}, 1.5));
}

// Four threads make 10 trials each, 40 in all. The even threads use storage_ and the odd threads a
// second storage on the file, so records from the two storages interleave.
TEST_F(JournalStorageTest, ThreadsOfOneStorageGetTheirOwnTrials) {
  ASSERT_TRUE(storage_->create_new_study("s", {Direction::kMinimize}).ok());
  SharedStorage shared = std::make_shared<RwLock<Storage>>(std::move(storage_));
  // A second storage object on the file competes like another process.
  SharedStorage second = std::make_shared<RwLock<Storage>>(open_storage(path_));
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint32_t>> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The guard is held over both calls, so no other thread of the same storage writes between
        // making the trial and tagging it.
        auto guard = (t % 2 ? second : shared)->write();
        auto trial = guard->create_new_trial(0);
        ASSERT_TRUE(trial.ok()) << trial.error().to_string();
        // Tag the trial as this thread's: the tag must land on the trial returned.
        ASSERT_TRUE(guard->set_trial_attrs((*trial)->trial_id, {{AttrKey::user("t"), std::to_string(t)}}, false));
        got[t].push_back((*trial)->trial_id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto guard = shared->write();
  const TrialSlots& slots = **guard->get_trials(0);
  // Every trial from both storages is present: 4 threads times 10 trials.
  ASSERT_EQ(slots.size(), 40u);
  for (int t = 0; t < 4; ++t) {
    for (std::uint32_t id : got[t]) EXPECT_EQ(slots[id]->attrs.at(AttrKey::user("t")), std::to_string(t));
  }
}

// Runs of a trial between storage objects on one file, each of which writes as a process of its own: R1
// runs trial 0, an operator puts it back, R2 may start it again. R1's writes are then refused by its
// storage before anything is appended; a record in the file acts by id, for every reader alike.
struct Runs {
  // R1 makes the study and trial 0, which gives R1 the run of that trial, and sets parameter x.
  // The other three storages catch up on the file at their next read or write.
  Runs() {
    EXPECT_TRUE(r1->create_new_study("s", {Direction::kMinimize}).ok());
    EXPECT_EQ((*r1->create_new_trial(0))->trial_id, 0u);
    EXPECT_TRUE(r1->set_trial_param(0, "x", kUnit, 0.25));
  }
  // The trial as a storage that has just opened the file reads it.
  PersistedTrial fresh_read() const { return **open_storage(path)->get_trial(0); }

  static inline const Distribution kUnit = FloatDistribution{0, 1, std::nullopt, false};
  TempDir dir;
  std::string path = dir.file("journal.log");
  // Members are built before the constructor body, so all four storages are opened on a file that
  // is still empty.
  std::unique_ptr<JournalStorage> r1 = open_storage(path);
  std::unique_ptr<JournalStorage> op = open_storage(path);
  std::unique_ptr<JournalStorage> r2 = open_storage(path);
  std::unique_ptr<JournalStorage> r1_sibling = open_storage(path);  // another storage in R1's process
};

void expect_run_over(const Status& status, bool started_again) {
  ASSERT_FALSE(status.ok());
  // The expected error is built with the same run_over function, so kind and message must both
  // match.
  const Error want = run_over(0, 0, 0, started_again);
  EXPECT_EQ(status.error().kind(), want.kind());
  EXPECT_EQ(status.error().message(), want.message());
}

// What a runner writes to its trial.
struct RunnerWrite {
  const char* name;
  std::function<Status(JournalStorage&)> write;
};
// One write of each kind a runner makes to its trial. All of them target trial 0.
const RunnerWrite kRunnerWrites[] = {
    {"attribute",
     [](JournalStorage& s) {
       return s.set_trial_attrs(0, {{AttrKey::user("r1"), "1"}}, false);
     }},
    {"parameter", [](JournalStorage& s) { return s.set_trial_param(0, "y", Runs::kUnit, 0.5); }},
    {"system attribute",
     [](JournalStorage& s) {
       return s.set_trial_attrs(0, {{AttrKey::system("r1"), "1"}}, false);
     }},
    {"intermediate value",
     [](JournalStorage& s) {
       return s.set_trial_intermediate_values(0, {{1u, 0.5}});
     }},
    {"tell", [](JournalStorage& s) { return s.set_trial_state_values(0, TrialStateValues::complete({1.0})); }},
};

// R2 runs the trial to the end after R1's writes were refused; every reader sees R2's result only.
void expect_r2_finishes(Runs& j) {
  // R2 holds the run now, so all three of its writes apply.
  ASSERT_TRUE(j.r2->set_trial_param(0, "y", Runs::kUnit, 0.75));
  ASSERT_TRUE(j.r2->set_trial_attrs(0, {{AttrKey::user("r2"), "1"}}, false));
  ASSERT_TRUE(j.r2->set_trial_state_values(0, TrialStateValues::complete({2.0})));
  const PersistedTrial after = j.fresh_read();
  EXPECT_EQ(after.state, TrialStateValues::complete({2.0}));
  // x comes from R1's setup and y from R2. R1's refused writes left nothing behind: no r1
  // attribute and no intermediate values.
  EXPECT_EQ(after.params, (TrialParams{{"x", 0.25}, {"y", 0.75}}));
  EXPECT_EQ(after.attrs, (AttrMap{{AttrKey::user("r2"), "1"}}));
  EXPECT_TRUE(after.intermediate_values.empty());
  // R1 and the operator read the same trial as a fresh reader does.
  expect_same_trial(**j.r1->get_trial(0), after);
  expect_same_trial(**j.op->get_trial(0), after);
}

TEST(JournalRunsTest, TheRunnerOfARunThatIsOverIsRefusedBeforeAppending) {
  // Covers both shapes: a trial put back and started again by R2, and a trial that was only put
  // back.
  for (bool started_again : {true, false}) {
    SCOPED_TRACE(started_again ? "put back and started again elsewhere" : "put back");
    Runs j;
    // The operator never ran the trial, so its put back applies.
    ASSERT_TRUE(j.op->set_trial_state_values(0, TrialStateValues::waiting()));
    if (started_again) {
      ASSERT_TRUE(j.r2->set_trial_state_values(0, TrialStateValues::running()));
    }
    // Snapshots the trial and the file, to prove below that the refused writes changed neither.
    const PersistedTrial before = j.fresh_read();
    const std::string journal = read_file(j.path);
    for (const RunnerWrite& w : kRunnerWrites) {
      SCOPED_TRACE(w.name);
      // Each of R1's writes is refused, with the started_again flag telling the two shapes apart.
      expect_run_over(w.write(*j.r1), started_again);
    }
    if (started_again) {
      // Nor may R1 put back, or set running, the trial that R2 runs now.
      for (const TrialStateValues& state : {TrialStateValues::waiting(), TrialStateValues::running()}) {
        expect_run_over(j.r1->set_trial_state_values(0, state), true);
      }
    }
    EXPECT_EQ(read_file(j.path), journal);  // nothing appended
    expect_same_trial(j.fresh_read(), before);
    if (!started_again) {
      // In the put-back-only shape, R2 starts the trial here so the common ending can run.
      ASSERT_TRUE(j.r2->set_trial_state_values(0, TrialStateValues::running()));
    }
    expect_r2_finishes(j);
  }
}

// Whose writes are refused, over the shapes of put backs: the storage whose run is over (the trial was
// put back: to waiting while the trial's run turn is one past the one its start made, started again when
// more), from any of its threads; never another storage, in R1's process or not, nor the current runner.
TEST(JournalRunsTest, WhoseWritesAreRefusedBeforeAppending) {
  // kApplied expects the write to be appended. The other two expect run_over, with or without the
  // started-again flag.
  enum class Want { kApplied, kStartedAgain, kToWaiting };
  enum Who { kR1, kR1Thread, kR1Sibling, kR2, kOperator };
  using Step = std::function<Status(Runs&)>;
  const Step put_back = [](Runs& j) { return j.op->set_trial_state_values(0, TrialStateValues::waiting()); };
  const Step r1_puts_back = [](Runs& j) { return j.r1->set_trial_state_values(0, TrialStateValues::waiting()); };
  const Step r1_starts = [](Runs& j) { return j.r1->set_trial_state_values(0, TrialStateValues::running()); };
  const Step r2_starts = [](Runs& j) { return j.r2->set_trial_state_values(0, TrialStateValues::running()); };
  const Step r2_tells = [](Runs& j) { return j.r2->set_trial_state_values(0, TrialStateValues::complete({2.0})); };
  const Step fail = [](Runs& j) { return j.op->set_trial_state_values(0, TrialStateValues::fail()); };
  // R2 makes trial 1 and the operator puts it back. This put back must leave R1's run of trial 0
  // alone.
  const Step another_put_back = [](Runs& j) {
    auto other = j.r2->create_new_trial(0);
    if (!other) return Status(other.error());
    return j.op->set_trial_state_values((*other)->trial_id, TrialStateValues::waiting());
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Who writer;
    Want want;
  };
  const Case cases[] = {
      {"the runner", {}, kR1, Want::kApplied},
      {"the runner, another trial put back", {another_put_back}, kR1, Want::kApplied},
      {"another thread of the runner's storage", {}, kR1Thread, Want::kApplied},
      {"an operator who never ran it, while it runs", {}, kOperator, Want::kApplied},
      {"set running by R2 without a put back: R1", {r2_starts}, kR1, Want::kApplied},
      {"set running by R2 without a put back: R2", {r2_starts}, kR2, Want::kApplied},
      {"put back and started by R2: R1", {put_back, r2_starts}, kR1, Want::kStartedAgain},
      {"put back and started by R2: another thread of R1", {put_back, r2_starts}, kR1Thread, Want::kStartedAgain},
      {"put back and started by R2: R2", {put_back, r2_starts}, kR2, Want::kApplied},
      {"put back and started by R2: another storage of R1's process",
       {put_back, r2_starts},
       kR1Sibling,
       Want::kApplied},
      {"put back and started by R2: the operator", {put_back, r2_starts}, kOperator, Want::kApplied},
      {"put back, not started: R1", {put_back}, kR1, Want::kToWaiting},
      {"put back twice, not started: R1", {put_back, put_back}, kR1, Want::kToWaiting},
      {"put back by R1 itself: R1", {r1_puts_back}, kR1, Want::kToWaiting},
      {"put back by R1 and run again by R1", {r1_puts_back, r1_starts}, kR1, Want::kApplied},
      {"put back and run again by R1 after R2", {put_back, r2_starts, put_back, r1_starts}, kR1, Want::kApplied},
      {"put back, run by R2, put back again: R1", {put_back, r2_starts, put_back}, kR1, Want::kStartedAgain},
      {"put back, run by R2, put back again: R2", {put_back, r2_starts, put_back}, kR2, Want::kToWaiting},
      {"put back twice, the operator writes", {put_back, r2_starts, put_back}, kOperator, Want::kApplied},
      {"put back and failed while waiting: R1", {put_back, fail}, kR1, Want::kToWaiting},
      {"R2 finished it after R1's run was over: R1", {put_back, r2_starts, r2_tells}, kR1, Want::kStartedAgain},
  };
  for (const Case& c : cases) {
    for (const RunnerWrite& w : kRunnerWrites) {
      SCOPED_TRACE(std::string(c.name) + ": " + w.name);
      Runs j;
      // Every setup step must succeed; a failing step would make the case meaningless.
      for (const Step& step : c.steps) ASSERT_TRUE(step(j));
      // kR1Thread falls through to r1, because its difference is the thread it writes from.
      JournalStorage& writer = *(c.writer == kR2          ? j.r2
                                 : c.writer == kOperator  ? j.op
                                 : c.writer == kR1Sibling ? j.r1_sibling
                                                          : j.r1);
      const std::string journal = read_file(j.path);
      Status status;
      if (c.writer == kR1Thread) {
        // Another thread writes under another worker id, yet the refusal follows the storage that
        // holds the run, not the thread.
        std::thread([&] { status = w.write(writer); }).join();
      } else {
        status = w.write(writer);
      }
      if (c.want == Want::kApplied) {
        EXPECT_TRUE(status) << status.error().to_string();
        // An applied write must have appended a line.
        EXPECT_NE(read_file(j.path), journal);
      } else {
        expect_run_over(status, c.want == Want::kStartedAgain);
        EXPECT_EQ(read_file(j.path), journal);  // nothing appended
      }
    }
  }
}

// R1 checked its run before R2 started the trial and appended after: its records are in the file, and act
// on the trial by id for every reader, R1 included, in the file's order; R2's tell, which comes after R1's,
// is refused as one into a finished trial.
TEST(JournalRunsTest, TheRunnersRecordsAppendedAfterTheTrialStartedAgainActInTheFilesOrder) {
  // Builds the race: after the put back and R2's start, R1's records are appended directly through
  // a separate backend under R1's worker id. R1's own check is therefore skipped, as if it had
  // checked before R2 started.
  Runs j;
  ASSERT_TRUE(j.op->set_trial_state_values(0, TrialStateValues::waiting()));
  ASSERT_TRUE(j.r2->set_trial_state_values(0, TrialStateValues::running()));
  ASSERT_TRUE(j.r2->set_trial_attrs(0, {{AttrKey::user("r2"), "1"}}, false));
  auto backend = JournalFileBackend::open(j.path);
  ASSERT_TRUE(backend.ok());
  auto record = [&](JournalOpCode op, std::vector<std::pair<std::string_view, std::string_view>> fields) {
    // The record carries R1's worker id, so R1 reads it as its own and would report a refusal of
    // it.
    JournalLog log(op, j.r1->worker_id());
    log.set_field("trial_id", "0");
    for (const auto& [name, raw] : fields) log.set_field(name, raw);
    return log;
  };
  const JournalLog records[] = {
      record(JournalOpCode::kSetTrialUserAttr, {{"user_attr_str", R"({"r1":"1"})"}}),
      record(
          JournalOpCode::kSetTrialParam,
          {{"param_name", R"("y")"},
           {"param_value_internal", "0.5"},
           {"distribution",
            R"("{\"name\":\"FloatDistribution\",\"attributes\":{\"low\":0,\"high\":1,\"step\":null,\"log\":false}}")"}}),
      record(JournalOpCode::kSetTrialIntermediateValue, {{"step", "1"}, {"intermediate_value", "0.5"}}),
      record(JournalOpCode::kSetTrialStateValues, {{"state", "1"}, {"values", "[1.0]"}}),
  };
  for (const JournalLog& log : records) {
    SCOPED_TRACE(log.op_code());
    // Appends one record at a time, then every reader, R1 included, must read without a reported
    // refusal.
    ASSERT_TRUE((*backend)->append_logs(std::span<const JournalLog>(&log, 1)));
    for (JournalStorage* reader : {j.r1.get(), j.r2.get(), j.op.get()}) {
      auto read = reader->get_trial(0);
      EXPECT_TRUE(read.ok()) << read.error().to_string();
    }
  }
  // R1's state record already completed the trial, so R2's later tell is refused as one into a
  // finished trial.
  Status told = j.r2->set_trial_state_values(0, TrialStateValues::complete({2.0}));
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().kind(), ErrorKind::kTrialAlreadyFinished);
  const PersistedTrial after = j.fresh_read();
  // The file's order decides: R1's value 1.0 stands, y comes from R1, and both storages'
  // attributes are kept.
  EXPECT_EQ(after.state, TrialStateValues::complete({1.0}));
  EXPECT_EQ(after.params, (TrialParams{{"x", 0.25}, {"y", 0.5}}));
  EXPECT_EQ(after.attrs, (AttrMap{{AttrKey::user("r1"), "1"}, {AttrKey::user("r2"), "1"}}));
  EXPECT_EQ(after.intermediate_values, (std::unordered_map<std::uint32_t, double>{{1u, 0.5}}));
  for (JournalStorage* reader : {j.r1.get(), j.r2.get(), j.op.get()}) expect_same_trial(**reader->get_trial(0), after);
}

// A process that puts back its own trial and starts it again holds the new run; so does R2 after an
// operator's put back; an operator who never ran the trial puts it back, and fails it, as often as needed.
TEST(JournalRunsTest, WritesOfTheCurrentRunAndOfOperatorsApply) {
  {
    // R1 puts back its own trial and starts it again, which gives it the new run, so all its
    // writes apply.
    SCOPED_TRACE("put back and run again by its runner");
    Runs j;
    ASSERT_TRUE(j.r1->set_trial_state_values(0, TrialStateValues::waiting()));
    ASSERT_TRUE(j.r1->set_trial_state_values(0, TrialStateValues::running()));
    for (const RunnerWrite& w : kRunnerWrites) EXPECT_TRUE(w.write(*j.r1)) << w.name;
    EXPECT_EQ(j.fresh_read().state, TrialStateValues::complete({1.0}));
  }
  {
    // After a single put back by the operator, R2 runs the trial and all its writes apply.
    SCOPED_TRACE("put back once and run by another worker");
    Runs j;
    ASSERT_TRUE(j.op->set_trial_state_values(0, TrialStateValues::waiting()));
    ASSERT_TRUE(j.r2->set_trial_state_values(0, TrialStateValues::running()));
    for (const RunnerWrite& w : kRunnerWrites) EXPECT_TRUE(w.write(*j.r2)) << w.name;
    EXPECT_EQ(j.fresh_read().state, TrialStateValues::complete({1.0}));
  }
  {
    // The operator never ran the trial, so it may put it back twice, annotate it and fail it.
    SCOPED_TRACE("an operator puts it back twice and fails it");
    Runs j;
    ASSERT_TRUE(j.op->set_trial_state_values(0, TrialStateValues::waiting()));
    ASSERT_TRUE(j.r2->set_trial_state_values(0, TrialStateValues::running()));
    ASSERT_TRUE(j.op->set_trial_state_values(0, TrialStateValues::waiting()));
    ASSERT_TRUE(j.op->set_trial_attrs(0, {{AttrKey::user("note"), "r2 died"}}, false));
    ASSERT_TRUE(j.op->set_trial_state_values(0, TrialStateValues::fail()));
    const PersistedTrial failed = j.fresh_read();
    EXPECT_EQ(failed.state, TrialStateValues::fail());
    EXPECT_EQ(failed.attrs.at(AttrKey::user("note")), "r2 died");
    // R1's view of the trial agrees with a fresh reader's.
    expect_same_trial(**j.r1->get_trial(0), failed);
  }
}

// A study deleted and made again, or put back as copy_study does, may give a trial of its own the id of the
// trial R1 runs: R1's writes are refused as ones into a trial that is gone, whether the id now names a
// running trial or a finished one, nothing is appended, and the new trial is left as it is.
TEST(JournalRunsTest, TheRunnerOfATrialWhoseIdNowNamesAnotherTrialIsRefused) {
  // The new trial under id 0 is either still running or already finished. R1's writes are refused
  // in both cases.
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "the id names a finished trial" : "the id names a running trial");
    Runs j;
    // Deleting the study and making it again lets the new study reuse trial id 0, as the assert
    // below requires.
    ASSERT_TRUE(j.op->delete_study(0));
    const std::uint32_t again = (*j.op->create_new_study("s", {Direction::kMinimize}))->study_id;
    ASSERT_NE(again, 0u);
    // Trial number 0 of the new study; when finished, it is complete with value 9.0.
    PersistedTrial copied = PersistedTrial::make(0, again, 0);
    if (finished) copied.state = TrialStateValues::complete({9.0});
    const PersistedTrial* made =
        finished ? *j.op->create_new_trial_from_template(again, copied) : *j.op->create_new_trial(again);
    ASSERT_EQ(made->trial_id, 0u);
    const PersistedTrial before = j.fresh_read();
    const std::string journal = read_file(j.path);
    for (const RunnerWrite& w : kRunnerWrites) {
      SCOPED_TRACE(w.name);
      Status written = w.write(*j.r1);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), ErrorKind::kTrialNotFound);
      // The message is checked against the one trial_row_gone builds.
      EXPECT_EQ(written.error().message(), trial_row_gone(TrialRow{0, 0, 0, {}}).message());
    }
    EXPECT_EQ(read_file(j.path), journal);
    // The new trial is untouched by R1's refused writes.
    expect_same_trial(j.fresh_read(), before);
  }
}

// Starting a trial that waits acts by id, whoever ran an earlier trial under that id: R1, whose trial went
// with its study, takes the waiting trial that now has the id, as any worker takes one from a queue, and
// holds the new run to its end. Until it starts it, R1's writes are those of its old run, and refused.
TEST(JournalRunsTest, TheRunnerOfAGoneTrialStartsTheWaitingTrialThatNowHasItsId) {
  // The trial made in the new study under id 0 is waiting, ready to be taken.
  Runs j;
  ASSERT_TRUE(j.op->delete_study(0));
  const std::uint32_t again = (*j.op->create_new_study("s", {Direction::kMinimize}))->study_id;
  PersistedTrial waiting = PersistedTrial::make(0, again, 0);
  waiting.state = TrialStateValues::waiting();
  ASSERT_EQ((*j.op->create_new_trial_from_template(again, waiting))->trial_id, 0u);
  // Before R1 starts the waiting trial, its writes still belong to the old run and are refused as
  // writes to a trial that is gone.
  const Status old_run = j.r1->set_trial_attrs(0, {{AttrKey::user("r1"), "1"}}, false);
  ASSERT_FALSE(old_run);
  EXPECT_EQ(old_run.error().message(), trial_row_gone(TrialRow{0, 0, 0, {}}).message());

  // Starting a waiting trial acts by id, so R1 may take it like any worker and holds the new run.
  const Status started = j.r1->set_trial_state_values(0, TrialStateValues::running());
  ASSERT_TRUE(started) << started.error().to_string();
  for (const RunnerWrite& w : kRunnerWrites) EXPECT_TRUE(w.write(*j.r1)) << w.name;
  const PersistedTrial after = j.fresh_read();
  EXPECT_EQ(std::tie(after.study_id, after.number), std::tie(again, waiting.number));
  EXPECT_EQ(after.state, TrialStateValues::complete({1.0}));
  // Only y is present: x belonged to the deleted trial that used the same id before.
  EXPECT_EQ(after.params, (TrialParams{{"y", 0.5}}));
  EXPECT_EQ(after.attrs, (AttrMap{{AttrKey::user("r1"), "1"}, {AttrKey::system("r1"), "1"}}));
  EXPECT_EQ(after.intermediate_values, (std::unordered_map<std::uint32_t, double>{{1u, 0.5}}));
  // The start time comes from R1's change to running.
  EXPECT_TRUE(after.datetime_start.has_value());
  expect_same_trial(**j.r1->get_trial(0), after);
}

// Another program's records act by id whichever of its workers ("{uuid}-{thread}") started the trial.
TEST(JournalRunsTest, AnotherProgramsRecordsActById) {
  // Worker ids in another program's format, a different text and a thread suffix, unlike this
  // storage's own ids.
  TempDir dir;
  const std::string path = dir.file("journal.log");
  const std::string a = "0b6e2c0c-8f5e-4c1a-9d3b-5d1e0f6a7b21";
  const std::string b = "5c2d9a41-7f3e-4b8a-a6c1-2e9f8d7c6b50";
  auto attr = [](const std::string& worker, const std::string& name) {
    return R"({"op_code":8,"worker_id":")" + worker + R"(","trial_id":0,"user_attr_str":{")" + name +
           R"(":"1"},"user_attr":{"corvane":null}})" + "\n";
  };
  // Worker a-1 makes the study and trial 0.
  write_file(path, R"({"op_code":0,"worker_id":")" + a + R"(-1","study_name":"s","directions":[1]})" + "\n" +
                       R"({"op_code":4,"worker_id":")" + a + R"(-1","study_id":0})" + "\n");
  auto operator_ = open_storage(path);
  // The operator puts the trial back.
  ASSERT_TRUE(operator_->set_trial_state_values(0, TrialStateValues::waiting()));
  // Worker b-7 starts the trial with state code 0, read below as running. Workers a-2 and b-9 then
  // each add an attribute, whichever of them started the trial.
  write_file(path,
             R"({"op_code":6,"worker_id":")" + b + R"(-7","trial_id":0,"state":0,"values":null})" + "\n" +
                 attr(a + "-2", "a") + attr(b + "-9", "b"),
             /*append=*/true);
  auto fresh = open_storage(path);
  // The operator catches up on the appended lines at its query, while fresh read them at open.
  // Both must see the trial running with both attributes.
  for (JournalStorage* reader : {operator_.get(), fresh.get()}) {
    const PersistedTrial& trial = **reader->get_trial(0);
    EXPECT_EQ(trial.state.state(), TrialState::kRunning);
    EXPECT_EQ(trial.attrs, (AttrMap{{AttrKey::user("a"), "1"}, {AttrKey::user("b"), "1"}}));
  }
}

}  // namespace
}  // namespace corvane
