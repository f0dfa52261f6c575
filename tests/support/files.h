// Reading the files a test's service, host or player leaves behind.
#ifndef TESTS_SUPPORT_FILES_H
#define TESTS_SUPPORT_FILES_H

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zovtest {

// A file's bytes as they are, from byte `from` on (a test's own lines of a
// log that earlier tests of its process wrote to); empty when it cannot be
// read, and what was read before an error (a /proc file of a process that
// ended meanwhile).
inline std::string read_file(const std::string &path, size_t from = 0) {
  std::ifstream f(path, std::ios::binary);
  if (from > 0 && !f.seekg(static_cast<std::streamoff>(from))) return "";
  std::ostringstream s;
  s << f.rdbuf();  // an error of the read ends the copy, it throws nothing
  return s.str();
}

// The files of the folder `dir` (the log files of a test's process, say),
// one after another in one text.
inline std::string read_folder(const std::string &dir) {
  std::string text;
  for (const auto &f : std::filesystem::directory_iterator(dir)) text += read_file(f.path().string());
  return text;
}

// As read_folder, and the folder is left empty: the next reading holds
// only what was written after this one.
inline std::string take_folder(const std::string &dir) {
  std::string text = read_folder(dir);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  return text;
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

// Gives back the blocks of the file's first `bytes` as a store does with the
// room of its settled records (a punched hole; the block it ends in is
// zeroed up to there).
inline bool punch_hole(const std::string &path, size_t bytes) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0;
  close(fd);
  return ok;
}

// How often `what` stands in `text` (lines of a log, say).
inline size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The sum of the numbers that follow each `before` in `text`: the counts
// of lines that are written once a second with a count.
inline uint64_t sum_after(const std::string &text, const std::string &before) {
  uint64_t sum = 0;
  for (size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1))
    sum += std::stoull(text.substr(at + before.size()));
  return sum;
}

}  // namespace zovtest

#endif
