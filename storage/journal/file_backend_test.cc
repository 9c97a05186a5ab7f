#include "storage/journal/file_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "storage/journal/file_lock.h"
#include "storage/journal/test_util.h"
#include "storage/linux_calls.h"
#include "storage/test_processes.h"
#include "storage/thread_and_clock.h"

namespace corvane {
namespace {

using journal_testing::lines_of;
using journal_testing::read_file;
using journal_testing::TempDir;
using journal_testing::write_file;
using test_processes::ChildProcess;
using test_processes::exit_code;

std::string line(int id) { return "{\"op_code\":1,\"worker_id\":\"w\",\"study_id\":" + std::to_string(id) + "}\n"; }

JournalLog log_for(int id) {
  JournalLog log(JournalOpCode::kDeleteStudy, "w");
  log.set_field("study_id", std::to_string(id));
  return log;
}

std::unique_ptr<JournalFileBackend> open_backend(const std::string& path) {
  auto backend = JournalFileBackend::open(path);
  EXPECT_TRUE(backend.ok()) << backend.error().to_string();
  return std::move(*backend);
}

// The study ids of the records read from `from` on; the read's error, if any, in `error`.
std::vector<int> read_ids(JournalFileBackend& backend, std::uint64_t from, std::string* error = nullptr) {
  std::vector<int> ids;
  Status status = backend.read_logs(from, [&](JournalLog log) {
    ids.push_back(std::stoi(std::string(*log.field("study_id"))));
    return ok_status();
  });
  if (error != nullptr) *error = status ? "" : status.error().message();
  EXPECT_TRUE(error != nullptr || status.ok()) << status.error().to_string();
  return ids;
}

class JournalFileBackendTest : public testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("journal.log");
};

TEST_F(JournalFileBackendTest, OpeningCreatesAMissingFileAndKeepsAnExistingOne) {
  auto backend = open_backend(path_);
  EXPECT_EQ(read_file(path_), "");
  EXPECT_TRUE(read_ids(*backend, 0).empty());
  EXPECT_EQ(backend->test_last_line(), 0u);

  write_file(path_, line(1));
  open_backend(path_);
  EXPECT_EQ(read_file(path_), line(1));

  write_file(dir_.file("plain"), "x");
  auto below_a_file = JournalFileBackend::open(dir_.file("plain") + "/journal.log");
  ASSERT_FALSE(below_a_file.ok());
  EXPECT_EQ(below_a_file.error().message(), "Not a directory (os error 20)");
}

// The system would take the path up to its NUL byte, another file: nothing is made, nothing locked.
TEST_F(JournalFileBackendTest, APathWithANulByteIsRefusedBeforeAnythingIsMade) {
  const std::string path = dir_.file(std::string("a\0b", 3));
  auto backend = JournalFileBackend::open(path);
  ASSERT_FALSE(backend.ok());
  EXPECT_EQ(backend.error().to_string().rfind("StorageError: the path contains a NUL byte", 0), 0u)
      << backend.error().to_string();
  Status locked = JournalFileSymlinkLock(path).acquire();
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message(), "the path contains a NUL byte");
  EXPECT_TRUE(dir_.entries().empty());
}

TEST_F(JournalFileBackendTest, ADirectoryWhereTheFileShouldBeFailsToRead) {
  std::filesystem::create_directory(path_);
  auto backend = open_backend(path_);
  std::string error;
  read_ids(*backend, 0, &error);
  EXPECT_EQ(error, "Failed to read log file: Is a directory (os error 21)");
  Status append = backend->append_logs(std::vector{log_for(1)});
  ASSERT_FALSE(append.ok());
  EXPECT_EQ(append.error().message(), "Failed to open a file: Is a directory (os error 21)");
}

TEST_F(JournalFileBackendTest, AnUnfinishedLastLineWaitsForItsLineFeed) {
  write_file(path_, line(0) + line(1) + "{\"op_code\":1,\"worker_id\":\"w\",\"stu");
  auto backend = open_backend(path_);
  EXPECT_EQ(read_ids(*backend, 0), (std::vector{0, 1}));
  write_file(path_, "dy_id\":2}\n", /*append=*/true);
  EXPECT_EQ(read_ids(*backend, 2), (std::vector{2}));
}

TEST_F(JournalFileBackendTest, AnUndecodableLineStopsReadsOnceAnotherFollows) {
  write_file(path_, line(0) + "not json\n");
  auto backend = open_backend(path_);
  EXPECT_EQ(read_ids(*backend, 0), (std::vector{0}));  // the damaged line is last: not yet an error
  write_file(path_, line(2), true);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    EXPECT_TRUE(read_ids(*backend, 1, &error).empty());
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }
  EXPECT_EQ(backend->test_last_line(), 1u);
}

