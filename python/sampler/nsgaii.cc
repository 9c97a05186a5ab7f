/*
 * Defines the Python class NSGAIISampler. Its constructor reads five keyword-only settings, builds
 * the core NSGA-II sampler with or without a seed, and boxes it as the object's shared core
 * sampler. The other members come from sampler_spec with before_trial skipped, so that hook
 * converts its context and returns None without calling the core.
 */
#include "python/sampler/nsgaii.h"

#include "python/binding/args.h"
#include "python/sampler/methods.h"
#include "sampler/nsgaii/sampler.h"

namespace corvane::py {
namespace {

// The defaults in the signature match the initial values below: population 50, crossover 0.9,
// swapping 0.5, and no mutation probability.
constexpr Param kNewParams[] = {{"seed", kOptional | kKeywordOnly, "None"},
                                {"population_size", kOptional | kKeywordOnly, "50"},
                                {"mutation_prob", kOptional | kKeywordOnly, "None"},
                                {"crossover_prob", kOptional | kKeywordOnly, "0.9"},
                                {"swapping_prob", kOptional | kKeywordOnly, "0.5"}};
constexpr Signature kNewSig("NSGAIISampler", kNewParams);

// Settings the core cannot run with (fewer than two parents, a probability outside [0, 1]) are refused
// here, with the core's reason, rather than on the first trial of a later generation.
PyObject* nsgaii_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  std::optional<std::uint64_t> seed;
  std::size_t population_size = 50;
  std::optional<double> mutation_prob;
  double crossover_prob = 0.9;
  double swapping_prob = 0.5;
  if (!a.parse(args, kwargs) || !a.get_optional<"seed">(&seed) || !a.get<"population_size">(&population_size) ||
      !a.get_optional<"mutation_prob">(&mutation_prob) || !a.get<"crossover_prob">(&crossover_prob) ||
      !a.get<"swapping_prob">(&swapping_prob)) {
    return nullptr;
  }
  // seed_from_u64 is used only when a seed was passed; both factories take the same four settings.
  Result<std::shared_ptr<NSGAIISampler>> sampler =
      seed ? NSGAIISampler::seed_from_u64(*seed, population_size, mutation_prob, crossover_prob, swapping_prob)
           : NSGAIISampler::make(population_size, mutation_prob, crossover_prob, swapping_prob);
  // A refused setting fails at construction as ValueError, carrying the core's message.
  if (!sampler) return raise(PyExc_ValueError, sampler.error().message());
  return box<SharedSampler>(type, std::move(*sampler)).release();
}

// Only before_trial is skipped: sample_joint and after_trial reach the core, and sample_joint
// errors are raised as the prefixed RuntimeError.
PyType_Spec kSpec = sampler_spec<nsgaii_new, kSkipBeforeTrial>("corvane.NSGAIISampler", signature_doc<kNewSig>());
constinit TypeCell nsgaii_sampler_class(&kSpec);

}  // namespace

PyTypeObject* nsgaii_sampler_type() { return nsgaii_sampler_class.get(); }

}  // namespace corvane::py
