#!/usr/bin/env bash
# Runs every benchmark script of bench/ once at a tiny size, in about a minute in all, so that a script broken
# by a change fails the test command: it checks that each one still works and measures nothing. It takes the build
# directory given (build/release by default; configured with CORVANE_BUILD_BENCH=ON and CORVANE_BUILD_PYTHON=ON,
# for the benchmarks' own modules and programs) and the corvane package that Python finds: the one on
# PYTHONPATH, where scripts/test.sh puts the package it installs from that same build, else the one installed
# in .venv. The peers of perf_goals.py (hyperopt, moocore)
# are never installed there: their sides are left out, with a line that says so.
#   bash bench/tiny.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
BUILD="$(cd "${1:-$ROOT/build/release}" && pwd)"
PY="$VENV/bin/python"
# On tmpfs where there is one: the run is about the scripts, not about waiting for a disk's syncs. The rows
# that perf_goals.py labels as on disk run on disk all the same, in the build directory, as they run by
# default: a few trials there cost little, and a label that says disk holds.
TMP="$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)"
DISK="$(mktemp -d -p "$BUILD" tiny-disk.XXXXXX)"
trap 'rm -rf "$TMP" "$DISK"' EXIT
export PYTHONPATH="$BUILD/bench${PYTHONPATH:+:$PYTHONPATH}" CORVANE_BENCH_DIR="$TMP"
cd "$ROOT/bench"

# Each script takes seconds at this size, the longest about 20 s on a busy machine: one still running after
# this limit is stuck (on a lock, or waiting for one of its worker processes), and fails the run. timeout stops
# the script's whole process group, its workers with it.
LIMIT=300
limited() {
  local status=0
  timeout --kill-after=10 "$LIMIT" "$@" || status=$?
  if ((status == 124 || status == 137)); then
    echo "bench/tiny.sh: stopped after its limit of $LIMIT s, stuck: $*" >&2
  fi
  return "$status"
}

run() {
  echo "== $*"
  limited "$PY" "$@"
}

run trial_cost.py --sizes 20 --dims 2 --repeats 1 --storage-trials 20 --tpe-sizes 20
run cmaes_cost.py --dims 2 --trials 30 --repeats 1
run importance.py --sizes 200 --repeats 1 --baseline-repeats 1
run journal_bench.py --binary "$BUILD/bench/journal_bench" --dir "$TMP/journal" --repeats 2 --min-time 0.01
run perf_goals.py --tiny --hypervolume-driver "$BUILD/bench/hypervolume_points" --disk-dir "$DISK"
run running_trials.py --tiny
run journal_lock_cost.py --processes 2 1 --trials 20 --rounds 1 --dir "$TMP"
run journal_waits.py latency --processes 2 --trials 2 --rounds 1 --dir "$TMP"
run journal_waits.py stopped --workers 3 --seconds 1.5 --rounds 1 --dir "$TMP"
# Without its slowed syncs: strace may not be allowed to trace where the test command runs.
run journal_slow_sync.py --workers 2 --trials 2 --delay-ms 0 --dir "$TMP"
run sqlite_stopped_holder.py --rounds 1 --free 0.2 --held 0.6 --workers 2 \
  --worker "new=$BUILD/storage/sqlite_worker" --dir "$TMP"
# storage_ratios.py reads what storage_bench writes: here its small cases only, once, as both of its runs.
limited "$BUILD/bench/storage_bench" --db_dir="$TMP" \
  "--benchmark_filter=/1000$|/1000/|/10000$|GetStudy|NsgaiiTrial" --benchmark_repetitions=2 \
  --benchmark_min_time=0.01 --benchmark_report_aggregates_only=true \
  --benchmark_out="$TMP/storage.json" --benchmark_out_format=json >/dev/null
run storage_ratios.py "$TMP/storage.json" "$TMP/storage.json"
