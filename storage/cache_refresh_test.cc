// The refresh of the caching storage over a real SQLite file, where the copy's version lets a refresh skip
// reading while no other connection has committed, and what the trials it reads fix for the writes after.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/cache.h"
#include "storage/sqlite3/storage.h"
#include "storage/sqlite3/test_db.h"
#include "storage/sqlite3/test_foreign_study.h"
#include "storage/test_processes.h"

namespace corvane {
namespace {

using testing_fakes::TempDir;

const Distribution kUnit = FloatDistribution{0, 1, std::nullopt, false};

SharedStorage open(const std::string& path, bool apply_discard) {
  auto storage = open_sqlite3_storage(path, true, apply_discard);
  EXPECT_TRUE(storage) << storage.error().to_string();
  return *storage;
}

// Each write of a trial that the storage makes, as a test case.
struct TrialWrite {
  const char* name;
  std::function<Status(Storage&, std::uint32_t trial_id)> write;
};
const TrialWrite kTrialWrites[] = {
    {"set_trial_param", [](Storage& s, std::uint32_t id) { return s.set_trial_param(id, "x", kUnit, 0.5); }},
    {"set_trial_state_values",
     [](Storage& s, std::uint32_t id) { return s.set_trial_state_values(id, TrialStateValues::complete({7})); }},
    {"set_trial_intermediate_values",
     [](Storage& s, std::uint32_t id) {
       return s.set_trial_intermediate_values(id, {{1, 0.5}});
     }},
    {"set_trial_attrs",
     [](Storage& s, std::uint32_t id) {
       return s.set_trial_attrs(id, {{AttrKey::user("k"), "v"}}, false);
     }},
};

// That a write was refused as one into trial `id`, number `number`, which is gone.
void expect_gone(const Status& written, std::uint32_t id, std::uint32_t number) {
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::kTrialNotFound);
  const std::string named = "Trial " + std::to_string(id) + " (number " + std::to_string(number) + " of ";
  EXPECT_NE(written.error().message().find(named), std::string::npos) << written.error().message();
}

// The trials of the study as the storage shows them: one line per slot, every field of the record.
std::vector<std::string> shown(Storage& storage, std::uint32_t study_id) {
  std::vector<std::string> lines;
  auto trials = storage.get_trials(study_id);
  if (!trials) return {"error: " + trials.error().to_string()};
  for (const auto& slot : **trials) {
    if (!slot) {
      lines.push_back("empty");
      continue;
    }
    const PersistedTrial& t = *slot;
    std::string line = "#" + std::to_string(t.number) + " id=" + std::to_string(t.trial_id) + " " +
                       std::string(trial_state_name(t.state.state()));
    if (t.state.is_complete()) {
      for (double v : t.state.values()) line += " value=" + std::to_string(v);
    }
    for (const auto& [name, value] : t.params) line += " " + std::string(name) + "=" + std::to_string(value);
    line += " distributions=" + std::to_string(t.distributions.size());
    std::map<std::uint32_t, double> steps(t.intermediate_values.begin(), t.intermediate_values.end());
    for (const auto& [step, value] : steps) line += " step" + std::to_string(step) + "=" + std::to_string(value);
    std::map<std::string, std::string> attrs;
    for (const auto& [key, value] : t.attrs) attrs[std::string(key.name.as_str())] = value;
    for (const auto& [key, value] : attrs) line += " " + key + ":" + value;
    line += " start=" + t.datetime_start.text().value_or("-") + " end=" + t.datetime_complete.text().value_or("-");
    lines.push_back(std::move(line));
  }
  return lines;
}

// The id of the study of that name, as the storage lists it.
Result<std::uint32_t> load_study_id(Storage& storage, const std::string& name) {
  auto studies = storage.get_studies();
  if (!studies) return studies.error();
  for (const PersistedStudy& study : **studies) {
    if (study.study_name == name) return study.study_id;
  }
  return Error(ErrorKind::kStudyNotFound);
}

// What a write case starts from: a study with a running trial (holding a parameter), a waiting one and a
// complete one, and a second study.
struct Fixture {
  std::uint32_t study = 0;
  std::uint32_t other_study = 0;
  std::uint32_t running = 0;
  std::uint32_t waiting = 0;
  std::uint32_t complete = 0;
};

Fixture set_up(Storage& s) {
  Fixture f;
  f.study = (*s.create_new_study("s", {Direction::kMinimize}))->study_id;
  f.other_study = (*s.create_new_study("other", {Direction::kMinimize}))->study_id;
  f.complete = (*s.create_new_trial(f.study))->trial_id;
  EXPECT_TRUE(s.set_trial_param(f.complete, "x", kUnit, 0.75));
  EXPECT_TRUE(s.set_trial_state_values(f.complete, TrialStateValues::complete({2.5})));
  f.running = (*s.create_new_trial(f.study))->trial_id;
  EXPECT_TRUE(s.set_trial_param(f.running, "x", kUnit, 0.25));
  PersistedTrial waiting = PersistedTrial::make(0, f.study, 0);
  waiting.state = TrialStateValues::waiting();
  f.waiting = (*s.create_new_trial_from_template(f.study, waiting))->trial_id;
  return f;
}

// Every write of the storage, each run twice: alone, and after another connection committed a trial of the
// study. Afterwards the copy must show what a new storage reads from the file. A write whose own effect
// the copy does not mirror (a time the backend stamps) and that kept the copy's version would leave the
// copy without it, since this process's own commits do not move the version; a write that took up a
// version read after the other connection's commit would hide that commit.
TEST(CachedStorageVersionTest, EveryWriteLeavesTheCopyAsTheFileReads) {
  struct Case {
    const char* name;
    bool apply_discard;
    std::function<Status(Storage&, const Fixture&)> write;
  };
  const Case cases[] = {
      {"create_new_study", false,
       [](Storage& s, const Fixture&) {
         auto study = s.create_new_study("new", {Direction::kMaximize});
         return study ? ok_status() : study.error();
       }},
      {"delete_study", false, [](Storage& s, const Fixture& f) { return s.delete_study(f.other_study); }},
      {"create_new_trial", false,
       [](Storage& s, const Fixture& f) {
         auto trial = s.create_new_trial(f.study);
         return trial ? ok_status() : trial.error();
       }},
      {"create_new_trial_from_template", false,
       [](Storage& s, const Fixture& f) {
         PersistedTrial done = PersistedTrial::make(0, f.study, 0);
         done.state = TrialStateValues::complete({1.5});
         done.params.emplace("x", 0.5);
         done.distributions.emplace("x", kUnit);
         done.intermediate_values[2] = 0.125;
         done.attrs[AttrKey::user("copied")] = "yes";
         done.datetime_start.emplace("2026-01-02 03:04:05.000006");
         auto trial = s.create_new_trial_from_template(f.study, done);
         return trial ? ok_status() : trial.error();
       }},
      {"set_trial_param", false,
       [](Storage& s, const Fixture& f) {
         return s.set_trial_param(f.running, "y", IntDistribution{0, 9, 1, false}, 4);
       }},
      {"set_trial_state_values_complete", false,
       [](Storage& s, const Fixture& f) {
         return s.set_trial_state_values(f.running, TrialStateValues::complete({0.5}));
       }},
      {"set_trial_state_values_pruned", false,
       [](Storage& s, const Fixture& f) { return s.set_trial_state_values(f.running, TrialStateValues::pruned()); }},
      {"set_trial_state_values_fail", false,
       [](Storage& s, const Fixture& f) { return s.set_trial_state_values(f.running, TrialStateValues::fail()); }},
      {"set_trial_state_values_running", false,
       [](Storage& s, const Fixture& f) { return s.set_trial_state_values(f.waiting, TrialStateValues::running()); }},
      {"set_trial_state_values_waiting", false,
       [](Storage& s, const Fixture& f) { return s.set_trial_state_values(f.running, TrialStateValues::waiting()); }},
      {"set_trial_intermediate_values", false,
       [](Storage& s, const Fixture& f) {
         return s.set_trial_intermediate_values(f.running, {{3, 0.25}});
       }},
      {"set_study_attrs", false,
       [](Storage& s, const Fixture& f) {
         return s.set_study_attrs(f.study, {{AttrKey::user("k"), "v"}}, false);
       }},
      {"set_trial_attrs", false,
       [](Storage& s, const Fixture& f) {
         return s.set_trial_attrs(f.running, {{AttrKey::user("k"), "v"}}, false);
       }},
      {"set_category_labels", false,
       [](Storage& s, const Fixture& f) {
         return s.set_category_labels(f.study, "c", {CategoryLabel::from_string("a"), CategoryLabel::from_string("b")});
       }},
      {"discard_trials", false,
       [](Storage& s, const Fixture& f) {
         return s.discard_trials({f.complete, f.running});
       }},
      {"discard_trials_applied", true,
       [](Storage& s, const Fixture& f) {
         return s.discard_trials({f.complete, f.running});
       }},
  };
  for (const Case& c : cases) {
    for (bool other_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (other_first ? ", another connection committing first" : ", alone"));
      TempDir dir;
      const std::string path = dir.file("s.db");
      // Made by another storage, so that the storage under test writes nothing but the case's write.
      const Fixture f = set_up(*open(path, c.apply_discard)->write());
      SharedStorage storage = open(path, c.apply_discard);
      auto held = storage->write();
      ASSERT_TRUE(held);
      ASSERT_TRUE(held->get_trials(f.study));
      if (other_first) {
        auto other = SQLite3Storage::new_with_option(path, c.apply_discard);
        ASSERT_TRUE(other);
        ASSERT_TRUE((*other)->create_new_trial(f.study));
      }
      Status written = c.write(*held, f);
      ASSERT_TRUE(written) << written.error().to_string();
      SharedStorage fresh = open(path, c.apply_discard);
      EXPECT_EQ(shown(*held, f.study), shown(*fresh->write(), f.study));
    }
  }
}

