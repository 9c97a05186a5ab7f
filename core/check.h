// Internal faults: broken invariants that only a bug can cause.
//
// CORVANE_CHECK throws InternalFault. It is never an Error: the locks it unwinds through are marked as
// poisoned (core/rw_lock.h), and the Python layer turns it into its internal-error exception instead of
// aborting the user's interpreter.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void internal_fault(const std::string& message, const char* file, int line);

}  // namespace corvane

#define CORVANE_CHECK(cond, message)                                       \
  do {                                                                     \
    if (!(cond)) ::corvane::internal_fault((message), __FILE__, __LINE__); \
  } while (0)
