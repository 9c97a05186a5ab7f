/*
 * Caches each step of building a parameter set, keyed by the set it starts from and the parameter
 * name. A later identical step can therefore return the already built set, and the sets are shared
 * rather than rebuilt. last_ and each step's followed_by remember which step came next, so that
 * replaying the same order of names skips the hash lookup. share rebuilds a whole set through
 * these steps. The cache is cleared whole once it reaches kMaxSteps.
 */
#include "core/distribution_sharing.h"

#include <functional>
#include <utility>

namespace corvane {

std::size_t DistributionSharing::StepKeyHash::operator()(const StepKey& key) const noexcept {
  // The pointer hash is multiplied before the XOR so that equal halves do not cancel to zero.
  return std::hash<std::string_view>()(key.name) ^ (std::hash<const void*>()(key.from) * 0x9e3779b97f4a7c15ull);
}

DistributionSharing::Step* DistributionSharing::find(const TrialDistributions& target, std::string_view name) {
  const void* from = target.set_identity();
  // Fast path: the step that came after last_ last time is used when its start set and name match.
  if (last_ != nullptr && last_->to.set_identity() == from) {
    Step* next = last_->followed_by;
    if (next != nullptr && next->from.set_identity() == from && next->name.str() == name) return next;
  }
  auto it = steps_.find(StepKey{from, name});
  return it == steps_.end() ? nullptr : &it->second;
}

InternedString DistributionSharing::assign(TrialDistributions& target, std::string_view name,
                                           const Distribution& distribution) {
  Step* step = find(target, name);
  // This is taken before target changes, and only when the last step led to target, so that the
  // chain can be linked.
  Step* previous = last_ != nullptr && last_->to.set_identity() == target.set_identity() ? last_ : nullptr;
  if (step != nullptr && identical(step->distribution, distribution)) {
    target = step->to;
  } else {
    const InternedString interned = step != nullptr ? step->name : InternedString::intern(name);
    TrialDistributions next = target.with(interned, distribution);
    if (step != nullptr) {
      // The same step with another distribution: the newer one is the likelier to come again.
      step->distribution = distribution;
      step->to = next;
      // The old successor followed the set this step no longer produces.
      step->followed_by = nullptr;
    } else {
      if (steps_.size() >= kMaxSteps) {
        steps_.clear();
        // Clearing destroys the step previous points to, so it must not be written through.
        previous = nullptr;
      }
      step = &steps_.emplace(StepKey{target.set_identity(), interned.str()}, Step{target, interned, distribution, next})
                  .first->second;
    }
    target = std::move(next);
  }
  if (previous != nullptr) previous->followed_by = step;
  last_ = step;
  return step->name;
}

void DistributionSharing::share(TrialDistributions& target) {
  TrialDistributions shared;
  // Each entry is replayed through assign, so the result is built from cached, shared steps.
  for (const auto& [name, distribution] : target) assign(shared, name, distribution);
  target = std::move(shared);
}

}  // namespace corvane
