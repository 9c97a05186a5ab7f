// Child processes for the tests that share a file between processes, forked or started from a program.
//
// Every child belongs to a ChildProcess, which kills and reaps it when it goes out of scope still running.
// A failed assertion in the parent returns from the test at once; without the guard, a child left waiting
// (for a signal, a lock, or a parent that never answers) would keep the test's output pipe open, and ctest
// waits for that pipe to close. A child also dies with the thread that made it (PR_SET_PDEATHSIG): when
// ctest's timeout kills a test binary stuck waiting for a child, no destructor runs, and the child must
// not outlive it. Children are therefore made from the test's own thread, never from a thread that ends
// before the child should.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace corvane::test_processes {

class ChildProcess {
 public:
  // Forks a child that runs `body()` and exits with the int it returns (1 if it throws). The child
  // shares the parent's memory image as of the fork; it must not return into the test.
  template <typename Body>
  static ChildProcess fork(Body&& body) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      die_with_parent(parent);
      int code = 1;
      try {
        code = body();
      } catch (...) {
      }
      ::_exit(code);
    }
    EXPECT_GE(pid, 0) << "fork failed";
    return ChildProcess(pid);
  }

  // Starts the program argv[0] with `argv`, its standard output and error kept in temporary files.
  static ChildProcess spawn(const std::vector<std::string>& argv) {
    ChildProcess child(-1);
    FILE* out = ::tmpfile();
    FILE* err = ::tmpfile();
    child.out_ = out != nullptr ? ::dup(::fileno(out)) : -1;
    child.err_ = err != nullptr ? ::dup(::fileno(err)) : -1;
    if (out != nullptr) ::fclose(out);
    if (err != nullptr) ::fclose(err);
    // Everything the child uses is made before the fork: between fork and exec it only calls what is
    // safe there, as the parent may have other threads.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const int out_fd = child.out_, err_fd = child.err_;
    const pid_t pid = ::fork();
    if (pid == 0) {
      die_with_parent(parent);
      if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
      ::execve(args[0], args.data(), environ);
      for (const char* part : {"cannot run ", static_cast<const char*>(args[0]), "\n"}) {
        if (::write(2, part, std::strlen(part)) < 0) break;
      }
      ::_exit(127);
    }
    EXPECT_GE(pid, 0) << "fork failed for " << argv[0];
    child.pid_ = pid;
    return child;
  }

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)), err_(std::exchange(other.err_, -1)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess() {
    kill();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // Waits for the child to end and returns its wait status; -1 if it was never started or is already
  // reaped.
  int wait() { return reap(); }

  // Kills the child (SIGKILL) unless it has been reaped, then reaps it; returns its wait status as wait().
  int kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    return reap();
  }

  // What a started program wrote to its standard output and error so far.
  std::string out() const { return read_all(out_); }
  std::string err() const { return read_all(err_); }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  // In the child, straight after the fork: SIGKILL when the forking thread ends, and an exit at once if
  // the parent has already gone (the request only covers a parent alive when it is made).
  static void die_with_parent(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
  }

  int reap() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    return got > 0 ? status : -1;
  }

  static std::string read_all(int fd) {
    std::string text;
    if (fd < 0) return text;
    char buffer[4096];
    off_t offset = 0;
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n) text.append(buffer, n);
    return text;
  }

  pid_t pid_;
  int out_ = -1;
  int err_ = -1;
};

// A forked child driven step by step over a pipe each way: `body(commands, replies)` runs in the child, reads
// its commands from the first descriptor and answers on the second. The test's ends of the pipes close when
// this goes (a child reading its commands then sees the end), and the child is killed and reaped after them.
class PipedChild {
 public:
  template <typename Body>
  explicit PipedChild(Body&& body) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0) return;
    if (::pipe(from_child) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    child_.emplace(ChildProcess::fork([&]() -> int {
      ::close(to_child[1]);
      ::close(from_child[0]);
      return body(to_child[0], from_child[1]);
    }));
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
  }

  // -1 when the child was never started or is reaped.
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Sends one command byte; false when the child cannot take it.
  bool send(char command) { return to_child_ >= 0 && ::write(to_child_, &command, 1) == 1; }
  // The child's next answer, 0 once it can give none.
  char receive() {
    char byte = 0;
    return from_child_ >= 0 && ::read(from_child_, &byte, 1) == 1 ? byte : 0;
  }
  // As ChildProcess::kill: kills the child (a stopped one too) unless reaped, and returns its wait status.
  int kill() { return child_ ? child_->kill() : -1; }

 private:
  std::optional<ChildProcess> child_;
  int to_child_ = -1;
  int from_child_ = -1;
};

// The exit code of a child that exited; -1 for one killed by a signal or never started.
inline int exit_code(int wait_status) {
  return wait_status >= 0 && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

struct ProcessRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Starts every command (argv[0] is the program's path) at once, then waits for all of them.
inline std::vector<ProcessRun> run_processes(const std::vector<std::vector<std::string>>& commands) {
  std::vector<ChildProcess> children;
  children.reserve(commands.size());
  for (const std::vector<std::string>& command : commands) children.push_back(ChildProcess::spawn(command));
  std::vector<ProcessRun> runs(commands.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    runs[i].exit_code = exit_code(children[i].wait());
    runs[i].out = children[i].out();
    runs[i].err = children[i].err();
  }
  return runs;
}

}  // namespace corvane::test_processes
