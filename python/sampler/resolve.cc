#include "python/sampler/resolve.h"

#include "python/binding/type_cell.h"
#include "python/sampler/cmaes.h"
#include "python/sampler/nsgaii.h"
#include "python/sampler/random.h"
#include "python/sampler/tpe.h"

namespace corvane::py {
namespace {

// The sampler classes whose objects share their core sampler with a study; any other object is wrapped.
constexpr ClassGetter kSamplerClasses[] = {
    tpe_sampler_type,
    nsgaii_sampler_type,
    cmaes_sampler_type,
    random_sampler_type,
};

}  // namespace

std::optional<SharedSampler> builtin_sampler_of(PyObject* o) {
  return unbox_if_instance<SharedSampler>(o, kSamplerClasses);
}

PyRef new_default_tpe_sampler(SharedSampler* out) {
  return new_tpe_sampler(TpeSamplerConfig{std::nullopt, 10, std::nullopt}, out);
}

}  // namespace corvane::py
