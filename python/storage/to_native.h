// ToNativeStorage: a user's Python storage object (any object offering the methods below, looked up by
// name at each call) standing where the system expects a Storage, and the Python class ToNativeStorage
// that builds one.
//
// The adapter keeps a private InMemoryStorage, the mirror, holding a copy of every study and trial it
// has read from the object. Reads bring the part of the mirror they need up to date from the object and
// are answered from the mirror; writes go to the object first and to the mirror second. Studies enter
// the mirror under the ids the object reports, and trials under the object's trial ids and numbers, which
// must leave no gaps within a study. The mirror forgets nothing by itself: a study leaves it only through
// the adapter's delete_study. Category labels live in the mirror only; they reach it from set_category_labels
// and from the Distribution objects of the object's trials, which the object receives with their labels.
//
// The object's methods (StorageProtocol): get_studies(), get_study(id), get_trials(id),
// create_new_study(name, directions) (its result's `id` is read), delete_study(id), create_new_trial(id[,
// template]), set_trial_param(trial id, name, distribution, value), set_trial_state_values(trial id,
// state, values or None), set_trial_intermediate_value(trial id, step, value), set_study_system_attrs /
// set_study_user_attrs / set_trial_system_attrs / set_trial_user_attrs(id, dict), get_n_trials(id[,
// states=]), discard_trials(ids), may_omit_trials(), get_trial_number_from_id(trial id). Studies and
// trials come back as any objects with the attributes of PersistedStudy and PersistedTrial.
//
// A write to a trial is checked against the mirror before the object sees it: a trial the mirror cannot
// find after a full re-read, a finished trial, an incompatible distribution or (when asked to) an
// attribute already present is refused without calling the object, so that the object never receives a
// write that the system then reports as failed.
//
// Errors: an exception raised by the object (or by reading what it returned) becomes kDuplicatedStudy
// when its class is named "DuplicatedStudyError", kStorageError otherwise, with the exception's display
// text as message; the adapter's own errors carry an empty message.
//
// Thread safety: none of its own; used through the storage lock like every storage (core/storage.h). It
// attaches to the interpreter for each call into the object and runs its mirror updates detached, so its
// caller must hold the storage lock without holding the interpreter (the Python entry points release it
// before they wait for the lock). The object must not reach the same storage again from its methods: the
// lock is held while they run.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "core/in_memory_storage.h"
#include "core/storage.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

class ToNativeStorage : public Storage {
 public:
  // An adapter over `object` whose mirror holds every study that the object lists, with its attributes,
  // and no trial yet. REQUIRES: the interpreter is held.
  static Result<std::unique_ptr<ToNativeStorage>> make(PyObject* object);
  // Releases the object, attached to the interpreter, from any thread.
  ~ToNativeStorage() override;
  ToNativeStorage(const ToNativeStorage&) = delete;
  ToNativeStorage& operator=(const ToNativeStorage&) = delete;

