#include "storage/linux_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// Whether one reading of /proc/locks, read a page at a time to its end, lists a flock(2) lock on the file
// with device `dev` and inode `ino`.
bool one_reading_lists_flock(dev_t dev, ino_t ino) {
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  std::string chunk(std::size_t{1} << 16, '\0');
  for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) != 0;) {
    if (n < 0 && errno != EINTR) break;
    if (n > 0) text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  char file[64];
  std::snprintf(file, sizeof file, " %02x:%02x:%lu ", ::major(dev), ::minor(dev), static_cast<unsigned long>(ino));
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = std::min(text.find('\n', start), text.size());
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (line.find(" FLOCK ") != std::string_view::npos && line.find(file) != std::string_view::npos) return true;
  }
  return false;
}

// A lock held throughout that one reading listed counts, however many later readings miss it: the locks
// found so far, which `enough` is handed after each reading, keep it, and so does the list returned. The
// first reading of each listing is taken while no other lock comes or goes, and lists the held lock. Then
// threads each take a batch of locks one by one and let the batch go at once: a batch let go between two
// reads of one reading moves the lines after it up past the reader, and the held lock may be among the
// lines skipped. Between the readings of the listings the test reads the list once itself, and the
// listings go on until such single readings have missed the held lock 30 times: the listings' own readings,
// taken in turn with them, then missed it about as often, however busy the machine.
TEST_F(RangeLockTest, ALockListedOnceCountsThoughLaterReadingsMissIt) {
  // The held lock is taken on the last CPU this process may use: the kernel lists the locks CPU by CPU,
  // newest first, so that the batches, taken later or on CPUs listed earlier, all come before it.
  const int whole = open_file();
  std::thread([&] {
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
      int last = 0;
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) last = CPU_ISSET(cpu, &cpus) ? cpu : last;
      CPU_ZERO(&cpus);
      CPU_SET(last, &cpus);
      (void)::sched_setaffinity(0, sizeof cpus, &cpus);
    }
    EXPECT_EQ(::flock(whole, LOCK_EX | LOCK_NB), 0);
  }).join();
  struct stat st = {};
  ASSERT_EQ(::fstat(whole, &st), 0);
  ASSERT_TRUE(one_reading_lists_flock(st.st_dev, st.st_ino));
  const auto is_held = [](const std::vector<ListedLock>& locks) {
    return std::any_of(locks.begin(), locks.end(), [](const ListedLock& lock) {
      return lock.kind == ListedLock::Kind::kFlock && lock.pid == ::getpid();
    });
  };
  constexpr int kChurners = 8;
  std::atomic<bool> churn{false};
  std::atomic<bool> done{false};
  std::atomic<int> at_rest{0};  // churners that hold no lock and take none until `churn`
  std::vector<std::thread> churners;
  for (int t = 0; t < kChurners; ++t) {
    churners.emplace_back([&, t] {
      const int fd = open_file_of_its_own(t);
      bool resting = false;
      while (!done) {
        if (!churn) {
          if (!resting) ++at_rest;
          resting = true;
          std::this_thread::yield();
          continue;
        }
        if (resting) --at_rest;
        resting = false;
        for (off_t b = 0; b < 50; ++b) (void)try_lock_range(fd, {2 * b, 1});
        unlock_range(fd, {0, 0});
      }
      ::close(fd);
    });
  }
  int single_readings = 0;
  int single_misses = 0;  // single readings of the test's own that missed the held lock
  int lost = 0;  // readings after which the locks found, having held it, no longer did
  int missed = 0;  // listings returned without it
  // A kernel that lists the locks at one moment would never miss it: 10000 single readings then end the test.
  while (single_misses < 30 && single_readings < 10000) {
    churn = false;
    while (at_rest < kChurners) std::this_thread::yield();
    bool listed = false;
    const std::vector<ListedLock> locks = listed_locks(st.st_dev, st.st_ino, [&](const std::vector<ListedLock>& found) {
      if (!churn) {
        churn = true;
        while (at_rest > 0) std::this_thread::yield();
      } else {
        ++single_readings;
        single_misses += one_reading_lists_flock(st.st_dev, st.st_ino) ? 0 : 1;
      }
      if (listed && !is_held(found)) ++lost;
      listed = listed || is_held(found);
      return false;
    });
    if (!is_held(locks)) ++missed;
  }
  done = true;
  for (std::thread& churner : churners) churner.join();
  EXPECT_EQ(lost, 0);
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
