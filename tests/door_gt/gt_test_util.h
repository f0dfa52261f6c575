// Helpers shared by the GT plugin's tests: an event recorder and waits.
#ifndef GT_TEST_UTIL_H
#define GT_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "door_host.h"
#include "support/listen_port.h"

namespace gt_test {

// Events as the door module would receive them.
class EventLog {
 public:
  static EventLog &get() {
    static EventLog log;
    return log;
  }
  static int on_event(door_event *ev) {
    EventLog &l = get();
    {
      std::lock_guard<std::mutex> g(l.mu_);
      l.events_.push_back(*ev);
    }
    l.cv_.notify_all();
    return 1;
  }
  std::vector<door_event> events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    events_.clear();
  }
  bool wait_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return events_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<door_event> events_;
};

inline bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Door event times are local times of the controller; tests read them in
// China Standard Time whatever the machine is set to.
inline void pin_time_zone() {
  setenv("TZ", "CST-8", 1);
  tzset();
}

}  // namespace gt_test

#endif
