/*
 * Holds the per-thread mark that the interpreter guards check during shutdown.
 */
#include "python/binding/gil.h"

namespace corvane::py::detail {

bool& thread_ending() {
  thread_local bool ending = false;
  return ending;
}

}  // namespace corvane::py::detail
