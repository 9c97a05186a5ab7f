// The TPE sampler's caches of study snapshots: one snapshot per running trial, and per study the
// prefix of settled rows from which the next snapshot is built.
//
// Thread safety: every method may be called from any thread; each cache has its own lock, held only
// inside its methods and never while the storage lock is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/rw_lock.h"
#include "core/storage.h"
#include "sampler/study_key.h"
#include "sampler/tpe/observations.h"

namespace corvane {

// The snapshot taken in a trial's before-trial step, kept until its after-trial step so that every
// parameter of the trial sees the same rows. A null snapshot records that the study was still in its
// start-up phase. Holds at most kCapacity entries: trials that are never told are evicted, lowest
// trial id first.
class ObservationsCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  ObservationsCache() : entries_(std::in_place) {}

  // Replaces any entry of the trial, then evicts down to kCapacity.
  Status insert(const SharedStorage& storage, std::uint32_t study_id, std::uint32_t trial_id,
                SharedObservations snapshot);
  Status remove(const SharedStorage& storage, std::uint32_t study_id, std::uint32_t trial_id);
  // The trial's entry (possibly a null snapshot), or nullopt when it has none.
  Result<std::optional<SharedObservations>> find(const SharedStorage& storage, std::uint32_t study_id,
                                                 std::uint32_t trial_id);

  // The trial ids held, for tests of the eviction order.
  std::vector<std::uint32_t> test_trial_ids();

 private:
  struct Entry {
    StudyKey study;
    std::uint32_t trial_id;
    SharedObservations snapshot;
  };
  // Few entries (at most 64): a linear scan beats hashing here and keeps the key check simple.
  RwLock<std::vector<Entry>> entries_;
};

// Per study, the ObservationPrefix of its last snapshot. A study's prefix is taken out for the duration
// of a snapshot and put back afterwards, so the lock is never held with the storage lock; a snapshot
// that finds none (first use, or another thread holds it) builds from the start. Holds the most recently
// used kCapacity studies.
class PrefixStore {
 public:
  static constexpr std::size_t kCapacity = 16;

  PrefixStore() : entries_(std::in_place) {}

  // The study's prefix, removed from the store; an empty one when there is none.
  Result<ObservationPrefix> take(const SharedStorage& storage, std::uint32_t study_id);
  // Stores the study's prefix, keeping the longer of two when another thread put one back meanwhile.
  Status put(const SharedStorage& storage, std::uint32_t study_id, ObservationPrefix prefix);

 private:
  struct Entry {
    StudyKey study;
    ObservationPrefix prefix;
  };
  RwLock<std::vector<Entry>> entries_;  // most recently put last
};

}  // namespace corvane
