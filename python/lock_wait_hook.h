// Ctrl-C while corvane waits for a lock that another process holds.
//
// A storage waits for another process in native code, with the interpreter released (a journal's lock, a
// SQLite database or turn): the interpreter's signal handlers would run only once the wait ends, up to a
// minute later. The hook installed here is asked by every such wait once per tenth of a second of waiting
// (storage/lock_wait.h); it runs the handlers of the signals that arrived. A handler that raises
// KeyboardInterrupt (Python's own for Ctrl-C) ends the wait: the exception is kept by the call that the
// interpreter made (binding/stop_request.h), the storage operation fails, and the call raises the
// KeyboardInterrupt rather than the storage's error. A call that is stopping already (a KeyboardInterrupt
// kept, as optimize keeps its objective's while it tells the trial failed) waits about a second more for
// its clean-up, then gives up: the trial stays running, as a worker's that was ended.
#pragma once

namespace corvane::py {

// Installs the hook for the whole process; the module does it as it is imported.
void install_lock_wait_hook();

}  // namespace corvane::py
