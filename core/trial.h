// The live handle of one running trial: what the objective uses to obtain parameter values, set user
// attributes and record constraint values.
//
// Each operation takes the study's storage lock for one storage call at a time and never holds it while
// the sampler runs. A handle is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/attr.h"
#include "core/distribution.h"
#include "core/error.h"
#include "core/sampler.h"
#include "core/storage.h"

namespace corvane {

// A jointly sampled value with the distribution of the joint search space it was drawn from.
using RelativeParams = std::unordered_map<std::string, std::pair<Distribution, double>>;
using FixedParams = std::unordered_map<std::string, CategoryLabel>;

class Trial {
 public:
  // `may_record_params` false says that the storage records no parameter of the trial yet (it was just
  // created), which spares the first suggestion a look at the storage.
  Trial(std::uint32_t trial_id, std::uint32_t study_id, std::uint32_t number, std::vector<Direction> directions,
        SharedStorage storage, SharedSampler sampler, RelativeParams relative_params, FixedParams fixed_params,
        bool may_record_params = true);

  std::uint32_t trial_id() const { return context_.trial_id; }
  std::uint32_t study_id() const { return context_.study_id; }
  std::uint32_t number() const { return context_.trial_number; }
  const std::vector<Direction>& directions() const { return context_.directions; }
  const SharedStorage& storage() const { return storage_; }
  const SharedSampler& sampler() const { return sampler_; }
  const FixedParams& fixed_params() const { return extras_ ? extras_->fixed_params : kNoExtras.fixed_params; }
  const RelativeParams& relative_params() const {
    return extras_ ? extras_->relative_params : kNoExtras.relative_params;
  }

  // The parameter's internal value. The distribution's upper bound is first aligned to its step. A name
  // the trial already records gives the recorded value, so that the objective and the record agree, when
  // the distribution is compatible with the recorded one (bounds and step may differ), and
  // kIncompatibleDistribution naming the parameter when it is not; either way nothing is sampled or
  // written. A new name takes the enqueued fixed value when it fits the distribution, else the joint
  // sample drawn for exactly this distribution, else the sampler's independent sample, a sampled value
  // taken to the distribution's grid (nearest_grid_value), and is recorded. A storage that refuses the
  // distribution is reported as incompatible_distribution names it, whatever the storage said.
  Result<double> suggest(std::string_view name, const Distribution& distribution);

  // One of `choices`. The first time, the labels are stored as the study's choices for `name` before the
  // parameter is, unless the storage is going to refuse the suggestion (a finished trial, or a study that
  // records another number of choices for the name); a later call whose choices differ from the stored
  // ones fails with kIncompatibleDistribution naming the parameter and writes nothing, so the indexes of
  // earlier trials keep their meaning. A second call in the same trial with the same choices gives the
  // recorded choice, as suggest does.
  Result<CategoryLabel> suggest_categorical_enum(std::string_view name, const std::vector<CategoryLabel>& choices);

  Status set_user_attr(std::string_view key, std::string value);
  Status set_user_attrs(const std::unordered_map<std::string, std::string>& attrs);
  // Only what was set through this handle.
  const std::unordered_map<std::string, std::string>& get_user_attrs() const {
    return extras_ ? extras_->user_attrs : kNoExtras.user_attrs;
  }

  // Stores each value as the system attribute "constraints:{name}". A NaN value fails and stores
  // nothing; when any of the names is already set, a warning goes to standard error and nothing is
  // stored.
  Status set_constraints(const std::unordered_map<std::string, double>& constraints);

 private:
  // The fixed value of `name` when it lies inside `distribution`; nullopt to fall through.
  // `choices`, when given, stand in for the study's stored labels of a categorical parameter.
  Result<std::optional<double>> fixed_value(std::string_view name, const Distribution& distribution,
                                            const std::vector<CategoryLabel>* choices);
  Result<double> suggest_with(std::string_view name, const Distribution& requested,
                              const std::vector<CategoryLabel>* choices);
  // The value the storage records for `name` in this trial, if any; kIncompatibleDistribution, naming the
  // parameter, when `distribution` is not compatible with the recorded one.
  Result<std::optional<double>> recorded_value(std::string_view name, const Distribution& distribution);
  bool may_record(std::size_t name_bit) const { return (recorded_bits_[name_bit / 64] >> (name_bit % 64)) & 1; }
  void mark_recorded(std::size_t name_bit) { recorded_bits_[name_bit / 64] |= std::uint64_t{1} << (name_bit % 64); }
  // Whether the storage would record `distribution` under `name` for this trial: the trial is still
  // running or waiting and the study holds no incompatible distribution under the name.
  Result<bool> study_accepts(std::string_view name, const Distribution& distribution);
  // stored_choices_match for this trial's study, under the storage lock.
  Result<std::optional<bool>> stored_labels_match(std::string_view name, const std::vector<CategoryLabel>& choices);

  // What most trials have none of, kept apart so that a trial without them is small and cheap to
  // create, move and drop (a trial is asked for, handed to Python and dropped every few microseconds).
  struct Extras {
    RelativeParams relative_params;
    FixedParams fixed_params;
    std::unordered_map<std::string, std::string> user_attrs;
  };
  static const Extras kNoExtras;

  Extras& extras();

  // Built once: what the sampler is told on every suggest.
  SamplerContext context_;
  SharedStorage storage_;
  SharedSampler sampler_;
  std::unique_ptr<Extras> extras_;  // null while all three are empty

  // The names this trial may already record, as one bit per name hash, so that a name suggested for the
  // first time, as nearly all are, costs no look at the storage (a lock, on the hot path): a clear bit
  // means the name is not recorded; a set bit (the name's, or another name's with the same bit) sends
  // the suggestion to the storage's record of the trial, which decides. Filled from that record at the
  // first suggestion (unless the trial is known to record nothing), then with each name recorded here;
  // nothing else writes the parameters of a running trial but a program going round its handle.
  static constexpr std::size_t kNameBits = 128;
  std::array<std::uint64_t, kNameBits / 64> recorded_bits_{};
  bool names_read_ = false;  // whether the bits hold the names the storage recorded before
};

// The distribution the study whose trials are `slots` has for parameter `name`: that of the latest trial
// that has the name, which speaks for all of them since each is compatible with the one before it (it is
// usually among the last few). Null when no trial has the name. Points into `slots`.
const Distribution* recorded_distribution(const TrialSlots& slots, std::string_view name);

// Whether `choices` are exactly the labels stored as the choices of categorical parameter `name` of study
// `study_id` (compared by text form, so that a NaN choice matches itself); nullopt when none are stored.
// REQUIRES: the caller holds the write side of the storage's lock.
Result<std::optional<bool>> stored_choices_match(Storage& storage, std::uint32_t study_id, std::string_view name,
                                                 const std::vector<CategoryLabel>& choices);

// The text a constraint value is stored as: shortest round-trip decimal, no exponent, "inf", "-inf".
std::string constraint_text(double value);

}  // namespace corvane
