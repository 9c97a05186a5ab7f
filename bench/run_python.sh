#!/usr/bin/env bash
# Builds corvane._corvane and the benchmarks' own modules (_corvane_bench, _corvane_importance_bench) side
# by side (same build, same flags), stages them with the corvane package, and runs the benchmark script
# named first with them; the other arguments go to the script.
#   bash bench/run_python.sh trial_cost.py --sizes 1000
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
BUILD="$ROOT/build/bench-python"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_PYTHON=ON \
  -DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF \
  -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target _corvane _corvane_bench _corvane_importance_bench
STAGE="$BUILD/stage"
rm -rf "$STAGE"
mkdir -p "$STAGE/corvane"
cp "$ROOT"/python/corvane/*.py "$BUILD"/python/_corvane.*.so "$STAGE/corvane/"
cp "$BUILD"/bench/_corvane_bench.*.so "$BUILD"/bench/_corvane_importance_bench.*.so "$STAGE/"
SCRIPT="$1"
shift
PYTHONPATH="$STAGE:$ROOT/bench" "$VENV/bin/python" "$ROOT/bench/$SCRIPT" "$@"
