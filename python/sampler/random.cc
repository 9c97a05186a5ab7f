#include "python/sampler/random.h"

#include "core/random_sampler.h"
#include "python/binding/args.h"
#include "python/sampler/methods.h"

namespace corvane::py {
namespace {

constexpr Param kNewParams[] = {{"seed", kOptional | kKeywordOnly, "None"}};
constexpr Signature kNewSig("RandomSampler", kNewParams);

PyObject* random_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  std::optional<std::uint64_t> seed;
  if (!a.parse(args, kwargs) || !a.get_optional<"seed">(&seed)) return nullptr;
  SharedSampler sampler = seed ? RandomSampler::seed_from_u64(*seed) : std::make_shared<RandomSampler>();
  return box(type, std::move(sampler)).release();
}

// Its before_trial and after_trial do nothing and it never samples jointly, so those members skip the core.
PyType_Spec kSpec = sampler_spec<random_new, kSkipBeforeTrial | kSkipSampleJoint | kSkipAfterTrial>(
    "corvane.RandomSampler", signature_doc<kNewSig>());
constinit TypeCell random_sampler_class(&kSpec);

}  // namespace

PyTypeObject* random_sampler_type() { return random_sampler_class.get(); }

}  // namespace corvane::py
