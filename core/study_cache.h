// Per-study memory of a storage: the distribution each parameter name has, the distribution sets its
// trials share, and the joint search space.
//
// The joint search space (the parameters that every complete trial has, each with one and the same
// distribution) is asked for on every trial of a study that samples jointly, and the caching storage
// brings it up to date on every read, so it is built incrementally: each update walks only the slots
// added since the last one and the trials that were still unfinished then. A trial left running (its
// worker killed or stopped, or one long trial among short ones) stays a single look per update instead
// of making every update walk all the trials that finished after it.
// No lock of its own: it lives inside its storage, under the storage's write lock.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/distribution.h"
#include "core/distribution_sharing.h"
#include "core/storage.h"

namespace corvane {

// Hashes texts of any string type alike, so that a map keyed by std::string is searched with a view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
};

struct StudyCache {
  // The intersection over the complete trials folded in so far; absent until the first one.
  std::optional<SearchSpace> search_space;
  // Per parameter name, the distribution the study holds the name under: the one most recently accepted by
  // record_distribution or, until one is, the first a trial brought in without being checked (one another
  // process wrote, record_first_seen, or one added whole). Each accepted one is compatible with the one
  // it replaces.
  std::unordered_map<std::string, Distribution, TextHash, std::equal_to<>> distributions;
  // The sets the study's trials hold their distributions in.
  DistributionSharing sharing;
  // How many parameters the latest trial to take one has: what a trial taking its first reserves room for.
  std::size_t expected_params = 0;
  // Slots [0, next_index) have been walked; the next update starts its walk here.
  std::size_t next_index = 0;
  // The walked slots whose trials were running or waiting when last looked at, ascending: the only
  // walked slots an update looks at again (a finished trial never changes, a discarded one never returns).
  std::vector<std::size_t> unfinished;

  // Folds in the complete trials among the slots `unfinished` names and slots [next_index, end), keeps
  // in `unfinished` those of them still running or waiting, and moves next_index past the end. The
  // slots are walked from the highest index down, so the first complete trial folded in (which seeds the
  // search space) is the one with the highest index, whichever way the slots came to be walked.
  void update(const TrialSlots& slots);
  // The search space without single-valued distributions (they stay stored for later intersections).
  SearchSpace get_joint_search_space() const;

  // The distribution the study holds parameter `name` under (see distributions); null when none.
  const Distribution* recorded(std::string_view name) const;
  // Whether a trial of the study may take parameter `name` under `distribution`: kIncompatibleDistribution
  // (empty message) unless it is compatible with `held`, the distribution the study already has for the
  // name (null: none). Which one that is, is the storage's rule: the in-memory and caching storages take
  // recorded(name); the journal storage takes that of the study's first live trial with the parameter.
  static Status check_distribution(const Distribution* held, const Distribution& distribution);
  // check_distribution, and once it passes, `distribution` becomes the one recorded for the name; when it
  // fails nothing changes.
  Status record_distribution(std::string_view name, const Distribution& distribution, const Distribution* held);
  // record_distribution against recorded(name).
  Status record_distribution(std::string_view name, const Distribution& distribution) {
    return record_distribution(name, distribution, recorded(name));
  }
  // Records each of `read`'s distributions whose name has none recorded yet; a recorded one stays, even
  // when `read`'s is incompatible with it. For the trials a storage reads rather than writes itself (those
  // another process wrote), so that their parameters fix the kind of the study's later writes as its own
  // do, while a record another program wrote against the study's cannot stop it.
  void record_first_seen(const TrialDistributions& read);
};

}  // namespace corvane
