// Which sanitizer the test was built with: GCC says so with
// __SANITIZE_*__, Clang (14) only through __has_feature.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__has_feature)
#define ZOVTEST_HAS_FEATURE(x) __has_feature(x)
#else
#define ZOVTEST_HAS_FEATURE(x) 0
#endif

namespace zovtest {

#if defined(__SANITIZE_ADDRESS__) || ZOVTEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool k_asan = true;
#else
inline constexpr bool k_asan = false;
#endif

#if defined(__SANITIZE_THREAD__) || ZOVTEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool k_tsan = true;
#else
inline constexpr bool k_tsan = false;
#endif

// Whether a process's peak memory tells what the code held: the
// AddressSanitizer's quarantine keeps what was freed resident unless it is
// off (the memory tests get ASAN_OPTIONS with quarantine_size_mb=0 from
// ctest; run otherwise, they leave the peak untold).
inline bool peak_memory_told() {
  if (!k_asan) return true;
  const char *options = std::getenv("ASAN_OPTIONS");
  return options != nullptr && std::strstr(options, "quarantine_size_mb=0") != nullptr;
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when absent.
inline long status_kib(const char *field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

}  // namespace zovtest
