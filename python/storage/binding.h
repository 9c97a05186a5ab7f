// StorageBinding: the one implementation of the 24 storage methods that every Python storage class
// offers (InMemoryStorage, SQLite3Storage, JournalFileStorage, CachedStorage, ToPythonStorage), over
// the shared storage handle that the object holds.
//
// A storage class uses it by being laid out as Boxed<SharedStorage> (python/binding/type_cell.h), holding
// nothing but the shared handle of its storage, and by putting the method table in its class slots, most
// simply through boxed_class_slots (python/binding/boxed_class.h):
//
//   PyType_Spec kSpec = {"corvane.MyStorage", sizeof(Boxed<SharedStorage>), 0, Py_TPFLAGS_DEFAULT,
//                        boxed_class_slots<SharedStorage, my_storage_new, kNewSig, storage_methods>()};
//
// or by hand, with {Py_tp_methods, storage_methods()} among its slots. (Py_TPFLAGS_DEFAULT alone: the
// class cannot be subclassed and its instances have no __dict__ and no weak references.) A class that
// offers only the trial listing uses storage_listing_methods() instead.
//
// Each method parses its arguments (a failed conversion gets the note "while processing '{name}'") and
// calls the StorageBinding operation of the same name with the object's handle.
//
// Every operation converts what needs Python first (attribute maps, categorical choices, a template
// trial), then releases the interpreter, takes the storage lock (the read side for get_cached_trial and
// may_omit_trials, the write side otherwise), copies out what it needs, releases the lock, takes the
// interpreter back and only then makes Python objects or raises. The storage lock is never waited for
// with the interpreter held. A lock left poisoned by a failed holder raises RuntimeError
// "Failed to acquire the storage guard: PoisonError { .. }", one that another thread was inside when this
// process was forked "Failed to acquire the storage guard: in use by another thread when this process was
// forked; ..." (refused_lock_text, python/exception.h); storage errors go through the one converter
// (python/exception.h), except where an operation says otherwise.
//
// get_trials, get_cached_trial and create_new_trial return live handles (PersistedTrial objects that keep
// the trial's id, study id, number and state as they were, and re-read the rest through the storage);
// get_trial returns an owned copy with its study's attributes; studies come back as PersistedStudy
// records (copies).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/attr.h"
#include "core/storage.h"
#include "core/values.h"
#include "python/binding/py_ref.h"
#include "python/distribution.h"

namespace corvane::py {

// The operations; each returns its Python result, or null with the Python error set. REQUIRES: the
// interpreter is held.
struct StorageBinding {
  // A PersistedStudy record of the new study; DuplicatedStudyError for a name in use.
  static PyRef create_new_study(const SharedStorage& storage, const std::string& study_name,
                                std::vector<Direction> directions);
  static PyRef delete_study(const SharedStorage& storage, std::uint32_t study_id);
  // A live handle on the new trial. `template_trial`, when not null, is a PersistedTrial object (of any
  // storage, or owned) whose record the new trial copies; a live template is read under the read side of
  // its own storage's lock, a poisoned one raising RuntimeError "Failed to acquire the storage guard".
  static PyRef create_new_trial(const SharedStorage& storage, std::uint32_t study_id, PyObject* template_trial);
  // With category labels, first registers them under the trial's study (kept even if the write of the
  // parameter then fails); labels that differ from those stored raise ValueError "Cannot overwrite
  // category labels for parameter '{name}'".
  static PyRef set_trial_param(const SharedStorage& storage, std::uint32_t trial_id, const std::string& name,
                               const PyDistribution& distribution, double value);
  // `choices` is a sequence (not a str), each item read as a categorical choice before anything is
  // stored. Registering the labels stored already, or a leading part of them, succeeds.
  static PyRef set_category_labels(const SharedStorage& storage, std::uint32_t study_id, const std::string& param_name,
                                   PyObject* choices);
  // A list of `cardinality` choices, or None when they are not all stored; ValueError "Internal
  // representation of categorical value is out of range" when the storage returns fewer.
  static PyRef get_category_labels(const SharedStorage& storage, std::uint32_t study_id, const std::string& param_name,
                                   std::uint64_t cardinality);
  // `values` are required for COMPLETE (ValueError "values must be specified when state is COMPLETE",
  // nothing written) and ignored for the other states.
  static PyRef set_trial_state_values(const SharedStorage& storage, std::uint32_t trial_id, TrialState state,
                                      const std::optional<std::vector<double>>& values);
  // A failure raises RuntimeError "Failed to get studies: {kind name}: {message}" (the kind name alone
  // for an error without a message), so that a backend's or a file's own words reach the caller.
  static PyRef get_studies(const SharedStorage& storage);
  static PyRef get_study(const SharedStorage& storage, std::uint32_t study_id);
  // Live handles on the study's trials in ascending number, discarded ones left out; with `states`, only
  // trials in one of them (an empty list keeps none).
  static PyRef get_trials(const SharedStorage& storage, std::uint32_t study_id,
                          const std::optional<std::vector<TrialState>>& states);
  static PyRef get_n_trials(const SharedStorage& storage, std::uint32_t study_id,
                            const std::optional<std::vector<TrialState>>& states);
  // An owned copy, which later writes do not change.
  static PyRef get_trial(const SharedStorage& storage, std::uint32_t trial_id);
  static PyRef get_cached_trial(const SharedStorage& storage, std::uint32_t trial_id);
  static PyRef get_trial_number_from_id(const SharedStorage& storage, std::uint32_t trial_id);
  // The study attribute `key` of `kind`; KeyError "Attribute not found" when absent.
  static PyRef get_study_attr(const SharedStorage& storage, std::uint32_t study_id, const std::string& key,
                              AttrKind kind);
  static PyRef get_trial_id_from_study_id_trial_number(const SharedStorage& storage, std::uint32_t study_id,
                                                       std::uint32_t trial_number);
  // `attrs` is a dict of str to str, or any object whose items() gives (str, str) pairs; existing keys
  // are replaced.
  static PyRef set_study_attrs(const SharedStorage& storage, std::uint32_t study_id, PyObject* attrs, AttrKind kind);
  static PyRef set_trial_attrs(const SharedStorage& storage, std::uint32_t trial_id, PyObject* attrs, AttrKind kind);
  static PyRef set_trial_intermediate_value(const SharedStorage& storage, std::uint32_t trial_id, std::uint32_t step,
                                            double intermediate_value);
  static PyRef discard_trials(const SharedStorage& storage, const std::vector<std::uint32_t>& trial_ids);
  static PyRef may_omit_trials(const SharedStorage& storage);
};

// The 24 methods, in their fixed order, ending with the sentinel row; for Py_tp_methods of a class laid
// out as Boxed<SharedStorage>. Lives for the life of the process.
PyMethodDef* storage_methods();
// Only get_trials and get_n_trials, as the 24 methods have them.
PyMethodDef* storage_listing_methods();

}  // namespace corvane::py
