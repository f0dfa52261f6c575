// A test program started as a child, its standard input and output on pipes
// and its standard error appended to a file.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace zovtest {

struct PipedChild {
  pid_t pid = -1;
  int to = -1;    // its standard input
  int from = -1;  // its standard output
};

inline PipedChild spawn_piped(std::vector<std::string> args, const std::string &err_path) {
  PipedChild child;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return child;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return child;
  }
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  child.to = in[1];
  child.from = out[0];
  return child;
}

}  // namespace zovtest
