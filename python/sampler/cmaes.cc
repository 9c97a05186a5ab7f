#include "python/sampler/cmaes.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/check.h"
#include "core/storage_lock.h"
#include "python/binding/args.h"
#include "python/sampler/methods.h"

namespace corvane::py {
namespace {

// Whether the storage says the trial no longer exists for it, so that it can never be told.
bool is_gone(const Error& error) {
  return error.kind() == ErrorKind::kTrialNotFound || error.kind() == ErrorKind::kTrialDiscarded ||
         error.kind() == ErrorKind::kStudyNotFound;
}

// The trial's point in the transform's unit box; nullopt when it lacks a parameter of `space` or holds a
// value the space does not (beyond the range, NaN), which another program sharing the storage may have
// written into the trial: the optimizer refuses a non-finite point at its tell, and is misled by one outside
// the box.
std::optional<std::vector<double>> point_of(const SearchSpace& space, const SearchSpaceTransform& transform,
                                            const PersistedTrial& trial) {
  ParamValues params;
  for (const auto& [name, distribution] : space) {
    auto it = trial.params.find(name);
    if (it == trial.params.end() || !distribution.contains(it->second)) return std::nullopt;
    params.emplace(name, it->second);
  }
  Result<std::vector<double>> point = transform.transform(params);
  if (!point) return std::nullopt;
  return std::move(*point);
}

void remove_ids(std::vector<std::uint32_t>& ids, const std::vector<std::uint32_t>& removed) {
  std::erase_if(ids, [&](std::uint32_t id) { return std::ranges::find(removed, id) != removed.end(); });
}

}  // namespace

CmaEsSampler::CmaEsSampler(std::optional<std::uint64_t> seed, std::optional<std::uint64_t> popsize)
    : seed_(seed),
      popsize_(popsize),
      random_(seed ? RandomSampler::seed_from_u64(*seed) : std::make_shared<RandomSampler>()) {}

Result<double> CmaEsSampler::sample_independent(const SamplerContext& context, SharedStorage storage,
                                                std::string_view param_name, const Distribution& distribution) {
  return random_->sample_independent(context, std::move(storage), param_name, distribution);
}

Result<ParamValues> CmaEsSampler::sample_joint(const SamplerContext& context, SharedStorage storage,
                                               const SearchSpace& search_space) {
  SearchSpace numeric;
  for (const auto& [name, distribution] : search_space) {
    if (distribution.as_categorical() == nullptr) numeric.emplace(name, distribution);
  }
  if (numeric.empty()) return ParamValues{};
  if (context.directions.size() != 1) return Error(ErrorKind::kUnsupportedMultiObjective);

  auto states = states_.lock();
  CORVANE_CHECK(states, "CMA-ES sampler state poisoned");
  // A study whose storage is gone can never be sampled again; its optimizer goes with it.
  std::erase_if(*states, [](const std::unique_ptr<StudyState>& s) { return s->study.expired(); });
  auto found = std::ranges::find_if(
      *states, [&](const std::unique_ptr<StudyState>& s) { return s->study.matches(storage, context.study_id); });
  if (found == states->end()) {
    states->push_back(
        std::unique_ptr<StudyState>(new StudyState{StudyKey(storage, context.study_id), {seed_, popsize_}}));
    found = states->end() - 1;
  }
  CmaEsSamplerState& state = (*found)->state;

  if (!state.built()) {
    if (Status built = state.build(numeric); !built) return built.error();
  }
  // The optimizer is never rebuilt: once the space changes, this study samples independently.
  if (numeric != *state.search_space) return ParamValues{};
  if (Status told = tell_finished(state, *storage, context.directions.front()); !told) return told.error();

  Result<std::vector<double>> point = state.ask();
  if (!point) return point.error();
  state.pending_trial_ids.push_back(context.trial_id);
  return state.transform->untransform(*point);
}

Status CmaEsSampler::tell_finished(CmaEsSamplerState& state, RwLock<Storage>& storage, Direction direction) {
  if (!state.population_size || !state.transform) return Error(ErrorKind::kUnexpected);
  const std::size_t population = *state.population_size;
  std::vector<CmaEsSolution> solutions;
  std::vector<std::uint32_t> told;  // the ids of `solutions`
  std::vector<std::uint32_t> dead;  // finished, but never to be told
  std::vector<std::uint32_t> gone;  // no longer in the storage
  {
    auto locked = lock_storage_shared(storage, ErrorKind::kStorageError, kStorageGuardText);
    if (!locked) return locked.error();
    auto& guard = *locked;
    // Points are computed only once a population may be complete: most joint samples tell nothing.
    std::vector<const PersistedTrial*> complete;  // valid while the lock is held
    for (std::uint32_t id : state.pending_trial_ids) {
      Result<const PersistedTrial*> trial = guard->get_cached_trial(id);
      if (!trial) {
        if (!is_gone(trial.error())) return trial.error();
        gone.push_back(id);
        continue;
      }
      const TrialStateValues& outcome = (*trial)->state;
      if (!outcome.is_finished()) continue;  // asked again at a later joint sample
      // A NaN value cannot be ranked; only another program could have stored one.
      if (outcome.is_complete() && outcome.values().size() == 1 && !std::isnan(outcome.values().front())) {
        complete.push_back(*trial);
      } else {
        dead.push_back(id);
      }
    }
    if (complete.size() < population) complete.clear();
    for (std::size_t i = 0; i < complete.size() && solutions.size() < population; ++i) {
      std::optional<std::vector<double>> point = point_of(*state.search_space, *state.transform, *complete[i]);
      if (!point) {
        dead.push_back(complete[i]->trial_id);
        continue;
      }
      double value = complete[i]->state.values().front();
      solutions.emplace_back(std::move(*point), direction == Direction::kMaximize ? -value : value);
      told.push_back(complete[i]->trial_id);
    }
  }
  remove_ids(state.pending_trial_ids, gone);
  // The package accepts exactly one population per tell.
  if (solutions.size() < population) return ok_status();
  if (Status status = state.tell(solutions); !status) return status;
  // Told trials leave the list at once, so that a failed discard can never have them told twice.
  remove_ids(state.pending_trial_ids, told);
  told.insert(told.end(), dead.begin(), dead.end());
  {
    auto locked = lock_storage(storage, ErrorKind::kStorageError, kStorageGuardText);
    if (!locked) return locked.error();
    auto& guard = *locked;
    if (Status discarded = guard->discard_trials(told); !discarded) return discarded;
  }
  remove_ids(state.pending_trial_ids, dead);
  return ok_status();
}

namespace {

constexpr Param kNewParams[] = {{"seed", kOptional | kKeywordOnly, "None"},
                                {"popsize", kOptional | kKeywordOnly, "None"}};
constexpr Signature kNewSig("CmaEsSampler", kNewParams);

// The package refuses, at the first tell, a seed beyond 32 bits and a population below two; both are
// refused here instead.
PyObject* cmaes_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  std::optional<std::uint32_t> seed;
  std::optional<std::uint64_t> popsize;
  if (!a.parse(args, kwargs) || !a.get_optional<"seed">(&seed) || !a.get_optional<"popsize">(&popsize)) return nullptr;
  if (popsize && *popsize < 2) {
    raise(PyExc_ValueError, "popsize must be at least 2, got " + std::to_string(*popsize));
    note_argument("popsize");
    return nullptr;
  }
  return box<SharedSampler>(type, std::make_shared<CmaEsSampler>(seed, popsize)).release();
}

constexpr const char* kDoc =
    signature_doc<kNewSig,
                  "Sampler using CMA-ES (Covariance Matrix Adaptation Evolution Strategy) algorithm.\n"
                  "\n"
                  "This sampler is backed by Python's `cmaes` package. The optimizer state is held only in\n"
                  "memory. Therefore, sampler instances in separate processes optimize independently.\n"
                  "\n"
                  "Categorical parameters are not supported by CMA-ES. They are excluded from the joint\n"
                  "search space and sampled independently.\n"
                  "\n"
                  "Args:\n"
                  "    seed: Random seed for CMA-ES. If `None`, the backend chooses a random seed.\n"
                  "    popsize: CMA-ES population size. If `None`, the backend default is used.">();

// Its before_trial does nothing; sample_joint raises by error kind (a missing package is an ImportError).
PyType_Spec kSpec = sampler_spec<cmaes_new, kSkipBeforeTrial | kJointErrorsByKind>("corvane.CmaEsSampler", kDoc);
constinit TypeCell cmaes_sampler_class(&kSpec);

}  // namespace

PyTypeObject* cmaes_sampler_type() { return cmaes_sampler_class.get(); }

}  // namespace corvane::py
