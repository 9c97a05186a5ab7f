// Where a journal's records live, and the lock that serialises appends to it.
//
// The journal storage sees its journal only through JournalBackend; the one implementation keeps it in
// a file (storage/journal/file_backend.h) that many processes read and append to at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/error.h"
#include "storage/journal/log.h"

namespace corvane {

class JournalBackend {
 public:
  virtual ~JournalBackend() = default;

  // Passes every readable record from line `from` on (lines counted from 0) to `callback`, in order,
  // and stops at the first error, the callback's included.
  virtual Status read_logs(std::uint64_t from, const std::function<Status(JournalLog)>& callback) = 0;
  // Appends the records' lines in one piece under the journal's lock. REQUIRES: `logs` is not empty.
  virtual Status append_logs(std::span<const JournalLog> logs) = 0;
};

// Held by one appender at a time across threads and processes. Not reentrant.
class JournalFileLock {
 public:
  virtual ~JournalFileLock() = default;
  virtual Status acquire() = 0;
  virtual Status release() = 0;
};

}  // namespace corvane
