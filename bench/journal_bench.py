"""Journal storage figures as ratios to baselines measured in the same run.

(a) Opening a storage over a 100,000-record journal written through a storage, against Python's
    json.loads of each line of that file (reading the file included on both sides); and the cost per
    record at 100,000 records against 10,000.
(b) Appending one record through the file backend against open, append-write, fsync and close of the
    same bytes.

Medians over --repeats. Run through bench/journal_bench.sh, which builds the C++ side.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def file_system(path):
    out = subprocess.run(["df", "-T", path], capture_output=True, text=True, check=True).stdout.splitlines()
    fields = out[-1].split()
    return f"{fields[1]} ({fields[0]})"


def loads_seconds(path, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        with open(path, "rb") as f:
            for line in f.read().splitlines():
                json.loads(line)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the journal_bench program")
    parser.add_argument("--dir", help="where the journals go (default: a new directory under /tmp)")
    parser.add_argument("--repeats", type=int, default=9, help="repetitions of each figure, at least 2")
    parser.add_argument(
        "--min-time",
        type=float,
        help="seconds each repetition runs at least (Google Benchmark's own choice by default)",
    )
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="corvane-journal-bench-")
    os.makedirs(directory, exist_ok=True)

    run = subprocess.run(
        [
            args.binary,
            f"--dir={directory}",
            "--benchmark_format=json",
            f"--benchmark_repetitions={args.repeats}",
            "--benchmark_report_aggregates_only=true",
            *([f"--benchmark_min_time={args.min_time}"] if args.min_time is not None else []),
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    medians = {}
    for bench in json.loads(run.stdout)["benchmarks"]:
        if bench.get("aggregate_name") == "median":
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[bench["time_unit"]]
            medians[bench["run_name"]] = bench["real_time"] * scale
            for counter in ("append_us", "raw_us"):
                if counter in bench:
                    medians[counter] = bench[counter] * 1e-6

    open_10k = medians["BM_OpenJournal/10000"]
    open_100k = medians["BM_OpenJournal/100000"]
    loads_100k = loads_seconds(os.path.join(directory, "journal-100000.log"), args.repeats)
    append = medians["append_us"]
    raw = medians["raw_us"]

    print(f"file system of {directory}: {file_system(directory)}")
    print(f"(a) open 100,000 records: {open_100k * 1e3:.1f} ms; json.loads of each line: {loads_100k * 1e3:.1f} ms")
    print(f"    open / json.loads = {open_100k / loads_100k:.2f}   (goal <= 1.0, aim <= 0.5)")
    print(f"    per record, 100,000 / 10,000 = {(open_100k / 100000) / (open_10k / 10000):.2f}   (goal <= 1.2)")
    print(f"(b) append one record: {append * 1e6:.0f} us; open, write, fsync, close: {raw * 1e6:.0f} us")
    print(f"    append / raw = {append / raw:.2f}   (goal <= 1.3)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
