/*
 * Keeps studies and trials in an append-only journal: each change becomes one JournalLog record,
 * is appended through the backend, and the journal is then read again from the last applied line
 * and replayed into state_, from which every answer is taken. Most reads sync first, so they see
 * other workers' records; get_cached_trial and a known id in get_trial_number_from_id answer from
 * the last read. Records carry a worker id, and only a refusal of one of this worker's own records
 * is returned to the caller. runs_ holds the runs this storage started, sorted by trial id, and
 * writes to a trial check them (ensure_run_holds) after syncing and before appending.
 */
#include "storage/journal/storage.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "core/format.h"
#include "storage/cache.h"
#include "storage/journal/datetime.h"
#include "storage/json_text.h"
#include "storage/thread_and_clock.h"
#include "storage/trial_runs.h"

namespace corvane {
namespace {

// Written into the user_attr or system_attr field of an attribute record, while the attributes
// themselves go in the matching _str field.
constexpr std::string_view kAttrMarker = "{\"corvane\":null}";

// Decimal text of a value, used both in error messages and as bare numeric record fields.
std::string num(std::uint64_t value) { return std::to_string(value); }

// Ids and steps are written as bare JSON numbers, not quoted strings.
std::string u32_raw(std::uint32_t value) { return num(value); }

// The journal's state codes, which are not the core's TrialState numbers.
std::string_view state_code(TrialState state) {
  switch (state) {
    case TrialState::kRunning: return "0";
    case TrialState::kComplete: return "1";
    case TrialState::kPruned: return "2";
    case TrialState::kFail: return "3";
    case TrialState::kWaiting: return "4";
  }
  // Reached only for a value outside the listed enumerators, which falls back to the running code.
  return "0";
}

// Shared error for ids that the replay state cannot locate.
Error trial_not_in_storage(std::uint32_t trial_id) {
  return Error(ErrorKind::kTrialNotFound, "Trial not found in storage: trial_id=" + num(trial_id));
}

// The labels a categorical distribution is written with: the study's, when it has one per choice.
std::optional<std::vector<CategoryLabel>> labels_to_write(const JournalReplayState& state, std::uint32_t study_id,
                                                          std::string_view name, const Distribution& distribution) {
  // Only categorical distributions carry labels; any other kind is written without them.
  const auto* categorical = distribution.as_categorical();
  if (categorical == nullptr) return std::nullopt;
  // A study with no labels for this name yields nullopt here, which is passed on unchanged. For
  // example, 3 choices with 2 stored labels are written with no labels at all.
  auto labels = state.labels_for_param(study_id, name);
  // More or fewer labels than choices would write a document of another cardinality than the value's.
  if (labels && labels->size() != categorical->cardinality) return std::nullopt;
  return labels;
}

// Serialises the distribution to JSON and then wraps that text as a JSON string, so the record
// field holds the document as quoted text. A serialisation error is passed on.
Result<std::string> distribution_raw(const JournalReplayState& state, std::uint32_t study_id, std::string_view name,
                                     const Distribution& distribution) {
  auto labels = labels_to_write(state, study_id, name, distribution);
  auto text = distribution_to_json(distribution, labels ? &*labels : nullptr);
  if (!text) return text.error();
  return string_raw(*text);
}

}  // namespace

// The prefix is taken from the clock when the storage is built, so two storages on one thread and
// process still write under different worker ids.
JournalStorage::JournalStorage(std::unique_ptr<JournalBackend> backend, bool apply_discard)
    : state_(apply_discard), backend_(std::move(backend)), worker_id_prefix_(num(unix_nanos_now()) + "-") {}

// The constructor is private to this path: the storage is replayed from the whole journal before
// it is returned, and a failed first read destroys it and returns the error.
Result<std::unique_ptr<JournalStorage>> JournalStorage::new_with_options(std::unique_ptr<JournalBackend> backend,
                                                                         bool apply_discard) {
  std::unique_ptr<JournalStorage> storage(new JournalStorage(std::move(backend), apply_discard));
  if (auto status = storage->sync_with_backend(); !status) return status.error();
  return storage;
}

std::string JournalStorage::worker_id() const {
  // The process id is read every time: a forked child must not write under its parent's id. The id is
  // built once per thread, process and storage: every record carries it.
  struct Built {
    pid_t pid = -1;
    std::string prefix;
    std::string id;
  };
  // The cache is per thread and shared by every storage on that thread. Comparing the prefix
  // rebuilds the id when another storage asks, so alternating between two storages rebuilds it
  // each time.
  thread_local Built built;
  const pid_t pid = ::getpid();
  if (pid != built.pid || built.prefix != worker_id_prefix_) {
    // The id has the form prefix-pid-thread, where the prefix itself is the construction time plus
    // a dash.
    built.id = worker_id_prefix_ + num(static_cast<std::uint64_t>(pid)) + "-" + thread_identity();
    built.pid = pid;
    built.prefix = worker_id_prefix_;
  }
  return built.id;
}

Status JournalStorage::sync_with_backend(std::optional<std::string> me) {
  // Most reads find nothing new: the id is made only for one that does.
  std::optional<Error> own_error;
  // Reading starts at the count of lines already applied, so each record is replayed once per
  // storage.
  Status read = backend_->read_logs(state_.applied_lines(), [&](JournalLog log) -> Status {
    if (!me) me = worker_id();
    // Each log is checked against this worker's id, so a refusal of its own record can be told
    // apart from another worker's.
    Status applied = state_.apply_logs(log, *me);
    // Another worker's refused record was reported to its writer; here it only must not block reading.
    if (!applied && !own_error && log.worker_id() == *me) own_error = std::move(applied).error();
    return ok_status();
  });
  // A run that a record of this thread started is this storage's from then on.
  if (auto started = state_.take_own_run_start()) hold_run(*started);
  // A backend read error takes precedence over a refusal of this worker's own record.
  if (!read) return read;
  if (own_error) return std::move(*own_error);
  return ok_status();
}

// The log's own worker id is passed on, so the sync does not compute it again. A refusal of this
// record by the replay comes back from the sync.
Status JournalStorage::write_and_sync(JournalLog log) {
  if (auto status = backend_->append_logs(std::span<const JournalLog>(&log, 1)); !status) return status;
  return sync_with_backend(log.worker_id());
}

// Finds the trial that this process's last create record made, and checks that it landed in the
// expected study and in a filled slot.
Result<const PersistedTrial*> JournalStorage::created_trial(std::uint32_t study_id) const {
  auto trial_id = state_.last_created_trial_id();
  if (!trial_id) return Error(ErrorKind::kStorageError, "Failed to get last created trial id by this process");
  // position is the pair (study id, trial number within the study).
  auto position = state_.locate(*trial_id);
  if (!position) {
    return Error(ErrorKind::kStorageError,
                 "Failed to get study number for newly created trial: trial_id=" + num(*trial_id));
  }
  if (position->first != study_id) {
    return Error(ErrorKind::kStorageError, "Trial study id mismatch: trial_study_id=" + num(position->first) +
                                               ", expected study_id=" + num(study_id));
  }
  const JournalStudyTrials* list = state_.trials(study_id);
  if (list == nullptr) {
    return Error(ErrorKind::kStorageError, "Failed to find trials for study: study_id=" + num(study_id));
  }
  if (position->second >= list->slots.size() || !list->slots[position->second]) {
    return Error(ErrorKind::kTrialNotFound,
                 "Failed to find trial at given number: trial_number=" + num(position->second));
  }
  return &*list->slots[position->second];
}

Result<const PersistedStudy*> JournalStorage::create_new_study(std::string_view study_name,
                                                               std::vector<Direction> directions) {
  JournalLog log(JournalOpCode::kCreateStudy, worker_id());
  log.set_field("study_name", string_raw(study_name));
  std::string codes = "[";
  for (std::size_t i = 0; i < directions.size(); ++i) {
    if (i) codes.push_back(',');
    // Minimize is written as 1 and any other direction as 2, so [Minimize, Maximize] becomes
    // "[1,2]" and no directions becomes "[]".
    codes.push_back(directions[i] == Direction::kMinimize ? '1' : '2');
  }
  codes.push_back(']');
  log.set_field("directions", codes);
  // A name in use is refused by the replay of this record, which the read reports.
  if (auto status = write_and_sync(std::move(log)); !status) return status.error();
  const PersistedStudy* study = state_.study_by_name(study_name);
  if (study == nullptr) {
    return Error(ErrorKind::kStorageError, "Failed to find study by name in replay state: " + std::string(study_name));
  }
  return study;
}

Status JournalStorage::delete_study(std::uint32_t study_id) {
  // Nothing is checked locally: an unknown or already deleted study is reported by the replay of
  // the record through the sync.
  JournalLog log(JournalOpCode::kDeleteStudy, worker_id());
  log.set_field("study_id", u32_raw(study_id));
  return write_and_sync(std::move(log));
}

Result<const PersistedTrial*> JournalStorage::create_new_trial(std::uint32_t study_id) {
  JournalLog log(JournalOpCode::kCreateTrial, worker_id());
  log.set_field("study_id", u32_raw(study_id));
  // Only the start time is written; every other field is left to the replay's defaults.
  log.set_field("datetime_start", string_raw(now_aware_utc()));
  if (auto status = write_and_sync(std::move(log)); !status) return status.error();
  return created_trial(study_id);
}

// Binary search over runs_, which hold_run keeps sorted by trial id with at most one entry per id.
// The result is the insertion point, so it equals runs_.size() when the id is above all held ones.
std::size_t JournalStorage::run_slot(std::uint32_t trial_id) const {
  return std::lower_bound(runs_.begin(), runs_.end(), trial_id,
                          [](const JournalRun& r, std::uint32_t id) { return r.trial_id < id; }) -
         runs_.begin();
}

bool JournalStorage::holds_run_at(std::size_t slot, std::uint32_t trial_id) const {
  return slot < runs_.size() && runs_[slot].trial_id == trial_id;
}

// Replaces the held run for this trial, or inserts it at its sorted place.
void JournalStorage::hold_run(const JournalRun& run) {
  const std::size_t slot = run_slot(run.trial_id);
  if (holds_run_at(slot, run.trial_id)) {
    runs_[slot] = run;
  } else {
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(slot), run);
  }
}

