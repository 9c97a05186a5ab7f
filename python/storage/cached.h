// The Python class CachedStorage(backend): the caching storage (storage/cache.h) over a user's Python
// backend object, and PyCachedStorageBackend, the adapter through which the caching storage calls that
// object.
//
// The object is duck-typed; its methods are looked up by name at every call (CachedStorageBackendProtocol):
//   get_studies()                      -> list of study objects         create_new_study(name, directions) -> study
//   get_study(study_id)                -> study object                  delete_study(study_id)
//   create_new_trial(study_id[, template PersistedTrial]) -> trial      get_trial(trial_id) -> trial with `study_id`
//   get_n_trials(study_id[, states=[TrialState, ...]]) -> int           discard_trials([trial_id, ...])
//   set_trial_param(trial_id, name, Distribution, internal value)     may_omit_trials() -> bool
//   set_trial_state_values(trial_id, TrialState, [values] or None)
//   set_study_user_attrs / set_study_system_attrs / set_trial_user_attrs / set_trial_system_attrs(id, dict)
// and, when present, used in place of a fallback built from the methods above (a method whose lookup
// raises anything counts as absent):
//   get_trials_diff(study_id, [numbers], max finished number or -1)  else get_trials(study_id), filtered
//   get_category_labels(study_id, name, cardinality) -> list or None  else the study's system attributes
//   set_trial_intermediate_values(trial_id, {step: value})           else set_trial_intermediate_value per step
//   get_study_user_attr / get_study_system_attr(study_id, key)        else get_study(...).user_attrs[key]
// Study and trial objects are read by their attributes (those of PersistedStudy and PersistedTrial).
//
// An exception raised by the object, or by reading what it returned, becomes an Error whose kind the
// plain name of its class chooses: "KeyError" kAttrNotFound, "StudyNotFoundError" kStudyNotFound,
// "TrialNotFoundError" kTrialNotFound, "DuplicatedStudyError" kDuplicatedStudy,
// "UpdateFinishedTrialError" kTrialAlreadyFinished, any other kStorageError; its message is the
// exception's display text.
//
// The protocol has no way to refuse an overwrite, so when the caching storage asks for one (storing a
// parameter's category labels), the adapter reads the study or trial first and refuses a key it already
// has. The object's may_omit_trials is asked once, when the storage is built; the protocol reports no
// discards, so a caching storage learns only of the discards made through itself.
//
// Thread safety: the caching storage calls the adapter under its storage lock; the adapter attaches to
// the interpreter for each operation (nesting when the thread holds it already).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binding/py_ref.h"
#include "storage/cache.h"

namespace corvane::py {

class PyCachedStorageBackend : public CachedStorageBackend {
 public:
  // Takes a reference to `object`, whatever it is. REQUIRES: the interpreter is held.
  explicit PyCachedStorageBackend(PyObject* object) : backend_(PyRef::new_ref(object)) {}
  // Releases the object, attached to the interpreter, from any thread.
  ~PyCachedStorageBackend() override;
  PyCachedStorageBackend(const PyCachedStorageBackend&) = delete;
  PyCachedStorageBackend& operator=(const PyCachedStorageBackend&) = delete;

  Result<PersistedStudy> create_new_study(std::string_view study_name,
                                          const std::vector<Direction>& directions) override;
  Status delete_study(std::uint32_t study_id) override;
  Result<PersistedTrial> create_new_trial(std::uint32_t study_id) override;
  Result<PersistedTrial> create_new_trial_from_template(std::uint32_t study_id,
                                                        const PersistedTrial& template_trial) override;
  // The object is not given the study id: its method takes the trial id alone.
  Status set_trial_param(std::uint32_t trial_id, std::uint32_t study_id, std::string_view param_name,
                         const Distribution& distribution, double value) override;
  Status set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) override;
  Status set_trial_intermediate_values(std::uint32_t trial_id,
                                       const std::unordered_map<std::uint32_t, double>& values) override;
  Result<std::vector<PersistedStudy>> get_studies() override;
  Result<PersistedStudy> get_study(std::uint32_t study_id) override;
  Result<PersistedTrial> get_trial(std::uint32_t trial_id) override;
  Result<std::string> get_study_attr(std::uint32_t study_id, const AttrKey& key) override;
  Status set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) override;
  Status set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool reject_overwrite) override;
  bool apply_discard() override;
  Status discard_trials(const std::vector<std::uint32_t>& trial_ids) override;
  // Never calls the object: no discards to report.
  Result<DiscardedTrialsDiff> get_discarded_trials_diff(std::uint32_t study_id,
                                                        const std::optional<std::string>& cursor) override;
  Result<std::vector<PersistedTrial>> get_trials_diff(std::uint32_t study_id,
                                                      const std::vector<std::uint32_t>& unfinished_numbers,
                                                      std::int32_t max_finished_number) override;
  Result<std::uint32_t> get_n_trials(std::uint32_t study_id,
                                     const std::optional<std::vector<TrialState>>& states) override;

 private:
  PyRef backend_;
};

PyTypeObject* cached_storage_type();

}  // namespace corvane::py
