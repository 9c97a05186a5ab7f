/*
 * Replays journal records, one at a time and in journal order, into in-memory state: studies by
 * id, a per-study list of trial slots indexed by trial number, an index from trial id to that
 * (study, number) position, and running counters. apply_logs is the entry point for each record:
 * it checks the op code, marks the record as the reader's own when its worker id matches, and
 * hands it to a handler. Each handler decodes its fields, then applies the change, skips it
 * silently for another worker's record on a missing or finished target, or fails when the record
 * is the reader's own. Trial numbers and ids are derived from counts and maxima at creation time,
 * so records must arrive in the order they were written.
 */
#include "storage/journal/replay.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "storage/journal/datetime.h"
#include "storage/journal/json_scan.h"

namespace corvane {
namespace {

// Study system attribute keys that hold a parameter's category labels have this prefix, the
// parameter name, a colon and the label's index, as built in labels_for_param.
constexpr std::string_view kCategoryLabelsPrefix = "category_labels:";

std::string num(std::uint64_t value) { return std::to_string(value); }

// Indexes the per-state arrays live_counts and discarded_counts by the enum's underlying value.
std::size_t state_index(TrialState state) { return static_cast<std::size_t>(state); }

// A journal state code as a state; the values go with a complete state only.
std::optional<TrialStateValues> state_from_code(std::int64_t code, std::vector<double> values) {
  // Codes outside 0 to 4 give nullopt, which callers turn into invalid_state; values passed with
  // any code other than 1 are dropped.
  switch (code) {
    case 0: return TrialStateValues::running();
    case 1: return TrialStateValues::complete(std::move(values));
    case 2: return TrialStateValues::pruned();
    case 3: return TrialStateValues::fail();
    case 4: return TrialStateValues::waiting();
    default: return std::nullopt;
  }
}

Error invalid_state(std::int64_t code) {
  return Error(ErrorKind::kStorageError, "Invalid trial state code: " + std::to_string(code));
}

// Choices 0, 1, ..., c - 1 are what a writer puts when the study has no labels for the parameter (and
// what a trial added without labels carries): they say nothing about the labels.
bool is_placeholder(const JournalDistribution& d) {
  // Example: a categorical with cardinality 3 and int labels 0, 1, 2 is a placeholder; labels 0,
  // 2, 1, a string label, or only two labels are not.
  const auto* categorical = d.distribution.as_categorical();
  if (categorical == nullptr || !d.labels || d.labels->size() != categorical->cardinality) return false;
  for (std::size_t i = 0; i < d.labels->size(); ++i) {
    const CategoryLabel& label = (*d.labels)[i];
    if (label.kind() != CategoryLabel::Kind::kInt || label.int_value() != static_cast<std::int64_t>(i)) return false;
  }
  return true;
}

// Three outcomes: the field's error, an absent field as an empty optional, or the text converted
// to naive UTC.
Result<std::optional<std::string>> optional_datetime(const JournalLog& log, std::string_view name) {
  auto text = get_optional_string(log, name);
  if (!text) return text.error();
  if (!*text) return std::optional<std::string>();
  return std::optional<std::string>(journal_datetime_to_naive_utc(**text));
}

}  // namespace

// ---- Lookups ----

const PersistedStudy* JournalReplayState::study(std::uint32_t study_id) const {
  // Lookups report absence with null or nullopt rather than an error.
  auto it = studies_.find(study_id);
  return it == studies_.end() ? nullptr : &it->second;
}

const JournalStudyTrials* JournalReplayState::trials(std::uint32_t study_id) const {
  auto it = trials_.find(study_id);
  return it == trials_.end() ? nullptr : &it->second;
}

// The cache is created on first request; null only when the study has no trial list, that is, it
// was never created or has been deleted.
StudyCache* JournalReplayState::cache(std::uint32_t study_id) {
  auto it = trials_.find(study_id);
  if (it == trials_.end()) return nullptr;
  if (!it->second.cache) it->second.cache.emplace();
  return &*it->second.cache;
}

// Gives the trial's (study id, trial number); a discarded trial still resolves here, to an empty
// slot.
std::optional<std::pair<std::uint32_t, std::uint32_t>> JournalReplayState::locate(std::uint32_t trial_id) const {
  auto it = trial_index_.find(trial_id);
  if (it == trial_index_.end()) return std::nullopt;
  return it->second;
}

// A linear scan; create_study never inserts a second study under a name already present, so at
// most one match exists.
const PersistedStudy* JournalReplayState::study_by_name(std::string_view name) const {
  for (const auto& [id, study] : studies_) {
    if (study.study_name == name) return &study;
  }
  return nullptr;
}

// Makes the same checks as updatable_trial but changes nothing and errs for every case, since no
// record owner is involved.
Status JournalReplayState::ensure_trial_updatable(std::uint32_t trial_id) const {
  auto position = locate(trial_id);
  if (!position) {
    return Error(ErrorKind::kTrialNotFound, "Trial not found during updatable check: trial_id=" + num(trial_id));
  }
  const JournalStudyTrials& list = trials_.at(position->first);
  const auto& slot = list.slots[position->second];
  if (!slot) {
    return Error(ErrorKind::kTrialDiscarded,
                 "Trial not found at position during updatable check: trial_number=" + num(position->second));
  }
  if (slot->state.is_finished()) {
    return Error(ErrorKind::kTrialAlreadyFinished,
                 "Trial already finished and cannot be updated: trial_id=" + num(trial_id));
  }
  return ok_status();
}

Result<const PersistedTrial*> JournalReplayState::trial_from_study_number(std::uint32_t study_id,
                                                                          std::uint32_t number) const {
  const JournalStudyTrials* list = trials(study_id);
  // Covers an unknown study, a number past the end and a discarded slot with the same error kind.
  if (list == nullptr || number >= list->slots.size() || !list->slots[number]) {
    return Error(ErrorKind::kTrialDiscarded,
                 "Trial not found at position: study_id=" + num(study_id) + ", trial_number=" + num(number));
  }
  return &*list->slots[number];
}

const Distribution* JournalReplayState::existing_distribution(std::uint32_t study_id, std::string_view name) const {
  const JournalStudyTrials* list = trials(study_id);
  if (list == nullptr) return nullptr;
  auto it = list->param_holders.find(name);
  if (it == list->param_holders.end()) return nullptr;
  JournalStudyTrials::Holders& holders = it->second;
  while (holders.head < holders.numbers.size() && !list->slots[holders.numbers[holders.head]]) ++holders.head;
  if (holders.head == holders.numbers.size()) return nullptr;
  return &list->slots[holders.numbers[holders.head]]->distributions.find(it->first)->second;
}

std::optional<std::vector<CategoryLabel>> JournalReplayState::labels_for_param(std::uint32_t study_id,
                                                                               std::string_view name) const {
  const PersistedStudy* s = study(study_id);
  if (s == nullptr) return std::nullopt;
  std::vector<CategoryLabel> labels;
  const std::string prefix = std::string(kCategoryLabelsPrefix) + std::string(name) + ":";
  // Reads indexes 0, 1, 2, ... until the first missing key, so labels past a gap are never seen;
  // one undecodable label makes the whole answer nullopt.
  for (std::size_t index = 0;; ++index) {
    auto it = s->attrs.find(AttrKey::system(prefix + num(index)));
    if (it == s->attrs.end()) break;
    auto label = CategoryLabel::deserialize(it->second);
    if (!label) return std::nullopt;
    labels.push_back(std::move(*label));
  }
  if (labels.empty()) return std::nullopt;
  return labels;
}

// ---- Checks used while applying ----

Result<bool> JournalReplayState::study_exists(std::uint32_t study_id, bool own) const {
  if (studies_.contains(study_id)) return true;
  // For another worker's record, false tells the caller to skip the record without an error.
  if (own) return Error(ErrorKind::kStudyNotFound, "Study not found during replay: study_id=" + num(study_id));
  return false;
}

// The trial a record changes; null (skip) for another worker's record on a missing or finished trial.
Result<PersistedTrial*> JournalReplayState::updatable_trial(std::uint32_t trial_id, bool own) {
  auto position = locate(trial_id);
  if (!position) {
    if (own) return Error(ErrorKind::kTrialNotFound, "Trial not found during replay: trial_id=" + num(trial_id));
    return static_cast<PersistedTrial*>(nullptr);
  }
  auto& slot = trials_.at(position->first).slots[position->second];
  // A discarded slot is an error even for another worker's record, unlike a missing or finished
  // trial.
  if (!slot) {
    return Error(ErrorKind::kTrialDiscarded, "Trial not found at position: trial_number=" + num(position->second));
  }
  if (slot->state.is_finished()) {
    if (own) return Error(ErrorKind::kTrialAlreadyFinished, "Trial already finished: trial_id=" + num(trial_id));
    return static_cast<PersistedTrial*>(nullptr);
  }
  return &*slot;
}

// Normally the number of ids in use. After a study was deleted that id can belong to a present trial of
// another study, and writes for the one would land on the other; then the id above the largest in use.
Result<std::uint32_t> JournalReplayState::next_trial_id() const {
  // Example: ids 0, 1, 2 in use gives 3. After deleting a study that held ids 0 and 1, ids 2 and 3
  // remain: the count is 2 but id 2 is taken, so the result is 3 + 1 = 4.
  const std::uint64_t count = trial_index_.size();
  if (count <= std::numeric_limits<std::uint32_t>::max() && !trial_index_.contains(static_cast<std::uint32_t>(count))) {
    return static_cast<std::uint32_t>(count);
  }
  // When the largest id in use is the type's maximum, no id above it exists.
  if (max_trial_id_ && *max_trial_id_ == std::numeric_limits<std::uint32_t>::max()) {
    return Error(ErrorKind::kStorageError, "No free trial id");
  }
  return max_trial_id_ ? *max_trial_id_ + 1 : 0;
}

Result<const JournalDistribution*> JournalReplayState::distribution_of(std::string_view param_name,
                                                                       std::string_view raw) {
  // Keyed by the record's raw distribution text, so repeated identical texts are parsed once.
  auto cached = distribution_cache_.find(raw);
  if (cached != distribution_cache_.end()) return &cached->second;
  auto text = raw_value_to_attr_string(raw);
  if (!text) return text.error();
  auto distribution = json_to_distribution(*text, param_name);
  if (!distribution) return distribution.error();
  // Studies have few distinct distributions; the bound only guards against a journal of many.
  if (distribution_cache_.size() >= 4096) distribution_cache_.clear();
  // The returned pointer points into the cache, which a later call can clear when it is full.
  return &distribution_cache_.emplace(std::string(raw), std::move(*distribution)).first->second;
}

// Labels carried by a distribution go to the study only where it has none yet: stored labels give
// meaning to earlier trials' values and never change.
void JournalReplayState::add_labels(PersistedStudy& study, std::string_view name, const JournalDistribution& d) {
  if (!d.labels || is_placeholder(d)) return;
  // try_emplace keeps a label already stored under the same key, so only a parameter's first
  // labels take.
  for (auto& [key, value] : category_labels_to_attrs(name, *d.labels)) study.attrs.try_emplace(key, std::move(value));
}

// Sets the entries in order; an undecodable value ends the record with the earlier entries set. With
// `guard_labels` (a study's system attributes) a different value for a stored "category_labels:" entry
// is passed over by every reader, and the own record then fails.
Status JournalReplayState::set_attrs(AttrMap& attrs, AttrKind kind, const RawMap& entries, bool guard_labels,
                                     bool own) {
  // Only the first refusal is kept; later entries are still applied.
  std::optional<Error> refused;
  for (const auto& [name, raw] : entries) {
    auto value = raw_value_to_attr_string(raw);
    if (!value) return value.error();
    AttrKey key{kind, InternedString::intern(name)};
    // Example: stored "category_labels:c:0" is "a" and the record brings "b": every reader skips
    // that entry, and an own record returns kAttrOverwriteNotAllowed after setting the other
    // entries. An equal value is rewritten unchanged.
    if (guard_labels && std::string_view(name).starts_with(kCategoryLabelsPrefix)) {
      auto stored = attrs.find(key);
      if (stored != attrs.end() && stored->second != *value) {
        if (own && !refused) {
          refused = Error(ErrorKind::kAttrOverwriteNotAllowed,
                          "Attribute already exists and overwrite not allowed: key=" + key.debug_string());
        }
        continue;
      }
    }
    attrs.insert_or_assign(key, std::move(*value));
  }
  if (refused) return std::move(*refused);
  return ok_status();
}

void JournalReplayState::note_distribution(JournalStudyTrials& list, const std::string& name, std::uint32_t number) {
  JournalStudyTrials::Holders& holders = list.param_holders[name];
  auto& numbers = holders.numbers;
  // Trials usually gain parameters in creation order, so appending keeps the list sorted; an older
  // trial gaining a parameter later is inserted in place.
  if (numbers.empty() || numbers.back() < number) {
    numbers.push_back(number);
    return;
  }
  auto at = std::lower_bound(numbers.begin(), numbers.end(), number);
  const auto index = static_cast<std::size_t>(at - numbers.begin());
  numbers.insert(at, number);
  // An insertion before head puts a live, earlier holder in front, so head moves back to it; an
  // insertion at head already sits there.
  if (index < holders.head) holders.head = index;
}

void JournalReplayState::set_state(JournalStudyTrials& list, PersistedTrial& trial, TrialStateValues state) {
  // Every state change of a live trial goes through here so live_counts stay in step with the
  // slots.
  --list.live_counts[state_index(trial.state.state())];
  ++list.live_counts[state_index(state.state())];
  trial.state = std::move(state);
}

// ---- Applying records ----

Status JournalReplayState::apply_logs(const JournalLog& log, std::string_view worker_id) {
  // Counted before any check, so rejected records are counted too.
  ++applied_lines_;
  const std::int32_t op = log.op_code();
  if (op < 0 || op > static_cast<std::int32_t>(JournalOpCode::kDiscardTrials)) return Error(ErrorKind::kStorageError);
  // Ownership is an exact match of the record's worker id with the reader's.
  const bool own = log.worker_id() == worker_id;
  switch (static_cast<JournalOpCode>(op)) {
    case JournalOpCode::kCreateStudy: return create_study(log, own);
    case JournalOpCode::kDeleteStudy: return delete_study(log, own);
    case JournalOpCode::kSetStudyUserAttr: return set_study_attrs(log, AttrKind::kUser, own);
    case JournalOpCode::kSetStudySystemAttr: return set_study_attrs(log, AttrKind::kSystem, own);
    case JournalOpCode::kCreateTrial: return create_trial(log, own);
    case JournalOpCode::kSetTrialParam: return set_trial_param(log, own);
    case JournalOpCode::kSetTrialStateValues: return set_trial_state_values(log, own);
    case JournalOpCode::kSetTrialIntermediateValue: return set_trial_intermediate_value(log, own);
    case JournalOpCode::kSetTrialUserAttr: return set_trial_user_attr(log, own);
    case JournalOpCode::kSetTrialSystemAttr: return set_trial_system_attr(log, own);
    // Discards apply whoever wrote them; the handler takes no ownership flag.
    case JournalOpCode::kDiscardTrials: return discard_trials(log);
  }
  return Error(ErrorKind::kStorageError);
}

Status JournalReplayState::create_study(const JournalLog& log, bool own) {
  auto name_raw = get_raw(log, "study_name");
  if (!name_raw) return name_raw.error();
  auto name = raw_value_to_plain_string(*name_raw);
  if (!name) return name.error();
  auto directions_raw = get_raw(log, "directions");
  if (!directions_raw) return directions_raw.error();
  std::vector<std::int64_t> codes;
  bool integers = true;
  // for_each_element returns false when the text is not an array; each element must be an integer
  // within int32 range, else the whole record fails.
  const bool array = journal_scan::for_each_element(*directions_raw, [&](std::string_view element) {
    auto code = parse_i64_raw(element);
    if (!code || *code < std::numeric_limits<std::int32_t>::min() || *code > std::numeric_limits<std::int32_t>::max()) {
      integers = false;
    } else {
      codes.push_back(*code);
    }
  });
  if (!array || !integers) {
    return Error(ErrorKind::kStorageError, "Failed to parse i32 array from field: key=directions");
  }
  std::vector<Direction> directions;
  for (std::int64_t code : codes) {
    // Per the error text, 1 is minimize and 2 maximize; any other code rejects the record.
    if (code != 1 && code != 2) {
      return Error(ErrorKind::kStorageError, "Invalid direction value: " + std::to_string(code) +
                                                 " (expected 1 for Minimize or 2 for Maximize per Velbor schema)");
    }
    directions.push_back(code == 1 ? Direction::kMinimize : Direction::kMaximize);
  }
  // The first creation of a name in journal order wins; an own duplicate fails with
  // kDuplicatedStudy, which the tests' create_or_load answers by loading instead.
  if (study_by_name(*name) != nullptr) {
    if (own) return Error(ErrorKind::kDuplicatedStudy, "Study already exists: " + *name);
    return ok_status();
  }
  // Study ids come from a counter and are never reused after a deletion.
  const std::uint32_t id = next_study_id_++;
  studies_.insert_or_assign(id, PersistedStudy::make(id, std::move(*name), std::move(directions)));
  // Created together with the study so trials() and cache() find a list for every existing study.
  trials_.insert_or_assign(id, JournalStudyTrials{});
  return ok_status();
}

Status JournalReplayState::delete_study(const JournalLog& log, bool own) {
  auto study_id = get_u32(log, "study_id");
  if (!study_id) return study_id.error();
  auto exists = study_exists(*study_id, own);
  if (!exists || !*exists) return exists ? ok_status() : Status(exists.error());
  auto list = trials_.find(*study_id);
  // The deleted study's trial ids leave the index and its discards leave the total; its trials'
  // ids become free for next_trial_id.
  for (std::uint32_t trial_id : list->second.ids) trial_index_.erase(trial_id);
  discarded_total_ -= list->second.discarded;
  const bool had_trials = !list->second.ids.empty();
  trials_.erase(list);
  studies_.erase(*study_id);
  deleted_studies_ = true;
  if (had_trials) {
    // Recomputed by a full scan only when ids were actually removed; it ends empty when no trial
    // remains.
    max_trial_id_.reset();
    for (const auto& [trial_id, position] : trial_index_) {
      if (!max_trial_id_ || trial_id > *max_trial_id_) max_trial_id_ = trial_id;
    }
  }
  return ok_status();
}

Status JournalReplayState::set_study_attrs(const JournalLog& log, AttrKind kind, bool own) {
  auto study_id = get_u32(log, "study_id");
  if (!study_id) return study_id.error();
  auto entries = get_optional_raw_map(log, kind == AttrKind::kUser ? "user_attr_str" : "system_attr_str");
  if (!entries) return entries.error();
  // A record without the attribute map is a no-op, even for a missing study.
  if (!*entries) return ok_status();
  auto exists = study_exists(*study_id, own);
  if (!exists || !*exists) return exists ? ok_status() : Status(exists.error());
  PersistedStudy& study = studies_.at(*study_id);
  // Only a study's system attributes guard stored category labels.
  return set_attrs(study.attrs, kind, **entries, kind == AttrKind::kSystem, own);
}

Status JournalReplayState::create_trial(const JournalLog& log, bool own) {
  auto study_id = get_u32(log, "study_id");
  if (!study_id) return study_id.error();
  // A missing state field means code 0, a running trial.
  std::int64_t code = 0;
  if (auto state_raw = get_optional_raw(log, "state")) {
    auto parsed = parse_i64_raw(*state_raw);
    if (!parsed) return parsed.error();
    code = *parsed;
  }
  auto values = get_optional_raw_vec(log);
  if (!values) return values.error();
  const auto value = get_optional_raw(log, "value");
  auto params = get_optional_raw_map(log, "params");
  if (!params) return params.error();
  auto distributions = get_optional_raw_map(log, "distributions");
  if (!distributions) return distributions.error();
  auto user_attrs = get_optional_raw_map(log, "user_attrs");
  if (!user_attrs) return user_attrs.error();
  auto system_attrs = get_optional_raw_map(log, "system_attrs");
  if (!system_attrs) return system_attrs.error();
  auto intermediate = get_optional_raw_map(log, "intermediate_values");
  if (!intermediate) return intermediate.error();
  auto start = optional_datetime(log, "datetime_start");
  if (!start) return start.error();
  auto complete = optional_datetime(log, "datetime_complete");
  if (!complete) return complete.error();

  // All fields are decoded before the existence check, so a malformed record errs even when it
  // would otherwise be skipped.
  auto exists = study_exists(*study_id, own);
  if (!exists || !*exists) return exists ? ok_status() : Status(exists.error());
  auto trial_id = next_trial_id();
  if (!trial_id) return trial_id.error();
  JournalStudyTrials& list = trials_.at(*study_id);
  // Slots are emptied, never removed, so the count of ids is the count of trials ever created and
  // numbers stay dense.
  const auto number = static_cast<std::uint32_t>(list.ids.size());
  PersistedTrial trial = PersistedTrial::make(*trial_id, *study_id, number);

  std::vector<double> objective_values;
  // Objective values are read only for a complete state. Example: code 1 with values [0.5] gives
  // {0.5}; code 1 with only value 2.0 gives {2.0}; with neither, an empty list.
  if (code == 1) {
    if (*values) {
      auto parsed = parse_f64_vec_raw(**values);
      if (!parsed) return parsed.error();
      objective_values = std::move(*parsed);
    } else if (value) {
      auto parsed = parse_f64_raw(*value);
      if (!parsed) return parsed.error();
      objective_values.push_back(*parsed);
    }
  }
  auto state = state_from_code(code, std::move(objective_values));
  if (!state) return invalid_state(code);
  trial.state = std::move(*state);
  if (*params) {
    for (const auto& [name, raw] : **params) {
      auto parsed = parse_f64_raw(raw);
      if (!parsed) return parsed.error();
      trial.params.insert_or_assign(name, *parsed);
    }
  }
  if (*distributions) {
    PersistedStudy& study = studies_.at(*study_id);
    for (const auto& [name, raw] : **distributions) {
      auto distribution = distribution_of(name, raw);
      if (!distribution) return distribution.error();
      // Labels reach the study before the trial is added, and stay even if a later field of this
      // record fails.
      add_labels(study, name, **distribution);
      trial.distributions.insert_or_assign(name, (*distribution)->distribution);
    }
  }
  auto add_trial_attrs = [&trial](const std::optional<RawMap>& entries, AttrKind kind) -> Status {
    if (!entries) return ok_status();
    for (const auto& [name, raw] : *entries) {
      auto text = raw_value_to_attr_string(raw);
      if (!text) return text.error();
      trial.attrs.insert_or_assign(AttrKey{kind, InternedString::intern(name)}, std::move(*text));
    }
    return ok_status();
  };
  if (auto status = add_trial_attrs(*user_attrs, AttrKind::kUser); !status) return status;
  if (auto status = add_trial_attrs(*system_attrs, AttrKind::kSystem); !status) return status;
  if (*intermediate) {
    auto steps = intermediate_values_from_raw(**intermediate);
    if (!steps) return steps.error();
    trial.intermediate_values = std::move(*steps);
  }
  trial.datetime_start = std::move(*start);
  trial.datetime_complete = std::move(*complete);

  // The study cache is created only when a trial brings distributions.
  if (!trial.distributions.empty()) {
    if (!list.cache) list.cache.emplace();
    list.cache->sharing.share(trial.distributions);
  }
  for (const auto& [name, distribution] : trial.distributions) note_distribution(list, name, number);
  ++list.live_counts[state_index(trial.state.state())];
  const bool running = trial.state.state() == TrialState::kRunning;
  // run_turns counts runs per trial number: 1 when created running, else 0, raised on each
  // put-back and restart.
  list.run_turns.push_back(running ? 1 : 0);
  // Remembers the latest run this reader's own worker started, with its turn.
  if (own && running) own_run_start_ = JournalRun{*trial_id, *study_id, number, 1};
  // slots, ids and the index grow together so a trial's number is its position in both lists.
  list.slots.emplace_back(std::move(trial));
  list.ids.push_back(*trial_id);
  trial_index_.insert_or_assign(*trial_id, Position{*study_id, number});
  if (!max_trial_id_ || *trial_id > *max_trial_id_) max_trial_id_ = *trial_id;
  if (own) last_created_trial_id_ = *trial_id;
  return ok_status();
}

Status JournalReplayState::set_trial_param(const JournalLog& log, bool own) {
  auto trial_id = get_u32(log, "trial_id");
  if (!trial_id) return trial_id.error();
  auto name_raw = get_raw(log, "param_name");
  if (!name_raw) return name_raw.error();
  auto name = raw_value_to_plain_string(*name_raw);
  if (!name) return name.error();
  auto value_raw = get_raw(log, "param_value_internal");
  if (!value_raw) return value_raw.error();
  auto distribution_raw = get_raw(log, "distribution");
  if (!distribution_raw) return distribution_raw.error();

  auto trial = updatable_trial(*trial_id, own);
  if (!trial || *trial == nullptr) return trial ? ok_status() : Status(trial.error());
  // The value and distribution are parsed only after the lookup, so a skipped record's bad value
  // is never reported.
  auto value = parse_f64_raw(*value_raw);
  if (!value) return value.error();
  auto distribution = distribution_of(*name, *distribution_raw);
  if (!distribution) return distribution.error();
  const std::uint32_t study_id = (*trial)->study_id;
  JournalStudyTrials& list = trials_.at(study_id);
  if (!list.cache) list.cache.emplace();
  // Checked against the first live trial holding the parameter; an incompatible own record fails,
  // another's is skipped with nothing changed.
  if (!list.cache->record_distribution(*name, (*distribution)->distribution, existing_distribution(study_id, *name))) {
    if (own) {
      return Error(ErrorKind::kIncompatibleDistribution,
                   "Incompatible distribution for parameter: param_name=" + *name);
    }
    return ok_status();
  }
  add_labels(studies_.at(study_id), *name, **distribution);
  // Taken before assign, which adds the name to the trial.
  const bool added = !(*trial)->distributions.contains(*name);
  // The returned interned name keys the parameter value.
  const InternedString interned =
      list.cache->sharing.assign((*trial)->distributions, *name, (*distribution)->distribution);
  if (added) note_distribution(list, *name, (*trial)->number);
  (*trial)->params.insert_or_assign(interned, *value);
  return ok_status();
}

Status JournalReplayState::set_trial_state_values(const JournalLog& log, bool own) {
  auto trial_id = get_u32(log, "trial_id");
  if (!trial_id) return trial_id.error();
  auto state_raw = get_raw(log, "state");
  if (!state_raw) return state_raw.error();
  auto code = parse_i64_raw(*state_raw);
  if (!code) return code.error();
  auto values = get_optional_raw_vec(log);
  if (!values) return values.error();
  std::optional<std::string> start;
  if (auto start_raw = get_optional_raw(log, "datetime_start")) {
    auto text = raw_value_to_plain_string(*start_raw);
    if (!text) return text.error();
    start = journal_datetime_to_naive_utc(*text);
  }
  auto complete = optional_datetime(log, "datetime_complete");
  if (!complete) return complete.error();

  auto trial = updatable_trial(*trial_id, own);
  if (!trial || *trial == nullptr) return trial ? ok_status() : Status(trial.error());
  // Checked after the lookup, so an invalid code on a skipped record is not reported.
  if (*code < 0 || *code > 4) return invalid_state(*code);
  std::vector<double> objective_values;
  if (*code == 1 && *values) {
    auto parsed = parse_f64_vec_raw(**values);
    if (!parsed) return parsed.error();
    objective_values = std::move(*parsed);
  }
  auto state = state_from_code(*code, std::move(objective_values));
  // A start time is taken only when running; a completion time only for complete, pruned or fail.
  if (*code == 0 && start) (*trial)->datetime_start = std::move(start);
  if ((*code == 1 || *code == 2 || *code == 3) && *complete) (*trial)->datetime_complete = std::move(*complete);
  JournalStudyTrials& list = trials_.at((*trial)->study_id);
  const TrialState was = (*trial)->state.state();
  // Example: trial 0 created running has turn 1; an operator sets it waiting, turn 2; another
  // worker sets it running, turn 3, and that worker's own_run_start_ records turn 3.
  if ((*code == 0 && was == TrialState::kWaiting) || (*code == 4 && was == TrialState::kRunning)) {
    const std::uint32_t turn = ++list.run_turns[(*trial)->number];
    if (*code == 4) put_backs_ = true;
    if (*code == 0 && own) own_run_start_ = JournalRun{*trial_id, (*trial)->study_id, (*trial)->number, turn};
  }
  set_state(list, **trial, std::move(*state));
  return ok_status();
}

Status JournalReplayState::set_trial_intermediate_value(const JournalLog& log, bool own) {
  auto trial_id = get_u32(log, "trial_id");
  if (!trial_id) return trial_id.error();
  auto step = get_u32(log, "step");
  if (!step) return step.error();
  auto raw = get_raw(log, "intermediate_value");
  if (!raw) return raw.error();
  auto trial = updatable_trial(*trial_id, own);
  if (!trial || *trial == nullptr) return trial ? ok_status() : Status(trial.error());
  auto value = parse_f64_raw(*raw);
  if (!value) return value.error();
  (*trial)->intermediate_values.insert_or_assign(*step, *value);
  return ok_status();
}

Status JournalReplayState::set_trial_user_attr(const JournalLog& log, bool own) {
  auto trial_id = get_u32(log, "trial_id");
  if (!trial_id) return trial_id.error();
  auto entries = get_optional_raw_map(log, "user_attr_str");
  if (!entries) return entries.error();
  if (!*entries) return ok_status();
  auto trial = updatable_trial(*trial_id, own);
  if (!trial || *trial == nullptr) return trial ? ok_status() : Status(trial.error());
  return set_attrs((*trial)->attrs, AttrKind::kUser, **entries, false, own);
}

Status JournalReplayState::set_trial_system_attr(const JournalLog& log, bool own) {
  auto trial_id = get_u32(log, "trial_id");
  if (!trial_id) return trial_id.error();
  auto entries = get_optional_raw_map(log, "system_attr_str");
  if (!entries) return entries.error();
  if (!*entries) return ok_status();
  // Unlike updatable_trial, an empty map returns success before the finished check, and the error
  // for a finished trial names the first key.
  auto position = locate(*trial_id);
  if (!position) {
    if (own) {
      return Error(ErrorKind::kTrialNotFound, "Trial not found during set system attr: trial_id=" + num(*trial_id));
    }
    return ok_status();
  }
  auto& slot = trials_.at(position->first).slots[position->second];
  if (!slot) {
    return Error(ErrorKind::kTrialDiscarded,
                 "Trial discarded during set system attr: trial_number=" + num(position->second));
  }
  if ((*entries)->empty()) return ok_status();
  if (slot->state.is_finished()) {
    if (own) {
      return Error(ErrorKind::kTrialAlreadyFinished,
                   "Trial already finished, cannot set system attr: key=" + (*entries)->front().first);
    }
    return ok_status();
  }
  return set_attrs(slot->attrs, AttrKind::kSystem, **entries, false, own);
}

Status JournalReplayState::discard_trials(const JournalLog& log) {
  // With discards off the record is ignored without being parsed.
  if (!apply_discard_) return ok_status();
  auto raw = log.field("trial_ids");
  if (!raw) return Error(ErrorKind::kStorageError, "Missing trial_ids in discard trials log");
  std::vector<std::uint32_t> ids;
  bool valid = true;
  const bool array = journal_scan::for_each_element(*raw, [&](std::string_view element) {
    auto id = parse_i64_raw(element);
    if (!id || *id < 0 || *id > std::numeric_limits<std::uint32_t>::max()) {
      valid = false;
    } else {
      ids.push_back(static_cast<std::uint32_t>(*id));
    }
  });
  if (!array || !valid) return Error(ErrorKind::kStorageError, "Failed to deserialize trial_ids in discard trials log");

  // Everything is checked before any slot empties.
  std::vector<std::uint32_t> taken;
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t id : ids) {
    // Repeated ids count once and already emptied slots are passed over; an unknown id fails the
    // whole record before any slot is emptied.
    if (!seen.insert(id).second) continue;
    auto position = locate(id);
    if (!position) return Error(ErrorKind::kTrialNotFound, "Trial not found during discard: trial_id=" + num(id));
    if (!trials_.at(position->first).slots[position->second]) continue;
    taken.push_back(id);
  }
  for (std::uint32_t id : taken) {
    auto [study_id, number] = trial_index_.at(id);
    JournalStudyTrials& list = trials_.at(study_id);
    const std::size_t state = state_index(list.slots[number]->state.state());
    // The slot empties but its number and index entry remain, so later records for this id meet
    // kTrialDiscarded; the trial moves from live to discarded counts under its last state.
    list.slots[number].reset();
    --list.live_counts[state];
    ++list.discarded_counts[state];
    ++list.discarded;
    ++discarded_total_;
  }
  return ok_status();
}

}  // namespace corvane