// A trial with no held run is left as it is.
void JournalStorage::end_run(std::uint32_t trial_id) {
  const std::size_t slot = run_slot(trial_id);
  if (holds_run_at(slot, trial_id)) runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(slot));
}

// The rule of storage/trial_runs.h, decided here, before anything is appended, from the journal as last
// read: a run is this storage's while the trial's run turn is still the one its start made. One turn on,
// the trial was put back to waiting; more, it was put back and started again elsewhere (and maybe put back
// or finished since). A write that sets a waiting trial running starts a run, and goes through. A trial
// whose id now names another trial (its study deleted, and the id taken) is no longer stored: the write
// is refused as trial_row_gone, but for one that starts a run, which acts by id. Until some trial is put
// back every run's turn is still its own (a trial starts from waiting only, and waits again only when put
// back), and until a study is deleted every id names its trial: then there is nothing to look at.
Status JournalStorage::ensure_run_holds(std::uint32_t trial_id, bool starts_run) const {
  if (!state_.has_put_backs() && !state_.has_deleted_studies()) return ok_status();
  const std::size_t slot = run_slot(trial_id);
  if (!holds_run_at(slot, trial_id)) return ok_status();
  const JournalRun& run = runs_[slot];
  // A trial that is no longer located, or is located at another study or number than its run
  // recorded, is treated as the id having passed to another trial.
  auto position = state_.locate(trial_id);
  if (position != std::optional(std::pair{run.study_id, run.number})) {
    if (starts_run) return ok_status();
    return trial_row_gone(TrialRow{trial_id, run.study_id, run.number, {}});
  }
  // The position matched just above, so the study's trial list exists.
  const JournalStudyTrials& list = *state_.trials(run.study_id);
  const std::uint32_t turn = list.run_turns[run.number];
  if (turn == run.turn) return ok_status();
  const auto& slot_trial = list.slots[run.number];
  // An emptied (discarded) slot passes here, as does starting a run on a trial now waiting.
  if (!slot_trial || (starts_run && slot_trial->state.state() == TrialState::kWaiting)) return ok_status();
  // The last argument tells put back from restarted. With run.turn 3, a turn of 4 gives false
  // (only put back) and a turn of 5 gives true (put back and started again elsewhere).
  return run_over(trial_id, run.study_id, run.number, turn > run.turn + 1);
}

