// Reading counted log lines ("... line: <n> <count> <text>", as
// comm_burst_log.h writes them, or "... <text> (and <n> more like it)", as
// OS_LOG_COUNT_* do) back from a service's log file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/wait.h"

namespace zovtest {

// The lines of the log file at `path` that hold `what`, of those that
// begin at byte `from` or later (a test's own lines, after what earlier
// tests of its process wrote).
inline std::vector<std::string> log_lines(const std::string &path, const std::string &what, size_t from = 0) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  if (from > 0 && !f.seekg(static_cast<std::streamoff>(from))) return lines;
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

// After `n` of each kind of refusal since `begin`: the lines holding each
// of `texts` count all n of it (under one deadline for all, so a line written
// uncounted fails within it), and are at most one a second plus the two
// seconds begun at either end. `longest`, when not 0, bounds each line's
// bytes: the text a client sent is cut in them.
inline void expect_counted(const std::string &log, const std::vector<std::string> &texts, int n,
                           std::chrono::steady_clock::time_point begin, size_t longest = 0) {
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto &text : texts)
          if (counted(log_lines(log, text)) < n) return false;
        return true;
      },
      std::chrono::seconds(20)));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
  for (const auto &text : texts) {
    SCOPED_TRACE(text);
    auto lines = log_lines(log, text);
    EXPECT_EQ(counted(lines), n);
    EXPECT_LE(lines.size(), static_cast<size_t>(seconds.count()) + 2);
    if (longest) {
      for (const auto &line : lines) EXPECT_LT(line.size(), longest) << line.substr(0, 300);
    }
  }
}

// A client's text "a\n[error] forged" and 3000 more bytes, decoded into a
// log line: its line feed stays inside that line, and the cut says how long
// the text was.
inline void expect_forged_kept(const std::string &log) {
  EXPECT_FALSE(log_lines(log, "(3016 bytes)").empty());
  auto lines = log_lines(log, "forged");
  EXPECT_FALSE(lines.empty());
  for (const auto &line : lines) EXPECT_NE(line.find("a?[error] forged"), std::string::npos) << line.substr(0, 300);
}

}  // namespace zovtest
