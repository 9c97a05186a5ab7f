"""Worker processes that start their measured part at one moment, for the benchmarks of many processes."""

import multiprocessing
import shutil
import time


def run_together(target, arg_lists):
    """Starts one spawned process per argument list, each running target(*args, ready, go, done): it puts one
    item on `ready` once set up, waits for `go`, does its work and puts its result on `done`. Returns the
    moment `go` was set (time.perf_counter) and the results, in the order they arrived."""
    context = multiprocessing.get_context("spawn")
    ready, done, go = context.Queue(), context.Queue(), context.Event()
    processes = [context.Process(target=target, args=(*args, ready, go, done)) for args in arg_lists]
    for p in processes:
        p.start()
    for _ in processes:
        ready.get()
    start = time.perf_counter()
    go.set()
    results = [done.get() for _ in processes]
    for p in processes:
        p.join()
    return start, results


def timed_trials(study, trials, dims, timed):
    """Runs `trials` trials of `study` (ask, `dims` floats x0.., tell their sum), each call made as
    timed(call, *args). Returns the first failure's text ("Type: message"), or None."""
    try:
        for _ in range(trials):
            trial = timed(study.ask)
            value = sum(timed(trial.suggest_float, f"x{i}", 0.0, 1.0) for i in range(dims))
            timed(study.tell, trial.number, value)
    except Exception as e:  # noqa: BLE001 - every failure is reported
        return f"{type(e).__name__}: {e}"
    return None


def with_slow_syncs(command, delay_ms):
    """`command` run under strace so that every fsync and fdatasync of it and its children returns `delay_ms`
    later (seccomp: only those calls stop), as on a slow disk or a network file system; `command` as it is
    when the delay is 0 or strace is missing. strace blocks the signals that would end it (it runs a program
    with -o), so a SIGINT to the process group reaches the traced program alone."""
    if delay_ms <= 0 or not shutil.which("strace"):
        return command
    delay = f"delay_exit={int(delay_ms * 1000)}"
    tracer = ["strace", "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null", "-e", "trace=fsync,fdatasync"]
    return tracer + ["-e", f"inject=fsync:{delay}", "-e", f"inject=fdatasync:{delay}"] + command