Result<const PersistedTrial*> JournalStorage::create_new_trial_from_template(std::uint32_t study_id,
                                                                             const PersistedTrial& trial) {
  JournalLog log(JournalOpCode::kCreateTrial, worker_id());
  log.set_field("study_id", u32_raw(study_id));
  log.set_field("state", state_code(trial.state.state()));
  // Values are written only for a complete template; any other state writes null.
  log.set_field("values", trial.state.is_complete() ? float_array_raw(trial.state.values()) : "null");

  std::vector<std::string> params_text;
  std::vector<std::string> distributions_text;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  std::vector<std::pair<std::string_view, std::string_view>> distributions;
  // Both text vectors are reserved to their final size, so push_back never reallocates and the
  // string_views taken from their back elements stay valid until the maps are written.
  params_text.reserve(trial.distributions.size());
  distributions_text.reserve(trial.distributions.size());
  for (const auto& [name, distribution] : trial.distributions) {
    auto value = trial.params.find(name);
    // Every distribution needs a matching internal value; a missing one refuses the whole template
    // before anything is appended.
    if (value == trial.params.end()) {
      return Error(ErrorKind::kStorageError, "Template trial has no internal param for '" + name + "'");
    }
    auto labels = labels_to_write(state_, study_id, name, distribution);
    auto text = distribution_to_json(distribution, labels ? &*labels : nullptr);
    if (!text) return text.error();
    // The internal value is written as plain float text, keyed by the parameter name.
    params_text.push_back(format_float_plain(value->second));
    distributions_text.push_back(std::move(*text));
    params.emplace_back(name, params_text.back());
    distributions.emplace_back(name, distributions_text.back());
  }
  log.set_field("params", string_map_raw(std::move(params)));
  log.set_field("distributions", string_map_raw(std::move(distributions)));

  std::vector<std::pair<std::string_view, std::string_view>> user_attrs;
  std::vector<std::pair<std::string_view, std::string_view>> system_attrs;
  // Attributes are split by kind into the user_attrs and system_attrs maps.
  for (const auto& [key, value] : trial.attrs) {
    (key.kind == AttrKind::kUser ? user_attrs : system_attrs).emplace_back(key.name.as_str(), value);
  }
  log.set_field("user_attrs", string_map_raw(std::move(user_attrs)));
  log.set_field("system_attrs", string_map_raw(std::move(system_attrs)));

  std::vector<std::pair<std::uint32_t, double>> steps(trial.intermediate_values.begin(),
                                                      trial.intermediate_values.end());
  // Steps are sorted so the record does not depend on hash order: {5: 0.1, 2: 0.3} is written as
  // {"2":0.3,"5":0.1}, with the step as a JSON string key.
  std::sort(steps.begin(), steps.end());
  std::string intermediate = "{";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i) intermediate.push_back(',');
    append_json_string(intermediate, num(steps[i].first));
    intermediate.push_back(':');
    append_float_value(intermediate, steps[i].second);
  }
  intermediate.push_back('}');
  log.set_field("intermediate_values", intermediate);
  // The template's naive UTC times are written as aware UTC; a missing start is written as null.
  log.set_field("datetime_start",
                trial.datetime_start ? string_raw(naive_utc_to_aware_utc(*trial.datetime_start)) : "null");
  // A missing completion time leaves the field out, unlike the start time.
  if (trial.datetime_complete) {
    log.set_field("datetime_complete", string_raw(naive_utc_to_aware_utc(*trial.datetime_complete)));
  }
  if (auto status = write_and_sync(std::move(log)); !status) return status.error();
  return created_trial(study_id);
}

