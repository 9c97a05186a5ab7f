// Functions compiled twice, for processors with AVX-512 and for any other x86-64, the one for the processor
// picked when the program loads.
//
// CORVANE_VECTOR_VERSIONS(declaration or definition) stamps out both versions (GCC's function
// multiversioning). GCC's target_clones would be shorter, but in its copies it takes the comparisons of the
// vector types in lanes.h apart into one comparison per lane.
//
// Under ThreadSanitizer there is one version: the resolver that picks one runs while the program loads, before
// the sanitizer's runtime is set up, and its instrumented code crashes there.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && defined(__linux__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define CORVANE_VECTOR_VERSIONS(...) \
  __attribute__((target("arch=x86-64-v4"))) __VA_ARGS__ __attribute__((target("default"))) __VA_ARGS__
#else
#define CORVANE_VECTOR_VERSIONS(...) __VA_ARGS__
#endif
