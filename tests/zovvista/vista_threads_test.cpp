#include <set>

#include "vista_fixture.h"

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

}  // namespace
}  // namespace vistatest
