// The folder of the running program with its trailing '/', where the build
// puts the libraries a benchmark loads.
#ifndef ZOV_BENCH_SERVICE_DIR_H
#define ZOV_BENCH_SERVICE_DIR_H

#include <limits.h>
#include <unistd.h>

#include <string>

inline std::string service_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, size_t(n));
  return exe.substr(0, exe.rfind('/') + 1);
}

#endif
