#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/counted_settle.h"
#include "support/wait.h"
#include "vista_fixture.h"
#include "zovos.h"

namespace vistatest {
namespace {

TEST_F(VistaTest, CallbacksRunOnOneLibraryThreadOneAtATime) {
  start();
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; i++) {
        if (t % 2 == 0) {
          sim.fire(25, {Arg::Text(kMac), Arg::Text("1:2:3"), Arg::Int(0), Arg::Int(t * 1000 + i), Arg::Int(1)});
        } else {
          EXPECT_EQ(0, VistaGetPartitionStatus(kMac, 1));
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  ASSERT_TRUE(recorder().wait_records(kThreads * kEach));

  std::set<std::thread::id> ids(recorder().threads.begin(), recorder().threads.end());
  EXPECT_EQ(1u, ids.size());
  EXPECT_EQ(0u, ids.count(std::this_thread::get_id()));
  EXPECT_EQ(0, recorder().overlaps.load());

  // Events raised by one thread arrive in the order it raised them.
  std::vector<int32_t> last(kThreads, -1);
  for (const vista_alarm_info &r : recorder().records) {
    if (r.kind != 3) continue;
    int t = r.zone / 1000;
    EXPECT_LT(last[t], r.zone);
    last[t] = r.zone;
  }
}

TEST_F(VistaTest, ACallbackMayIssueCommands) {
  start();
  std::atomic<int> result{1};
  recorder().on_online = [&](const Online &o) {
    if (o.mac == "ask") result = VistaGetPartitionStatus(kMac, 3);
  };
  ASSERT_TRUE(sim.connect("ask"));
  ASSERT_TRUE(recorder().wait_records(1));
  EXPECT_EQ(0, result.load());
  EXPECT_EQ(1, recorder().records[0].kind);
  EXPECT_EQ(3, recorder().records[0].partition);
}

TEST_F(VistaTest, DestroyFromInsideACallbackEndsDelivery) {
  start();
  std::atomic<int> destroyed{0};
  recorder().on_online = [&](const Online &o) {
    if (o.mac == "stop") destroyed = VistaDestoryDLL();
  };
  ASSERT_TRUE(sim.connect("stop"));
  // Raised after the stop request, these must never be delivered.
  for (int i = 0; i < 20; i++) sim.connect("after");
  ASSERT_TRUE(recorder().wait_online("stop"));
  ASSERT_TRUE(recorder().wait([&] { return destroyed.load() == 1; }));
  EXPECT_EQ(-1, VistaGetPartitionStatus(kMac, 1));

  // A new start proves the old dispatcher is gone: it gets fresh callbacks
  // while nothing more of the old monitor shows up.
  recorder().reset();
  start();
  settle();
  for (const Online &o : recorder().onlines) EXPECT_NE("after", o.mac);
}

TEST_F(VistaTest, NoCallbackRunsOnceDestroyHasReturned) {
  start();
  static std::atomic<bool> destroyed{false};
  static std::atomic<int> late{0};
  destroyed = false;
  late = 0;
  recorder().on_record = [](const vista_alarm_info &) {
    if (destroyed) late++;
  };
  for (int i = 0; i < 500; i++) {
    sim.fire(25, {Arg::Text(kMac), Arg::Text("1:2:3"), Arg::Int(0), Arg::Int(i), Arg::Int(1)});
  }
  ASSERT_EQ(1, VistaDestoryDLL());
  destroyed = true;
  EXPECT_FALSE(sim.monitor_alive());
  EXPECT_FALSE(sim.fire(25, {Arg::Text(kMac), Arg::Text("1:2:3"), Arg::Int(0), Arg::Int(1), Arg::Int(1)}));
  // Give a dispatcher that outlived the destroy every chance to show up.
  start();
  settle();
  EXPECT_EQ(0, late.load());
}

// Lines of the log file that hold `text`.
int log_lines(const std::string &file, const std::string &text) {
  std::ifstream f(file);
  int n = 0;
  for (std::string line; std::getline(f, line);) n += line.find(text) != std::string::npos;
  return n;
}

// A panel raising events much faster than a slow callback takes them: the
// queue keeps the newest IPM_MAX_QUEUED_EVENTS, in order, and says so once
// per burst.
TEST_F(VistaTest, AFloodOfEventsKeepsTheNewestAndLogsOncePerBurst) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zovvista-flood-" + std::to_string(getpid()))).string() + "/";
  std::filesystem::create_directories(dir);
  log_set_path(dir.c_str());
  log_start("vista", 1);
  start();
  constexpr int kBlock = -7;
  constexpr int kFlood = 3 * IPM_MAX_QUEUED_EVENTS;
  // Static: a callback held here outlives a test that failed meanwhile.
  static std::mutex m;
  static std::condition_variable cv;
  static bool entered = false, go = false;
  // The callback is held for as long as the flood takes to raise, however
  // slowly a busy machine runs it: let go before a whole flood is raised, it
  // drains the queue early and keeps older events. Whichever way the test
  // ends, it lets go, so that the destroy in TearDown never waits on it.
  struct Release {
    ~Release() {
      {
        std::lock_guard<std::mutex> lk(m);
        go = true;
      }
      cv.notify_all();
    }
  } release;
  auto alarm = [&](int zone) {
    return sim.fire(25, {Arg::Text(kMac), Arg::Text("1:2:3"), Arg::Int(0), Arg::Int(zone), Arg::Int(1)});
  };
  for (int burst = 1; burst <= 2; burst++) {
    SCOPED_TRACE(burst);
    recorder().reset();
    {
      std::lock_guard<std::mutex> lk(m);
      entered = go = false;
    }
    recorder().on_record = [](const vista_alarm_info &r) {
      if (r.zone != kBlock) return;
      std::unique_lock<std::mutex> lk(m);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [] { return go; });
    };

    ASSERT_TRUE(alarm(kBlock));
    {
      std::unique_lock<std::mutex> lk(m);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
    }
    const int base = burst * 100000;
    for (int i = 0; i < kFlood; i++) ASSERT_TRUE(alarm(base + i));
    {
      std::lock_guard<std::mutex> lk(m);
      go = true;
    }
    cv.notify_all();
    ASSERT_TRUE(recorder().wait_records(1 + IPM_MAX_QUEUED_EVENTS));
    settle();
    std::vector<int32_t> zones;
    for (const vista_alarm_info &r : recorder().records) zones.push_back(r.zone);
    std::vector<int32_t> want{kBlock};
    for (int i = kFlood - IPM_MAX_QUEUED_EVENTS; i < kFlood; i++) want.push_back(base + i);
    EXPECT_EQ(zones, want);
    EXPECT_EQ(log_lines(dir + "vista.log", "control event queue full"), burst);
  }
  recorder().on_record = nullptr;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A panel that raises events each of which writes a line (contact-id
// reports, events of the wrong shape or with states nobody knows) writes
// about a line a second for each place, with its count.
TEST_F(VistaTest, FloodsOfEventsThatWriteLinesAreCountedIntoALineASecond) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zovvista-lines-" + std::to_string(getpid()))).string() + "/";
  start();
  struct Case {
    const char *what;
    int32_t dispid;
    std::vector<Arg> args;
    const char *marker;  // a line each event wrote
  } cases[] = {
      {"contact-id reports",
       33,
       {Arg::Text(kMac), Arg::Int(0), Arg::Text("1234"), Arg::Int(1), Arg::Text("130"), Arg::Text("01"), Arg::Int(1),
        Arg::Text("003")},
       "alarmInfo.time"},
      {"events of the wrong shape", 25, {Arg::Text(kMac)}, "unexpected arguments"},
      {"alarms of an unknown state",
       25,
       {Arg::Text(kMac), Arg::Text("1:2:3"), Arg::Int(0), Arg::Int(1), Arg::Int(7)},
       "lState != 1"},
      {"partition states with an error", 36, {Arg::Text(kMac), Arg::Int(5), Arg::Int(1), Arg::Int(0)}, "errCode"},
  };
  constexpr int kEvents = 20000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(dir);
    log_set_path(dir.c_str());
    log_start("vista", 1);
    // Earlier events of the same kinds (an earlier test's) are written
    // before ours, and ours start lines of their own at once.
    const size_t from = zovtest::settle_counted_lines(dir + "vista.log");
    auto start_at = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; i++) ASSERT_TRUE(sim.fire(c.dispid, c.args));
    settle();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_at).count();
    const int lines = static_cast<int>(zovtest::log_lines(dir + "vista.log", c.marker, from).size());
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, static_cast<int>(seconds) + 2) << seconds << " s";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// A destroy that a callback has under way (its monitor slow to shut down) is
// over once another thread's destroy or start returns: that destroy returns
// with the old monitor gone, and that start hosts and starts a new one
// rather than failing on the old.
TEST_F(VistaTest, ADestroyUnderWayInACallbackIsOverWhenAnotherThreadsDestroyOrStartReturns) {
  for (bool destroy_first : {true, false}) {
    SCOPED_TRACE(destroy_first ? "destroy, then start" : "start");
    recorder().reset();
    start();
    recorder().on_online = [](const Online &o) {
      if (o.mac == "destroy") VistaDestoryDLL();
    };
    sim.set_shutdown_delay_ms(300);
    const int shutdowns = sim.shutdowns_begun();
    ASSERT_TRUE(sim.connect("destroy"));
    ASSERT_TRUE(zovtest::wait_until([&] { return sim.shutdowns_begun() > shutdowns; }, std::chrono::seconds(10)));
    if (destroy_first) {
      EXPECT_EQ(1, VistaDestoryDLL());
      EXPECT_FALSE(sim.monitor_alive());
    }
    sim.set_shutdown_delay_ms(0);
    recorder().on_online = nullptr;
    EXPECT_EQ(0, VistaInitEnviroment(record_msg, record_online));
    EXPECT_EQ(0, VistaGetPartitionStatus(kMac, 1));
    EXPECT_EQ(1, VistaDestoryDLL());
    // Whatever the outcome, the callback's destroy ends before the next round.
    ASSERT_TRUE(zovtest::wait_until([&] { return !sim.monitor_alive(); }, std::chrono::seconds(10)));
  }
}

