#include "storage/linux_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

std::string describe(std::optional<FileRange> range) {
  if (!range) return "none";
  return "[" + std::to_string(range->start) + ", +" + std::to_string(range->length) + ")";
}

// A temporary file that each test opens as often as it needs: every open is a description of its own.
class RangeLockTest : public testing::Test {
 protected:
  RangeLockTest() {
    path_ = (std::filesystem::temp_directory_path() / "corvane-range-lock-XXXXXX").string();
    const int fd = ::mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  }
  ~RangeLockTest() override {
    for (int fd : opened_) ::close(fd);
    ::unlink(path_.c_str());
  }
  // A file of a thread's own, beside the test's file, open once and removed at once.
  int open_file_of_its_own(int n) {
    const std::string path = path_ + "-" + std::to_string(n);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::unlink(path.c_str());
    return fd;
  }
  int open_file() {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    opened_.push_back(fd);
    return fd;
  }
  // Closes `fd`, one that open_file returned.
  void close_file(int fd) {
    opened_.erase(std::find(opened_.begin(), opened_.end(), fd));
    ::close(fd);
  }

  std::string path_;
  std::vector<int> opened_;
};

// Another open of the file in this very process meets the lock as another process would, and is told the
// holder's whole range, one that runs to the end of the offsets included; the holder's own description
// meets nothing.
TEST_F(RangeLockTest, AnotherOpenMeetsTheHeldRange) {
  struct Case {
    const char* name;
    FileRange held;
    FileRange asked;
    std::optional<FileRange> met;
  };
  const Case cases[] = {
      {"overlapping its start", {100, 10}, {95, 10}, FileRange{100, 10}},
      {"inside it", {100, 10}, {105, 1}, FileRange{100, 10}},
      {"from before it to the end", {100, 10}, {50, 0}, FileRange{100, 10}},
      {"just before it", {100, 10}, {90, 10}, std::nullopt},
      {"just after it", {100, 10}, {110, 5}, std::nullopt},
      {"far into one held to the end", {1000, 0}, {off_t{1} << 62, 1}, FileRange{1000, 0}},
      {"before one held to the end", {1000, 0}, {0, 1000}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int holder = open_file();
    const int other = open_file();
    ASSERT_TRUE(try_lock_range(holder, c.held));
    EXPECT_EQ(describe(range_lock_holder(other, c.asked)), describe(c.met));
    EXPECT_EQ(describe(range_lock_holder(holder, c.asked)), "none");
    errno = 0;
    const bool taken = try_lock_range(other, c.asked);
    EXPECT_EQ(taken, !c.met);
    if (!taken) {
      EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
    }
    // The lock goes with the last descriptor of its description.
    close_file(holder);
    close_file(other);
  }
}

// Closing another descriptor of the file, as SQLite or a stale-link breaker may, leaves the lock held;
// giving it up frees the range for the others.
TEST_F(RangeLockTest, OnlyUnlockingFreesTheRange) {
  const FileRange range{1 << 20, 0};
  const int holder = open_file();
  const int other = open_file();
  ASSERT_TRUE(try_lock_range(holder, range));
  close_file(open_file());
  EXPECT_EQ(describe(range_lock_holder(other, range)), describe(range));
  EXPECT_FALSE(try_lock_range(other, range));

  unlock_range(holder, range);
  EXPECT_EQ(describe(range_lock_holder(other, range)), "none");
  EXPECT_TRUE(try_lock_range(other, range));
  EXPECT_EQ(describe(range_lock_holder(holder, range)), describe(range));
}

// /proc/locks tells each lock on the file by kind, type, holder and bytes, the last one of a lock that runs
// to the end of the offsets as none, and leaves out the locks of other files.
TEST_F(RangeLockTest, ListsTheLocksOnTheFile) {
  const int records = open_file();
  const int description = open_file();
  const int whole = open_file();
  struct flock record = {};
  record.l_type = F_RDLCK;
  record.l_whence = SEEK_SET;
  record.l_start = 10;
  record.l_len = 5;
  ASSERT_EQ(::fcntl(records, F_SETLK, &record), 0);
  ASSERT_TRUE(try_lock_range(description, {100, 0}));
  ASSERT_EQ(::flock(whole, LOCK_EX | LOCK_NB), 0);
  const int elsewhere = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(elsewhere, 0);
  ASSERT_EQ(::flock(elsewhere, LOCK_EX | LOCK_NB), 0);
  struct stat st = {};
  ASSERT_EQ(::fstat(records, &st), 0);
  const std::vector<ListedLock> locks = listed_locks(st.st_dev, st.st_ino);
  ::close(elsewhere);

  std::vector<std::string> seen;
  for (const ListedLock& lock : locks) {
    const char* kinds[] = {"flock", "posix", "ofd", "other"};
    seen.push_back(std::string(kinds[static_cast<int>(lock.kind)]) + (lock.write ? " write " : " read ") +
                   (lock.kind == ListedLock::Kind::kOpenFileDescription ? "" : std::to_string(lock.pid) + " ") +
                   std::to_string(lock.first) + "-" + (lock.last ? std::to_string(*lock.last) : "end"));
  }
  std::sort(seen.begin(), seen.end());
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(seen, (std::vector<std::string>{"flock write " + pid + " 0-end", "ofd write 100-end",
                                            "posix read " + pid + " 10-14"}));
  EXPECT_EQ(whole_file_lock_holder(st.st_dev, st.st_ino), ::getpid());
}

// A lock held throughout is listed every time, while other locks come and go in numbers that take the list
// several reads: the kernel lists the locks as they are at each read, and a lock released between two reads
// shifts the rest of the list, so that a line can be skipped.
TEST_F(RangeLockTest, AHeldLockIsListedWhileOthersComeAndGo) {
  const int whole = open_file();
  ASSERT_EQ(::flock(whole, LOCK_EX | LOCK_NB), 0);
  struct stat st = {};
  ASSERT_EQ(::fstat(whole, &st), 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> churners;
  for (int t = 0; t < 8; ++t) {
    churners.emplace_back([&, t] {
      const int fd = open_file_of_its_own(t);
      // 40 one-byte locks a thread: over a page of lines with all eight threads holding theirs.
      while (!done) {
        for (off_t b = 0; b < 40; ++b) (void)try_lock_range(fd, {2 * b, 1});
        for (off_t b = 0; b < 40; ++b) unlock_range(fd, {2 * b, 1});
      }
      ::close(fd);
    });
  }
  int missed = 0;
  for (int i = 0; i < 200; ++i) missed += whole_file_lock_holder(st.st_dev, st.st_ino) == ::getpid() ? 0 : 1;
  done = true;
  for (std::thread& churner : churners) churner.join();
  EXPECT_EQ(missed, 0);
}

// The list holds every descriptor open as it is read, a new one included, and only open ones: not the
// descriptor it was read through, which is closed by the time the list is returned.
TEST(OpenDescriptorsTest, ListsTheOpenDescriptorsInOrder) {
  const std::vector<int> before = open_descriptors();
  ASSERT_FALSE(before.empty()) << "no /proc/self/fd";
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::vector<int> during = open_descriptors();
  ::close(fd);
  const std::vector<int> after = open_descriptors();

  EXPECT_EQ(std::count(before.begin(), before.end(), fd), 0);
  EXPECT_EQ(std::count(during.begin(), during.end(), fd), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), fd), 0);
  EXPECT_TRUE(std::is_sorted(during.begin(), during.end()));
  for (int listed : after) EXPECT_NE(::fcntl(listed, F_GETFD), -1) << listed << " is not open";
}

// tmpfs is a file system in memory and a local one; /proc is neither.
TEST(FileSystemTest, TellsMemoryAndLocalFileSystems) {
  struct Case {
    const char* path;
    bool memory;
    bool local;
  };
  const Case cases[] = {{"/dev/shm", true, true}, {"/proc", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int fd = ::open(c.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(on_memory_file_system(fd), c.memory);
    EXPECT_EQ(on_local_file_system(fd), c.local);
    ::close(fd);
  }
  EXPECT_FALSE(on_memory_file_system(-1));
  EXPECT_FALSE(on_local_file_system(-1));
}

TEST(LastByteTest, FindsTheLastOccurrenceWithinTheView) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::size_t want;
  };
  const Case cases[] = {
      {"empty", "", std::string_view::npos},
      {"absent", "abc", std::string_view::npos},
      {"alone", "\n", 0},
      {"last of several", "a\nb\nc", 3},
      {"at the end", "ab\n\n", 3},
      {"past a NUL byte", std::string_view("a\0\n\0", 4), 2},
      {"past the view's end only", std::string_view("ab\n", 2), std::string_view::npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_byte_at(c.bytes, '\n'), c.want);
  }
}

}  // namespace
}  // namespace corvane
