/*
 * Checks the library's life from start to destroy: when commands are accepted, what a second or a
 * failed start leaves behind, and when the monitor is created, started, shut down and freed. The
 * results come from the return values and from what VistaSim counted and logged, so a refused call
 * can be shown not to have reached the monitor. Destroying returns 1 in each state tried here,
 * started or not.
 */
#include "vista_fixture.h"

namespace vistatest {
namespace {

// The ids under which the simulator logs these two monitor calls; count_calls() looks for them.
constexpr int32_t kStartup = 1;
constexpr int32_t kShutdown = 2;

// Every command with arguments it accepts once the library is started.
const std::vector<std::pair<const char *, std::function<int()>>> &valid_commands() {
  // The lambdas capture nothing and run when called, so one list serves before start, while
  // started and after destroy.
  static const std::vector<std::pair<const char *, std::function<int()>>> commands = {
      {"VistaArmHost", [] { return VistaArmHost(kMac, 1, 0, kCode); }},
      {"VistaDisArmHost", [] { return VistaDisArmHost(kMac, 1, kCode); }},
      {"VistaByPassHost", [] { return VistaByPassHost(kMac, "1", kCode); }},
      {"VistaUnByPassHost", [] { return VistaUnByPassHost(kMac, "1", kCode); }},
      {"VistaGetPartitionStatus", [] { return VistaGetPartitionStatus(kMac, 1); }},
      {"VistaGetZoneStatus", [] { return VistaGetZoneStatus(kMac, 1, 3); }},
  };
  return commands;
}

int count_calls(const std::vector<vistasim::Call> &calls, int32_t dispid) {
  int n = 0;
  for (const auto &c : calls) n += c.dispid == dispid;
  return n;
}

TEST_F(VistaTest, CommandsAreRefusedBeforeStartAndAfterDestroyWithoutReachingTheMonitor) {
  for (const auto &[name, command] : valid_commands()) EXPECT_EQ(-1, command()) << name << " before start";
  EXPECT_EQ(0, sim.monitors_created());

  start();
  for (const auto &[name, command] : valid_commands()) EXPECT_EQ(0, command()) << name << " while started";

  EXPECT_EQ(1, VistaDestoryDLL());
  // Drops the calls made while started and by the destroy, so that an empty log proves the refused
  // commands sent nothing.
  sim.clear_calls();
  for (const auto &[name, command] : valid_commands()) EXPECT_EQ(-1, command()) << name << " after destroy";
  EXPECT_TRUE(sim.calls().empty());
}

TEST_F(VistaTest, DestroyBeforeAnyStartDoesNothing) {
  EXPECT_EQ(1, VistaDestoryDLL());
  EXPECT_EQ(1, VistaDestoryDLL());
  EXPECT_EQ(0, sim.monitors_created());
  EXPECT_TRUE(sim.calls().empty());
}

TEST_F(VistaTest, StartNeedsBothCallbacks) {
  struct Case {
    vista_msg_cb msg;
    vista_online_cb online;
  };
  for (const Case &c : {Case{nullptr, record_online}, Case{record_msg, nullptr}, Case{nullptr, nullptr}}) {
    EXPECT_EQ(-1, VistaInitEnviroment(c.msg, c.online));
  }
  EXPECT_EQ(0, sim.monitors_created());
  // A start refused for its callbacks leaves the library unstarted, so commands are still refused.
  EXPECT_EQ(-1, VistaGetPartitionStatus(kMac, 1));
}

TEST_F(VistaTest, SecondStartKeepsTheFirstCallbacksAndDoesNotStartAgain) {
  start();
  // Answers 0 as if it had started, yet the callbacks passed here are not taken over.
  EXPECT_EQ(0, VistaInitEnviroment(other_msg, other_online));
  EXPECT_EQ(1, count_calls(sim.calls(), kStartup));
  EXPECT_EQ(1, sim.monitors_created());

  ASSERT_EQ(0, VistaGetPartitionStatus(kMac, 1));
  ASSERT_TRUE(recorder().wait_records(1));
  // Gives a stray call to the second pair time to arrive before the count is read.
  settle();
  EXPECT_EQ(0, other_calls.load());
}

TEST_F(VistaTest, FailedStartIsRetriedOnTheSameMonitorWithTheNewCallbacks) {
  // Only a Startup result of 1 counts as started; other nonzero values fail like 0.
  for (int32_t refused : {0, 2, -1}) {
    sim.set_startup_result(refused);
    EXPECT_EQ(-1, VistaInitEnviroment(other_msg, other_online)) << "Startup result " << refused;
    EXPECT_EQ(-1, VistaGetPartitionStatus(kMac, 1));
  }
  sim.set_startup_result(1);
  start();
  EXPECT_EQ(1, sim.monitors_created());
  // Three refused tries and the one that worked, all on the single monitor.
  EXPECT_EQ(4, count_calls(sim.calls(), kStartup));

  ASSERT_EQ(0, VistaGetPartitionStatus(kMac, 1));
  ASSERT_TRUE(recorder().wait_records(1));
  EXPECT_EQ(0, other_calls.load());
}

TEST_F(VistaTest, DestroyShutsDownOnlyAStartedMonitorAndAlwaysFreesIt) {
  sim.set_startup_result(0);
  ASSERT_EQ(-1, VistaInitEnviroment(record_msg, record_online));
  // The failed start keeps its monitor, which is why destroy has something to free without a
  // shutdown call.
  ASSERT_TRUE(sim.monitor_alive());
  EXPECT_EQ(1, VistaDestoryDLL());
  EXPECT_FALSE(sim.monitor_alive());
  EXPECT_EQ(0, count_calls(sim.calls(), kShutdown));

  sim.set_startup_result(1);
  start();
  EXPECT_EQ(1, VistaDestoryDLL());
  EXPECT_FALSE(sim.monitor_alive());
  EXPECT_EQ(1, count_calls(sim.calls(), kShutdown));
}

TEST_F(VistaTest, StartAfterDestroyHostsANewMonitorAndStartsItAgain) {
  start();
  ASSERT_EQ(1, VistaDestoryDLL());
  // Otherwise the connect report of the first start would satisfy the wait in start() at once.
  recorder().reset();
  start();
  EXPECT_EQ(2, sim.monitors_created());
  EXPECT_EQ(2, count_calls(sim.calls(), kStartup));
  EXPECT_EQ(0, VistaGetPartitionStatus(kMac, 1));
}

// Uses no fixture, so there is no VistaSim here to provide the controls.
TEST(VistaWithoutKit, StartFailsWhenTheControlsCannotBeHosted) {
  EXPECT_EQ(-1, VistaInitEnviroment(record_msg, record_online));
  EXPECT_EQ(-1, VistaGetPartitionStatus(kMac, 1));
  EXPECT_EQ(1, VistaDestoryDLL());
}

}  // namespace
}  // namespace vistatest
