#!/usr/bin/env bash
# The performance goals side by side, each as a ratio measured in one run: builds corvane's module and the
# hypervolume driver, keeps the peers (hyperopt, moocore) in the benchmark's own virtual environment
# bench/.venv, never in the test environment, and runs bench/perf_goals.py; arguments go to the script
# (--help lists them).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
BUILD="$ROOT/build/bench-goals"
BENCH_VENV="$ROOT/bench/.venv"

if [ ! -x "$BENCH_VENV/bin/python" ]; then
  python3 -m venv "$BENCH_VENV"
fi
if ! "$BENCH_VENV/bin/python" -c 'import hyperopt, moocore, numpy' >/dev/null 2>&1; then
  "$BENCH_VENV/bin/python" -m pip install -q --upgrade pip
  "$BENCH_VENV/bin/python" -m pip install -q hyperopt moocore numpy
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_PYTHON=ON \
  -DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF \
  -DPython_EXECUTABLE="$BENCH_VENV/bin/python" >/dev/null
cmake --build "$BUILD" -j 4 --target _corvane hypervolume_points
STAGE="$BUILD/stage"
rm -rf "$STAGE"
mkdir -p "$STAGE/corvane"
cp "$ROOT"/python/corvane/*.py "$BUILD"/python/_corvane.*.so "$STAGE/corvane/"
PYTHONPATH="$STAGE" "$BENCH_VENV/bin/python" "$ROOT/bench/perf_goals.py" \
  --hypervolume-driver "$BUILD/bench/hypervolume_points" "$@"