Status JournalStorage::set_trial_param(std::uint32_t trial_id, std::string_view param_name,
                                       const Distribution& distribution, double value) {
  // The order matters: sync first so the checks see the latest journal, then the run check, then
  // the updatable check, and only then the distribution check and the append.
  if (auto status = sync_with_backend(); !status) return status;
  if (auto status = ensure_run_holds(trial_id); !status) return status;
  if (auto status = state_.ensure_trial_updatable(trial_id); !status) return status;
  auto position = state_.locate(trial_id);
  if (!position) return trial_not_in_storage(trial_id);
  // The new distribution must fit the one the study already has under this name, if any.
  if (auto status =
          StudyCache::check_distribution(state_.existing_distribution(position->first, param_name), distribution);
      !status) {
    return status;
  }
  auto document = distribution_raw(state_, position->first, param_name, distribution);
  if (!document) return document.error();
  JournalLog log(JournalOpCode::kSetTrialParam, worker_id());
  log.set_field("trial_id", u32_raw(trial_id));
  log.set_field("param_name", string_raw(param_name));
  log.set_field("param_value_internal", float_value_raw(value));
  log.set_field("distribution", *document);
  return write_and_sync(std::move(log));
}

Status JournalStorage::set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) {
  if (auto status = sync_with_backend(); !status) return status;
  // Setting the state to running counts as starting a run, which ensure_run_holds lets through for
  // a trial now waiting.
  if (auto status = ensure_run_holds(trial_id, state_values.state() == TrialState::kRunning); !status) return status;
  if (auto status = state_.ensure_trial_updatable(trial_id); !status) return status;
  auto position = state_.locate(trial_id);
  if (!position) return trial_not_in_storage(trial_id);
  auto trial = state_.trial_from_study_number(position->first, position->second);
  if (!trial) return trial.error();
  JournalLog log(JournalOpCode::kSetTrialStateValues, worker_id());
  log.set_field("trial_id", u32_raw(trial_id));
  log.set_field("state", state_code(state_values.state()));
  log.set_field("values", state_values.is_complete() ? float_array_raw(state_values.values()) : "null");
  if (state_values.state() == TrialState::kRunning) {
    // A trial that is already running with a start time keeps it; a waiting one, or one with no
    // start, gets a new start time.
    const bool started = (*trial)->state.state() == TrialState::kRunning && (*trial)->datetime_start.has_value();
    if (!started) log.set_field("datetime_start", string_raw(now_aware_utc()));
  } else if (state_values.is_finished()) {
    log.set_field("datetime_complete", string_raw(now_aware_utc()));
  }
  if (auto status = write_and_sync(std::move(log)); !status) return status;
  // Told here: the run is over by its own end. One put back here stays held, so that this process's
  // later writes to it are refused like anyone's whose run was put back.
  if (state_values.is_finished()) end_run(trial_id);
  return ok_status();
}

