// LD_PRELOAD for a test's child: the sanitizer's runtime, where the build
// has one, must come ahead of the preloaded library.
#pragma once

#include <fstream>
#include <string>

namespace zovtest {

inline std::string preload_after_sanitizer(const std::string &lib) {
  std::string preload;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; preload.empty() && std::getline(maps, line);) {
    const size_t at = line.find('/');
    if (at != std::string::npos &&
        (line.find("/libasan.so", at) != std::string::npos || line.find("/libtsan.so", at) != std::string::npos))
      preload = line.substr(at) + ":";
  }
  return preload + lib;
}

}  // namespace zovtest
