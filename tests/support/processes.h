// What /proc tells of another process: whether it still runs, and the
// program and folder it runs in. A process's first thread ends (and turns
// into a zombie) before its other threads have ended and let go of the files
// they share: its lock, its port. Until then the process still runs, though
// its first thread shows neither program nor folder.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zovtest {

// Whether pid runs: it exists and is not a zombie, or only its first thread
// is one. No pid (0 or less) never runs.
inline bool pid_alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream f(proc + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z') return true;
  std::error_code ec;
  auto threads =
      std::distance(std::filesystem::directory_iterator(proc + "/task", ec), std::filesystem::directory_iterator());
  return !ec && threads > 1;
}

// The target of a process's link `name` ("exe", "cwd") in its /proc folder,
// through its first thread or, once that one has ended, through any other;
// "" for none.
inline std::filesystem::path process_link(const std::filesystem::path &proc, const char *name) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(proc / name, ec);
  if (!ec) return target;
  for (auto &task : std::filesystem::directory_iterator(proc / "task", ec)) {
    std::error_code task_ec;
    target = std::filesystem::read_symlink(task.path() / name, task_ec);
    if (!task_ec) return target;
  }
  return {};
}

}  // namespace zovtest