// A callback that destroys the library races with starts on another thread,
// whose monitor's start mostly fails (leaving the monitor and its callbacks
// in place for the next start to meet): nothing deadlocks, every start
// answers 0 or -1, and the library starts cleanly afterwards.
TEST_F(VistaTest, StartsRacingACallbackThatDestroysNeverDeadlock) {
  static std::atomic<int> destroys{0};
  destroys = 0;
  recorder().on_online = [](const Online &o) {
    if (o.mac != "destroy") return;
    // Some work before it ends the library, so that a start meets it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    VistaDestoryDLL();
    destroys++;
  };
  std::atomic<bool> stop{false}, running{false};
  std::thread panel([&] {
    running = true;
    while (!stop) {
      if (!sim.connect("destroy")) std::this_thread::yield();
    }
  });
  while (!running) std::this_thread::yield();
  // Runs until the panel's thread has met 30 starts, however slowly a busy
  // machine lets it run; a deadlock stops the test at its time-out.
  for (int i = 0; destroys < 30; i++) {
    sim.set_startup_result(i % 20 == 19 ? 1 : 0);
    int r = VistaInitEnviroment(record_msg, record_online);
    EXPECT_TRUE(r == 0 || r == -1) << r;
  }
  stop = true;
  panel.join();
  EXPECT_GE(destroys.load(), 30);
  recorder().reset();
  sim.set_startup_result(1);
  VistaDestoryDLL();
  start();
  EXPECT_EQ(0, VistaGetPartitionStatus(kMac, 1));
}

}  // namespace
}  // namespace vistatest