TEST_F(JournalFileBackendTest, ReadsFromALineSeekThroughTheOffsetIndex) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += line(i);
  write_file(path_, text);
  auto backend = open_backend(path_);
  std::vector<int> ids = read_ids(*backend, 5000);
  ASSERT_EQ(ids.size(), 5000u);
  EXPECT_EQ(ids.front(), 5000);
  EXPECT_EQ(backend->test_last_line(), 10000u);
  std::vector<std::uint64_t> starts = {0};
  for (std::size_t offset = 0, n = 0; n < 8192; ++n) {
    offset = text.find('\n', offset) + 1;
    if (n + 1 == 4096 || n + 1 == 8192) starts.push_back(offset);
  }
  EXPECT_EQ(backend->test_offsets(), starts);
  // Behind the counters: from the indexed line at or before 4500, skipping up to it.
  ids = read_ids(*backend, 4500);
  ASSERT_EQ(ids.size(), 5500u);
  EXPECT_EQ(ids.front(), 4500);
}

TEST_F(JournalFileBackendTest, LongLinesAndCallbackErrors) {
  JournalLog long_log = log_for(0);
  long_log.set_field("pad", "\"" + std::string(100000, 'x') + "\"");
  auto backend = open_backend(path_);
  ASSERT_TRUE(backend->append_logs(std::vector{long_log, log_for(1), log_for(2), log_for(3)}).ok());
  int calls = 0;
  Status status = backend->read_logs(0, [&](JournalLog log) -> Status {
    if (calls == 0) {
      EXPECT_EQ(log.field("pad")->size(), 100002u);
    }
    if (++calls == 3) return Error(ErrorKind::kUnexpected, "stop");
    return ok_status();
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "stop");
  EXPECT_EQ(backend->test_last_line(), 2u);
  EXPECT_EQ(read_ids(*backend, 2), (std::vector{2, 3}));
}

TEST_F(JournalFileBackendTest, AppendingToADeletedFileFailsAndFreesTheLock) {
  auto backend = open_backend(path_);
  std::filesystem::remove(path_);
  Status status = backend->append_logs(std::vector{log_for(1)});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Failed to open a file: No such file or directory (os error 2)");
  EXPECT_TRUE(dir_.entries().empty());
}

// The backend keeps its file open between calls; what other programs do at the path in between must
// still decide where the next append goes and what the next read gives.
TEST_F(JournalFileBackendTest, AKeptFileFollowsWhatOthersDoAtThePath) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> meanwhile;
    std::string file_after;  // after the backend's second append
    std::vector<int> read_after;  // read from line 1 after it
    std::string error;  // of the second append, or of the read when the append succeeds
  };
  const std::string fragment = "{\"op_code\":1,\"wor";
  const Case cases[] = {
      {"another appender's line",
       [](const std::string& p) { write_file(p, line(7), true); },
       line(1) + line(7) + line(2),
       {7, 2},
       ""},
      {"an unfinished line", [&](const std::string& p) { write_file(p, fragment, true); }, line(1) + line(2), {2}, ""},
      {"cut back to an unfinished line",
       [&](const std::string& p) { write_file(p, fragment); },
       fragment,
       {},
       "was cut or replaced since this process read it (it holds 17 bytes, fewer than the 43 read)"},
      {"cut and written again past what was read",
       [](const std::string& p) { write_file(p, line(7) + line(8)); },
       line(7) + line(8),
       {},
       "was cut or replaced since this process read it (it no longer begins with the bytes read)"},
      {"an undecodable line",
       [](const std::string& p) { write_file(p, "not json\n", true); },
       line(1) + "not json\n" + line(2),
       {},
       "at line 1 column"},
      {"replaced by another file",
       [](const std::string& p) {
         write_file(p + ".new", line(9));
         std::filesystem::rename(p + ".new", p);
       },
       line(9),
       {},
       "was cut or replaced since this process read it (it no longer begins with the bytes read)"},
      {"replaced by a copy that goes on",
       [](const std::string& p) {
         write_file(p + ".new", line(1) + line(7));
         std::filesystem::rename(p + ".new", p);
       },
       line(1) + line(7) + line(2),
       {7, 2},
       ""},
      {"deleted",
       [](const std::string& p) { std::filesystem::remove(p); },
       "",
       {},
       "Failed to open a file: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    auto backend = open_backend(path_);
    ASSERT_TRUE(backend->append_logs(std::vector{log_for(1)}).ok());
    EXPECT_EQ(read_ids(*backend, 0), std::vector{1});
    c.meanwhile(path_);
    Status append = backend->append_logs(std::vector{log_for(2)});
    std::string error = append.ok() ? "" : append.error().message();
    std::vector<int> ids;
    if (append.ok()) ids = read_ids(*backend, 1, &error);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(c.error.empty(), error.empty()) << error;
    EXPECT_EQ(ids, c.read_after);
    EXPECT_EQ(read_file(path_), c.file_after);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path_ + ".lock")));
  }
  // A deleted journal stays an error for reads too, as the open of a missing file is.
  auto backend = open_backend(path_);
  ASSERT_TRUE(backend->append_logs(std::vector{log_for(1)}).ok());
  EXPECT_EQ(read_ids(*backend, 0), std::vector{1});
  std::filesystem::remove(path_);
  std::string error;
  read_ids(*backend, 0, &error);
  EXPECT_EQ(error, "No such file or directory (os error 2)");
}

