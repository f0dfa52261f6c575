// Reading counted log lines ("... line: <n> <count> <text>", as
// comm_burst_log.h writes them, or "... <text> (and <n> more like it)", as
// OS_LOG_COUNT_* do) back from a service's log file.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zovtest {

// The lines of the log file at `path` that hold `what`.
inline std::vector<std::string> log_lines(const std::string &path, const std::string &what) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);)
    if (line.find(what) != std::string::npos) lines.push_back(line);
  return lines;
}

// The sum of the counts the lines carry; a line without one counts 0, so a
// line written uncounted makes the sum fall short.
inline int counted(const std::vector<std::string> &lines) {
  int n = 0;
  for (const auto &line : lines) {
    size_t at = line.find(" line: ");
    if (at != std::string::npos) at = line.find(' ', at + 7);
    if (at != std::string::npos) n += atoi(line.c_str() + at + 1);
  }
  return n;
}

// The same for lines of the other form ("<text> (and <n> more like it)",
// a line of one event plain): each line stands for 1 + n events.
inline int counted_more(const std::vector<std::string> &lines) {
  static const std::string more = " (and ";
  int n = 0;
  for (const auto &line : lines) {
    n++;
    size_t at = line.rfind(more);
    if (at != std::string::npos && line.size() > 14 && line.compare(line.size() - 14, 14, " more like it)") == 0)
      n += atoi(line.c_str() + at + more.size());
  }
  return n;
}

}  // namespace zovtest
