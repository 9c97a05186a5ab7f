#!/usr/bin/env bash
# Builds corvane and runs every test: the C++ tests, once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, the journal fuzzer for a minute, and the Python tests against the
# installed package.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
cd "$ROOT"
JOBS="$(nproc)"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$JOBS"
ctest --test-dir build/release -j "$JOBS" --output-on-failure

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
  -DCORVANE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/sanitize -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize -j "$JOBS" --output-on-failure

# The journal's line decoder and replay under libFuzzer (with ASan and UBSan) for a minute, starting from
# one seed line per op. A crash leaves its input in build/fuzz/.
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/fuzz -j "$JOBS" --target journal_fuzz
FUZZ_CORPUS="$(mktemp -d)"
FUZZ_LOG="$(mktemp)"
if ! build/fuzz/storage/journal_fuzz -max_total_time=60 -timeout=10 -artifact_prefix=build/fuzz/ \
    "$FUZZ_CORPUS" storage/journal/fuzz_seeds >"$FUZZ_LOG" 2>&1; then
  tail -n 60 "$FUZZ_LOG"
  exit 1
fi
grep -E "^Done [0-9]+ runs" "$FUZZ_LOG"
rm -rf "$FUZZ_CORPUS" "$FUZZ_LOG"

if [ -f pyproject.toml ] && [ -d tests ]; then
  # The test build adds the test-hook entry point to the module (python/CMakeLists.txt).
  "$VENV/bin/python" -m pip install -q --no-build-isolation \
    -C cmake.define.CORVANE_PYTHON_TESTING=ON "$ROOT"
  (cd tests && "$VENV/bin/python" -m pytest -q)

  # The module and the same tests once more under AddressSanitizer and UndefinedBehaviorSanitizer, where
  # reference-counting faults show. The interpreter is not instrumented: the sanitizer runtime (and the
  # C++ runtime it intercepts) is preloaded, Python objects are allocated with malloc so that freed ones
  # are caught, and leak checking is off because the interpreter keeps memory until exit.
  cmake -S . -B build/python-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
    -DCORVANE_BUILD_PYTHON=ON -DCORVANE_PYTHON_TESTING=ON -DCORVANE_BUILD_TESTS=OFF \
    -DCORVANE_BUILD_EXAMPLES=OFF -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
  cmake --build build/python-sanitize -j "$JOBS" --target _corvane
  STAGE="$ROOT/build/python-sanitize/stage"
  rm -rf "$STAGE"
  cmake --install build/python-sanitize --prefix "$STAGE" >/dev/null
  cp python/corvane/*.py "$STAGE/corvane/"
  (cd tests && PYTHONPATH="$STAGE" PYTHONMALLOC=malloc \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    "$VENV/bin/python" -m pytest -q -p no:cacheprovider)
fi
