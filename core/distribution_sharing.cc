#include "core/distribution_sharing.h"

#include <functional>
#include <utility>

namespace corvane {

std::size_t DistributionSharing::StepKeyHash::operator()(const StepKey& key) const noexcept {
  return std::hash<std::string_view>()(key.name) ^ (std::hash<const void*>()(key.from) * 0x9e3779b97f4a7c15ull);
}

InternedString DistributionSharing::assign(TrialDistributions& target, std::string_view name,
                                           const Distribution& distribution) {
  auto it = steps_.find(StepKey{target.set_identity(), name});
  if (it != steps_.end() && identical(it->second.distribution, distribution)) {
    target = it->second.to;
    return it->second.name;
  }
  const InternedString interned = it != steps_.end() ? it->second.name : InternedString::intern(name);
  TrialDistributions next = target.with(interned, distribution);
  if (it != steps_.end()) {
    // The same step with another distribution: the newer one is the likelier to come again.
    it->second.distribution = distribution;
    it->second.to = next;
  } else {
    if (steps_.size() >= kMaxSteps) steps_.clear();
    steps_.emplace(StepKey{target.set_identity(), interned.str()}, Step{target, interned, distribution, next});
  }
  target = std::move(next);
  return interned;
}

void DistributionSharing::share(TrialDistributions& target) {
  TrialDistributions shared;
  for (const auto& [name, distribution] : target) assign(shared, name, distribution);
  target = std::move(shared);
}

}  // namespace corvane
