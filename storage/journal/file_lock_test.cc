#include "storage/journal/file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "storage/journal/file_backend.h"
#include "storage/journal/test_util.h"
#include "storage/test_processes.h"

namespace corvane {
namespace {

using journal_testing::line;
using journal_testing::lines_of;
using journal_testing::log_for;
using journal_testing::read_file;
using journal_testing::TempDir;
using journal_testing::write_file;
using test_processes::ChildProcess;
using test_processes::exit_code;
using test_processes::PipedChild;

// Makes the link (or whatever is) at `path` look `seconds` old; dated ahead for negative `seconds`.
bool age_link(const std::string& path, int seconds) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

class JournalFileLockTest : public testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("journal.log");
};

TEST_F(JournalFileLockTest, TheLockIsALinkToTheJournalWhileHeld) {
  write_file(path_, "");
  JournalFileSymlinkLock lock(path_);
  ASSERT_TRUE(lock.acquire().ok());
  EXPECT_EQ(std::filesystem::read_symlink(lock.lock_path()).string(), path_);
  ASSERT_TRUE(lock.release().ok());
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"journal.log"});

  Status again = lock.release();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Failed to rename lock file: No such file or directory (os error 2)");
}

TEST_F(JournalFileLockTest, OnlyAStaleLinkIsBroken) {
  write_file(path_, "");
  JournalFileSymlinkLock lock(path_);
  ASSERT_EQ(symlink(path_.c_str(), lock.lock_path().c_str()), 0);
  EXPECT_FALSE(*lock.break_stale_link());  // fresh: its holder may be alive
  EXPECT_TRUE(std::filesystem::is_symlink(lock.lock_path()));

  ASSERT_TRUE(age_link(lock.lock_path(), 31));
  // Nobody holds the lock on the file, so no live appender made the link: its holder died 31 s ago, the
  // default grace has passed, and acquire takes the lock over.
  ASSERT_TRUE(lock.acquire().ok());
  ASSERT_TRUE(lock.release().ok());
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"journal.log"});
}

// A file or a folder at the lock path is no appender's, however old: acquire fails at once, naming the
// path, and leaves it as it was. Run in a child that an alarm ends, should the acquire wait instead.
TEST_F(JournalFileLockTest, AnythingButALinkAtTheLockPathFailsAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::function<bool(const std::string&)> kept;
  };
  const Case cases[] = {
      {"file", [](const std::string& p) { write_file(p, "notes"); },
       [](const std::string& p) { return read_file(p) == "notes"; }},
      {"empty_folder", [](const std::string& p) { std::filesystem::create_directory(p); },
       [](const std::string& p) { return std::filesystem::is_empty(p); }},
      {"old_folder_with_a_file",
       [](const std::string& p) {
         std::filesystem::create_directory(p);
         write_file(p + "/kept", "x");
         EXPECT_TRUE(age_link(p, 3600));
       },
       [](const std::string& p) { return read_file(p + "/kept") == "x"; }},
  };
  write_file(path_, "");
  const std::string lock_path = path_ + ".lock";
  const std::string message_path = dir_.file("message");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(lock_path);
    ChildProcess child = ChildProcess::fork([&] {
      alarm(20);
      Status status = JournalFileSymlinkLock(path_).acquire();
      write_file(message_path, status ? "" : status.error().message());
      return 0;
    });
    ASSERT_EQ(exit_code(child.wait()), 0) << "the acquire waited";
    EXPECT_EQ(read_file(message_path), "Failed to acquire the journal lock: \"" + lock_path +
                                           "\" exists but is not a symbolic link, so no append can take it; "
                                           "remove it if no program needs it");
    EXPECT_TRUE(c.kept(lock_path));
    std::filesystem::remove_all(lock_path);
  }
}

TEST_F(JournalFileLockTest, ManyWaitersBreakOneStaleLinkOnce) {
  write_file(path_, "");
  const std::string lock_path = path_ + ".lock";
  ASSERT_EQ(symlink(path_.c_str(), lock_path.c_str()), 0);
  ASSERT_TRUE(age_link(lock_path, 3600));
  std::vector<ChildProcess> children;
  for (int i = 0; i < 6; ++i) {
    children.push_back(ChildProcess::fork([&] {
      JournalFileSymlinkLock lock(path_);
      auto broke = lock.break_stale_link();
      return !broke.ok() ? 2 : *broke ? 1 : 0;
    }));
  }
  int broke = 0;
  for (ChildProcess& child : children) {
    const int code = exit_code(child.wait());
    ASSERT_TRUE(code == 0 || code == 1) << "exit code " << code;
    broke += code;
  }
  EXPECT_EQ(broke, 1);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lock_path)));
}