Status JournalStorage::set_trial_intermediate_values(std::uint32_t trial_id,
                                                     const std::unordered_map<std::uint32_t, double>& values) {
  // An empty map returns at once, without even reading the journal.
  if (values.empty()) return ok_status();
  if (auto status = sync_with_backend(); !status) return status;
  if (auto status = ensure_run_holds(trial_id); !status) return status;
  if (auto status = state_.ensure_trial_updatable(trial_id); !status) return status;
  const std::string me = worker_id();
  std::vector<JournalLog> logs;
  logs.reserve(values.size());
  for (const auto& [step, value] : values) {
    // One record per step; the records follow the map's iteration order.
    JournalLog& log = logs.emplace_back(JournalOpCode::kSetTrialIntermediateValue, me);
    log.set_field("trial_id", u32_raw(trial_id));
    log.set_field("step", u32_raw(step));
    log.set_field("intermediate_value", float_value_raw(value));
  }
  // One append: one lock hold and one file sync for all steps.
  if (auto status = backend_->append_logs(logs); !status) return status;
  // No worker id is passed, so the sync makes one only if it finds records.
  return sync_with_backend();
}

Result<const std::vector<PersistedStudy>*> JournalStorage::get_studies() {
  if (auto status = sync_with_backend(); !status) return status.error();
  // study_list_ is rebuilt on each call, so a pointer returned earlier sees the new contents on
  // the next call.
  study_list_.clear();
  study_list_.reserve(state_.studies().size());
  for (const auto& [id, study] : state_.studies()) study_list_.push_back(study);
  // Sorted by id so the order does not depend on the map's order.
  std::stable_sort(study_list_.begin(), study_list_.end(),
                   [](const PersistedStudy& a, const PersistedStudy& b) { return a.study_id < b.study_id; });
  return &study_list_;
}

