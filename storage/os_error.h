// The text that errors wrapping a failed operating-system call carry, and the check that a path can be
// handed to such a call at all.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane {

// The system's description of `err` followed by its number: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// kStorageError "the path contains a NUL byte" for a path the system would cut at its first NUL byte,
// and so take for another file. Callers check before they create anything.
Status check_os_path(std::string_view path);

}  // namespace corvane
