/*
 * Raises simulated control events through VistaSim and checks what reaches the recording
 * callbacks: which fields a record carries, which events are dropped, and how overlong texts are
 * cut. The tests start the library first, so the panel's own connect report is in before they
 * reset the recorder. Delivery happens on another thread, so a test waits, by a marker event or a
 * record count, before it reads what the recorder holds.
 */
#include <regex>

#include "vista_fixture.h"

namespace vistatest {
namespace {

Arg T(const char *t) {
  return Arg::Text(t);
}
Arg I(int32_t v) {
  return Arg::Int(v);
}

// What a delivered record must hold. The mac is not listed because the table test compares it with
// kMac for each record.
struct Expected {
  int32_t kind, partition, zone, state;
  const char *time;  // nullptr: the local time of arrival
  const char *text;
};

// When delivered is false the record is never compared, so those rows leave it empty.
struct EventCase {
  const char *what;
  int32_t dispid;
  std::vector<Arg> args;
  bool delivered;
  Expected record;
};

const char *M = kMac;

TEST_F(VistaTest, EachEventKindIsDeliveredOrDropped) {
  // Contact-id codes count from one and zones from zero: "003" gives zone 2, "017" gives 16, and a
  // code that is missing or no number gives -1. For arm and disarm results the error turns into
  // the state: 0 gives state 1, while 3 or -2 gives state 0.
  const std::vector<EventCase> cases = {
      {"new alarm",
       25,
       {T(M), T("2026-12-13 07:41:11"), I(0), I(12), I(1)},
       true,
       {3, 0, 12, 1, "2026-12-13 07:41:11", ""}},
      {"alarm restored", 25, {T(M), T("07:41:11"), I(1), I(12), I(0)}, true, {3, 0, 12, 0, "07:41:11", ""}},
      {"alarm state 2", 25, {T(M), T("07:41:11"), I(0), I(12), I(2)}, false, {}},
      {"alarm state -1", 25, {T(M), T("07:41:11"), I(0), I(12), I(-1)}, false, {}},
      {"contact id new",
       33,
       {T(M), I(0), T("1234"), I(1), T("130"), T("01"), I(1), T("003")},
       true,
       {3, 0, 2, 1, nullptr, ""}},
      {"contact id restore",
       33,
       {T(M), I(0), T("1234"), I(0), T("130"), T("01"), I(1), T("017")},
       true,
       {3, 0, 16, 0, nullptr, ""}},
      {"contact id without number",
       33,
       {T(M), I(0), T("1234"), I(1), T("130"), T("01"), I(1), T("abc")},
       true,
       {3, 0, -1, 1, nullptr, ""}},
      {"contact id without code",
       33,
       {T(M), I(0), T("1234"), I(1), T("130"), T("01"), I(1), T(nullptr)},
       true,
       {3, 0, -1, 1, nullptr, ""}},
      {"contact id not a zone", 33, {T(M), I(0), T("1234"), I(1), T("130"), T("01"), I(0), T("003")}, false, {}},
      {"contact id event 2", 33, {T(M), I(0), T("1234"), I(2), T("130"), T("01"), I(1), T("003")}, false, {}},
      {"partition status", 36, {T(M), I(0), I(4), I(9)}, true, {1, 4, 0, 9, "", ""}},
      {"partition status error", 36, {T(M), I(5), I(4), I(9)}, false, {}},
      {"arm result", 38, {T(M), I(0), I(6)}, true, {4, 6, 0, 1, "", ""}},
      {"arm refused", 38, {T(M), I(3), I(6)}, true, {4, 6, 0, 0, "", ""}},
      {"disarm result", 39, {T(M), I(0), I(7)}, true, {4, 7, 0, 1, "", ""}},
      {"disarm refused", 39, {T(M), I(-2), I(7)}, true, {4, 7, 0, 0, "", ""}},
      {"zone list state 3", 42, {T(M), I(0), I(2), I(3), T("1,2,17")}, true, {2, 2, 0, 3, "", "1,2,17"}},
      {"zone list state 0", 42, {T(M), I(0), I(2), I(0), T("5")}, true, {2, 2, 0, 0, "", "5"}},
      {"zone list state 1", 42, {T(M), I(0), I(2), I(1), T("5")}, false, {}},
      {"zone list error", 42, {T(M), I(1), I(2), I(3), T("5")}, false, {}},
      {"event the wrapper does not handle", 37, {T(M), I(0), I(2)}, false, {}},
      {"arm result with arguments out of shape", 38, {I(0), I(0), I(6)}, false, {}},
      {"alarm with too few arguments", 25, {T(M), T("07:41:11"), I(0), I(12)}, false, {}},
  };
  start();
  // The local time is written without padding: "7:5:0" matches, "07:05:00" does not.
  const std::regex clock("^(0|[1-9][0-9]?):(0|[1-9][0-9]?):(0|[1-9][0-9]?)$");
  for (const EventCase &c : cases) {
    recorder().reset();
    // Firing succeeds for dropped events too; the drop shows only in the missing record.
    ASSERT_TRUE(sim.fire(c.dispid, c.args)) << c.what;
    // Without this wait an empty recorder could just mean that the event is still on its way.
    settle();
    std::vector<vista_alarm_info> r = recorder().records;
    if (!c.delivered) {
      EXPECT_TRUE(r.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(1u, r.size()) << c.what;
    EXPECT_EQ(c.record.kind, r[0].kind) << c.what;
    EXPECT_EQ(c.record.partition, r[0].partition) << c.what;
    EXPECT_EQ(c.record.zone, r[0].zone) << c.what;
    EXPECT_EQ(c.record.state, r[0].state) << c.what;
    EXPECT_STREQ(kMac, r[0].mac) << c.what;
    EXPECT_STREQ(c.record.text, r[0].text) << c.what;
    // An empty expected time is not the same as nullptr: it demands an empty field.
    if (c.record.time != nullptr) {
      EXPECT_STREQ(c.record.time, r[0].time) << c.what;
    } else {
      EXPECT_TRUE(std::regex_match(r[0].time, clock)) << c.what << ": " << r[0].time;
    }
  }
}

TEST_F(VistaTest, ConnectReportsReachTheOnlineCallback) {
  start();
  // Removes the connect report that start() waited for, so that the disconnect is entry 0.
  recorder().reset();
  ASSERT_TRUE(sim.disconnect(kMac));
  ASSERT_TRUE(sim.connect(kMac));
  ASSERT_TRUE(sim.fire(2, {T(nullptr)}));
  settle();
  std::vector<Online> o = recorder().onlines;
  // The marker of settle() is reported as well, hence at least three.
  ASSERT_GE(o.size(), 3u);
  EXPECT_EQ(kMac, o[0].mac);
  EXPECT_EQ(0, o[0].online);
  EXPECT_EQ(kMac, o[1].mac);
  EXPECT_EQ(1, o[1].online);
  EXPECT_EQ("", o[2].mac);
  EXPECT_EQ(0, o[2].online);
  EXPECT_TRUE(recorder().records.empty());
}

TEST_F(VistaTest, LongTextsAreCutToTheirFields) {
  start();
  recorder().reset();
  const std::string mac(100, 'm'), when(40, 't'), list(2000, '7');
  ASSERT_TRUE(sim.fire(25, {T(mac.c_str()), T(when.c_str()), I(0), I(1), I(1)}));
  ASSERT_TRUE(sim.fire(42, {T(mac.c_str()), I(0), I(1), I(3), T(list.c_str())}));
  // Both events must be in before the references below are taken, since a later push could move
  // the vector's elements.
  ASSERT_TRUE(recorder().wait_records(2));
  const vista_alarm_info &alarm = recorder().records[0];
  const vista_alarm_info &zones = recorder().records[1];
  // The fields are read as C strings, so the cut must also leave a terminator.
  EXPECT_EQ(std::string(59, 'm'), alarm.mac);
  EXPECT_EQ(std::string(19, 't'), alarm.time);
  EXPECT_EQ(std::string(59, 'm'), zones.mac);
  EXPECT_EQ(std::string(511, '7'), zones.text);
}

}  // namespace
}  // namespace vistatest
