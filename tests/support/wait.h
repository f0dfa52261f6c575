// Waiting for a state rather than for a time: a busy machine only makes the
// wait longer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace zovtest {

// `every`: how often f is asked, longer where asking reads a file.
inline bool wait_until(const std::function<bool()> &f, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(every);
  }
  return f();
}

// Waits for f as long as `progress` (bytes moved, lines counted) keeps
// changing: a busy machine makes a long job slower, and only one whose
// progress stood still for `still` has stopped.
inline bool wait_while_moving(const std::function<bool()> &f, const std::function<uint64_t()> &progress,
                              std::chrono::milliseconds still) {
  uint64_t last = progress();
  auto since = std::chrono::steady_clock::now();
  while (!f()) {
    const uint64_t now = progress();
    const auto at = std::chrono::steady_clock::now();
    if (now != last) {
      last = now;
      since = at;
    } else if (at - since >= still) {
      return f();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace zovtest
