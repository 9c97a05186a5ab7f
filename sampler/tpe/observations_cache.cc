/*
 * Two small lock-guarded lists, each searched linearly with StudyKey::matches: one holds the
 * snapshot taken for each trial, the other each study's ObservationPrefix between snapshots. A
 * poisoned lock turns every call except test_trial_ids into a kSamplerError carrying that list's
 * guard text. The snapshot list evicts the lowest trial id once it passes kCapacity, and the
 * prefix list evicts the entry put back longest ago.
 */
#include "sampler/tpe/observations_cache.h"

#include <algorithm>
#include <string>
#include <utility>

namespace corvane {
namespace {

constexpr std::string_view kObservationsGuard = "Failed to acquire observations cache guard";
constexpr std::string_view kPrefixGuard = "Failed to acquire snapshot prefix guard";

}  // namespace

Status ObservationsCache::insert(const SharedStorage& storage, std::uint32_t study_id, std::uint32_t trial_id,
                                 SharedObservations snapshot) {
  auto entries = entries_.write();
  if (!entries) return poisoned_lock_error(ErrorKind::kSamplerError, kObservationsGuard);
  auto same = [&](const Entry& e) { return e.trial_id == trial_id && e.study.matches(storage, study_id); };
  // Erasing first keeps one entry per trial and study, so a second insert for a trial replaces its
  // snapshot instead of adding a duplicate.
  std::erase_if(*entries, same);
  entries->push_back(Entry{StudyKey(storage, study_id), trial_id, std::move(snapshot)});
  // Drops the lowest trial id across all studies, which may be the entry just inserted. For
  // example, after ids 0 to 64 are inserted in turn, id 0 goes and 1 to 64 stay.
  while (entries->size() > kCapacity) {
    auto oldest = std::min_element(entries->begin(), entries->end(),
                                   [](const Entry& a, const Entry& b) { return a.trial_id < b.trial_id; });
    entries->erase(oldest);
  }
  return ok_status();
}

Status ObservationsCache::remove(const SharedStorage& storage, std::uint32_t study_id, std::uint32_t trial_id) {
  auto entries = entries_.write();
  if (!entries) return poisoned_lock_error(ErrorKind::kSamplerError, kObservationsGuard);
  std::erase_if(*entries, [&](const Entry& e) { return e.trial_id == trial_id && e.study.matches(storage, study_id); });
  return ok_status();
}

Result<std::optional<SharedObservations>> ObservationsCache::find(const SharedStorage& storage, std::uint32_t study_id,
                                                                  std::uint32_t trial_id) {
  auto entries = entries_.read();
  if (!entries) return poisoned_lock_error(ErrorKind::kSamplerError, kObservationsGuard);
  for (const Entry& e : *entries) {
    if (e.trial_id == trial_id && e.study.matches(storage, study_id)) return std::optional(e.snapshot);
  }
  return std::optional<SharedObservations>();
}

std::vector<std::uint32_t> ObservationsCache::test_trial_ids() {
  auto entries = entries_.read();
  std::vector<std::uint32_t> ids;
  // A poisoned lock yields an empty list, not an error. The ids are sorted so tests can compare
  // them whatever the insertion and eviction order.
  if (!entries) return ids;
  for (const Entry& e : *entries) ids.push_back(e.trial_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<ObservationPrefix> PrefixStore::take(const SharedStorage& storage, std::uint32_t study_id) {
  // The write side is needed because the entry is erased. Until put, a second take for the same
  // study gets an empty prefix and rebuilds from the start.
  auto entries = entries_.write();
  if (!entries) return poisoned_lock_error(ErrorKind::kSamplerError, kPrefixGuard);
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    if (it->study.matches(storage, study_id)) {
      ObservationPrefix prefix = std::move(it->prefix);
      entries->erase(it);
      return prefix;
    }
  }
  return ObservationPrefix{};
}

Status PrefixStore::put(const SharedStorage& storage, std::uint32_t study_id, ObservationPrefix prefix) {
  auto entries = entries_.write();
  if (!entries) return poisoned_lock_error(ErrorKind::kSamplerError, kPrefixGuard);
  // Expired keys are dropped as well. When the study's own entry covers more slots, say 5 against
  // 4, its prefix replaces the one being put.
  std::erase_if(*entries, [&](Entry& e) {
    if (e.study.expired()) return true;
    if (!e.study.matches(storage, study_id)) return false;
    if (e.prefix.slot_ids.size() > prefix.slot_ids.size()) prefix = std::move(e.prefix);
    return true;
  });
  entries->push_back(Entry{StudyKey(storage, study_id), std::move(prefix)});
  // At most one entry was added, so removing the front brings the list back to kCapacity.
  if (entries->size() > kCapacity) entries->erase(entries->begin());
  return ok_status();
}

}  // namespace corvane
