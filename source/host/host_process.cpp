// The host's own processes: the single-instance lock, waiting for the copy
// it replaces, starting programs without a shell, and the watchdog.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host.h"
#include "zovos.h"

extern char **environ;

namespace {

int s_lock_fd = -1;
pid_t s_watchdog_pid = -1;

// An exited process that nobody has reaped yet. Its first thread turns into
// a zombie before the others have ended and let go of the files (the port)
// they share, so it counts as ended only once it is the last thread left.
bool pid_is_exited(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream f(proc + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;  // gone while we looked
  // The state follows the command name, which may itself hold ") ".
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z') return false;
  std::error_code ec;
  auto threads =
      std::distance(std::filesystem::directory_iterator(proc + "/task", ec), std::filesystem::directory_iterator());
  return ec || threads <= 1;
}

bool pid_alive(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  // The replaced copy stays a zombie until its parent reaps it, which may
  // never happen while we wait.
  return !pid_is_exited(pid);
}

// The pid over the one there, then the length: whoever reads the lock meanwhile
// finds one whole pid on its first line, never an empty file.
bool name_in_lock(int fd, pid_t pid) {
  std::string line = std::to_string(pid) + "\n";
  return pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size()) &&
         ftruncate(fd, static_cast<off_t>(line.size())) == 0;
}

}  // namespace

std::string host_program_folder() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string p(path, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash + 1);
}

int host_instance_lock(const std::string &folder, std::string *why) {
  if (s_lock_fd >= 0) return 1;
  std::string path = folder + "zovhost.lock";
  // Close-on-exec: a child must never inherit the lock and outlive us with it.
  char reason[256] = "";
  int fd = -1;
  int dir = os_own_dir_open(folder.empty() ? "." : folder.c_str(), reason, sizeof reason);
  if (dir >= 0) {
    fd = os_own_file_open_at(dir, "zovhost.lock", O_RDWR | O_CREAT, 0644, 0, reason, sizeof reason);
    close(dir);
  }
  if (fd < 0) {
    if (why) *why = path + ": " + reason;
    OS_LOG_E("%s refused: %s", path.c_str(), reason);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return 0;
  }
  if (!name_in_lock(fd, getpid())) OS_LOG_I("!write pid to %s", path.c_str());
  s_lock_fd = fd;
  return 1;
}

int host_instance_lock_after(const std::string &folder, pid_t pid, int timeout_ms, std::string *why, bool (*stop)()) {
  if (pid <= 0) return host_instance_lock(folder, why);
  if (host_wait_pid_gone(pid, timeout_ms, stop)) return host_instance_lock(folder, why);
  if (stop && stop()) return -2;
  // Still there: a copy that stalls on its way out holds the lock until it
  // ends. Giving up now would leave the site with no copy at all once it
  // does; the lock tells whether it is still the one in the way.
  bool told = false;
  for (;;) {
    if (stop && stop()) return -2;
    int locked = host_instance_lock(folder, why);
    if (locked != 0 || !host_pid_alive(pid)) break;
    if (!told) {
      OS_LOG_E("process %d still runs %d ms after the restart and holds the lock: waiting for it to end",
               static_cast<int>(pid), timeout_ms);
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int locked = host_instance_lock(folder, why);
  // It let go of the lock right before it ends; its port goes with its
  // last thread, which takes moments, whatever the first wait was.
  if (locked == 1 && !host_wait_pid_gone(pid, 10000, stop) && !(stop && stop()))
    OS_LOG_E("process %d still runs after it let go of the lock", static_cast<int>(pid));
  else if (told && locked == 1)
    OS_LOG_I("process %d has ended: this copy takes over", static_cast<int>(pid));
  return locked;
}

void host_instance_hand_over(pid_t successor) {
  if (s_lock_fd < 0) return;
  // Whoever stops the site by the pid in the lock reaches the successor
  // from here on, not a copy on its way out.
  if (successor > 0 && !name_in_lock(s_lock_fd, successor)) OS_LOG_I("!write pid %d to the lock", successor);
  host_instance_unlock();
}

void host_instance_unlock() {
  if (s_lock_fd < 0) return;
  close(s_lock_fd);
  s_lock_fd = -1;
}

bool host_pid_alive(pid_t pid) {
  return pid_alive(pid);
}

int host_wait_pid_gone(pid_t pid, int timeout_ms, bool (*stop)()) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pid_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline || (stop && stop())) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 1;
}

pid_t host_spawn(const std::string &program, const char *const *args) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  // Sockets, pipes and the lock of this process stay here, so that a port
  // or the lock is never held by a program we started.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char *const *>(args), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    OS_LOG_I("posix_spawn(%s) %d", program.c_str(), rc);
    return -1;
  }
  return pid;
}

int host_watchdog_start(const std::string &folder) {
  if (s_watchdog_pid > 0) return 1;
  std::string program = folder + "zovdaemon";
  if (access(program.c_str(), X_OK) != 0) return 0;
  const char *args[] = {program.c_str(), nullptr};
  pid_t pid = host_spawn(program, args);
  if (pid < 0) {
    OS_LOG_I("!host_spawn(%s)", program.c_str());
    return 0;
  }
  s_watchdog_pid = pid;
  OS_LOG_I("success");
  return 1;
}

pid_t host_watchdog_pid() {
  return s_watchdog_pid;
}

void host_watchdog_stop() {
  pid_t pid = s_watchdog_pid;
  if (pid <= 0) return;
  s_watchdog_pid = -1;
  // The pid is ours until we reap it, so it can only name our own watchdog.
  if (waitpid(pid, nullptr, WNOHANG) == pid) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  OS_LOG_I("watchdog %d did not end on SIGTERM", static_cast<int>(pid));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}
