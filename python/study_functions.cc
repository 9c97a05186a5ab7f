#include "python/study_functions.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/study.h"
#include "core/study_copy.h"
#include "core/study_lookup.h"
#include "python/binding/args.h"
#include "python/binding/gil.h"
#include "python/binding/sealed.h"
#include "python/exception.h"
#include "python/storage/read.h"
#include "python/storage/write.h"
#include "python/study.h"
#include "python/study_args.h"

namespace corvane::py {
namespace {

// The id and directions of the stored study `name`; `studies_failure` words a failed get_studies.
template <typename StudiesFailure>
bool look_up_study(RwLock<Storage>& storage, const std::string& name, StudiesFailure&& studies_failure,
                   PersistedStudy* out) {
  return with_storage_written(storage, kStorageGuardFailed, [&](Storage& s) -> std::optional<PendingError> {
    auto found = find_study_by_name(s, name);
    if (!found) return studies_failure(found.error());
    if (*found == nullptr) return study_not_found_message(name);
    *out = PersistedStudy::make((*found)->study_id, (*found)->study_name, (*found)->directions);
    return std::nullopt;
  });
}

PendingError converted(const Error& error) { return error; }

PyObject* new_study(Study study, Resolved<SharedStorage> storage, Resolved<SharedSampler> sampler,
                    Resolved<SharedTrialQueue> queue) {
  study.set_trial_queue(std::move(queue.handle));
  return study_to_py(std::move(study), std::move(storage.object), std::move(sampler.object), std::move(queue.object))
      .release();
}

constexpr Param kCreateParams[] = {
    {"study_name", kOptional | kKeywordOnly},  {"storage", kOptional | kKeywordOnly},
    {"sampler", kOptional | kKeywordOnly},     {"direction", kOptional | kKeywordOnly},
    {"directions", kOptional | kKeywordOnly},  {"load_if_exists", kOptional | kKeywordOnly},
    {"trial_queue", kOptional | kKeywordOnly},
};
constexpr Signature kCreateSig("create_study", kCreateParams);
enum { kName, kStorage, kSampler, kDirection, kDirections, kLoadIfExists, kTrialQueue };

PyObject* create_study(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  std::optional<std::string> name;
  bool load_if_exists = false;
  if (!a.parse(kCreateSig, args, nargs, kwnames) || !a.get_optional(kName, &name)) return nullptr;
  if (a.given(kDirections) && !check_sequence(a[kDirections])) {
    note_argument("directions");
    return nullptr;
  }
  if (!a.get(kLoadIfExists, &load_if_exists)) return nullptr;
  auto given = [&](int i) { return a.given(i) ? a[i] : nullptr; };
  if (!name) name = "default";

  Resolved<SharedStorage> storage;
  if (!into_storage(given(kStorage), &storage)) return nullptr;
  std::vector<Direction> directions{Direction::kMinimize};
  if (a.given(kDirection) && a.given(kDirections)) {
    return raise(PyExc_ValueError, "Cannot specify both `direction` and `directions`");
  }
  if (a.given(kDirection) && !direction_from_py(a[kDirection], &directions[0])) return nullptr;
  if (a.given(kDirections) && !directions_from_py(a[kDirections], &directions)) return nullptr;
  Resolved<SharedSampler> sampler;
  Resolved<SharedTrialQueue> queue;
  if (!into_sampler(given(kSampler), &sampler) || !into_trial_queue(given(kTrialQueue), &queue)) return nullptr;

  Result<Study> created =
      detached([&] { return corvane::create_study(*name, storage.handle, sampler.handle, directions); });
  if (created) return new_study(std::move(*created), std::move(storage), std::move(sampler), std::move(queue));
  if (created.error().kind() != ErrorKind::kDuplicatedStudy || !load_if_exists) return raise_error(created.error());
  // The study is loaded as stored, whatever directions this call asked for.
  PersistedStudy stored;
  if (!look_up_study(*storage.handle, *name, converted, &stored)) return nullptr;
  Study study(*name, std::move(stored.directions), storage.handle, sampler.handle, queue.handle, stored.study_id);
  return new_study(std::move(study), std::move(storage), std::move(sampler), std::move(queue));
}

constexpr Param kLoadParams[] = {
    {"study_name"}, {"storage"}, {"sampler", kOptional | kKeywordOnly}, {"trial_queue", kOptional | kKeywordOnly}};
constexpr Signature kLoadSig("load_study", kLoadParams);

PyObject* load_study(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  std::string name;
  if (!a.parse(kLoadSig, args, nargs, kwnames) || !a.get(0, &name)) return nullptr;
  Resolved<SharedStorage> storage;
  if (!resolve_storage(a[1], &storage)) return nullptr;
  PersistedStudy stored;
  auto studies_failure = [](const Error& e) { return PendingError::kind_only("Failed to get the studies", e); };
  if (!look_up_study(*storage.handle, name, studies_failure, &stored)) return nullptr;
  Resolved<SharedTrialQueue> queue;
  Resolved<SharedSampler> sampler;
  if (!into_trial_queue(a.given(3) ? a[3] : nullptr, &queue) || !into_sampler(a.given(2) ? a[2] : nullptr, &sampler)) {
    return nullptr;
  }
  Study study(std::move(name), std::move(stored.directions), storage.handle, sampler.handle, queue.handle,
              stored.study_id);
  return new_study(std::move(study), std::move(storage), std::move(sampler), std::move(queue));
}

constexpr Param kCopyParams[] = {{"from_study_name", kKeywordOnly},
                                 {"from_storage", kKeywordOnly},
                                 {"to_storage", kKeywordOnly},
                                 {"to_study_name", kOptional | kKeywordOnly}};
constexpr Signature kCopySig("copy_study", kCopyParams);

// The source is read whole under its lock and written under the destination's, never holding both, so
// that copying within one storage does not wait for itself.
PyObject* copy_study(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  std::string from_name;
  std::optional<std::string> to_name;
  if (!a.parse(kCopySig, args, nargs, kwnames) || !a.get(0, &from_name) || !a.get_optional(3, &to_name)) {
    return nullptr;
  }
  if (!to_name) to_name = from_name;
  Resolved<SharedStorage> from;
  if (!resolve_storage(a[1], &from)) return nullptr;
  StudyRecords records;
  bool read = with_storage_written(*from.handle, kStorageGuardFailed, [&](Storage& s) -> std::optional<PendingError> {
    auto copied = read_study_copy(s, from_name);
    if (!copied) return copied.error();
    if (!*copied) return study_not_found_message(from_name);
    records = std::move(**copied);
    return std::nullopt;
  });
  if (!read) return nullptr;
  Resolved<SharedStorage> to;
  if (!resolve_storage(a[2], &to)) return nullptr;
  bool written = with_storage_written(*to.handle, kStorageGuardFailed, [&](Storage& s) -> std::optional<PendingError> {
    if (auto status = write_study_copy(s, *to_name, records); !status) return status.error();
    return std::nullopt;
  });
  if (!written) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef create_study_def = {
    "create_study", method<create_study>(), METH_FASTCALL | METH_KEYWORDS,
    "create_study(*, study_name=None, storage=None, sampler=None, direction=None, directions=None, "
    "load_if_exists=False, trial_queue=None)\n--\n\n"
    "A new study in `storage` (a new InMemoryStorage when none), named \"default\" when no name is given."};

PyMethodDef load_study_def = {"load_study", method<load_study>(), METH_FASTCALL | METH_KEYWORDS,
                              "load_study(study_name, storage, *, sampler=None, trial_queue=None)\n--\n\n"
                              "A Study for the stored study named `study_name`."};

PyMethodDef copy_study_def = {
    "copy_study", method<copy_study>(), METH_FASTCALL | METH_KEYWORDS,
    "copy_study(*, from_study_name, from_storage, to_storage, to_study_name=None)\n--\n\n"
    "Copies a study with its attributes and trials into `to_storage`; a copy that fails midway is removed."};

}  // namespace corvane::py
