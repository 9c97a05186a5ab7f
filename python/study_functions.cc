/*
 * Provides the module functions create_study, load_study and copy_study. Each one parses its
 * arguments and resolves the storage, sampler and trial queue into a core handle plus the Python
 * object that is kept beside it. new_study then installs the queue handle on the core Study and
 * wraps the result. Looking up a stored study and reading or writing a copy each run inside
 * with_storage_written, which returns false with the failure raised.
 */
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
  // The checks run in order: a lookup failure, an absent study, and then a study with no
  // directions each end the lookup with their own error.
  return with_storage_written(storage, kStorageGuardFailed, [&](Storage& s) -> std::optional<PendingError> {
    auto found = find_study_by_name(s, name);
    if (!found) return studies_failure(found.error());
    if (*found == nullptr) return study_not_found_message(name);
    if (auto usable = check_has_directions(**found); !usable) return std::move(usable).error();
    *out = PersistedStudy::make((*found)->study_id, (*found)->study_name, (*found)->directions);
    return std::nullopt;
  });
}

// Passes the storage error through unchanged, so create_study's fallback lookup reports it without
// extra wording.
PendingError converted(const Error& error) { return error; }

PyObject* new_study(Study study, Resolved<SharedStorage> storage, Resolved<SharedSampler> sampler,
                    Resolved<SharedTrialQueue> queue) {
  // The queue is attached here because the core create_study call takes no queue.
  study.set_trial_queue(std::move(queue.handle));
  return study_to_py(std::move(study), std::move(storage.object), std::move(sampler.object), std::move(queue.object))
      .release();
}

// An absent study_name means "default"; the text signature shows None, as it always has.
constexpr Param kCreateParams[] = {
    {"study_name", kOptional | kKeywordOnly, "None"},  {"storage", kOptional | kKeywordOnly, "None"},
    {"sampler", kOptional | kKeywordOnly, "None"},     {"direction", kOptional | kKeywordOnly, "None"},
    {"directions", kOptional | kKeywordOnly, "None"},  {"load_if_exists", kOptional | kKeywordOnly, "False"},
    {"trial_queue", kOptional | kKeywordOnly, "None"},
};
constexpr Signature kCreateSig("create_study", kCreateParams);

PyObject* create_study(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kCreateSig> a;
  std::optional<std::string> name;
  bool load_if_exists = false;
  if (!a.parse(args, nargs, kwnames) || !a.get_optional<"study_name">(&name)) return nullptr;
  PyObject* given_directions = a.given_or_null<"directions">();
  PyObject* given_direction = a.given_or_null<"direction">();
  // The directions type check and load_if_exists parsing come before any storage is resolved or
  // created.
  if (given_directions != nullptr && !check_sequence(given_directions)) {
    note_argument("directions");
    return nullptr;
  }
  if (!a.get<"load_if_exists">(&load_if_exists)) return nullptr;
  if (!name) name = "default";

  Resolved<SharedStorage> storage;
  if (!into_storage(a.given_or_null<"storage">(), &storage)) return nullptr;
  // With neither argument given, the study has one minimize objective. `direction` overwrites this
  // entry, while `directions` replaces the whole vector.
  std::vector<Direction> directions{Direction::kMinimize};
  // The conflict is only checked after the storage has been resolved or created.
  if (given_direction != nullptr && given_directions != nullptr) {
    return raise(PyExc_ValueError, "Cannot specify both `direction` and `directions`");
  }
  if (given_direction != nullptr && !direction_from_py(given_direction, &directions[0])) return nullptr;
  if (given_directions != nullptr && !directions_from_py(given_directions, &directions)) return nullptr;
  Resolved<SharedSampler> sampler;
  Resolved<SharedTrialQueue> queue;
  if (!into_sampler(a.given_or_null<"sampler">(), &sampler) ||
      !into_trial_queue(a.given_or_null<"trial_queue">(), &queue)) {
    return nullptr;
  }

  Result<Study> created =
      detached([&] { return corvane::create_study(*name, storage.handle, sampler.handle, directions); });
  if (created) return new_study(std::move(*created), std::move(storage), std::move(sampler), std::move(queue));
  // Only a duplicate name with load_if_exists falls through to loading; every other error is
  // raised.
  if (created.error().kind() != ErrorKind::kDuplicatedStudy || !load_if_exists) return raise_error(created.error());
  // The study is loaded as stored, whatever directions this call asked for.
  PersistedStudy stored;
  // The stored directions replace the ones computed above.
  if (!look_up_study(*storage.handle, *name, converted, &stored)) return nullptr;
  Study study(*name, std::move(stored.directions), storage.handle, sampler.handle, queue.handle, stored.study_id);
  return new_study(std::move(study), std::move(storage), std::move(sampler), std::move(queue));
}