Result<const PersistedStudy*> JournalStorage::get_study(std::uint32_t study_id) {
  if (auto status = sync_with_backend(); !status) return status.error();
  // The pointer refers into the replay state and reflects whatever later syncs apply.
  const PersistedStudy* study = state_.study(study_id);
  if (study == nullptr) {
    return Error(ErrorKind::kStudyNotFound, "Study not found in storage: study_id=" + num(study_id));
  }
  return study;
}

Result<std::string> JournalStorage::get_study_attr(std::uint32_t study_id, const AttrKey& key) {
  auto study = get_study(study_id);
  if (!study) return study.error();
  // A study that exists but lacks the key gives kAttrNotFound with no message.
  auto it = (*study)->attrs.find(key);
  if (it == (*study)->attrs.end()) return Error(ErrorKind::kAttrNotFound);
  return it->second;
}

Result<const TrialSlots*> JournalStorage::get_trials(std::uint32_t study_id) {
  if (auto status = sync_with_backend(); !status) return status.error();
  const JournalStudyTrials* list = state_.trials(study_id);
  if (list == nullptr) {
    return Error(ErrorKind::kStudyNotFound, "Failed to get trials for study: study_id=" + num(study_id));
  }
  return &list->slots;
}

Result<const PersistedTrial*> JournalStorage::get_trial(std::uint32_t trial_id) {
  if (auto status = sync_with_backend(); !status) return status.error();
  return cached_trial(trial_id);
}

// Answers from the journal as last read, without syncing.
Result<const PersistedTrial*> JournalStorage::get_cached_trial(std::uint32_t trial_id) {
  return cached_trial(trial_id);
}

// A located trial whose slot is out of range or empty is reported as discarded, not as missing.
Result<const PersistedTrial*> JournalStorage::cached_trial(std::uint32_t trial_id) const {
  auto position = state_.locate(trial_id);
  if (!position) return trial_not_in_storage(trial_id);
  const JournalStudyTrials* list = state_.trials(position->first);
  if (list == nullptr) {
    return Error(ErrorKind::kStudyNotFound, "Failed to get trials for study: study_id=" + num(position->first));
  }
  if (position->second >= list->slots.size() || !list->slots[position->second]) {
    return Error(ErrorKind::kTrialDiscarded, "Trial number out of bounds or discarded: trial_number=" +
                                                 num(position->second) + ", num_trials=" + num(list->slots.size()));
  }
  return &*list->slots[position->second];
}

