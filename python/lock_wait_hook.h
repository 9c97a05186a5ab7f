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
// A call that stores a result (tell, and optimize's tell of a finished trial) is not ended at once: it goes
// on waiting until about a second after Ctrl-C, stores the result if the lock is let go meanwhile, and then
// raises the KeyboardInterrupt, its note saying whether the result was stored. A call that is stopping already
// (a KeyboardInterrupt kept, as optimize keeps its objective's while it tells the trial failed) waits for its
// clean-up as long, then gives up: the trial stays running, as an ended worker's does.
#pragma once

namespace corvane::py {

// Installs the hook for the whole process; the module does it as it is imported.
void install_lock_wait_hook();

}  // namespace corvane::py
