// The Python side of the 24 storage methods: each method's signature table, the conversion of its
// arguments in parameter order (a failed one noted with the parameter's name), and the call of the
// StorageBinding operation of the same name with the object's shared handle.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "python/binding/args.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"
#include "python/direction.h"
#include "python/persisted_trial.h"
#include "python/storage/binding.h"
#include "python/trial_state.h"

namespace corvane::py {
namespace {

// An argument handed on as the Python object itself: any object (attrs), a sequence kept for the
// binding to read item by item (choices), or None or a PersistedTrial (template_trial, null for None).
struct AnyObject {
  // The argument object exactly as read_arg found it. No reference is taken here, so it is used
  // only within the call that parsed it.
  PyObject* o = nullptr;
};
// Passes check_sequence when the arguments are read; its items are left for the binding to convert
// one by one.
struct Sequence {
  PyObject* o = nullptr;
};
// Stays null when the argument is omitted, so the operation gets null and makes a trial without a
// template.
struct TrialOrNone {
  PyObject* o = nullptr;
};

// Every parameter type without its own overload converts through Args::get; the parameter name is
// not passed on from here.
template <typename T>
bool read_arg(const Args& a, std::size_t i, const char*, T* out) {
  return a.get(i, out);
}

// Accepts whatever object was given and never fails; attrs are checked only when the binding reads
// them.
bool read_arg(const Args& a, std::size_t i, const char*, AnyObject* out) {
  out->o = a[i];
  return true;
}

// A non-sequence fails the whole call, with the parameter's name noted on the error check_sequence
// leaves.
bool read_arg(const Args& a, std::size_t i, const char* name, Sequence* out) {
  if (!check_sequence(a[i])) {
    note_argument(name);
    return false;
  }
  out->o = a[i];
  return true;
}

// An omitted template succeeds and leaves the slot null; a given one must be a PersistedTrial,
// checked here so the binding never sees another kind of object.
bool read_arg(const Args& a, std::size_t i, const char* name, TrialOrNone* out) {
  if (!a.given(i)) return true;
  if (persisted_trial_from_py(a[i]) == nullptr) {
    note_argument(name);
    return false;
  }
  out->o = a[i];
  return true;
}

// The three wrapper types unwrap to their raw object pointer, which is what the matching
// StorageBinding parameters take.
PyObject* handed_on(AnyObject v) { return v.o; }
PyObject* handed_on(Sequence v) { return v.o; }
PyObject* handed_on(TrialOrNone v) { return v.o; }
// Every converted value is handed on as itself, by reference, to the operation's parameter of the
// same position.
template <typename T>
T& handed_on(T& v) {
  return v;
}

// A method of signature S whose parameters convert to Ts..., in order, calling Op(handle, values...).
template <const Signature& S, auto Op, typename... Ts>
PyObject* storage_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static_assert(S.params().size() == sizeof...(Ts), "one type per parameter");
  Args a;
  if (!a.parse(S, args, nargs, kwnames)) return nullptr;
  // Every slot is built before any is read, because read_arg writes into an existing value.
  std::tuple<Ts...> values{Placeholder<Ts>::make()...};
  // The && fold converts left to right and stops at the first failure, so parameters after a
  // failed one are never converted and only the first failure is noted.
  const bool converted = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (read_arg(a, I, S.params()[I].name, &std::get<I>(values)) && ...);
  }(std::index_sequence_for<Ts...>{});
  if (!converted) return nullptr;
  // The handle is read from the object only after every argument has converted.
  const SharedStorage& storage = unbox<SharedStorage>(self);
  // Each tuple value goes through handed_on into Op; release() hands the new reference, or null
  // with the error set, to Python.
  return std::apply([&](auto&... v) { return Op(storage, handed_on(v)...); }, values).release();
}

// For methods with no parameters; the unused second argument keeps the shape of a no-argument
// method.
template <auto Op>
PyObject* storage_method_noargs(PyObject* self, PyObject*) {
  return Op(unbox<SharedStorage>(self)).release();
}