// A study deleted elsewhere and made again under the same name, where SQLite hands the same ids out again
// to the study and its trials, is read as new: the copy of its trials, their locations and its category
// labels from before go. Made again by another program (the labels stand only in the documents) or by
// another storage (they are stored as attributes), with as many, more or fewer trials.
TEST(CachedStorageRefreshTest, StudyMadeAgainElsewhereIsReadAsNew) {
  using testing_fakes::ForeignTrial;
  const char* old_choices = R"(["a", "b", "z"])";
  const char* new_choices = R"(["x", "y", "z"])";
  const std::vector<ForeignTrial> before = {{"COMPLETE", old_choices, "2026-01-01 10:00:00.000001", 1},
                                            {"COMPLETE", old_choices, "2026-01-01 10:00:01.000001", 1},
                                            {"RUNNING", old_choices, "2026-01-01 10:00:02.000001"}};
  // Another storage makes the study again with `n` complete trials, the labels stored with it.
  auto made_by_storage = [&](const std::string& path, std::size_t n) {
    SharedStorage other = open(path, false);
    auto s = other->write();
    ASSERT_TRUE(s->delete_study(std::stoul(testing_fakes::RawDb(path).one("SELECT study_id FROM studies"))));
    const std::uint32_t study = (*s->create_new_study("s", {Direction::kMinimize}))->study_id;
    ASSERT_TRUE(s->set_category_labels(
        study, "c",
        {CategoryLabel::from_string("x"), CategoryLabel::from_string("y"), CategoryLabel::from_string("z")}));
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t trial = (*s->create_new_trial(study))->trial_id;
      ASSERT_TRUE(s->set_trial_param(trial, "c", CategoricalDistribution{3}, 0));
      ASSERT_TRUE(s->set_trial_state_values(trial, TrialStateValues::complete({2})));
    }
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make_again;
  };
  const Case cases[] = {
      {"by_another_program",
       [&](const std::string& path) {
         testing_fakes::RawDb other(path);
         testing_fakes::delete_foreign_study(other, "s");
         testing_fakes::write_foreign_study(other, "s",
                                            {{"COMPLETE", new_choices, "2026-01-01 11:00:00.000001", 2},
                                             {"COMPLETE", new_choices, "2026-01-01 11:00:01.000001", 2},
                                             {"RUNNING", new_choices, "2026-01-01 11:00:02.000001"}});
       }},
      {"by_another_program_with_more_trials",
       [&](const std::string& path) {
         testing_fakes::RawDb other(path);
         testing_fakes::delete_foreign_study(other, "s");
         std::vector<ForeignTrial> trials(5, {"COMPLETE", new_choices, "2026-01-01 11:00:00.000001", 2});
         testing_fakes::write_foreign_study(other, "s", trials);
       }},
      {"by_another_program_with_fewer_trials",
       [&](const std::string& path) {
         testing_fakes::RawDb other(path);
         testing_fakes::delete_foreign_study(other, "s");
         testing_fakes::write_foreign_study(other, "s", {{"COMPLETE", new_choices, "2026-01-01 11:00:00.000001", 2}});
       }},
      {"by_another_storage", [&](const std::string& path) { made_by_storage(path, 3); }},
  };
  const std::vector<CategoryLabel> old_labels = {CategoryLabel::from_string("a"), CategoryLabel::from_string("b"),
                                                 CategoryLabel::from_string("z")};
  const std::vector<CategoryLabel> new_labels = {CategoryLabel::from_string("x"), CategoryLabel::from_string("y"),
                                                 CategoryLabel::from_string("z")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("s.db");
    SharedStorage storage = open(path, false);
    {
      testing_fakes::RawDb other(path);
      testing_fakes::write_foreign_study(other, "s", before);
    }
    auto held = storage->write();
    const std::uint32_t study = (*load_study_id(*held, "s"));
    const std::string first_trial = testing_fakes::RawDb(path).one("SELECT MIN(trial_id) FROM trials");
    ASSERT_EQ(held->get_trials(study).value()->size(), 3u);
    EXPECT_EQ(held->get_category_labels(study, "c", 3).value(), old_labels);
    const std::uint32_t running = (*held->get_trial_id_from_study_id_trial_number(study, 2));

    c.make_again(path);
    ASSERT_EQ(*load_study_id(*held, "s"), study);
    ASSERT_EQ(testing_fakes::RawDb(path).one("SELECT MIN(trial_id) FROM trials"), first_trial);

    SharedStorage fresh = open(path, false);
    EXPECT_EQ(shown(*held, study), shown(*fresh->write(), study));
    EXPECT_EQ(held->get_category_labels(study, "c", 3).value(), new_labels);
    EXPECT_EQ(held->get_study(study).value()->attrs.at(AttrKey::system("category_labels:c:0")), "s:x");
    // A trial id of the old study is the new study's trial of that id, or none.
    auto again = held->get_trial(running);
    auto now = fresh->write()->get_trial(running);
    EXPECT_EQ(again.ok(), now.ok());
    if (again && now) {
      EXPECT_EQ((*again)->number, (*now)->number);
      EXPECT_EQ((*again)->datetime_start, (*now)->datetime_start);
    }
  }
}

