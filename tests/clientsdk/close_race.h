// Two threads close one object while one of its callbacks runs: a callback
// that holds its thread until both closes are under way, and the closes that
// must each return only after it has left.
#ifndef ZOV_TESTS_CLOSE_RACE_H
#define ZOV_TESTS_CLOSE_RACE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "sim_platform.h"

struct HeldCallback {
  // When set, the held callback closes its own object too, from inside.
  std::function<int()> close_inside;
  std::atomic<int> entered{0};
  std::atomic<bool> inside{false};
  std::atomic<int> closers_begun{0};
  std::atomic<bool> closed{false};  // a close has returned
  std::atomic<int> late{0};         // callbacks that began after that
  std::atomic<int> inside_result{-2};

  // The body of the object's callback.
  void run() {
    if (closed) late++;
    if (entered++ != 0) return;
    inside = true;
    zovsim::PlatformSim::wait_until([&] { return closers_begun.load() == 2; }, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (close_inside) inside_result = close_inside();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inside = false;
  }
};

// Starts two closers once the callback is held, and checks that each came
// back only after the callback had left and that none came back early.
inline void close_twice_while_held(HeldCallback &h, const std::function<int()> &close) {
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return h.inside.load(); }, 5000)) << "the callback never ran";
  std::atomic<int> early{0}, done{0};
  int results[2] = {-2, -2};
  std::thread closers[2];
  for (int i = 0; i < 2; i++)
    closers[i] = std::thread([&, i] {
      h.closers_begun++;
      results[i] = close();
      if (h.inside) early++;
      h.closed = true;
      done++;
    });
  bool returned = zovsim::PlatformSim::wait_until([&] { return done.load() == 2; }, 15000);
  if (!returned) {
    ADD_FAILURE() << "a close did not return";
    fflush(nullptr);
    std::_Exit(1);
  }
  for (auto &t : closers) t.join();
  EXPECT_EQ(early.load(), 0) << "a close returned while the callback ran";
  // A close that found the handle gone already answers 0.
  for (int r : results) EXPECT_TRUE(r == 0 || r == 1) << r;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(h.late.load(), 0) << "a callback began after a close had returned";
}

#endif