Result<std::uint32_t> JournalStorage::get_trial_number_from_id(std::uint32_t trial_id) {
  // A known id is answered without reading the journal; only a miss triggers a sync and a second
  // lookup.
  if (auto position = state_.locate(trial_id)) return position->second;
  if (auto status = sync_with_backend(); !status) return status.error();
  if (auto position = state_.locate(trial_id)) return position->second;
  return trial_not_in_storage(trial_id);
}

Status JournalStorage::set_category_labels(std::uint32_t study_id, std::string_view param_name,
                                           std::vector<CategoryLabel> labels) {
  // The labels are stored as study attributes with overwrite refused, so a second call whose
  // attributes already exist fails.
  return set_study_attrs(study_id, category_labels_to_attrs(param_name, labels), true);
}

Result<std::optional<std::vector<CategoryLabel>>> JournalStorage::get_category_labels(std::uint32_t study_id,
                                                                                      std::string_view param_name,
                                                                                      std::size_t cardinality) {
  if (auto status = sync_with_backend(); !status) return status.error();
  const PersistedStudy* study = state_.study(study_id);
  if (study == nullptr) return Error(ErrorKind::kStudyNotFound);
  return corvane::get_category_labels(study->attrs, param_name, cardinality);
}

Result<std::uint32_t> JournalStorage::get_trial_id_from_study_id_trial_number(std::uint32_t study_id,
                                                                              std::uint32_t number) {
  if (auto status = sync_with_backend(); !status) return status.error();
  const JournalStudyTrials* list = state_.trials(study_id);
  if (list == nullptr) {
    return Error(ErrorKind::kStudyNotFound, "Study not found in trial id lookup: study_id=" + num(study_id));
  }
  // ids is indexed by trial number, so any number at or past its size is not found.
  if (number >= list->ids.size()) {
    return Error(ErrorKind::kTrialNotFound,
                 "Trial not found at position in trial id lookup: trial_number=" + num(number));
  }
  return list->ids[number];
}

namespace {

// The first key of `attrs` already present in `existing`, for a refused overwrite.
Status check_overwrite(const AttrMap& existing, const AttrMap& attrs, bool reject_overwrite) {
  if (!reject_overwrite) return ok_status();
  for (const auto& [key, value] : attrs) {
    if (existing.contains(key)) {
      return Error(ErrorKind::kAttrOverwriteNotAllowed,
                   "Attribute already exists and overwrite not allowed: key=" + key.debug_string());
    }
  }
  return ok_status();
}

}  // namespace

Status JournalStorage::write_attrs(JournalOpCode op_user, std::string_view id_field, std::uint32_t id,
                                   const AttrMap& attrs) {
  // by_kind is indexed by the AttrKind value, so the code assumes the user kind is 0 and the
  // system kind is 1.
  std::vector<std::pair<std::string_view, std::string_view>> by_kind[2];
  for (const auto& [key, value] : attrs) by_kind[static_cast<int>(key.kind)].emplace_back(key.name.as_str(), value);
  for (int kind = 0; kind < 2; ++kind) {
    if (by_kind[kind].empty()) continue;
    // The op code is op_user plus the kind, so the system op code must come right after the user
    // one.
    JournalLog log(static_cast<std::int32_t>(op_user) + kind, worker_id());
    log.set_field(id_field, u32_raw(id));
    log.set_field(kind == 0 ? "user_attr_str" : "system_attr_str", string_map_raw(std::move(by_kind[kind])));
    log.set_field(kind == 0 ? "user_attr" : "system_attr", kAttrMarker);
    // Each non-empty kind is appended as its own record; both may be written before the single
    // sync below.
    if (auto status = backend_->append_logs(std::span<const JournalLog>(&log, 1)); !status) return status;
  }
  // This sync also runs when attrs is empty, so an empty call only reads the journal.
  return sync_with_backend();
}