// A write to a trial id of a study made again elsewhere, met before any read finds the study made again:
// the id names another trial now, so the write is refused as one to a trial that is gone, writes nothing,
// and is refused again after the copy has read the study anew, which shows the study as the file holds
// it. The old study's running trial is number 2; the id is the new study's
// running trial number 0.
TEST(CachedStorageRefreshTest, WriteToAStudyMadeAgainElsewhere) {
  using testing_fakes::ForeignTrial;
  const char* choices = R"(["a", "b"])";
  for (const TrialWrite& c : kTrialWrites) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("s.db");
    testing_fakes::RawDb other(path);
    SharedStorage storage = open(path, false);
    testing_fakes::write_foreign_study(other, "s",
                                       {{"COMPLETE", choices, "2026-01-01 10:00:00.000001", 1},
                                        {"COMPLETE", choices, "2026-01-01 10:00:01.000001", 1},
                                        {"RUNNING", choices, "2026-01-01 10:00:02.000001"}});
    auto held = storage->write();
    const std::uint32_t study = *load_study_id(*held, "s");
    const TrialSlots* old_slots = *held->get_trials(study);
    const PersistedTrial* old_first = &*old_slots->front();
    const std::uint32_t id = *held->get_trial_id_from_study_id_trial_number(study, 2);

    testing_fakes::delete_foreign_study(other, "s");
    other.exec("INSERT INTO studies (study_name) VALUES ('filler')");  // the study's id comes next
    testing_fakes::write_foreign_study(other, "t",
                                       {{"COMPLETE", choices, "2026-01-01 11:00:00.000001", 2},
                                        {"COMPLETE", choices, "2026-01-01 11:00:01.000001", 2}});
    testing_fakes::write_foreign_study(other, "s", {{"RUNNING", choices, "2026-01-01 11:00:02.000001"}});
    ASSERT_EQ(other.one("SELECT number FROM trials WHERE trial_id = " + std::to_string(id)), "0");

    SharedStorage fresh = open(path, false);
    const std::uint32_t now = *load_study_id(*fresh->write(), "s");
    const std::vector<std::string> stored = shown(*fresh->write(), now);
    for (const char* attempt : {"first", "after a read"}) {
      SCOPED_TRACE(attempt);
      expect_gone(c.write(*held, id), id, 2);
      EXPECT_EQ(shown(*fresh->write(), now), stored);
      EXPECT_EQ(shown(*held, now), stored);
    }
    EXPECT_EQ(shown(*held, study), shown(*fresh->write(), study));
    // What the caller took before, under the same lock, is still there to read.
    EXPECT_EQ(old_slots->size(), 3u);
    EXPECT_EQ(old_first->datetime_start, "2026-01-01 10:00:00.000001");
  }
}

