#include "storage/os_error.h"

#include <cstring>

namespace corvane {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer to the text, which may or may not be `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Status check_os_path(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return ok_status();
  return Error(ErrorKind::kStorageError, "the path contains a NUL byte");
}

}  // namespace corvane
