#!/usr/bin/env bash
# Builds corvane and runs every test: a format check; the C++ tests, the Python tests against the package
# as pip installs it and every benchmark script at a tiny size (bench/tiny.sh), from one release build; the C++ tests
# and the Python tests again under AddressSanitizer and UndefinedBehaviorSanitizer, from one sanitized build;
# the C++ tests under ThreadSanitizer; the journal fuzzer for a minute. Warnings are errors in every build it
# makes (CORVANE_WERROR, off in a user's build). Every C++ test, every Python test and every benchmark script
# has a time limit, which holds in native code too, so that a run stuck waiting (on a lock, on a child
# process) fails instead of holding the test command. A test that skips fails the run too, except for the
# few that the sanitized Python run skips, listed with their reasons in tests/sanitizer_skips.txt. The
# Python files are checked by ruff, for formatting and for lint.
set -euo pipefail
# A record variable makes a test write its reference results instead of checking them (recording is a
# deliberate step of its own, described in each such test): the run refuses to start with one set.
if recording="$(compgen -e | grep '^CORVANE_RECORD_')"; then
  echo "scripts/test.sh: unset ${recording//$'\n'/ } first: a record variable makes tests rewrite their" \
    "records instead of checking them" >&2
  exit 1
fi
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
cd "$ROOT"
JOBS="$(nproc)"
# CMake and Ninja from the virtual environment, the ones scikit-build-core takes, so that pip's build of the
# package finds build/release as it was configured here and compiles nothing again.
export PATH="$VENV/bin:$PATH"
# A module built without the test hooks fails the Python tests instead of skipping the ones that use them.
export CORVANE_REQUIRE_TEST_HOOKS=1

# The longest C++ test takes about a minute under the sanitizers on a busy machine; a test past this limit
# is stuck, and fails. Tests that start processes kill them when they fail (storage/test_processes.h), and
# their children die with them, so a failure cannot leave ctest waiting for a child's output either.
CTEST=(ctest -j "$JOBS" --timeout 300 --output-on-failure)
# ctest counts a test that skips (GTEST_SKIP) as passed; no C++ test is expected to skip in any build, so
# one that does fails the run, read from ctest's JUnit report.
run_ctest() {
  local build="$1"
  shift
  "${CTEST[@]}" --test-dir "$build" --output-junit "$ROOT/$build/ctest-junit.xml" "$@"
  "$VENV/bin/python" scripts/ctest_no_skips.py "$build/ctest-junit.xml"
}
# A limit for each Python test (pytest-timeout): the slowest takes well under a minute under the
# sanitizers. It is watched from a thread of its own, so that it also ends a test blocked in native code
# (on a lock, say), where the interpreter would never get to handle a signal; a test past it ends the
# whole pytest run, with every thread's stack printed. The worker processes and child interpreters that the
# Python tests start die with it (tests/child_processes.py); a child interpreter that a test waits for also has
# a limit of its own, two minutes. A test that skips, or is marked xfail, fails the run (--fail-on-skip,
# tests/conftest.py).
PYTEST=(-m pytest -q -rs --timeout 600 --timeout-method=thread --fail-on-skip)

git ls-files '*.cc' '*.h' | xargs clang-format-16 --dry-run --Werror
"$VENV/bin/ruff" format --check --quiet .
"$VENV/bin/ruff" check --quiet .

# The release build. pip builds the package in the same directory with the same settings (a user's
# `pip install .` makes a plain release build instead, without debug information); the Python tests then
# run against the package as pip installs it. The test build of the module adds the test-hook entry
# point (python/CMakeLists.txt). pip installs this build into a directory of its own, put first on the path
# of the tests and of the benchmark scripts, and not into .venv: the package a user installed there
# (scripts/example.sh's release build, faster than this one) stays as it was.
RELEASE=(CORVANE_BUILD_TESTS=ON CORVANE_BUILD_EXAMPLES=ON CORVANE_BUILD_BENCH=ON CORVANE_BUILD_PYTHON=ON
         CORVANE_PYTHON_TESTING=ON CORVANE_WERROR=ON)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$VENV/bin/python" \
  "${RELEASE[@]/#/-D}" >/dev/null
cmake --build build/release -j "$JOBS"
run_ctest build/release
PACKAGE="$ROOT/build/release/test-package"
rm -rf "$PACKAGE"
"$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps --target "$PACKAGE" \
  -C build-dir="$ROOT/build/release" -C cmake.build-type=RelWithDebInfo "${RELEASE[@]/#/-Ccmake.define.}" "$ROOT"
(cd tests && PYTHONPATH="$PACKAGE" "$VENV/bin/python" "${PYTEST[@]}")
PYTHONPATH="$PACKAGE" bash bench/tiny.sh build/release

# The sanitized build: the C++ tests, then the module and the Python tests, where reference-counting faults
# show. The interpreter is not instrumented: the sanitizer runtime (and the C++ runtime it intercepts) is
# preloaded, Python objects are allocated with malloc so that freed ones are caught, and leak checking is
# off because the interpreter keeps memory until exit. A few Python tests cannot run under the preloaded
# sanitizer runtime and skip: tests/sanitizer_skips.txt lists them, each with its reason.
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_WERROR=ON \
  -DCORVANE_BUILD_EXAMPLES=OFF -DCORVANE_BUILD_PYTHON=ON -DCORVANE_PYTHON_TESTING=ON \
  -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
cmake --build build/sanitize -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build/sanitize
STAGE="$ROOT/build/sanitize/stage"
rm -rf "$STAGE"
cmake --install build/sanitize --prefix "$STAGE" >/dev/null
cp python/corvane/*.py "$STAGE/corvane/"
(cd tests && PYTHONPATH="$STAGE" PYTHONMALLOC=malloc \
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  "$VENV/bin/python" "${PYTEST[@]}" --allowed-skips sanitizer_skips.txt -p no:cacheprovider)

# The C++ tests under ThreadSanitizer, for the locks and the storages shared by threads and by processes. The
# first race stops the process that shows it, so that one in a forked or spawned child fails its test too.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE_THREAD=ON -DCORVANE_WERROR=ON \
  -DCORVANE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/tsan -j "$JOBS"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build/tsan

# The journal's line decoder and replay under libFuzzer (with ASan and UBSan) for a minute, starting from
# one seed line per op. A crash leaves its input in build/fuzz/.
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
  -DCORVANE_WERROR=ON \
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
