// Which study a sampler's cached value belongs to (the TPE caches, the NSGA-II generations): the storage
// and the study id inside it.
//
// One sampler may serve studies in several storages at once, and study ids, trial ids and trial numbers
// repeat across storages (every new in-memory storage starts at study 0, trial 0). The storage is held
// weakly, so a cache entry neither keeps a storage alive nor matches a new storage that happens to be
// allocated at a dead one's address.
#pragma once

#include <cstdint>
#include <memory>

#include "core/storage.h"

namespace corvane {

class StudyKey {
 public:
  StudyKey(const SharedStorage& storage, std::uint32_t study_id) : storage_(storage), study_id_(study_id) {}

  std::uint32_t study_id() const { return study_id_; }
  // Whether the storage is gone, so that the key can never match again.
  bool expired() const { return storage_.expired(); }
  // Whether this key names the study `study_id` of the live storage `storage`.
  bool matches(const SharedStorage& storage, std::uint32_t study_id) const {
    return study_id == study_id_ && storage != nullptr && storage_.lock() == storage;
  }

  // An order for ordered maps: by the storage's control block, then the study id. A key keeps its place
  // when its storage is gone.
  struct Less {
    bool operator()(const StudyKey& a, const StudyKey& b) const {
      if (a.storage_.owner_before(b.storage_)) return true;
      if (b.storage_.owner_before(a.storage_)) return false;
      return a.study_id_ < b.study_id_;
    }
  };

 private:
  std::weak_ptr<RwLock<Storage>> storage_;
  std::uint32_t study_id_;
};

}  // namespace corvane
