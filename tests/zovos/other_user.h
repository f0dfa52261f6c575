// Runs a piece of a log test as another local user, as a service of a
// shared prefix meets one.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace zovtest {

constexpr uid_t k_other_uid = 4242;

// Runs `body` in a child process of another user (uid and gid 4242, so
// that a folder's sticky bit binds it as it binds a service that is not
// root), its standard error into `err`; its exit code, or 128 + the signal
// that ended it. The alarm ends a child that hangs.
inline int run_as_other_user(const std::function<int()> &body, const std::filesystem::path &err) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd >= 0) dup2(fd, 2);
    if (setgroups(0, nullptr) != 0 || setresgid(k_other_uid, k_other_uid, k_other_uid) != 0 ||
        setresuid(k_other_uid, k_other_uid, k_other_uid) != 0)
      _exit(99);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zovtest
