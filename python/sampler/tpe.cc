/*
 * Defines the Python class TPESampler: its constructor parses three keyword-only arguments into a
 * TpeSamplerConfig, builds the core TPE sampler from it and boxes that shared sampler in a new
 * object. The type object is built from kSpec through a TypeCell. new_tpe_sampler builds such an
 * object for C++ callers and also hands them the core sampler.
 */
#include "python/sampler/tpe.h"

#include "python/binding/args.h"
#include "python/sampler/methods.h"

namespace corvane::py {
namespace {

constexpr Param kNewParams[] = {{"seed", kOptional | kKeywordOnly, "None"},
                                {"n_startup_trials", kOptional | kKeywordOnly, "10"},
                                {"multivariate", kOptional | kKeywordOnly, "None"}};
constexpr Signature kNewSig("TPESampler", kNewParams);

PyObject* tpe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  TpeSamplerConfig config;
  // Each getter sets the Python error on failure, and the chain stops at the first failure.
  if (!a.parse(args, kwargs) || !a.get_optional<"seed">(&config.seed) ||
      !a.get<"n_startup_trials">(&config.n_startup_trials) || !a.get_optional<"multivariate">(&config.multivariate)) {
    return nullptr;
  }
  return box<SharedSampler>(type, TpeSampler::from_config(config)).release();
}

// kSkipNone sends all of the sampler's members through the core sampler.
PyType_Spec kSpec = sampler_spec<tpe_new, kSkipNone>("corvane.TPESampler", signature_doc<kNewSig>());
constinit TypeCell tpe_sampler_class(&kSpec);

}  // namespace

PyTypeObject* tpe_sampler_type() { return tpe_sampler_class.get(); }

PyRef new_tpe_sampler(const TpeSamplerConfig& config, SharedSampler* out) {
  SharedSampler sampler = TpeSampler::from_config(config);
  PyRef o = box(tpe_sampler_type(), sampler);
  // *out is written only when boxing succeeded; on failure it keeps its value and the null object
  // carries the error.
  if (o) *out = std::move(sampler);
  return o;
}

}  // namespace corvane::py
