// Ctrl-C while corvane waits for a lock that another process holds.
//
// A storage waits for another process in native code, with the interpreter released (a journal's lock, a
// SQLite database or turn): Python's signal handlers would run only once the wait ends, up to a minute
// later. The hook installed here is asked by every such wait once per tenth of a second of waiting
// (storage/lock_wait.h). When SIGINT arrived and Python's own handler for it is in place, the hook ends the
// wait with the KeyboardInterrupt that handler raises: the exception is kept by the call that the
// interpreter made (binding/stop_request.h), the storage operation fails, and the call raises the
// KeyboardInterrupt rather than the storage's error, which the KeyboardInterrupt carries as a note (it may
// name a value that tell did not store). A handler of the program's own (signal.signal), and
// every other signal's, runs once the call is back in Python, as before: run inside the wait, while this
// thread holds the storage's locks, a handler that uses the study would wait for itself.
//
// A call that stores something (tell, optimize's tell of a finished trial, add_trial, enqueue_trial) is not
// ended at once: it goes on waiting while the lock moves (other writers' writes land), stores what it carries
// if the lock comes to it, and then raises the KeyboardInterrupt, its note saying whether it was stored. It
// gives up once a second passes after Ctrl-C with nothing written by anyone (a stopped holder, another
// program's long transaction), or a few seconds after Ctrl-C however the lock moves. A call that is stopping
// already (a KeyboardInterrupt kept, as optimize keeps its objective's while it tells the trial failed) waits
// for its clean-up the same way, then gives up: the trial stays running, as an ended worker's does.
#pragma once

namespace corvane::py {

// Installs the hook for the whole process; the module does it as it is imported.
void install_lock_wait_hook();

// For tests: the next time a wait asks the hook, it first writes "waiting\n" to descriptor `fd`, so that a
// test knows that a call waits for a lock before it sends Ctrl-C.
void test_report_next_wait(int fd);

}  // namespace corvane::py
