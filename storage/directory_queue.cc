#include "storage/directory_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/format.h"
#include "storage/os_error.h"
#include "storage/thread_and_clock.h"

namespace corvane {
namespace {

// Shared by every queue of the process; each attempt to create a file takes the next value.
std::atomic<std::uint64_t> sequence_counter{0};

std::string hex(std::uint64_t value, int width) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0 && value != 0; --i, value >>= 4)
    out[static_cast<std::size_t>(i)] = kDigits[value & 15];
  return out;
}

std::string file_name(std::uint64_t nanos, std::uint64_t counter, std::uint32_t trial_id) {
  std::string id = std::to_string(trial_id);
  return hex(nanos, 32) + "_" + hex(counter, 16) + "_" + std::string(10 - id.size(), '0') + id;
}

// The third underscore-separated field as an unsigned 32-bit decimal (one leading '+' allowed).
std::optional<std::uint32_t> trial_id_of(std::string_view name) {
  std::size_t first = name.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = name.find('_', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view field = name.substr(second + 1);
  field = field.substr(0, field.find('_'));
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty() || field.front() < '0' || field.front() > '9') return std::nullopt;
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), id);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return id;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xbf)) return false;
    }
    i += extra + 1;
  }
  return true;
}

Status make_dirs(const std::string& path, const char* what) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error(ErrorKind::kStorageError, std::string(what) + os_error_text(ec.value()));
  return ok_status();
}

}  // namespace

Result<DirectoryTrialQueue> DirectoryTrialQueue::open(const std::string& base_dir) {
  if (auto status = check_os_path(base_dir); !status) return status.error();
  // Joined to "pending", an empty base would make the queue's folders in whatever the working directory is.
  if (base_dir.empty()) return Error(ErrorKind::kStorageError, "the path is empty");
  std::filesystem::path base(base_dir);
  std::string pending = (base / "pending").string();
  std::string processing = (base / "processing").string();
  if (auto status = make_dirs(pending, "Failed to create pending directory: "); !status) return status.error();
  if (auto status = make_dirs(processing, "Failed to create processing directory: "); !status) return status.error();
  return DirectoryTrialQueue(std::move(pending), std::move(processing));
}

Status DirectoryTrialQueue::enqueue(std::uint32_t trial_id) {
  while (true) {
    const std::uint64_t nanos = unix_nanos_now();
    const std::uint64_t counter = sequence_counter.fetch_add(1, std::memory_order_relaxed);
    const std::string path = pending_ + "/" + file_name(nanos, counter, trial_id);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return ok_status();
    }
    if (errno != EEXIST) return Error(ErrorKind::kStorageError, "Failed to create trial file: " + os_error_text(errno));
  }
}

Result<std::uint32_t> DirectoryTrialQueue::dequeue() {
  DIR* dir = ::opendir(pending_.c_str());
  if (dir == nullptr) {
    return Error(ErrorKind::kStorageError, "Failed to read pending directory: " + os_error_text(errno));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  // Byte order is creation order: the clock, then the counter.
  std::stable_sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto taken = take(name);
    if (!taken) return taken.error();
    if (!*taken) continue;  // another taker moved it first
    std::optional<std::uint32_t> trial_id = valid_utf8(name) ? trial_id_of(name) : std::nullopt;
    if (!trial_id) return Error(ErrorKind::kUnexpected, "Invalid trial queue filename: " + quote_debug(name));
    return *trial_id;
  }
  return Error(ErrorKind::kTrialQueueEmpty);
}

Result<bool> DirectoryTrialQueue::take(const std::string& name) {
  const std::string from = pending_ + "/" + name;
  const std::string to = processing_ + "/" + name;
  bool remade = false;
  while (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    // ENOENT names either end of the move: the file, when another taker moved it first, or the processing
    // folder, when a clean-up removed it. Taking the second for the first would report an empty queue
    // while ids wait, so the folder is made again, as open makes it, and the move tried once more.
    std::error_code ec;
    const bool folder_gone = err == ENOENT && !std::filesystem::is_directory(processing_, ec);
    if (err == ENOENT && !folder_gone) return false;
    if (!folder_gone || remade) {
      return Error(ErrorKind::kStorageError, "Failed to move trial file: " + os_error_text(err));
    }
    if (auto status = make_dirs(processing_, "Failed to create processing directory: "); !status) {
      return status.error();
    }
    remade = true;
  }
  return true;
}

}  // namespace corvane
