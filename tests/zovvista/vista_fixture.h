// What the wrapper's tests share: a simulated kit registered for the test,
// and callbacks that record what reaches them and on which thread.
#ifndef VISTA_FIXTURE_H
#define VISTA_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vista_sim.h"
#include "zovvista.h"

namespace vistatest {

struct Online {
  std::string mac;
  int online;
};

struct Recorder {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<vista_alarm_info> records;
  std::vector<Online> onlines;
  std::vector<std::thread::id> threads;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  // Runs inside the callbacks, on the library's thread, when set.
  std::function<void(const Online &)> on_online;
  std::function<void(const vista_alarm_info &)> on_record;

  void reset() {
    std::lock_guard<std::mutex> g(lock);
    records.clear();
    onlines.clear();
    threads.clear();
    overlaps = 0;
    on_online = nullptr;
    on_record = nullptr;
  }

  // Waits for a condition on the recorder; false after a generous bound so
  // that a fault fails the test instead of hanging it.
  bool wait(const std::function<bool()> &pred) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(10), pred);
  }

  bool wait_online(const std::string &mac) {
    return wait([&] {
      for (const Online &o : onlines)
        if (o.mac == mac) return true;
      return false;
    });
  }

  bool wait_records(size_t n) {
    return wait([&] { return records.size() >= n; });
  }
};

// Never destroyed: a library thread that let go of itself may still be
// ending while the program ends.
inline Recorder &recorder() {
  static Recorder &r = *new Recorder;
  return r;
}

inline void enter() {
  if (recorder().inside.fetch_add(1) != 0) recorder().overlaps++;
}
inline void leave() {
  recorder().inside.fetch_sub(1);
}

inline int record_msg(vista_alarm_info *info) {
  enter();
  Recorder &r = recorder();
  std::function<void(const vista_alarm_info &)> hook;
  {
    std::lock_guard<std::mutex> g(r.lock);
    r.records.push_back(*info);
    r.threads.push_back(std::this_thread::get_id());
    hook = r.on_record;
  }
  if (hook) hook(*info);
  r.cv.notify_all();
  leave();
  return 0;
}

inline int record_online(const char *mac, int online) {
  enter();
  Recorder &r = recorder();
  std::function<void(const Online &)> hook;
  Online o{mac, online};
  {
    std::lock_guard<std::mutex> g(r.lock);
    r.onlines.push_back(o);
    r.threads.push_back(std::this_thread::get_id());
    hook = r.on_online;
  }
  if (hook) hook(o);
  r.cv.notify_all();
  leave();
  return 0;
}

// A second pair, to tell which callbacks a started library kept.
inline std::atomic<int> other_calls{0};
inline int other_msg(vista_alarm_info *) {
  other_calls++;
  return 0;
}
inline int other_online(const char *, int) {
  other_calls++;
  return 0;
}

using vistasim::Arg;

inline constexpr const char *kMac = "00:11:22:33:44:55";
inline constexpr const char *kCode = "1234";

class VistaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder().reset();
    other_calls = 0;
    sim.add_panel(kMac, kCode);
  }
  void TearDown() override {
    VistaDestoryDLL();
    recorder().reset();
  }

  // Starts the library and waits for the panel's connect report, so that
  // later records are the test's own.
  void start() {
    ASSERT_EQ(0, VistaInitEnviroment(record_msg, record_online));
    ASSERT_TRUE(recorder().wait_online(kMac));
  }

  // Events are delivered in order: once a marker event has arrived, every
  // event raised before it has either been delivered or dropped.
  void settle() {
    static int n = 0;
    std::string marker = "marker-" + std::to_string(++n);
    ASSERT_TRUE(sim.connect(marker));
    ASSERT_TRUE(recorder().wait_online(marker));
  }

  vistasim::VistaSim sim;
};

}  // namespace vistatest

#endif
