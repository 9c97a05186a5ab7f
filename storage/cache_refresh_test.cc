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

}  // namespace
}  // namespace corvane