// A link left at the lock path that no appender will remove: every append still ends within its budget,
// having appended or with an error that names the journal. One dated ahead (a clock stepped back after its
// holder died in an append; another host's clock running ahead on a shared file system) is taken as stale
// once the appender holding the lock on the file has seen it unchanged for the grace period, and the
// appenders queued behind that one append in turn; a link no grace can break, here a fresh one with a long
// grace, makes the wait for it share the budget. Each appender runs in a child that an alarm ends, should
// its wait go on.
TEST_F(JournalFileLockTest, ALeftLinkEndsEveryWaitWithinTheBudget) {
  struct Case {
    const char* name;
    int dated_seconds_ago;
    std::chrono::nanoseconds stale_after;
    std::chrono::nanoseconds wait_budget;
    int appenders;
    bool appended;
  };
  const Case cases[] = {
      {"dated_ahead", -3600, std::chrono::milliseconds(300), std::chrono::seconds(10), 3, true},
      {"held_past_the_budget", 0, std::chrono::hours(1), std::chrono::milliseconds(300), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    write_file(path_, "");
    const std::string lock_path = path_ + ".lock";
    ASSERT_EQ(symlink(path_.c_str(), lock_path.c_str()), 0);
    ASSERT_TRUE(age_link(lock_path, c.dated_seconds_ago));
    std::vector<ChildProcess> children;
    for (int i = 0; i < c.appenders; ++i) {
      children.push_back(ChildProcess::fork([&, i] {
        alarm(20);
        auto backend = JournalFileBackend::open(
            path_, std::make_unique<JournalFileSymlinkLock>(path_, c.stale_after, c.wait_budget));
        if (!backend) return 2;
        Status status = (*backend)->append_logs(std::vector{log_for(i)});
        write_file(dir_.file("message-" + std::to_string(i)), status ? "" : status.error().message());
        return 0;
      }));
    }
    std::vector<std::string> lines;
    for (int i = 0; i < c.appenders; ++i) {
      ASSERT_EQ(exit_code(children[i].wait()), 0) << "appender " << i << " still waited";
      const std::string message = read_file(dir_.file("message-" + std::to_string(i)));
      if (c.appended) {
        EXPECT_EQ(message, "") << "appender " << i;
        lines.push_back(lines_of(line(i)).front());
      } else {
        EXPECT_EQ(message, "The journal \"" + path_ + "\" stayed locked by its lock link \"" + lock_path +
                               "\" for 0.3 s, so nothing was appended; a program that shares the journal holds "
                               "the link, or one that ended left it: remove it if no program is appending");
      }
    }
    std::vector<std::string> found = lines_of(read_file(path_));
    std::sort(found.begin(), found.end());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(found, lines);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(lock_path)), !c.appended);
  }
}

// The journal's link lock, but once it holds the link it makes the link look an hour old, opens and
// closes another descriptor of the journal (which drops a process's POSIX locks on the file), tells the
// test, and stops itself as Ctrl-Z or a debugger would stop an appender in the middle of its append;
// when `only_in_children`, only in a process forked from the one that made it.
class StoppingLock : public JournalFileSymlinkLock {
 public:
  StoppingLock(const std::string& path, int replies, std::chrono::nanoseconds wait_budget = kDefaultWaitBudget,
               bool only_in_children = false)
      : JournalFileSymlinkLock(path, kDefaultStaleAfter, wait_budget),
        path_(path),
        replies_(replies),
        maker_(::getpid()),
        only_in_children_(only_in_children) {}
  Status acquire() override {
    if (auto status = JournalFileSymlinkLock::acquire(); !status) return status;
    if (only_in_children_ && ::getpid() == maker_) return ok_status();
    ::close(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    const char held = age_link(lock_path(), 3600) ? 'h' : 'x';
    if (::write(replies_, &held, 1) != 1) return Error(ErrorKind::kStorageError, "the test went away");
    ::raise(SIGSTOP);
    return ok_status();
  }

 private:
  std::string path_;
  int replies_;
  pid_t maker_;
  bool only_in_children_;
};

// Whether the child `pid` stopped.
bool stopped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

std::string held_past_budget(const std::string& path, pid_t holder) {
  return "The journal \"" + path + "\" stayed locked by process " + std::to_string(holder) +
         " for 0.3 s, so nothing was appended; a process stopped while it appends (Ctrl-Z, a debugger) holds the "
         "lock until it goes on or ends";
}

// However long a live appender holds the lock, through whichever name, the others wait for it and do not
// take it over: past the wait budget an append fails, names the journal and the holder, and appends
// nothing, also while another program holds a POSIX read lock on the whole journal (a backup, a reader).
// Once the holder goes on, both batches land whole. A holder that dies leaves only its link, which the
// next appender breaks as stale.
TEST_F(JournalFileLockTest, ALiveHolderIsWaitedForThroughEveryName) {
  const std::string symbolic = dir_.file("linked.log");
  const std::string hard = dir_.file("hard.log");
  struct Case {
    const char* name;
    const std::string& holder;
    const std::string& waiter;
    bool read_lock;
    bool holder_dies;
  };
  const Case cases[] = {
      {"one_name", path_, path_, false, false},
      {"symbolic_link", symbolic, path_, false, false},
      {"hard_link", path_, hard, false, false},
      {"symbolic_link_and_another_programs_read_lock", path_, symbolic, true, false},
      {"holder_killed", symbolic, symbolic, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    write_file(path_, "");
    std::filesystem::create_symlink(path_, symbolic);
    std::filesystem::create_hard_link(path_, hard);

    PipedChild holder([&](int commands, int replies) {
      auto backend = JournalFileBackend::open(c.holder, std::make_unique<StoppingLock>(c.holder, replies));
      const bool ok = backend.ok() && (*backend)->append_logs(std::vector{log_for(1)}).ok();
      char byte = ok ? 'a' : 'f';
      return ::write(replies, &byte, 1) == 1 && ::read(commands, &byte, 1) >= 0 ? 0 : 1;
    });
    ASSERT_EQ(holder.receive(), 'h');
    ASSERT_TRUE(stopped(holder.pid()));
    // Another program's lock as Python's fcntl.lockf(f, fcntl.LOCK_SH) takes it.
    std::optional<PipedChild> reader;
    if (c.read_lock) {
      reader.emplace([&](int commands, int replies) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock whole = {};
        whole.l_type = F_RDLCK;
        whole.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_SETLKW, &whole) != 0 || ::write(replies, "r", 1) != 1) return 1;
        char byte;
        return ::read(commands, &byte, 1) >= 0 ? 0 : 1;
      });
      ASSERT_EQ(reader->receive(), 'r');
    }
    if (c.holder_dies) holder.kill();