constexpr Param kLoadParams[] = {{"study_name"},
                                 {"storage"},
                                 {"sampler", kOptional | kKeywordOnly, "None"},
                                 {"trial_queue", kOptional | kKeywordOnly, "None"}};
constexpr Signature kLoadSig("load_study", kLoadParams);

PyObject* load_study(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kLoadSig> a;
  std::string name;
  if (!a.parse(args, nargs, kwnames) || !a.get<"study_name">(&name)) return nullptr;
  Resolved<SharedStorage> storage;
  if (!resolve_storage(a.arg<"storage">(), &storage)) return nullptr;
  PersistedStudy stored;
  // Unlike create_study, a failed study listing is reported under its own heading.
  auto studies_failure = [](const Error& e) { return PendingError::kind_only("Failed to get the studies", e); };
  if (!look_up_study(*storage.handle, name, studies_failure, &stored)) return nullptr;
  Resolved<SharedTrialQueue> queue;
  Resolved<SharedSampler> sampler;
  // The queue is resolved before the sampler here, which is the reverse of create_study.
  if (!into_trial_queue(a.given_or_null<"trial_queue">(), &queue) ||
      !into_sampler(a.given_or_null<"sampler">(), &sampler)) {
    return nullptr;
  }
  Study study(std::move(name), std::move(stored.directions), storage.handle, sampler.handle, queue.handle,
              stored.study_id);
  return new_study(std::move(study), std::move(storage), std::move(sampler), std::move(queue));
}

constexpr Param kCopyParams[] = {{"from_study_name", kKeywordOnly},
                                 {"from_storage", kKeywordOnly},
                                 {"to_storage", kKeywordOnly},
                                 {"to_study_name", kOptional | kKeywordOnly, "None"}};
constexpr Signature kCopySig("copy_study", kCopyParams);

// The source is read whole under its lock and written under the destination's, never holding both, so
// that copying within one storage does not wait for itself.
PyObject* copy_study(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kCopySig> a;
  std::string from_name;
  std::optional<std::string> to_name;
  if (!a.parse(args, nargs, kwnames) || !a.get<"from_study_name">(&from_name) ||
      !a.get_optional<"to_study_name">(&to_name)) {
    return nullptr;
  }
  // The copy keeps the source name when no new name is given.
  if (!to_name) to_name = from_name;
  Resolved<SharedStorage> from;
  if (!resolve_storage(a.arg<"from_storage">(), &from)) return nullptr;
  StudyRecords records;
  // The whole source is read into `records` before the destination is resolved, so a bad
  // `to_storage` argument is only noticed after the read.
  bool read = with_storage_written(*from.handle, kStorageGuardFailed, [&](Storage& s) -> std::optional<PendingError> {
    auto copied = read_study_copy(s, from_name);
    if (!copied) return copied.error();
    if (!*copied) return study_not_found_message(from_name);
    records = std::move(**copied);
    return std::nullopt;
  });
  if (!read) return nullptr;
  Resolved<SharedStorage> to;
  if (!resolve_storage(a.arg<"to_storage">(), &to)) return nullptr;
  // write_study_copy gets the records read above; the docstring says it removes a copy that fails
  // midway.
  bool written = with_storage_written(*to.handle, kStorageGuardFailed, [&](Storage& s) -> std::optional<PendingError> {
    if (auto status = write_study_copy(s, *to_name, records); !status) return status.error();
    return std::nullopt;
  });
  if (!written) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

// These rows are built once, at static initialization, for the module's method table.
PyMethodDef create_study_def =
    method_def<create_study, kCreateSig,
               "A new study in `storage` (a new InMemoryStorage when none), named \"default\" when no name is "
               "given.">();

PyMethodDef load_study_def = method_def<load_study, kLoadSig, "A Study for the stored study named `study_name`.">();

PyMethodDef copy_study_def =
    method_def<copy_study, kCopySig,
               "Copies a study with its attributes and trials into `to_storage`; a copy that fails midway is "
               "removed.">();

}  // namespace corvane::py
