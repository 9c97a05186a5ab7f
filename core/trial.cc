#include "core/trial.h"

#include <cmath>
#include <cstdio>
#include <functional>

#include "core/format.h"
#include "core/record.h"
#include "core/storage_lock.h"

namespace corvane {
namespace {

constexpr std::string_view kSuggestionAsksFor = "the suggestion asks for";

Error other_choices(std::string_view name) {
  return Error(ErrorKind::kIncompatibleDistribution,
               "The choices of parameter '" + std::string(name) + "' differ from the study's.");
}

// What `trial` records for `name`: nothing, its value when `requested` is compatible with the recorded
// distribution, else kIncompatibleDistribution naming both.
Result<std::optional<double>> recorded_in(const PersistedTrial& trial, std::string_view name,
                                          const Distribution& requested) {
  auto recorded = trial.distributions.find(name);
  if (recorded == trial.distributions.end()) return std::optional<double>();
  auto value = trial.params.find(name);
  if (value == trial.params.end()) return std::optional<double>();
  if (!recorded->second.check_compatibility(requested)) {
    return incompatible_distribution(name, recorded->second, kSuggestionAsksFor, requested);
  }
  return std::optional(value->second);
}

// The storage's refusal of `requested` for `name` (`refusal`, which need not say what it refused), told
// with the distribution the study records for the name, as every other refusal of a distribution is.
// REQUIRES: the caller holds the write side of the storage's lock.
Error named_refusal(Storage& storage, std::uint32_t study_id, std::string_view name, const Distribution& requested,
                    Error refusal) {
  auto trials = storage.get_trials(study_id);
  if (!trials) return refusal;
  // The oldest recorded distribution that refuses `requested`: a file that other programs wrote may hold
  // the name under several, and a storage checks against the first it saw, not the latest.
  const std::string key(name);
  for (const auto& slot : **trials) {
    if (!slot) continue;
    auto stored = slot->distributions.find(key);
    if (stored != slot->distributions.end() && !stored->second.check_compatibility(requested)) {
      return incompatible_distribution(name, stored->second, kSuggestionAsksFor, requested);
    }
  }
  return refusal;
}

}  // namespace

std::string constraint_text(double value) { return format_float_plain(value); }

const Trial::Extras Trial::kNoExtras;

Trial::Trial(std::uint32_t trial_id, std::uint32_t study_id, std::uint32_t number, std::vector<Direction> directions,
             SharedStorage storage, SharedSampler sampler, RelativeParams relative_params, FixedParams fixed_params,
             bool may_record_params)
    : context_{std::move(directions), study_id, number, trial_id},
      storage_(std::move(storage)),
      sampler_(std::move(sampler)),
      names_read_(!may_record_params) {
  if (!relative_params.empty() || !fixed_params.empty()) {
    extras_ = std::make_unique<Extras>(Extras{std::move(relative_params), std::move(fixed_params), {}});
  }
}

Trial::Extras& Trial::extras() {
  if (!extras_) extras_ = std::make_unique<Extras>();
  return *extras_;
}

Result<std::optional<double>> Trial::fixed_value(std::string_view name, const Distribution& distribution,
                                                 const std::vector<CategoryLabel>* choices) {
  const FixedParams& fixed_params = this->fixed_params();
  if (fixed_params.empty()) return std::optional<double>();
  auto fixed = fixed_params.find(std::string(name));
  if (fixed == fixed_params.end()) return std::optional<double>();
  const CategoryLabel& label = fixed->second;
  if (const auto* categorical = distribution.as_categorical()) {
    std::optional<std::vector<CategoryLabel>> labels;
    if (choices != nullptr) {
      labels = *choices;
    } else {
      auto locked = lock_storage(*storage_, ErrorKind::kStorageError, kStorageGuardText);
      if (!locked) return locked.error();
      auto& storage = *locked;
      auto stored = storage->get_category_labels(context_.study_id, name, categorical->cardinality);
      if (!stored) return stored.error();
      labels = std::move(*stored);
    }
    if (labels) {
      for (std::size_t i = 0; i < labels->size(); ++i) {
        if ((*labels)[i] == label) return std::optional<double>(static_cast<double>(i));
      }
    }
    return std::optional<double>();
  }
  std::optional<double> value;
  if (label.kind() == CategoryLabel::Kind::kFloat) value = label.float_value();
  if (label.kind() == CategoryLabel::Kind::kInt) value = static_cast<double>(label.int_value());
  if (!value) return std::optional<double>();
  if (const auto* f = distribution.as_float()) {
    if (f->low <= *value && *value <= f->high) return value;
    return std::optional<double>();
  }
  const auto* i = distribution.as_int();
  double whole = label.kind() == CategoryLabel::Kind::kFloat ? static_cast<double>(truncate_to_i64(*value)) : *value;
  if (static_cast<double>(i->low) <= whole && whole <= static_cast<double>(i->high)) return std::optional(whole);
  return std::optional<double>();
}

Result<double> Trial::suggest(std::string_view name, const Distribution& requested) {
  return suggest_with(name, requested, nullptr);
}

Result<double> Trial::suggest_with(std::string_view name, const Distribution& requested,
                                   const std::vector<CategoryLabel>* choices) {
  const Distribution distribution = align_high_to_step(requested);
  const std::size_t name_bit = std::hash<std::string_view>{}(name) % kNameBits;
  if (!names_read_ || may_record(name_bit)) {
    auto recorded = recorded_value(name, distribution);
    if (!recorded) return recorded.error();
    if (*recorded) return **recorded;
  }
  auto fixed = fixed_value(name, distribution, choices);
  if (!fixed) return fixed.error();
  // A sampled value between grid points (from a sampler written in Python, or inherited from a record
  // that another program wrote) is recorded at the grid point the objective is given: left as it is, 1.7
  // would reach an integer parameter's objective as 1 while the record kept 1.7. A fixed value is the
  // user's own and is used as it is.
  double value = 0;
  if (*fixed) {
    value = **fixed;
  } else if (auto joint =
                 relative_params().empty() ? relative_params().end() : relative_params().find(std::string(name));
             joint != relative_params().end() && joint->second.first == distribution) {
    value = nearest_grid_value(distribution, joint->second.second);
  } else {
    auto sampled = sampler_->sample_independent(context_, storage_, name, distribution);
    if (!sampled) return sampled.error();
    value = nearest_grid_value(distribution, *sampled);
  }
  auto locked = lock_storage(*storage_, ErrorKind::kStorageError, kStorageGuardText);
  if (!locked) return locked.error();
  auto& storage = *locked;
  if (auto status = storage->set_trial_param(context_.trial_id, name, distribution, value); !status) {
    if (status.error().kind() != ErrorKind::kIncompatibleDistribution) return status.error();
    return named_refusal(*storage, context_.study_id, name, distribution, status.error());
  }
  mark_recorded(name_bit);
  return value;
}

Result<std::optional<double>> Trial::recorded_value(std::string_view name, const Distribution& distribution) {
  auto answer = [&](const PersistedTrial& trial) {
    if (!names_read_) {
      for (const auto& [recorded, _] : trial.distributions) {
        mark_recorded(std::hash<std::string_view>{}(recorded) % kNameBits);
      }
      names_read_ = true;
    }
    return recorded_in(trial, name, distribution);
  };
  {
    // What the storage holds already answers for every trial this process runs, without a refresh and
    // beside other readers. A storage that has not seen the trial yet is asked properly below.
    auto locked = lock_storage_shared(*storage_, ErrorKind::kStorageError, kStorageGuardText);
    if (!locked) return locked.error();
    auto& storage = *locked;
    if (auto trial = storage->get_cached_trial(context_.trial_id)) return answer(**trial);
  }
  auto locked = lock_storage(*storage_, ErrorKind::kStorageError, kStorageGuardText);
  if (!locked) return locked.error();
  auto& storage = *locked;
  auto trial = storage->get_trial(context_.trial_id);
  if (!trial) return trial.error();
  return answer(**trial);
}

Result<std::optional<bool>> stored_choices_match(Storage& storage, std::uint32_t study_id, std::string_view name,
                                                 const std::vector<CategoryLabel>& choices) {
  auto first = storage.get_category_labels(study_id, name, 1);
  if (!first) return first.error();
  if (!*first) return std::optional<bool>();
  auto stored = storage.get_category_labels(study_id, name, choices.size());
  if (!stored) return stored.error();
  auto more = storage.get_category_labels(study_id, name, choices.size() + 1);
  if (!more) return more.error();
  bool same = stored->has_value() && !more->has_value();
  for (std::size_t i = 0; same && i < choices.size(); ++i) same = (**stored)[i].serialize() == choices[i].serialize();
  return std::optional(same);
}

Result<std::optional<bool>> Trial::stored_labels_match(std::string_view name,
                                                       const std::vector<CategoryLabel>& choices) {
  auto locked = lock_storage(*storage_, ErrorKind::kUnexpected, kStorageGuardText);
  if (!locked) return locked.error();
  auto& storage = *locked;
  return stored_choices_match(*storage, context_.study_id, name, choices);
}

Result<bool> Trial::study_accepts(std::string_view name, const Distribution& distribution) {
  auto locked = lock_storage(*storage_, ErrorKind::kUnexpected, kStorageGuardText);
  if (!locked) return locked.error();
  auto& storage = *locked;
  auto trials = storage->get_trials(context_.study_id);
  if (!trials) return trials.error();
  const TrialSlots& slots = **trials;
  const std::uint32_t number = context_.trial_number;
  if (number >= slots.size() || !slots[number] || slots[number]->state.is_finished()) return false;
  const Distribution* recorded = recorded_distribution(slots, name);
  return recorded == nullptr || recorded->check_compatibility(distribution).ok();
}

const Distribution* recorded_distribution(const TrialSlots& slots, std::string_view name) {
  const std::string key(name);
  for (std::size_t i = slots.size(); i-- > 0;) {
    if (!slots[i]) continue;
    auto recorded = slots[i]->distributions.find(key);
    if (recorded != slots[i]->distributions.end()) return &recorded->second;
  }
  return nullptr;
}

Result<CategoryLabel> Trial::suggest_categorical_enum(std::string_view name,
                                                      const std::vector<CategoryLabel>& choices) {
  // The stored labels give meaning to every earlier trial's index: store them once, never change them.
  auto match = stored_labels_match(name, choices);
  if (!match) return match.error();
  if (*match && !**match) return other_choices(name);
  const Distribution distribution = CategoricalDistribution{choices.size()};
  bool labels_given = false;
  if (!*match && !choices.empty()) {
    // The labels go in before the parameter, so that every stored row of it can carry them (other
    // programs read the choices from there). A suggestion the storage is going to refuse must not store
    // them: they would stand for choices the study never accepted.
    auto accepts = study_accepts(name, distribution);
    if (!accepts) return accepts.error();
    if (*accepts) {
      Status stored;
      {
        auto locked = lock_storage(*storage_, ErrorKind::kUnexpected, kStorageGuardText);
        if (!locked) return locked.error();
        auto& storage = *locked;
        stored = storage->set_category_labels(context_.study_id, name, choices);
      }
      if (!stored) {
        if (stored.error().kind() != ErrorKind::kAttrOverwriteNotAllowed) return stored.error();
        // Another trial stored its choices in between: they must be these.
        auto again = stored_labels_match(name, choices);
        if (!again) return again.error();
        if (!*again || !**again) return other_choices(name);
      }
      labels_given = true;
    }
  }
  auto value = suggest_with(name, distribution, labels_given ? &choices : nullptr);
  if (!value) return value.error();
  std::uint64_t index = truncate_to_index(*value);
  if (index >= choices.size()) return Error(ErrorKind::kUnexpected);
  return choices[index];
}

Status Trial::set_user_attr(std::string_view key, std::string value) {
  return set_user_attrs({{std::string(key), std::move(value)}});
}

Status Trial::set_user_attrs(const std::unordered_map<std::string, std::string>& attrs) {
  AttrMap map;
  for (const auto& [key, value] : attrs) map.insert_or_assign(AttrKey::user(key), value);
  {
    auto locked = lock_storage(*storage_, ErrorKind::kStorageError, kStorageGuardText);
    if (!locked) return locked.error();
    auto& storage = *locked;
    if (auto status = storage->set_trial_attrs(context_.trial_id, std::move(map), false); !status) return status;
  }
  for (const auto& [key, value] : attrs) extras().user_attrs.insert_or_assign(key, value);
  return ok_status();
}

Status Trial::set_constraints(const std::unordered_map<std::string, double>& constraints) {
  AttrMap attrs;
  std::vector<std::pair<AttrKey, std::string>> ordered;
  for (const auto& [name, value] : constraints) {
    if (std::isnan(value)) {
      return Error(ErrorKind::kUnexpected, "The constraint value of '" + name + "' should not be NaN.");
    }
    AttrKey key = AttrKey::system(std::string(kConstraintsPrefix) + name);
    ordered.emplace_back(key, name);
    attrs.insert_or_assign(key, constraint_text(value));
  }
  auto locked = lock_storage(*storage_, ErrorKind::kStorageError, kStorageGuardText);
  if (!locked) return locked.error();
  auto& storage = *locked;
  auto trial = storage->get_trial(context_.trial_id);
  if (!trial) return trial.error();
  for (const auto& [key, name] : ordered) {
    if ((*trial)->attrs.contains(key)) {
      std::fprintf(stderr, "Warning: The constraint '%s' is already set. No constraint was updated.\n", name.c_str());
      return ok_status();
    }
  }
  return storage->set_trial_attrs(context_.trial_id, std::move(attrs), false);
}

}  // namespace corvane