    auto waiter = JournalFileBackend::open(
        c.waiter, std::make_unique<JournalFileSymlinkLock>(c.waiter, JournalFileSymlinkLock::kDefaultStaleAfter,
                                                           std::chrono::milliseconds(300)));
    ASSERT_TRUE(waiter.ok());
    Status appended = (*waiter)->append_logs(std::vector{log_for(2)});
    if (c.holder_dies) {
      EXPECT_TRUE(appended.ok()) << appended.error().to_string();
      EXPECT_EQ(read_file(path_), line(2));
      continue;
    }
    ASSERT_FALSE(appended.ok()) << "the append passed over a live holder";
    EXPECT_EQ(appended.error().message(), held_past_budget(c.waiter, holder.pid()));
    EXPECT_EQ(read_file(path_), "");

    ASSERT_EQ(::kill(holder.pid(), SIGCONT), 0);
    EXPECT_EQ(holder.receive(), 'a');
    EXPECT_TRUE((*waiter)->append_logs(std::vector{log_for(2)}).ok());
    EXPECT_EQ(read_file(path_), line(1) + line(2));
  }
}

// A process forked from one that appended keeps the journal's descriptor open, but takes the lock on the
// file through an open of its own: the lock belongs to an open of the file, and one shared with the parent
// would let the parent pass while the child holds it.
TEST_F(JournalFileLockTest, AForkedProcessHoldsTheLockApartFromItsParent) {
  write_file(path_, "");
  int replies[2];
  ASSERT_EQ(::pipe(replies), 0);
  auto backend = JournalFileBackend::open(
      path_, std::make_unique<StoppingLock>(path_, replies[1], std::chrono::milliseconds(300), true));
  ASSERT_TRUE(backend.ok());
  ASSERT_TRUE((*backend)->append_logs(std::vector{log_for(1)}).ok());
  ChildProcess holder =
      ChildProcess::fork([&] { return (*backend)->append_logs(std::vector{log_for(2)}).ok() ? 0 : 1; });
  char held = 0;
  EXPECT_EQ(::read(replies[0], &held, 1), 1);
  ::close(replies[0]);
  ::close(replies[1]);
  ASSERT_EQ(held, 'h');
  ASSERT_TRUE(stopped(holder.pid()));

  Status appended = (*backend)->append_logs(std::vector{log_for(3)});
  ASSERT_FALSE(appended.ok()) << "the parent passed over its stopped child";
  EXPECT_EQ(appended.error().message(), held_past_budget(path_, holder.pid()));
  EXPECT_EQ(read_file(path_), line(1));

  ASSERT_EQ(::kill(holder.pid(), SIGCONT), 0);
  EXPECT_EQ(exit_code(holder.wait()), 0);
  EXPECT_TRUE((*backend)->append_logs(std::vector{log_for(3)}).ok());
  EXPECT_EQ(read_file(path_), line(1) + line(2) + line(3));
}

}  // namespace
}  // namespace corvane
