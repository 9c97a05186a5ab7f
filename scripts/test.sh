#!/usr/bin/env bash
# Builds corvane and runs every test: the C++ tests, once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the Python tests against the installed package.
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

if [ -f pyproject.toml ] && [ -d tests ]; then
  # The test build adds the test-hook entry point to the module (python/CMakeLists.txt).
  "$VENV/bin/python" -m pip install -q --no-build-isolation \
    -C cmake.define.CORVANE_PYTHON_TESTING=ON "$ROOT"
  (cd tests && "$VENV/bin/python" -m pytest -q)
fi
