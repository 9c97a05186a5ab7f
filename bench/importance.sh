#!/usr/bin/env bash
# Builds corvane._corvane and the split-timing module _corvane_importance_bench side by side (same build,
# same flags) and runs bench/importance.py with them; arguments go to the script (--help lists them).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
BUILD="$ROOT/build/bench-python"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_PYTHON=ON \
  -DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF \
  -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
cmake --build "$BUILD" -j "${CORVANE_JOBS:-$(nproc)}" --target _corvane _corvane_importance_bench
STAGE="$BUILD/stage-importance"
rm -rf "$STAGE"
mkdir -p "$STAGE/corvane"
cp "$ROOT"/python/corvane/*.py "$BUILD"/python/_corvane.*.so "$STAGE/corvane/"
cp "$BUILD"/bench/_corvane_importance_bench.*.so "$STAGE/"
PYTHONPATH="$STAGE:$ROOT/bench" "$VENV/bin/python" "$ROOT/bench/importance.py" "$@"