// A study made again elsewhere whose waiting trial took the id of a trial held running before, as a worker
// that read the study finds it when it takes the id from a shared queue: a write meant for the trial held
// before is refused, while a start acts on the trial as stored, and the run it starts is this process's:
// every write of it goes through.
TEST(CachedStorageRefreshTest, AWaitingTrialThatTookAnIdIsStartedAndRunUnderIt) {
  const char* choices = R"(["a", "b"])";
  TempDir dir;
  const std::string path = dir.file("s.db");
  testing_fakes::RawDb other(path);
  SharedStorage storage = open(path, false);
  testing_fakes::write_foreign_study(
      other, "s",
      {{"COMPLETE", choices, "2026-01-01 10:00:00.000001", 1}, {"RUNNING", choices, "2026-01-01 10:00:01.000001"}});
  auto held = storage->write();
  const std::uint32_t study = *load_study_id(*held, "s");
  const std::uint32_t id = *held->get_trial_id_from_study_id_trial_number(study, 1);
  testing_fakes::delete_foreign_study(other, "s");
  testing_fakes::write_foreign_study(other, "t", {{"COMPLETE", choices, "2026-01-01 11:00:00.000001", 2}});
  testing_fakes::write_foreign_study(other, "s", {{"WAITING", choices, "2026-01-01 11:00:01.000001"}});
  ASSERT_EQ(other.one("SELECT number || ' ' || state FROM trials WHERE trial_id = " + std::to_string(id)), "0 WAITING");

  expect_gone(held->set_trial_attrs(id, {{AttrKey::user("k"), "v"}}, false), id, 1);
  ASSERT_EQ((*held->get_trial(id))->state, TrialStateValues::waiting());
  ASSERT_TRUE(held->set_trial_state_values(id, TrialStateValues::running()));
  for (std::size_t k : {0, 2, 3, 1}) {  // the state last, or the others would find the trial finished
    SCOPED_TRACE(kTrialWrites[k].name);
    Status written = kTrialWrites[k].write(*held, id);
    EXPECT_TRUE(written) << written.error().to_string();
  }
  EXPECT_EQ(other.one("SELECT state FROM trials WHERE trial_id = " + std::to_string(id)), "COMPLETE");
  SharedStorage fresh = open(path, false);
  const std::uint32_t now = *load_study_id(*fresh->write(), "s");
  EXPECT_EQ(shown(*held, now), shown(*fresh->write(), now));
}

// Another process on the file, forked before the test opens anything, so that it shares no connection and
// no lock with the test: it runs its writes one at a time, each when the test asks for it.
class OtherProcess {
 public:
  explicit OtherProcess(std::vector<std::function<Status()>> writes)
      : child_([&](int commands, int replies) -> int {
          for (unsigned char k; read(commands, &k, 1) == 1;) {
            Status status = k < writes.size() ? writes[k]() : Status(Error(ErrorKind::kUnexpected, "no such write"));
            if (!status) fprintf(stderr, "write %d of the other process: %s\n", k, status.error().to_string().c_str());
            if (write(replies, status ? "o" : "f", 1) != 1) return 1;
          }
          return 0;
        }) {}

  // Has the other process run write `k`; true once it has, and it succeeded.
  bool run(std::size_t k) {
    return child_.send(static_cast<char>(static_cast<unsigned char>(k))) && child_.receive() == 'o';
  }

 private:
  test_processes::PipedChild child_;
};

