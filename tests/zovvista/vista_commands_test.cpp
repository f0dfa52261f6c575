/*
 * Checks the Vista command functions against a simulated monitor. Commands go out as numbered
 * monitor calls, which sim records, and the answers of the panel come back later as records in
 * recorder(). The tests look at three stages in turn: which arguments are refused and how the rest
 * are passed on, how the monitor's result becomes 0 or -1, and what the records hold. Each test
 * calls start() before its first command.
 */
#include "vista_fixture.h"

namespace vistatest {
namespace {

// One row of the command table. The command is kept as a callable, so it runs inside the loop,
// after start() and after the recorded calls are cleared, and not while the table is being built.
struct CommandCase {
  const char *what;
  std::function<int()> command;
  int result;
  // The monitor call the command must make; dispid 0: none at all.
  vistasim::Call call;
};

// Also takes a null pointer, which the table uses for a missing code that is handed on to the
// monitor.
Arg T(const char *t) {
  return Arg::Text(t);
}
Arg I(int32_t v) {
  return Arg::Int(v);
}

// Arm, disarm and zone status accept partition 8 and refuse 9 and -1, while partition status
// passes any number on, 42 and -7 included. A missing code is refused by arm, disarm and bypass,
// but unbypass forwards it as a null text.
TEST_F(VistaTest, CommandsCheckTheirArgumentsAndPassThemInOrder) {
  const std::vector<CommandCase> cases = {
      {"arm", [] { return VistaArmHost(kMac, 3, 2, kCode); }, 0, {28, {T(kMac), I(3), I(2), T(kCode)}}},
      {"arm partition 0", [] { return VistaArmHost(kMac, 0, 1, kCode); }, 0, {28, {T(kMac), I(0), I(1), T(kCode)}}},
      {"arm partition 8", [] { return VistaArmHost(kMac, 8, 1, kCode); }, 0, {28, {T(kMac), I(8), I(1), T(kCode)}}},
      {"arm partition 9", [] { return VistaArmHost(kMac, 9, 1, kCode); }, -1, {}},
      {"arm partition -1", [] { return VistaArmHost(kMac, -1, 1, kCode); }, -1, {}},
      {"arm without mac", [] { return VistaArmHost(nullptr, 1, 1, kCode); }, -1, {}},
      {"arm without code", [] { return VistaArmHost(kMac, 1, 1, nullptr); }, -1, {}},
      {"disarm", [] { return VistaDisArmHost(kMac, 8, kCode); }, 0, {29, {T(kMac), I(8), T(kCode)}}},
      {"disarm partition 9", [] { return VistaDisArmHost(kMac, 9, kCode); }, -1, {}},
      {"disarm partition -1", [] { return VistaDisArmHost(kMac, -1, kCode); }, -1, {}},
      {"disarm without mac", [] { return VistaDisArmHost(nullptr, 1, kCode); }, -1, {}},
      {"disarm without code", [] { return VistaDisArmHost(kMac, 1, nullptr); }, -1, {}},
      {"bypass", [] { return VistaByPassHost(kMac, "1,4", kCode); }, 0, {30, {T(kMac), T("1,4"), T(kCode)}}},
      {"bypass without mac", [] { return VistaByPassHost(nullptr, "1", kCode); }, -1, {}},
      {"bypass without zones", [] { return VistaByPassHost(kMac, nullptr, kCode); }, -1, {}},
      {"bypass without code", [] { return VistaByPassHost(kMac, "1", nullptr); }, -1, {}},
      {"unbypass", [] { return VistaUnByPassHost(kMac, "4", kCode); }, 0, {31, {T(kMac), T("4"), T(kCode)}}},
      {"unbypass without code",
       [] { return VistaUnByPassHost(kMac, "4", nullptr); },
       0,
       {31, {T(kMac), T("4"), T(nullptr)}}},
      {"unbypass without mac", [] { return VistaUnByPassHost(nullptr, "4", kCode); }, -1, {}},
      {"unbypass without zones", [] { return VistaUnByPassHost(kMac, nullptr, kCode); }, -1, {}},
      {"partition status", [] { return VistaGetPartitionStatus(kMac, 2); }, 0, {26, {T(kMac), I(2)}}},
      {"partition status of any number", [] { return VistaGetPartitionStatus(kMac, 42); }, 0, {26, {T(kMac), I(42)}}},
      {"partition status of -7", [] { return VistaGetPartitionStatus(kMac, -7); }, 0, {26, {T(kMac), I(-7)}}},
      {"partition status without mac", [] { return VistaGetPartitionStatus(nullptr, 1); }, -1, {}},
      {"zone status", [] { return VistaGetZoneStatus(kMac, 8, 3); }, 0, {32, {T(kMac), I(8), I(3)}}},
      {"zone status partition 9", [] { return VistaGetZoneStatus(kMac, 9, 3); }, -1, {}},
      {"zone status partition -1", [] { return VistaGetZoneStatus(kMac, -1, 3); }, -1, {}},
      {"zone status without mac", [] { return VistaGetZoneStatus(nullptr, 1, 3); }, -1, {}},
  };
  start();
  for (const CommandCase &c : cases) {
    // Drops the calls of start() and of the previous case, so that the count below belongs to this
    // command alone.
    sim.clear_calls();
    EXPECT_EQ(c.result, c.command()) << c.what;
    std::vector<vistasim::Call> calls = sim.calls();
    // A refused command must not reach the monitor at all; returning -1 after making the call
    // would not be enough.
    if (c.call.dispid == 0) {
      EXPECT_TRUE(calls.empty()) << c.what;
      continue;
    }
    // Fatal, because calls[0] does not exist when nothing was recorded.
    ASSERT_EQ(1u, calls.size()) << c.what;
    EXPECT_EQ(c.call.dispid, calls[0].dispid) << c.what;
    // Compares the whole list, so swapped arguments fail. Arm uses 3 and 2 for its two numbers for
    // that reason: equal values would hide a swap.
    EXPECT_EQ(c.call.args, calls[0].args) << c.what;
  }
}

TEST_F(VistaTest, TheMonitorsResultDecidesTheCommandsResult) {
  start();
  // The simulated monitor answers 0 for a module it does not know.
  EXPECT_EQ(-1, VistaArmHost("66:66:66:66:66:66", 1, 1, kCode));
  EXPECT_EQ(-1, VistaGetPartitionStatus("66:66:66:66:66:66", 1));

  struct Case {
    int32_t dispid;
    int32_t result;
    int expected;
  };
  // Only 0 from the monitor counts as failure. For dispid 28 both 7 and -1 become 0, so the
  // monitor's number is not passed through and its sign does not matter.
  for (const Case &c : {Case{28, 0, -1}, Case{28, 7, 0}, Case{28, -1, 0}, Case{29, 0, -1}, Case{30, 0, -1},
                        Case{31, 0, -1}, Case{26, 0, -1}, Case{32, 0, -1}}) {
    // The arguments below are valid ones, so the forced result alone decides what the command
    // returns.
    sim.force_result(c.dispid, c.result);
    int got = 0;
    switch (c.dispid) {
      case 28:
        got = VistaArmHost(kMac, 1, 1, kCode);
        break;
      case 29:
        got = VistaDisArmHost(kMac, 1, kCode);
        break;
      case 30:
        got = VistaByPassHost(kMac, "1", kCode);
        break;
      case 31:
        got = VistaUnByPassHost(kMac, "1", kCode);
        break;
      case 26:
        got = VistaGetPartitionStatus(kMac, 1);
        break;
      case 32:
        got = VistaGetZoneStatus(kMac, 1, 3);
        break;
    }
    EXPECT_EQ(c.expected, got) << "dispid " << c.dispid << " result " << c.result;
  }
}

// A command's return value says only that the monitor took the call; the outcome arrives
// separately. The waits after the commands that are answered keep the records in a known order.
TEST_F(VistaTest, PanelAnswersArriveAsRecords) {
  start();
  ASSERT_EQ(0, VistaArmHost(kMac, 2, 3, kCode));
  ASSERT_TRUE(recorder().wait_records(1));
  // Sent with another code than kCode. The command still returns 0, and the refusal shows only as
  // state 0 in the second record.
  ASSERT_EQ(0, VistaArmHost(kMac, 5, 3, "0000"));
  ASSERT_TRUE(recorder().wait_records(2));
  ASSERT_EQ(0, VistaGetPartitionStatus(kMac, 2));
  ASSERT_TRUE(recorder().wait_records(3));
  // No wait follows, because a bypass brings no record of its own. Its effect is seen in the zone
  // status record, which is the fourth.
  ASSERT_EQ(0, VistaByPassHost(kMac, "4,1", kCode));
  ASSERT_EQ(0, VistaGetZoneStatus(kMac, 2, 3));
  ASSERT_TRUE(recorder().wait_records(4));
  ASSERT_EQ(0, VistaDisArmHost(kMac, 2, kCode));
  ASSERT_TRUE(recorder().wait_records(5));

  std::vector<vista_alarm_info> r = recorder().records;
  struct Want {
    int32_t kind, partition, state;
    const char *text;
  };
  // Kind 4 answers arm and disarm, 1 partition status and 2 zone status. State 3 in the two status
  // records is the mode that the first arm command set. The zones bypassed as "4,1" are reported
  // in ascending order, "1,4".
  const Want want[] = {{4, 2, 1, ""}, {4, 5, 0, ""}, {1, 2, 3, ""}, {2, 2, 3, "1,4"}, {4, 2, 1, ""}};
  // Fatal, since the loop indexes want by the number of records received.
  ASSERT_EQ(5u, r.size());
  for (size_t i = 0; i < r.size(); i++) {
    EXPECT_EQ(want[i].kind, r[i].kind) << i;
    EXPECT_EQ(want[i].partition, r[i].partition) << i;
    EXPECT_EQ(want[i].state, r[i].state) << i;
    EXPECT_STREQ(want[i].text, r[i].text) << i;
    EXPECT_STREQ(kMac, r[i].mac) << i;
    EXPECT_EQ(0, r[i].zone) << i;
    EXPECT_STREQ("", r[i].time) << i;
  }
  // The last record says that the disarm was accepted; this confirms that the partition really
  // went from 3 back to 0.
  EXPECT_EQ(0, sim.partition_state(kMac, 2));
}

}  // namespace
}  // namespace vistatest
