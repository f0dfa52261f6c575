// Reading the files a test's service, host or player leaves behind.
#ifndef TESTS_SUPPORT_FILES_H
#define TESTS_SUPPORT_FILES_H

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zovtest {

// A file's bytes as they are; empty when it cannot be read, and what was
// read before an error (a /proc file of a process that ended meanwhile).
inline std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();  // an error of the read ends the copy, it throws nothing
  return s.str();
}

// The process ids a file lists, in their order (zovhost.lock, say); none
// when it cannot be read.
inline std::vector<pid_t> read_pids(const std::string &path) {
  std::vector<pid_t> pids;
  std::ifstream f(path);
  long pid;
  while (f >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

}  // namespace zovtest

#endif