Status JournalStorage::set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) {
  if (auto status = sync_with_backend(); !status) return status;
  const PersistedStudy* study = state_.study(study_id);
  if (study == nullptr) {
    return Error(ErrorKind::kStudyNotFound, "Study not found in storage: study_id=" + num(study_id));
  }
  if (auto status = check_overwrite(study->attrs, attrs, reject_overwrite); !status) return status;
  // The existence and overwrite checks use the study as last synced above.
  return write_attrs(JournalOpCode::kSetStudyUserAttr, "study_id", study_id, attrs);
}

Status JournalStorage::set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool reject_overwrite) {
  if (auto status = sync_with_backend(); !status) return status;
  auto position = state_.locate(trial_id);
  if (!position) {
    return Error(ErrorKind::kTrialNotFound, "Trial not found during set_trial_attrs: trial_id=" + num(trial_id));
  }
  auto trial = state_.trial_from_study_number(position->first, position->second);
  if (!trial) return trial.error();
  // The run check is skipped for an empty map, which writes nothing.
  if (!attrs.empty()) {
    if (auto status = ensure_run_holds(trial_id); !status) return status;
  }
  if (auto status = check_overwrite((*trial)->attrs, attrs, reject_overwrite); !status) return status;
  return write_attrs(JournalOpCode::kSetTrialUserAttr, "trial_id", trial_id, attrs);
}

Result<SearchSpace> JournalStorage::get_joint_search_space(std::uint32_t study_id) {
  if (auto status = sync_with_backend(); !status) return status.error();
  const JournalStudyTrials* list = state_.trials(study_id);
  if (list == nullptr) {
    return Error(ErrorKind::kStudyNotFound, "Failed to get trials for study: study_id=" + num(study_id));
  }
  StudyCache* cache = state_.cache(study_id);
  // The cache is brought up to date with the current slots before the joint space is read from it.
  cache->update(list->slots);
  return cache->get_joint_search_space();
}

Result<std::uint32_t> JournalStorage::get_n_trials(std::uint32_t study_id,
                                                   const std::optional<std::vector<TrialState>>& states) {
  if (auto status = sync_with_backend(); !status) return status.error();
  const JournalStudyTrials* list = state_.trials(study_id);
  if (state_.study(study_id) == nullptr || list == nullptr) return Error(ErrorKind::kStudyNotFound);
  // wanted is indexed by the TrialState value over 5 states. No filter marks all of them; for
  // example {Complete} marks only that index.
  std::array<bool, 5> wanted{};
  wanted.fill(!states.has_value());
  if (states) {
    for (TrialState state : *states) wanted[static_cast<std::size_t>(state)] = true;
  }
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Counts include discarded trials as well as live ones.
    if (wanted[i]) count += list->live_counts[i] + list->discarded_counts[i];
  }
  return count;
}

Status JournalStorage::discard_trials(const std::vector<std::uint32_t>& trial_ids) {
  if (auto status = sync_with_backend(); !status) return status;
  std::vector<std::uint32_t> taken;
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t trial_id : trial_ids) {
    // Repeated ids are taken once.
    if (!seen.insert(trial_id).second) continue;
    auto position = state_.locate(trial_id);
    // An unknown id or study fails the whole call before anything is appended.
    if (!position) return Error(ErrorKind::kTrialNotFound);
    const JournalStudyTrials* list = state_.trials(position->first);
    if (list == nullptr) return Error(ErrorKind::kStudyNotFound);
    if (position->second >= list->slots.size()) return Error(ErrorKind::kTrialNotFound);
    // Trials already discarded are skipped.
    if (!list->slots[position->second]) continue;
    taken.push_back(trial_id);
  }
  std::string ids = "[";
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i) ids.push_back(',');
    ids += num(taken[i]);
  }
  ids.push_back(']');
  JournalLog log(JournalOpCode::kDiscardTrials, worker_id());
  // A record is written even when nothing was taken; its trial_ids field is then "[]".
  log.set_field("trial_ids", ids);
  return write_and_sync(std::move(log));
}

}  // namespace corvane
