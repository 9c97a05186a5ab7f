// The distribution sets of one study, shared by its trials.
//
// The trials of a study mostly take the same parameters with the same distributions, in the same order,
// so a set is found by the step that makes it: a set, a name and a distribution lead to the set that the
// same step gave before. Trials that take the same steps then hold one stored set between them, whatever
// storage they come from, and a step costs one lookup instead of a copy.
//
// No lock of its own: it lives in a storage's per-study memory, under the storage's lock. The sets it
// hands out may be copied and dropped anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "core/distribution.h"
#include "core/string_interner.h"
#include "core/trial_params.h"

namespace corvane {

class DistributionSharing {
 public:
  // Sets `name` to `distribution` in `target`, as insert_or_assign does, to a shared set; returns the
  // interned name.
  InternedString assign(TrialDistributions& target, std::string_view name, const Distribution& distribution);
  // Replaces `target` by a shared set with the same entries.
  void share(TrialDistributions& target);

  std::size_t steps() const { return steps_.size(); }

 private:
  struct StepKey {
    const void* from;  // the identity of the set the step starts from
    std::string_view name;  // the interned text, or the caller's text while looking up
    friend bool operator==(const StepKey&, const StepKey&) = default;
  };
  struct StepKeyHash {
    std::size_t operator()(const StepKey& key) const noexcept;
  };
  struct Step {
    TrialDistributions from;  // held, so that its address names no other set while the step is kept
    InternedString name;
    Distribution distribution;
    TrialDistributions to;
    // The step taken last from `to`: a trial taking the same names as the one before it finds its next
    // step here without a lookup.
    Step* followed_by = nullptr;
  };

  // The step from `target`'s set for `name`, or null.
  Step* find(const TrialDistributions& target, std::string_view name);

  // Steps kept per study at most. A study whose distributions change from trial to trial (a range that
  // depends on an earlier value) makes new steps all the time; past the bound they are forgotten and
  // sharing starts over, so the table never holds more than a bounded number of sets alive.
  static constexpr std::size_t kMaxSteps = 4096;

  std::unordered_map<StepKey, Step, StepKeyHash> steps_;
  Step* last_ = nullptr;  // the step taken last, while steps_ holds it
};

}  // namespace corvane