// What another process does to study "s" of the file, by storage or as another program writes rows.
enum Foreign : std::size_t {
  kFloatX,  // a complete trial with x in Float [0, 1], the study made when missing
  kIntXUnchecked,  // a complete trial with x in Int [0, 1], written as rows, checked against nothing
  kMadeAgainWithIntX,  // the study deleted, made again under its id, with a complete trial with x in Int [0, 1]
  kStartTrial,  // a running trial without parameters
  kFloatXInStarted,  // x in Float [0, 1] in that running trial, which stays running
};

// A parameter another process recorded, however this process comes to read it, fixes the parameter's kind
// for this process's writes as its own would: an incompatible distribution is refused and nothing is
// written; a compatible one is taken. Of two incompatible ones that other programs left in the file, the
// first read stands and the study stays usable. A study made again elsewhere brings its own.
TEST(CachedStorageDistributionTest, AnotherProcessRecordedFixesTheKind) {
  const Distribution kInt = IntDistribution{0, 1, 1, false};
  const Distribution kWider = FloatDistribution{0, 2, std::nullopt, false};
  enum Own { kNothing, kAdded, kSuggested };  // kAdded: a complete trial added whole
  struct Case {
    const char* name;
    bool apply_discard;  // the refresh before the write goes apart from it
    std::vector<Foreign> before;  // before this process opens the file
    Own own;  // what this process records of x first
    std::vector<Foreign> while_open;  // after this process has read the study, before its trial starts
    std::vector<Foreign> while_running;  // while this process's trial runs, before it takes x
    Distribution refused;
    Distribution taken;
  };
  const Case cases[] = {
      {"written_while_the_trial_runs", false, {}, kNothing, {}, {kFloatX}, kInt, kWider},
      {"written_while_the_trial_runs_discards_apply", true, {}, kNothing, {}, {kFloatX}, kInt, kWider},
      {"written_before_the_file_was_opened", false, {kFloatX}, kNothing, {}, {}, kInt, kWider},
      {"written_before_this_trial_started", false, {}, kNothing, {kFloatX}, {}, kInt, kWider},
      {"taken_by_a_trial_read_while_running", false, {kStartTrial}, kNothing, {}, {kFloatXInStarted}, kInt, kWider},
      {"incompatible_rows_of_another_program_after_it",
       false,
       {kFloatX, kIntXUnchecked},
       kNothing,
       {},
       {},
       kInt,
       kWider},
      {"added_whole_here", false, {}, kAdded, {}, {}, kInt, kWider},
      {"study_made_again_elsewhere", false, {}, kSuggested, {kMadeAgainWithIntX}, {}, kUnit, kInt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("s.db");
    std::optional<std::uint32_t> started;  // the other process's running trial, in its own memory
    auto in_study = [&](auto&& body) -> Status {
      auto storage = open_sqlite3_storage(path, true, false);
      if (!storage) return storage.error();
      auto s = (*storage)->write();
      auto study = load_study_id(*s, "s");
      if (!study) {
        auto made = s->create_new_study("s", {Direction::kMinimize});
        if (!made) return made.error();
        study = (*made)->study_id;
      }
      return body(*s, *study);
    };
    auto complete_with_x = [](Storage& s, std::uint32_t study, const Distribution& d) -> Status {
      auto trial = s.create_new_trial(study);
      if (!trial) return trial.error();
      const std::uint32_t id = (*trial)->trial_id;
      if (auto status = s.set_trial_param(id, "x", d, 1); !status) return status;
      return s.set_trial_state_values(id, TrialStateValues::complete({1}));
    };
    OtherProcess other({
        [&] { return in_study([&](Storage& s, std::uint32_t study) { return complete_with_x(s, study, kUnit); }); },
        [&]() -> Status {
          testing_fakes::RawDb db(path);
          const std::string study = "(SELECT study_id FROM studies WHERE study_name = 's')";
          const std::string sql =
              "BEGIN; INSERT INTO trials (number, study_id, state, datetime_start, datetime_complete) VALUES ("
              "(SELECT COUNT(*) FROM trials WHERE study_id = " +
              study + "), " + study +
              ", 'COMPLETE', '2026-01-01 10:00:00', '2026-01-01 10:00:01');"
              "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES "
              "(last_insert_rowid(), 'x', 1, '{\"name\": \"IntDistribution\", \"attributes\": {\"low\": 0, "
              "\"high\": 1, \"step\": 1, \"log\": false}}');"
              "INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES "
              "((SELECT MAX(trial_id) FROM trials), 0, 1, 'FINITE'); COMMIT;";
          if (sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return Error(ErrorKind::kStorageError, sqlite3_errmsg(db.handle()));
          }
          return ok_status();
        },
        [&] {
          return in_study([&](Storage& s, std::uint32_t study) -> Status {
            if (auto status = s.delete_study(study); !status) return status;
            auto made = s.create_new_study("s", {Direction::kMinimize});
            if (!made) return made.error();
            if ((*made)->study_id != study) return Error(ErrorKind::kUnexpected, "the study got another id");
            return complete_with_x(s, study, kInt);
          });
        },
        [&] {
          return in_study([&](Storage& s, std::uint32_t study) -> Status {
            auto trial = s.create_new_trial(study);
            if (!trial) return trial.error();
            started = (*trial)->trial_id;
            return ok_status();
          });
        },
        [&] { return in_study([&](Storage& s, std::uint32_t) { return s.set_trial_param(*started, "x", kUnit, 1); }); },
    });
    for (Foreign write : c.before) ASSERT_TRUE(other.run(write));

    SharedStorage storage = open(path, c.apply_discard);
    auto held = storage->write();
    auto study = load_study_id(*held, "s");
    if (!study) study = (*held->create_new_study("s", {Direction::kMinimize}))->study_id;
    ASSERT_TRUE(held->get_trials(*study));
    if (c.own == kAdded) {
      PersistedTrial added = PersistedTrial::make(0, *study, 0);
      added.state = TrialStateValues::complete({1});
      added.params.emplace("x", 1);
      added.distributions.emplace("x", kUnit);
      ASSERT_TRUE(held->create_new_trial_from_template(*study, added));
    } else if (c.own == kSuggested) {
      ASSERT_TRUE(complete_with_x(*held, *study, kUnit));
    }
    for (Foreign write : c.while_open) ASSERT_TRUE(other.run(write));
    auto trial = held->create_new_trial(*study);
    ASSERT_TRUE(trial) << trial.error().to_string();
    const std::uint32_t id = (*trial)->trial_id;
    for (Foreign write : c.while_running) ASSERT_TRUE(other.run(write));

    Status refused = held->set_trial_param(id, "x", c.refused, 0);
    EXPECT_EQ(refused ? "taken" : std::string(error_kind_name(refused.error().kind())), "IncompatibleDistribution");
    const std::string written = "SELECT COUNT(*) FROM trial_params WHERE trial_id = " + std::to_string(id);
    EXPECT_EQ(testing_fakes::RawDb(path).one(written), "0");
    Status taken = held->set_trial_param(id, "x", c.taken, 0);
    EXPECT_TRUE(taken) << taken.error().to_string();
    EXPECT_EQ(testing_fakes::RawDb(path).one(written), "1");
  }
}

// A study deleted and put back from a copy of the file while this process runs a trial of it: SQLite hands
// the study and its trials their ids again, and the finished trials' rows are those this process read. Then
// another process runs trials of the study put back, whose ids are those of this process's later trials.
// A write of this process into its running trial, however it comes, is refused as one into a trial that is
// gone, and again when tried once more (as a failed objective's trial is told failed); the other process's
// trials keep its values, its tell included; and the next read shows the study as the file holds it.
TEST(CachedStorageRefreshTest, StudyPutBackFromACopyUnderARunningTrial) {
  struct Case {
    const char* name;
    std::function<Status(Storage&, std::uint32_t study, std::uint32_t trial_id)> write;
  };
  const Case cases[] = {
      {"tell_by_number",  // as the study's tell finds the trial: a read of the study first
       [](Storage& s, std::uint32_t study, std::uint32_t) {
         auto id = s.get_trial_id_from_study_id_trial_number(study, 8);
         if (!id) return Status(id.error());
         return s.set_trial_state_values(*id, TrialStateValues::complete({999}));
       }},
      {"state_by_id",  // no read of the study before the write
       [](Storage& s, std::uint32_t, std::uint32_t id) {
         return s.set_trial_state_values(id, TrialStateValues::complete({999}));
       }},
      {"param", [](Storage& s, std::uint32_t, std::uint32_t id) { return s.set_trial_param(id, "y", kUnit, 0.5); }},
      {"intermediate_value",
       [](Storage& s, std::uint32_t, std::uint32_t id) {
         return s.set_trial_intermediate_values(id, {{1, 0.5}});
       }},
      {"attribute",
       [](Storage& s, std::uint32_t, std::uint32_t id) {
         return s.set_trial_attrs(id, {{AttrKey::user("k"), "\"A\""}}, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("s.db");
    const std::string copy = dir.file("copy.db");
    // The other process: runs whole trials valued 200 + number, or starts one and tells it later.
    std::optional<SharedStorage> other_storage;
    std::optional<std::uint32_t> started;
    auto in_other = [&](auto&& body) -> Status {
      if (!other_storage) {
        auto opened = open_sqlite3_storage(path, false, false);
        if (!opened) return opened.error();
        other_storage = *opened;
      }
      auto s = (*other_storage)->write();
      auto study = load_study_id(*s, "s");
      if (!study) return study.error();
      return body(*s, *study);
    };
    auto start = [](Storage& s, std::uint32_t study) -> Result<std::uint32_t> {
      auto trial = s.create_new_trial(study);
      if (!trial) return trial.error();
      const std::uint32_t id = (*trial)->trial_id;
      if (auto status = s.set_trial_param(id, "x", kUnit, 0.25); !status) return status.error();
      return id;
    };
    auto finish = [](Storage& s, std::uint32_t id, double base) {
      auto number = s.get_trial_number_from_id(id);
      if (!number) return Status(number.error());
      return s.set_trial_state_values(id, TrialStateValues::complete({base + *number}));
    };
    enum { kRunTrial, kStartTrial, kTellStarted };
    OtherProcess other({
        [&] {
          return in_other([&](Storage& s, std::uint32_t study) -> Status {
            auto id = start(s, study);
            return id ? finish(s, *id, 200) : Status(id.error());
          });
        },
        [&] {
          return in_other([&](Storage& s, std::uint32_t study) -> Status {
            auto id = start(s, study);
            if (!id) return id.error();
            started = *id;
            return ok_status();
          });
        },
        [&] { return in_other([&](Storage& s, std::uint32_t) { return finish(s, *started, 200); }); },
    });

    SharedStorage storage = open(path, false);
    auto held = storage->write();
    const std::uint32_t study = (*held->create_new_study("s", {Direction::kMinimize}))->study_id;
    std::vector<std::uint32_t> ids;
    for (int n = 0; n < 9; ++n) {
      if (n == 5) testing_fakes::RawDb(path).exec("VACUUM INTO '" + copy + "'");
      auto id = start(*held, study);
      ASSERT_TRUE(id) << id.error().to_string();
      ids.push_back(*id);
      if (n < 8) {
        ASSERT_TRUE(finish(*held, *id, 100));
      }
    }
    ASSERT_EQ(held->get_trials(study).value()->size(), 9u);

    // Put back from the copy, as copying the study does: the same rows, under the same ids.
    {
      SharedStorage from = open(copy, false);
      SharedStorage into = open(path, false);
      auto source = from->write();
      auto target = into->write();
      ASSERT_TRUE(target->delete_study(study));
      ASSERT_EQ((*target->create_new_study("s", {Direction::kMinimize}))->study_id, study);
      for (const auto& slot : *source->get_trials(study).value()) {
        auto made = target->create_new_trial_from_template(study, *slot);
        ASSERT_TRUE(made) << made.error().to_string();
        ASSERT_EQ((*made)->trial_id, ids[slot->number]);
      }
    }
    for (int n = 5; n < 8; ++n) ASSERT_TRUE(other.run(kRunTrial));
    ASSERT_TRUE(other.run(kStartTrial));
    testing_fakes::RawDb raw(path);
    ASSERT_EQ(raw.one("SELECT number FROM trials WHERE trial_id = " + std::to_string(ids[8])), "8");

    for (const char* attempt : {"write", "tell failed after it"}) {
      SCOPED_TRACE(attempt);
      Status written = std::string(attempt) == "write" ? c.write(*held, study, ids[8])
                                                       : held->set_trial_state_values(ids[8], TrialStateValues::fail());
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), ErrorKind::kTrialNotFound);
      EXPECT_NE(written.error().message().find("Trial " + std::to_string(ids[8]) + " (number 8 of "), std::string::npos)
          << written.error().message();
    }
    EXPECT_TRUE(other.run(kTellStarted));
    EXPECT_EQ(raw.rows("SELECT t.number, t.state, v.value FROM trials AS t LEFT JOIN trial_values AS v ON "
                       "v.trial_id = t.trial_id ORDER BY t.number"),
              (std::vector<std::vector<std::string>>{{"0", "COMPLETE", "100.0"},
                                                     {"1", "COMPLETE", "101.0"},
                                                     {"2", "COMPLETE", "102.0"},
                                                     {"3", "COMPLETE", "103.0"},
                                                     {"4", "COMPLETE", "104.0"},
                                                     {"5", "COMPLETE", "205.0"},
                                                     {"6", "COMPLETE", "206.0"},
                                                     {"7", "COMPLETE", "207.0"},
                                                     {"8", "COMPLETE", "208.0"}}));
    EXPECT_EQ(raw.rows("SELECT param_name, COUNT(*) FROM trial_params GROUP BY param_name"),
              (std::vector<std::vector<std::string>>{{"x", "9"}}));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM trial_intermediate_values"), "0");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM trial_user_attributes"), "0");
    SharedStorage fresh = open(path, false);
    EXPECT_EQ(shown(*held, study), shown(*fresh->write(), study));
  }
}

