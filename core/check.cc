/*
 * Throws InternalFault carrying the message plus the failing check's file and line.
 */
#include "core/check.h"

namespace corvane {

void internal_fault(const std::string& message, const char* file, int line) {
  throw InternalFault(message + " (at " + file + ":" + std::to_string(line) + ")");
}

}  // namespace corvane