  Result<const PersistedStudy*> create_new_study(std::string_view study_name,
                                                 std::vector<Direction> directions) override;
  Status delete_study(std::uint32_t study_id) override;
  Result<const PersistedTrial*> create_new_trial(std::uint32_t study_id) override;
  Result<const PersistedTrial*> create_new_trial_from_template(std::uint32_t study_id,
                                                               const PersistedTrial& trial) override;
  Status set_trial_param(std::uint32_t trial_id, std::string_view param_name, const Distribution& distribution,
                         double value) override;
  Status set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) override;
  Status set_trial_intermediate_values(std::uint32_t trial_id,
                                       const std::unordered_map<std::uint32_t, double>& values) override;
  // Every study the object lists, in the order in which they entered the mirror.
  Result<const std::vector<PersistedStudy>*> get_studies() override;
  Result<const PersistedStudy*> get_study(std::uint32_t study_id) override;
  Result<std::string> get_study_attr(std::uint32_t study_id, const AttrKey& key) override;
  // Re-reads the study's trials from the object.
  Result<const TrialSlots*> get_trials(std::uint32_t study_id) override;
  // Re-reads every mirrored study's trials from the object.
  Result<const PersistedTrial*> get_trial(std::uint32_t trial_id) override;
  // The mirror's copy; never calls the object.
  Result<const PersistedTrial*> get_cached_trial(std::uint32_t trial_id) override;
  Result<std::uint32_t> get_trial_number_from_id(std::uint32_t trial_id) override;
  // Into the mirror only.
  Status set_category_labels(std::uint32_t study_id, std::string_view param_name,
                             std::vector<CategoryLabel> labels) override;
  Result<std::optional<std::vector<CategoryLabel>>> get_category_labels(std::uint32_t study_id,
                                                                        std::string_view param_name,
                                                                        std::size_t cardinality) override;
  Result<std::uint32_t> get_trial_id_from_study_id_trial_number(std::uint32_t study_id, std::uint32_t number) override;
  Status set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) override;
  Status set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool reject_overwrite) override;
  Result<SearchSpace> get_joint_search_space(std::uint32_t study_id) override;
  Result<std::uint32_t> get_n_trials(std::uint32_t study_id,
                                     const std::optional<std::vector<TrialState>>& states) override;
  // Passed on to the object; the mirror keeps the trials.
  Status discard_trials(const std::vector<std::uint32_t>& trial_ids) override;
  // The object's answer; false when it fails or answers anything but a bool.
  bool may_omit_trials() override;

 private:
  explicit ToNativeStorage(PyObject* object);

  // Mirrors the studies the object lists that the mirror lacks, with their attributes when `with_attrs`;
  // the ids listed, in order, in `*listed_ids` when given.
  Status sync_studies(bool with_attrs, std::vector<std::uint32_t>* listed_ids = nullptr);
  // The study's attributes from the object (all studies when the mirror lacks it).
  Status sync_study_from_id(std::uint32_t study_id, bool with_attrs);
  // Every trial the object lists for the study.
  Status sync_trials(std::uint32_t study_id);
  // One trial read from the object into the mirror, which holds `slots` trials of the study.
  Status sync_trial(std::uint32_t study_id, const PersistedTrial& trial, const AttrMap& label_attrs, std::size_t slots);
  // Every study, and every mirrored study's trials.
  Status sync_all_trials();
  // Syncs the studies when the mirror has not taken `study_id` from the object; `strict` then refuses an
  // id still unknown with kStudyNotFound.
  Status known(std::uint32_t study_id, bool strict);
  // The mirrored trial about to be written: re-read with every study when the mirror cannot find it;
  // kTrialAlreadyFinished when the mirror holds it finished.
  Result<const PersistedTrial*> writable_trial(std::uint32_t trial_id);
  // Files a trial the object has just created at its number.
  Result<const PersistedTrial*> place_new_trial(std::uint32_t study_id, const PersistedTrial& trial,
                                                const AttrMap& label_attrs);
  // `write(mirror)` once the object accepted a trial write; a mirror that cannot find the trial re-reads
  // every study and tries once more.
  template <typename Write>
  Status write_mirror_with_retry(Write&& write);
  // The mirror's number of trial slots of the study; kStudyNotFound when it holds no trial list for it.
  Result<std::size_t> slot_count(std::uint32_t study_id);

  InMemoryStorage cache_;
  PyRef storage_;  // the user's object
  std::unordered_map<std::uint32_t, std::uint32_t> local_to_remote_;
  std::unordered_map<std::uint32_t, std::uint32_t> remote_to_local_;
};

// The Python class ToNativeStorage(storage): an adapter over any object, behind a storage lock of its
// own; the sampler classes' methods accept it as their storage. It offers get_trials and get_n_trials.
PyTypeObject* to_native_storage_type();

// A new storage lock around a ToNativeStorage over `o`; null with the Python error set (the failure of
// mirroring the object's studies, through the one error converter). REQUIRES: the interpreter is held.
SharedStorage to_native_storage(PyObject* o);

}  // namespace corvane::py