// A trial made whose placing read fails is told failed, but only in its own row: when the read after the
// create finds another trial under the new id, that trial is left as it is. Another program's trigger
// stands in for a process that, between the create and the read, put the study back with another trial
// under the id (another start) and left two trials under one number, so that the read fails.
TEST(CachedStorageRefreshTest, CreatedTrialWhosePlacingReadFailsIsFailedOnlyInItsRow) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  SharedStorage storage = open(path, false);
  auto held = storage->write();
  const std::uint32_t study = (*held->create_new_study("s", {Direction::kMinimize}))->study_id;
  testing_fakes::RawDb other(path);
  other.exec("INSERT INTO trials (number, study_id, state, datetime_start) VALUES (0, " + std::to_string(study) +
             ", 'RUNNING', '2026-01-01 10:00:00.000001')");
  other.exec(
      "CREATE TRIGGER put_back AFTER INSERT ON trials BEGIN "
      "UPDATE trials SET datetime_start = '2026-01-01 10:00:01.000001' WHERE trial_id = NEW.trial_id; "
      "INSERT INTO trials (number, study_id, state, datetime_start) VALUES (NEW.number, NEW.study_id, 'RUNNING', "
      "'2026-01-01 10:00:02.000001'); END");
  auto created = held->create_new_trial(study);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().message().find("is held by two trials"), std::string::npos) << created.error().message();
  EXPECT_EQ(other.rows("SELECT number, state, datetime_start FROM trials ORDER BY trial_id"),
            (std::vector<std::vector<std::string>>{{"0", "RUNNING", "2026-01-01 10:00:00.000001"},
                                                   {"1", "RUNNING", "2026-01-01 10:00:01.000001"},
                                                   {"1", "RUNNING", "2026-01-01 10:00:02.000001"}}));
}

