// The acquisitions lock_bench.cc times, built into a shared library of their own: in a shared object (as in
// the Python module) a thread-local variable is reached through the C library's lookup, in a program it is
// not, so a program timing the locks directly would miss that cost.
#pragma once

#include "core/rw_lock.h"

namespace corvane::lock_bench {

// Each takes the lock, changes or reads the value, and gives the lock up; the result keeps the work.
int write_once(RwLock<int>& lock);
int read_once(RwLock<int>& lock);
int hold_once(Mutex<int>& mutex);
// The write side of `outer`, then `inner`'s read side and `mutex` inside it, as a storage call with a
// sampler's lock taken under it.
int nested_three(RwLock<int>& outer, RwLock<int>& inner, Mutex<int>& mutex);

}  // namespace corvane::lock_bench
