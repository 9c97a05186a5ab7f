/*
 * Each function takes one guard, or three in a fixed order, works on the guarded int, and returns
 * -1 when any guard tests false.
 */
#include "bench/lock_bench_subject.h"

namespace corvane::lock_bench {

int write_once(RwLock<int>& lock) {
  auto guard = lock.write();
  return guard ? ++*guard : -1;
}

int read_once(RwLock<int>& lock) {
  auto guard = lock.read();
  return guard ? *guard : -1;
}

int hold_once(Mutex<int>& mutex) {
  auto guard = mutex.lock();
  return guard ? ++*guard : -1;
}

int nested_three(RwLock<int>& outer, RwLock<int>& inner, Mutex<int>& mutex) {
  auto written = outer.write();
  auto read = inner.read();
  auto held = mutex.lock();
  // A failed acquisition returns -1 before any value is touched; otherwise the mutex's value grows
  // by inner's value.
  if (!written || !read || !held) return -1;
  *held += *read;
  return ++*written;
}

}  // namespace corvane::lock_bench