// A daemon closes every descriptor after fork; the number of the backend's kept one may then name another
// file, which must neither receive records nor be closed by the backend.
TEST_F(JournalFileBackendTest, ADescriptorClosedBehindItsBackIsLeftAlone) {
  auto backend = open_backend(path_);
  ASSERT_TRUE(backend->append_logs(std::vector{log_for(1)}).ok());
  struct stat journal;
  ASSERT_EQ(::stat(path_.c_str(), &journal), 0);
  int kept = -1;
  for (int fd : open_descriptors()) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_dev == journal.st_dev && st.st_ino == journal.st_ino) kept = fd;
  }
  ASSERT_GE(kept, 0);
  ASSERT_EQ(::close(kept), 0);
  const std::string other = dir_.file("other");
  const int reused = ::open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(reused, kept);

  ASSERT_TRUE(backend->append_logs(std::vector{log_for(2)}).ok());
  EXPECT_EQ(read_ids(*backend, 0), (std::vector{1, 2}));
  backend.reset();
  EXPECT_EQ(read_file(path_), line(1) + line(2));
  EXPECT_EQ(read_file(other), "");
  EXPECT_EQ(::fcntl(reused, F_GETFD), FD_CLOEXEC);  // still open
  ::close(reused);
}

TEST_F(JournalFileBackendTest, AppendCutsAnUnfinishedLastLineButNoCompleteOne) {
  write_file(path_, line(0) + "{\"op_code\":1,\"wor");
  auto backend = open_backend(path_);
  ASSERT_TRUE(backend->append_logs(std::vector{log_for(1), log_for(2)}).ok());
  EXPECT_EQ(read_file(path_), line(0) + line(1) + line(2));
  // A file of one unfinished line is cut to nothing.
  write_file(path_, "{\"op");
  ASSERT_TRUE(backend->append_logs(std::vector{log_for(3)}).ok());
  EXPECT_EQ(read_file(path_), line(3));
}

// A write that stops part way (here at a file size limit) leaves the whole lines it wrote and no
// fragment for the next append to join.
TEST_F(JournalFileBackendTest, AFailedWriteLeavesOnlyWholeLines) {
  write_file(path_, line(0));
  const auto limit = static_cast<rlim_t>(line(0).size() * 2 + 10);  // room for one more line and a bit
  ChildProcess child = ChildProcess::fork([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    auto backend = JournalFileBackend::open(path_);
    Status status = (*backend)->append_logs(std::vector{log_for(1), log_for(2), log_for(3)});
    return !status.ok() && status.error().message() == "Failed to write logs: File too large (os error 27)" ? 0 : 1;
  });
  EXPECT_EQ(exit_code(child.wait()), 0);
  EXPECT_EQ(read_file(path_), line(0) + line(1));
  auto backend = open_backend(path_);
  ASSERT_TRUE(backend->append_logs(std::vector{log_for(4)}).ok());
  EXPECT_EQ(read_ids(*backend, 0), (std::vector{0, 1, 4}));
}

TEST_F(JournalFileBackendTest, AFullDeviceFailsTheWrite) {
  auto backend = open_backend("/dev/full");
  Status status = backend->append_logs(std::vector{log_for(1)});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Failed to write logs: No space left on device (os error 28)");
}

TEST_F(JournalFileBackendTest, ConcurrentAppendsComeOutWhole) {
  constexpr int kThreads = 4, kBatches = 25, kBatch = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto backend = open_backend(path_);  // each its own backend: they meet at the lock link
      for (int b = 0; b < kBatches; ++b) {
        std::vector<JournalLog> batch;
        for (int k = 0; k < kBatch; ++k) batch.push_back(log_for((t * kBatches + b) * kBatch + k));
        EXPECT_TRUE(backend->append_logs(batch).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<int> ids = read_ids(*open_backend(path_), 0);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kBatches * kBatch));
  for (std::size_t i = 0; i < ids.size(); i += kBatch) {
    EXPECT_EQ(ids[i] % kBatch, 0);
    for (int k = 1; k < kBatch; ++k) EXPECT_EQ(ids[i + k], ids[i] + k);
  }
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"journal.log"});
}

}  // namespace
}  // namespace corvane
