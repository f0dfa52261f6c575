// Waiting for a state rather than for a time: a busy machine only makes the
// wait longer.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zovtest {

inline bool wait_until(const std::function<bool()> &f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

}  // namespace zovtest