// Whose trial a row is, when a trial is put back to waiting and started again as an operator puts a dead
// worker's trial back in the queue: a process writes into the run it started while the trial still runs
// under it; once it is put back by another process (and maybe started again there), that process is
// refused, again when it tries once more, and writes nothing; any other process (one that only read the
// trial, or whose own put back ended its run) acts on the trial as stored, and a start makes the run its
// own.
TEST(CachedStorageRefreshTest, TrialPutBackToWaitingAndStartedAgain) {
  enum Where { kHere, kElsewhere, kNobody };
  enum Outcome { kWritten, kStartedAgain, kPutBack };
  struct Case {
    const char* name;
    Where ran;  // who created the trial running (elsewhere: this process only reads it)
    Where put_back;
    Where started_again;
    Outcome outcome;
  };
  const Case cases[] = {
      {"run_put_back_and_started_again_here", kHere, kHere, kHere, kWritten},
      {"put_back_elsewhere_started_again_here", kHere, kElsewhere, kHere, kWritten},
      {"own_put_back_then_started_elsewhere", kHere, kHere, kElsewhere, kWritten},
      {"put_back_and_started_again_elsewhere", kHere, kElsewhere, kElsewhere, kStartedAgain},
      {"put_back_elsewhere_not_started_again", kHere, kElsewhere, kNobody, kPutBack},
      {"read_here_put_back_and_started_again_elsewhere", kElsewhere, kElsewhere, kElsewhere, kWritten},
      {"read_here_put_back_elsewhere_started_again_here", kElsewhere, kElsewhere, kHere, kWritten},
  };
  for (const TrialWrite& w : kTrialWrites) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + " " + c.name);
      TempDir dir;
      const std::string path = dir.file("s.db");
      // The other process finds trial 0 of the study as a worker takes a queued trial: it reads it first.
      auto in_other = [&](std::optional<TrialStateValues> state_values) -> Status {
        SharedStorage other_storage = open(path, false);
        auto s = other_storage->write();
        auto study = load_study_id(*s, "s");
        if (!study) return study.error();
        if (!state_values) {
          auto made = s->create_new_trial(*study);
          return made ? ok_status() : Status(made.error());
        }
        auto id = s->get_trial_id_from_study_id_trial_number(*study, 0);
        if (!id) return id.error();
        if (auto trial = s->get_trial(*id); !trial) return trial.error();
        return s->set_trial_state_values(*id, std::move(*state_values));
      };
      enum { kCreate, kPutBack, kStartAgain, kTell };
      OtherProcess other({
          [&] { return in_other(std::nullopt); },
          [&] { return in_other(TrialStateValues::waiting()); },
          [&] { return in_other(TrialStateValues::running()); },
          [&] { return in_other(TrialStateValues::complete({200})); },
      });

      SharedStorage storage = open(path, false);
      auto held = storage->write();
      const std::uint32_t study = (*held->create_new_study("s", {Direction::kMinimize}))->study_id;
      if (c.ran == kHere) {
        const std::uint32_t made = (*held->create_new_trial(study))->trial_id;
        ASSERT_TRUE(held->set_trial_param(made, "x", kUnit, 0.25));
      } else {
        ASSERT_TRUE(other.run(kCreate));
      }
      const std::uint32_t id = *held->get_trial_id_from_study_id_trial_number(study, 0);
      ASSERT_TRUE(held->get_trial(id));  // held as running
      if (c.put_back == kHere) {
        ASSERT_TRUE(held->set_trial_state_values(id, TrialStateValues::waiting()));
      } else {
        ASSERT_TRUE(other.run(kPutBack));
      }
      if (c.started_again == kHere) {
        ASSERT_TRUE(held->get_trial(id));
        ASSERT_TRUE(held->set_trial_state_values(id, TrialStateValues::running()));
      } else if (c.started_again == kElsewhere) {
        ASSERT_TRUE(other.run(kStartAgain));
      }

      testing_fakes::RawDb raw(path);
      if (c.outcome == kWritten) {
        Status written = w.write(*held, id);
        EXPECT_TRUE(written) << written.error().to_string();
        if (std::string(w.name) != "set_trial_state_values" && c.started_again == kHere) {
          Status told = held->set_trial_state_values(id, TrialStateValues::complete({100}));
          EXPECT_TRUE(told) << told.error().to_string();
        }
      } else {
        const std::vector<std::vector<std::string>> before =
            raw.dump({"trials", "trial_params", "trial_intermediate_values", "trial_user_attributes"});
        for (const char* attempt : {"first", "again"}) {
          SCOPED_TRACE(attempt);
          Status written = w.write(*held, id);
          expect_gone(written, id, 0);
          const char* said = c.outcome == kStartedAgain ? "was put back and started again elsewhere after this process"
                                                        : "was put back to waiting after this process";
          EXPECT_NE(written.error().message().find(said), std::string::npos) << written.error().message();
        }
        EXPECT_EQ(raw.dump({"trials", "trial_params", "trial_intermediate_values", "trial_user_attributes"}), before);
        if (c.started_again == kElsewhere) {
          EXPECT_TRUE(other.run(kTell));  // its run, and its result, stand
        }
      }
      SharedStorage fresh = open(path, false);
      EXPECT_EQ(shown(*held, study), shown(*fresh->write(), study));
    }
  }
}

}  // namespace
}  // namespace corvane
