// Runs worker processes for the tests that share one file between processes: all started at once, then
// waited for, each one's output kept.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/sqlite3/test_db.h"

extern char** environ;

namespace corvane::testing_fakes {

struct ProcessRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Starts every command (argv[0] is the program's path), then waits for all of them.
inline std::vector<ProcessRun> run_processes(const std::vector<std::vector<std::string>>& commands) {
  TempDir logs;
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = logs.file(std::to_string(i) + ".out"), err = logs.file(std::to_string(i) + ".err");
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& arg : commands[i]) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    pids.push_back(pid);
  }
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  std::vector<ProcessRun> runs(commands.size());
  for (std::size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    if (pids[i] > 0 && waitpid(pids[i], &status, 0) == pids[i] && WIFEXITED(status)) {
      runs[i].exit_code = WEXITSTATUS(status);
    }
    runs[i].out = read(logs.file(std::to_string(i) + ".out"));
    runs[i].err = read(logs.file(std::to_string(i) + ".err"));
  }
  return runs;
}

}  // namespace corvane::testing_fakes
