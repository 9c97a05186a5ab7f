#!/usr/bin/env bash
# Runs every benchmark script of bench/ once at a tiny size, in seconds in all, so that a script broken by a
# change fails the test command: it checks that each one still works and measures nothing. It takes the build
# directory given (build/release by default; configured with CORVANE_BUILD_BENCH=ON and CORVANE_BUILD_PYTHON=ON,
# for the benchmarks' own modules and programs) and the corvane package installed in the test environment
# (.venv), which scripts/test.sh installs from that same build. The peers of perf_goals.py (hyperopt, moocore)
# are never installed there: their sides are left out, with a line that says so.
#   bash bench/tiny.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
BUILD="$(cd "${1:-$ROOT/build/release}" && pwd)"
PY="$VENV/bin/python"
# On tmpfs where there is one: the run is about the scripts, not about waiting for a disk's syncs.
TMP="$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
export PYTHONPATH="$BUILD/bench" CORVANE_BENCH_DIR="$TMP"
cd "$ROOT/bench"

run() {
  echo "== $*"
  "$PY" "$@"
}

run trial_cost.py --sizes 20 --dims 2 --repeats 1 --storage-trials 20 --tpe-sizes 20
run cmaes_cost.py --dims 2 --trials 30 --repeats 1
run importance.py --sizes 200 --repeats 1 --baseline-repeats 1
run journal_bench.py --binary "$BUILD/bench/journal_bench" --dir "$TMP/journal" --repeats 2 --min-time 0.01
run perf_goals.py --tiny --hypervolume-driver "$BUILD/bench/hypervolume_points" --disk-dir "$TMP/disk"
# storage_ratios.py reads what storage_bench writes: here its small cases only, once, as both of its runs.
"$BUILD/bench/storage_bench" --db_dir="$TMP" "--benchmark_filter=/1000$|/1000/|/10000$|GetStudy|NsgaiiTrial" \
  --benchmark_repetitions=2 --benchmark_min_time=0.01 --benchmark_report_aggregates_only=true \
  --benchmark_out="$TMP/storage.json" --benchmark_out_format=json >/dev/null
run storage_ratios.py "$TMP/storage.json" "$TMP/storage.json"
