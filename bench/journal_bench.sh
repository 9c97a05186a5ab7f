#!/usr/bin/env bash
# Builds the journal benchmark program and runs bench/journal_bench.py with it; arguments go to the
# script (--dir to measure on another file system, --repeats).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
BUILD="$ROOT/build/bench"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_BENCH=ON \
  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$BUILD" -j 4 --target journal_bench >/dev/null
"$VENV/bin/python" "$ROOT/bench/journal_bench.py" --binary "$BUILD/bench/journal_bench" "$@"