// Fixes the attribute kind at compile time, so the user and system variants share one
// StorageBinding operation while their Python signatures have no kind parameter.
template <AttrKind Kind>
PyRef get_study_attr(const SharedStorage& storage, std::uint32_t study_id, const std::string& key) {
  return StorageBinding::get_study_attr(storage, study_id, key, Kind);
}
template <AttrKind Kind>
PyRef set_study_attrs(const SharedStorage& storage, std::uint32_t study_id, PyObject* attrs) {
  return StorageBinding::set_study_attrs(storage, study_id, attrs, Kind);
}
template <AttrKind Kind>
PyRef set_trial_attrs(const SharedStorage& storage, std::uint32_t trial_id, PyObject* attrs) {
  return StorageBinding::set_trial_attrs(storage, trial_id, attrs, Kind);
}

using Id = std::uint32_t;
using States = std::optional<std::vector<TrialState>>;
using B = StorageBinding;

// Parameter tables shared by several signatures; kOptional entries carry the default text "None".
constexpr Param kCreateStudyParams[] = {{"study_name"}, {"directions"}};
constexpr Param kStudyIdParams[] = {{"study_id"}};
constexpr Param kTrialIdParams[] = {{"trial_id"}};
constexpr Param kCreateTrialParams[] = {{"study_id"}, {"template_trial", kOptional, "None"}};
constexpr Param kSetParamParams[] = {{"trial_id"}, {"name"}, {"distribution"}, {"value"}};
constexpr Param kSetLabelsParams[] = {{"study_id"}, {"param_name"}, {"choices"}};
constexpr Param kGetLabelsParams[] = {{"study_id"}, {"param_name"}, {"cardinality"}};
constexpr Param kStateParams[] = {{"trial_id"}, {"state"}, {"values", kOptional, "None"}};
// states is keyword-only, so get_trials(1, [x]) is refused and it must be passed as states=[x].
constexpr Param kListParams[] = {{"study_id"}, {"states", kOptional | kKeywordOnly, "None"}};
constexpr Param kStudyKeyParams[] = {{"study_id"}, {"key"}};
constexpr Param kNumberParams[] = {{"study_id"}, {"trial_number"}};
constexpr Param kStudyAttrsParams[] = {{"study_id"}, {"attrs"}};
constexpr Param kTrialAttrsParams[] = {{"trial_id"}, {"attrs"}};
constexpr Param kIntermediateParams[] = {{"trial_id"}, {"step"}, {"intermediate_value"}};
constexpr Param kDiscardParams[] = {{"trial_ids"}};

// Each Signature's name is the Python method name and the name the note on a failed conversion
// uses.
constexpr Signature kCreateStudySig("create_new_study", kCreateStudyParams, Receiver::kSelf);
constexpr Signature kDeleteStudySig("delete_study", kStudyIdParams, Receiver::kSelf);
constexpr Signature kCreateTrialSig("create_new_trial", kCreateTrialParams, Receiver::kSelf);
constexpr Signature kSetParamSig("set_trial_param", kSetParamParams, Receiver::kSelf);
constexpr Signature kSetLabelsSig("set_category_labels", kSetLabelsParams, Receiver::kSelf);
constexpr Signature kGetLabelsSig("get_category_labels", kGetLabelsParams, Receiver::kSelf);
constexpr Signature kStateSig("set_trial_state_values", kStateParams, Receiver::kSelf);
// No parameter table: get_studies and may_omit_trials go through storage_method_noargs.
constexpr Signature kGetStudiesSig("get_studies", Receiver::kSelf);
constexpr Signature kGetStudySig("get_study", kStudyIdParams, Receiver::kSelf);
constexpr Signature kGetTrialsSig("get_trials", kListParams, Receiver::kSelf);
constexpr Signature kCountSig("get_n_trials", kListParams, Receiver::kSelf);
constexpr Signature kGetTrialSig("get_trial", kTrialIdParams, Receiver::kSelf);
constexpr Signature kCachedSig("get_cached_trial", kTrialIdParams, Receiver::kSelf);
constexpr Signature kNumberOfSig("get_trial_number_from_id", kTrialIdParams, Receiver::kSelf);
constexpr Signature kUserAttrSig("get_study_user_attr", kStudyKeyParams, Receiver::kSelf);
constexpr Signature kSystemAttrSig("get_study_system_attr", kStudyKeyParams, Receiver::kSelf);
constexpr Signature kIdOfSig("get_trial_id_from_study_id_trial_number", kNumberParams, Receiver::kSelf);
constexpr Signature kStudySystemSig("set_study_system_attrs", kStudyAttrsParams, Receiver::kSelf);
constexpr Signature kStudyUserSig("set_study_user_attrs", kStudyAttrsParams, Receiver::kSelf);
constexpr Signature kTrialSystemSig("set_trial_system_attrs", kTrialAttrsParams, Receiver::kSelf);
constexpr Signature kTrialUserSig("set_trial_user_attrs", kTrialAttrsParams, Receiver::kSelf);
constexpr Signature kIntermediateSig("set_trial_intermediate_value", kIntermediateParams, Receiver::kSelf);
constexpr Signature kDiscardSig("discard_trials", kDiscardParams, Receiver::kSelf);
constexpr Signature kMayOmitSig("may_omit_trials", Receiver::kSelf);

