"""Prints the figures of bench/storage_bench.cc as ratios to their yardsticks, for the tmpfs and the disk run.

Usage: storage_ratios.py TMPFS_JSON DISK_JSON (Google Benchmark JSON, medians of repetitions).
"""

import json
import sys


def medians(path):
    """Seconds by benchmark name; a counter "x_us" of benchmark B shows as "B:x"."""
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    out = {}
    for run in runs:
        if run.get("aggregate_name") == "median":
            name = run["run_name"].replace("/iterations:300", "").replace("/iterations:200", "")
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
            out[name] = run["real_time"] * scale
            for key, value in run.items():
                if key.endswith("_us"):
                    out[f"{name}:{key[:-3]}"] = value * 1e-6
                elif key.endswith("_csw"):
                    out[f"{name}:{key}"] = value
    return out


FIGURES = [
    ("cache refresh, 100,000 / 1,000 trials held", "CacheRefresh/100000", "CacheRefresh/1000", 1.2),
    ("get_study / the study's own statements", "GetStudy", "GetStudyRaw", 1.2),
    ("get_study by a new backend / the study's own statements", "GetStudyFirst", "GetStudyRaw", 1.2),
    ("trial / C API, 1,000 trials", "Trial/1000:corvane", "Trial/1000:c_api", None),
    ("trial / C API, 100,000 trials", "Trial/100000:corvane", "Trial/100000:c_api", None),
    ("trial at 100,000 / at 1,000 trials", "Trial/100000:corvane", "Trial/1000:corvane", 1.3),
    ("refresh, nothing new / raw read, 10,000", "RefreshNew/10000", "RefreshNewRaw/10000", 3),
    ("refresh, nothing new / raw read, 100,000", "RefreshNew/100000", "RefreshNewRaw/100000", 3),
    ("refresh, nothing new, 100,000 / 10,000", "RefreshNew/100000", "RefreshNew/10000", None),
    ("refresh, 8 unfinished / raw read, 10,000", "RefreshUnfinished/10000", "RefreshUnfinishedRaw/10000", 3),
    ("refresh, 8 unfinished / raw read, 100,000", "RefreshUnfinished/100000", "RefreshUnfinishedRaw/100000", 3),
    ("refresh, 8 unfinished, 100,000 / 10,000", "RefreshUnfinished/100000", "RefreshUnfinished/10000", None),
    ("first read / raw read, 10,000", "FirstRead/10000", "FirstReadRaw/10000", 3),
    ("first read / raw read, 100,000", "FirstRead/100000", "FirstReadRaw/100000", 3),
]


def main():
    runs = {"tmpfs": medians(sys.argv[1]), "disk": medians(sys.argv[2])}
    print(f"{'figure':58} {'tmpfs':>8} {'disk':>8}  goal")
    for label, top, bottom, goal in FIGURES:
        cells = []
        for where in ("tmpfs", "disk"):
            t = runs[where]
            cells.append(f"{t[top] / t[bottom]:8.2f}" if top in t and bottom in t else f"{'-':>8}")
        goal_text = f"<= {goal}" if goal else ""
        if label.startswith("trial /"):
            goal_text = "<= 3 (tmpfs), 1.3 (disk)"
        print(f"{label:58} {cells[0]} {cells[1]}  {goal_text}")
    # What a trial costs the processes that share one file, taking turns and not: CPU time and context switches.
    processes = "Processes/processes:16/wal:{}/iterations:1/real_time"
    for wal in (0, 1):
        for side in ("turns", "no_turns"):
            for label, key, scale in (("CPU ms", f"{side}_cpu", 1e3), ("context switches", f"{side}_csw", 1)):
                cells = []
                for where in ("tmpfs", "disk"):
                    value = runs[where].get(f"{processes.format(wal)}:{key}")
                    cells.append(f"{value * scale:8.2f}" if value is not None else f"{'-':>8}")
                what = f"16 proc., {'WAL' if wal else 'rollback'}, {side.replace('_', ' ')}: {label} per trial"
                print(f"{what:58} {cells[0]} {cells[1]}")
    cells = []
    for where in ("tmpfs", "disk"):
        t = runs[where]
        extra = (t["NsgaiiTrial:sqlite"] - t["NsgaiiTrial:in_memory"]) * 1e3
        cells.append(f"{extra:8.2f}")
    print(f"{'NSGA-II trial at 10,000, SQLite minus in memory (ms)':58} {cells[0]} {cells[1]}  <= 2")


if __name__ == "__main__":
    main()
