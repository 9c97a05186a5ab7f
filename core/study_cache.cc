#include "core/study_cache.h"

#include <algorithm>
#include <cstddef>

namespace corvane {

void StudyCache::update(const TrialSlots& slots) {
  const std::size_t n = slots.size();
  // Whether slot i has to be looked at again by a later update; folds it in when complete.
  auto still_unfinished = [&](std::size_t i) {
    if (i >= n) return true;  // not in this list (yet): kept as it was
    if (!slots[i]) return false;  // discarded: it never comes back
    const PersistedTrial& trial = *slots[i];
    switch (trial.state.state()) {
      case TrialState::kRunning:
      case TrialState::kWaiting: return true;
      case TrialState::kComplete:
        if (!search_space) {
          search_space.emplace(trial.distributions.begin(), trial.distributions.end());
        } else {
          std::erase_if(*search_space, [&](const auto& entry) {
            auto it = trial.distributions.find(entry.first);
            return it == trial.distributions.end() || !(it->second == entry.second);
          });
        }
        return false;
      case TrialState::kPruned:
      case TrialState::kFail: return false;
    }
    return false;
  };

  // The new slots first, from the last down, then the held ones, which all lie below them. Both lists end
  // up ascending in `unfinished`: the held ones that stay are packed at its end, the new ones follow.
  std::vector<std::size_t> fresh;
  for (std::size_t i = n; i-- > next_index;) {
    if (still_unfinished(i)) fresh.push_back(i);
  }
  std::size_t kept = unfinished.size();
  for (std::size_t j = unfinished.size(); j-- > 0;) {
    if (still_unfinished(unfinished[j])) unfinished[--kept] = unfinished[j];
  }
  unfinished.erase(unfinished.begin(), unfinished.begin() + static_cast<std::ptrdiff_t>(kept));
  unfinished.insert(unfinished.end(), fresh.rbegin(), fresh.rend());
  next_index = std::max(next_index, n);
}

const Distribution* StudyCache::recorded(std::string_view name) const {
  auto found = distributions.find(name);
  return found == distributions.end() ? nullptr : &found->second;
}

Status StudyCache::check_distribution(const Distribution* held, const Distribution& distribution) {
  if (held == nullptr) return ok_status();
  return held->check_compatibility(distribution);
}

Status StudyCache::record_distribution(std::string_view name, const Distribution& distribution,
                                       const Distribution* held) {
  if (auto status = check_distribution(held, distribution); !status) return status;
  if (auto found = distributions.find(name); found != distributions.end()) {
    found->second = distribution;
  } else {
    distributions.emplace(name, distribution);
  }
  return ok_status();
}

void StudyCache::record_first_seen(const TrialDistributions& read) {
  for (const auto& [name, distribution] : read) distributions.try_emplace(name, distribution);
}

SearchSpace StudyCache::get_joint_search_space() const {
  SearchSpace space;
  if (!search_space) return space;
  for (const auto& [name, distribution] : *search_space) {
    if (!distribution.is_single()) space.emplace(name, distribution);
  }
  return space;
}

}  // namespace corvane