// Builds one table row whose function parses by S and calls Op with conversions Ts.
template <const Signature& S, auto Op, typename... Ts>
PyMethodDef def() {
  return method_def<storage_method<S, Op, Ts...>, S>();
}

// Shared by both tables, so the listing class has exactly the same two entries as the full class.
PyMethodDef get_trials_def() { return def<kGetTrialsSig, &B::get_trials, Id, States>(); }
PyMethodDef get_n_trials_def() { return def<kCountSig, &B::get_n_trials, Id, States>(); }

// Fixed order, closed by the all-null row that ends a Python method table.
PyMethodDef kMethods[] = {
    def<kCreateStudySig, &B::create_new_study, std::string, std::vector<Direction>>(),
    def<kDeleteStudySig, &B::delete_study, Id>(),
    def<kCreateTrialSig, &B::create_new_trial, Id, TrialOrNone>(),
    def<kSetParamSig, &B::set_trial_param, Id, std::string, PyDistribution, double>(),
    def<kSetLabelsSig, &B::set_category_labels, Id, std::string, Sequence>(),
    def<kGetLabelsSig, &B::get_category_labels, Id, std::string, std::uint64_t>(),
    def<kStateSig, &B::set_trial_state_values, Id, TrialState, std::optional<std::vector<double>>>(),
    method_def<storage_method_noargs<&B::get_studies>, kGetStudiesSig>(),
    def<kGetStudySig, &B::get_study, Id>(),
    get_trials_def(),
    get_n_trials_def(),
    def<kGetTrialSig, &B::get_trial, Id>(),
    def<kCachedSig, &B::get_cached_trial, Id>(),
    def<kNumberOfSig, &B::get_trial_number_from_id, Id>(),
    def<kUserAttrSig, &get_study_attr<AttrKind::kUser>, Id, std::string>(),
    def<kSystemAttrSig, &get_study_attr<AttrKind::kSystem>, Id, std::string>(),
    def<kIdOfSig, &B::get_trial_id_from_study_id_trial_number, Id, Id>(),
    def<kStudySystemSig, &set_study_attrs<AttrKind::kSystem>, Id, AnyObject>(),
    def<kStudyUserSig, &set_study_attrs<AttrKind::kUser>, Id, AnyObject>(),
    def<kTrialSystemSig, &set_trial_attrs<AttrKind::kSystem>, Id, AnyObject>(),
    def<kTrialUserSig, &set_trial_attrs<AttrKind::kUser>, Id, AnyObject>(),
    def<kIntermediateSig, &B::set_trial_intermediate_value, Id, Id, double>(),
    def<kDiscardSig, &B::discard_trials, std::vector<Id>>(),
    method_def<storage_method_noargs<&B::may_omit_trials>, kMayOmitSig>(),
    {nullptr, nullptr, 0, nullptr},
};
// Adding or removing a method means changing this count along with the row.
static_assert(std::size(kMethods) == 24 + 1);

// For classes that offer only the trial listing.
PyMethodDef kListingMethods[] = {
    get_trials_def(),
    get_n_trials_def(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The arrays live at namespace scope, so the pointers stay valid for the life of the process.
PyMethodDef* storage_methods() { return kMethods; }
PyMethodDef* storage_listing_methods() { return kListingMethods; }

}  // namespace corvane::py
