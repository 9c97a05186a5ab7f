// The refresh of the caching storage over a real SQLite file, where the copy's version lets a refresh skip
// reading while no other connection has committed.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/cache.h"
#include "storage/sqlite3/storage.h"
#include "storage/sqlite3/test_db.h"
#include "storage/sqlite3/test_foreign_study.h"

namespace corvane {
namespace {

using testing_fakes::TempDir;

const Distribution kUnit = FloatDistribution{0, 1, std::nullopt, false};

SharedStorage open(const std::string& path, bool apply_discard) {
  auto storage = open_sqlite3_storage(path, true, apply_discard);
  EXPECT_TRUE(storage) << storage.error().to_string();
  return *storage;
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
// the write goes to the trial of that id now, as it would through a new storage, and the copy shows the
// study as the file holds it. The old study's running trial is number 2; the id is the new study's
// running trial number 0.
TEST(CachedStorageRefreshTest, WriteToAStudyMadeAgainElsewhere) {
  using testing_fakes::ForeignTrial;
  struct Case {
    const char* name;
    std::function<Status(Storage&, std::uint32_t trial_id)> write;
  };
  const Case cases[] = {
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
  const char* choices = R"(["a", "b"])";
  for (const Case& c : cases) {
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

    Status written = c.write(*held, id);
    EXPECT_TRUE(written) << written.error().to_string();
    SharedStorage fresh = open(path, false);
    const std::uint32_t now = *load_study_id(*fresh->write(), "s");
    EXPECT_EQ(shown(*held, now), shown(*fresh->write(), now));
    EXPECT_EQ(shown(*held, study), shown(*fresh->write(), study));
    // What the caller took before, under the same lock, is still there to read.
    EXPECT_EQ(old_slots->size(), 3u);
    EXPECT_EQ(old_first->datetime_start, "2026-01-01 10:00:00.000001");
  }
}

}  // namespace
}  // namespace corvane
