// The text that errors wrapping a failed operating-system call carry.
#pragma once

#include <string>

namespace corvane {

// The system's description of `err` followed by its number: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace corvane
