"""Worker processes that start their measured part at one moment, for the benchmarks of many processes."""

import multiprocessing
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
