#include "core/study_cache.h"

namespace corvane {

void StudyCache::update(const TrialSlots& slots) {
  const std::size_t n = slots.size();
  if (next_index >= n) return;
  const std::size_t lower = next_index;
  // Finished trials never change again, so a range without unfinished trials need not be walked twice.
  next_index = n;
  for (std::size_t i = n; i-- > lower;) {
    if (!slots[i]) continue;
    const PersistedTrial& trial = *slots[i];
    switch (trial.state.state()) {
      case TrialState::kRunning:
      case TrialState::kWaiting: next_index = i; break;
      case TrialState::kComplete:
        if (!search_space) {
          search_space.emplace(trial.distributions.begin(), trial.distributions.end());
        } else {
          std::erase_if(*search_space, [&](const auto& entry) {
            auto it = trial.distributions.find(entry.first);
            return it == trial.distributions.end() || !(it->second == entry.second);
          });
        }
        break;
      case TrialState::kPruned:
      case TrialState::kFail: break;
    }
  }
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
