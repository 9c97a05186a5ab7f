#!/usr/bin/env bash
# Builds bench/storage_bench.cc and runs it twice, with its files on tmpfs (/dev/shm) and on disk
# (build/bench-db, or the directory given as the first argument), then prints each figure as a ratio to
# its yardstick from the same run (bench/storage_ratios.py). The runs of many processes on one file do a
# quarter of their trials on disk, where every commit waits for the disk.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/bench"
DISK="${1:-$ROOT/build/bench-db}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$BUILD" -j 4 --target storage_bench
mkdir -p "$DISK"
for where in tmpfs disk; do
  dir=/dev/shm
  trials=1600
  [ "$where" = disk ] && dir="$DISK" && trials=400
  "$BUILD/bench/storage_bench" --db_dir="$dir" --process_trials="$trials" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$BUILD/storage-$where.json" --benchmark_out_format=json
done
python3 "$ROOT/bench/storage_ratios.py" "$BUILD/storage-tmpfs.json" "$BUILD/storage-disk.json"
