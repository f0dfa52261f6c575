// Received frames turned into door states and door events.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "gt_internal.h"
#include "gt_sim.h"
#include "gt_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using gt_test::EventLog;

// Feeds frames built by the simulated controller straight into the TCP and UDP dispatchers,
// without sockets, and checks the door states and events that result. Each test gets a fresh host
// with four doors whose states start at -1, for unknown. dispatch strips the frame's tail and
// picks the dispatcher; states are then read through door(), and events through the shared
// EventLog that SetUp binds as callback. Doors are numbered from 1 in frames and from 0 in the
// host and its events.
class GtDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records carry a local time without a zone, so the fixed timestamps expected below hold only
    // in the pinned zone.
    gt_test::pin_time_zone();
    // The log is shared by the whole process; events of an earlier test would otherwise be counted
    // in this one.
    EventLog::get().clear();
    host_ = gt_create_host();
    ASSERT_NE(host_, nullptr);
    strcpy(host_->id, "door-ctrl-1");
    strcpy(host_->ip, "127.0.0.1");
    host_->func->bind_on_event(host_, EventLog::on_event);
  }
  void TearDown() override { host_->func->destroy(host_); }

  // The cast works only while the door_host is the first thing inside door_host_gt.
  door_host_gt *gt() { return reinterpret_cast<door_host_gt *>(host_); }

  // Hands a frame built by the controller to the dispatcher of a link kind.
  void dispatch(int pro_type, const Bytes &frame) {
    host_->pro_type = pro_type;
    // Drops the check byte and the end byte, because the dispatchers take only header and data.
    // The copy also gives them a buffer they may write to.
    Bytes body(frame.begin(), frame.end() - 2);
    if (pro_type == DOOR_HOST_PRO_UDP) {
      gt_dispatch_udp(gt(), body.data(), static_cast<int>(body.size()));
    } else {
      gt_dispatch_tcp(gt(), body.data(), static_cast<int>(body.size()));
    }
  }

  // Order of the result: door status, lock status, combined status.
  std::vector<int> door(int i) {
    const door_state &d = host_->doors[i];
    return {d.door_status, d.lock_status, d.status};
  }

  door_host *host_ = nullptr;
};

TEST_F(GtDispatch, UdpStatusSetsDoorAndLockStates) {
  // The first argument holds door bits and the second lock bits, lowest bit for door 0. Only lock
  // bit 0 is set here, so door 0 gets lock 1 and combined state 1.
  dispatch(DOOR_HOST_PRO_UDP, gt_sim::udp_status(0x00, 0x01));
  EXPECT_EQ(host_->online, 1);
  EXPECT_EQ(door(0), (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(door(1), (std::vector<int>{0, 0, 0}));

  // 0x0A is binary 1010, so doors 1 and 3 are open; 0x0C is 1100, so doors 2 and 3 are locked.
  // With both values known the combined state is twice the door status plus the lock status: 0, 2,
  // 1 and 3.
  dispatch(DOOR_HOST_PRO_UDP, gt_sim::udp_status(0x0A, 0x0C));
  EXPECT_EQ(door(0), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(door(1), (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(door(2), (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(door(3), (std::vector<int>{1, 1, 3}));
}

TEST_F(GtDispatch, TcpStatusSetsDoorStatesAndRecomputesTheCombinedState) {
  // 0x05 is binary 0101: doors 0 and 2 are open. With the lock unknown the combined state is 7 for
  // an open door and 6 for a closed one.
  dispatch(DOOR_HOST_PRO_TCP, gt_sim::tcp_status(0x05));
  EXPECT_EQ(host_->online, 1);
  // Lock states are unknown over TCP until a lock command is answered.
  EXPECT_EQ(door(0), (std::vector<int>{1, -1, 7}));
  EXPECT_EQ(door(1), (std::vector<int>{0, -1, 6}));
  EXPECT_EQ(door(2), (std::vector<int>{1, -1, 7}));
  EXPECT_EQ(door(3), (std::vector<int>{0, -1, 6}));
}

// An answer for which no command waits (a controller repeating an old one,
// or one for a command never sent) is dropped: it changes no door state and
// completes nothing.
TEST_F(GtDispatch, AnswersWithoutACommandChangeNothing) {
  struct Case {
    uint8_t command, result;
  } cases[] = {{',', 0x06}, {'-', 0x06}, {'.', 0x06}, {'/', 0x06}, {',', 0x15}, {'/', 0x15}, {',', 0x42}};
  for (int pro : {DOOR_HOST_PRO_TCP, DOOR_HOST_PRO_UDP}) {
    for (const Case &c : cases) {
      // Door 3 in the frame is index 2 in the host, which is why doors[2] is checked.
      dispatch(pro, gt_sim::build_frame(c.command, 3, {c.result}));
      std::string what = std::string(pro ? "udp " : "tcp ") + char(c.command) + " " + std::to_string(c.result);
      EXPECT_EQ(host_->doors[2].cmd_result, 0) << what;
      EXPECT_EQ(door(2), (std::vector<int>{-1, -1, -1})) << what;
    }
  }
}

// Four doors make 1 to 4 valid. Used unchecked as an index, 5 would reach doors[4], 0 would reach
// doors[-1] and 33 would reach doors[32], all outside the host's doors.
TEST_F(GtDispatch, AnswersForDoorsOutOfRangeAreIgnored) {
  dispatch(DOOR_HOST_PRO_TCP, gt_sim::build_frame('/', 5, {0x06}));
  dispatch(DOOR_HOST_PRO_TCP, gt_sim::build_frame(',', 0, {0x06}));
  dispatch(DOOR_HOST_PRO_TCP, gt_sim::build_frame(',', 33, {0x06}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(host_->doors[i].cmd_result, 0) << i;
}

TEST_F(GtDispatch, TcpRecordsBecomeEventsWithTheRecordTime) {
  gt_sim::RecordTime t{2024, 5, 6, 7, 8, 9};  // 2024-05-05 23:08:09 UTC
  // The largest card number must be printed as unsigned: 4294967295, not -1. The next one,
  // 0x01020304, is 16909060 and shows the byte order.
  dispatch(DOOR_HOST_PRO_TCP, gt_sim::tcp_card(0xFFFFFFFFu, t, 0x0A, 2, 0x7E));
  dispatch(DOOR_HOST_PRO_TCP, gt_sim::tcp_card(0x01020304u, t, 0x8A, 1, 0));
  dispatch(DOOR_HOST_PRO_TCP, gt_sim::tcp_alarm(t, 0x3B, 3, 0));
  dispatch(DOOR_HOST_PRO_TCP, gt_sim::tcp_alarm(t, 0x3C, 3, 0));  // not an alarm record: no event

  struct Want {
    int event, idx;
    const char *card;
  } want[] = {
      {10044, 1, "4294967295"},
      {10044, 0, "16909060"},
      {10043, 2, ""},
  };
  std::vector<door_event> got = EventLog::get().events();
  // Has to stop the test on a mismatch, because the loop below indexes want by the size of got.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_STREQ(got[i].id, "door-ctrl-1");
    EXPECT_EQ(got[i].event, want[i].event) << i;
    EXPECT_EQ(got[i].idx, want[i].idx) << i;
    EXPECT_STREQ(got[i].card_no, want[i].card) << i;
    EXPECT_EQ(got[i].time, 1714950489) << i;
    EXPECT_EQ(got[i].type, 0);
    EXPECT_EQ(got[i].reserved, 0);
    EXPECT_EQ(got[i].control_direction, 0);
  }
}

TEST_F(GtDispatch, UdpRecordsBecomeEventsWithTheTimeOfReceipt) {
  // UDP records carry no time, so the event gets the clock at receipt. Reading the clock before
  // and after the frames gives bounds that hold even when a second passes in between.
  int32_t before = static_cast<int32_t>(time(nullptr));
  dispatch(DOOR_HOST_PRO_UDP, gt_sim::udp_card(0xFFFFFFFFu, 0x0B, 4));
  dispatch(DOOR_HOST_PRO_UDP, gt_sim::udp_alarm(0x3B, 2));
  dispatch(DOOR_HOST_PRO_UDP, gt_sim::udp_alarm(0x10, 2));
  int32_t after = static_cast<int32_t>(time(nullptr));

  std::vector<door_event> got = EventLog::get().events();
  // Three frames but two events: the alarm of type 0x10 yields none.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, 10044);
  EXPECT_EQ(got[0].idx, 3);
  EXPECT_STREQ(got[0].card_no, "4294967295");
  EXPECT_EQ(got[1].event, 10043);
  EXPECT_EQ(got[1].idx, 1);
  EXPECT_STREQ(got[1].card_no, "");
  for (const door_event &ev : got) {
    EXPECT_GE(ev.time, before);
    EXPECT_LE(ev.time, after);
  }
}

// Records the controller could not have meant (no such door, a record type
// nobody knows) never become events. Over TCP, where records also carry a
// time and are acknowledged, GtLink.BadTcpRecordsAreDroppedAndAcknowledged.
TEST_F(GtDispatch, BadUdpRecordsAreDropped) {
  // Doors 0 and 5 lie just outside the range and 0x99 is an unknown card record type. Door 200
  // would turn negative if its byte were read as signed.
  const Bytes cases[] = {
      gt_sim::udp_card(5, 0x0A, 0), gt_sim::udp_card(5, 0x0A, 5), gt_sim::udp_card(5, 0x99, 1),
      gt_sim::udp_alarm(0x3B, 0),   gt_sim::udp_alarm(0x3B, 200),
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    dispatch(DOOR_HOST_PRO_UDP, cases[i]);
    EXPECT_TRUE(EventLog::get().events().empty()) << "case " << i;
  }
  // A sound record afterwards shows that the bad ones were dropped one by one and did not stop the
  // dispatcher.
  dispatch(DOOR_HOST_PRO_UDP, gt_sim::udp_card(6, 0x0A, 4));
  std::vector<door_event> got = EventLog::get().events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].idx, 3);
}

TEST_F(GtDispatch, RecordsShorterThanTheirFieldsAreRefused) {
  struct Case {
    int pro;
    uint8_t command;
    size_t len;
  } cases[] = {
      {DOOR_HOST_PRO_TCP, 'V', 10}, {DOOR_HOST_PRO_TCP, 'S', 13}, {DOOR_HOST_PRO_TCP, 'T', 9},
      {DOOR_HOST_PRO_TCP, 'R', 3},  {DOOR_HOST_PRO_TCP, ',', 0},  {DOOR_HOST_PRO_UDP, 'V', 25},
      {DOOR_HOST_PRO_UDP, 'S', 26}, {DOOR_HOST_PRO_UDP, 'T', 2},  {DOOR_HOST_PRO_UDP, '/', 0},
  };
  for (const Case &c : cases) {
    // Filled so that every field would change something if it were read.
    Bytes data(c.len, 0xFF);
    if (c.command == 'S' || c.command == 'T') {
      // All 0xFF would be turned away as an unknown record type, which would hide a missing length
      // check. Alternating 0x3B, an alarm type, with 0x01, a valid door, leaves the length as the
      // reason to refuse.
      for (size_t i = 0; i < data.size(); ++i) data[i] = (i % 2) ? 0x01 : 0x3B;
    }
    dispatch(c.pro, gt_sim::build_frame(c.command, 1, data));
    // A refused frame does not even count as a sign of life: the host stays offline.
    EXPECT_EQ(host_->online, 0) << char(c.command) << " " << c.len;
    EXPECT_EQ(door(0), (std::vector<int>{-1, -1, -1})) << char(c.command) << " " << c.len;
    EXPECT_EQ(host_->doors[0].cmd_result, 0) << char(c.command) << " " << c.len;
  }
  EXPECT_TRUE(EventLog::get().events().empty());
}

TEST_F(GtDispatch, EventCarriesAnIdOfFullLength) {
  // 59 characters and the terminating zero fill 60 bytes. The different last character makes a
  // copy that is one short visible.
  std::string id(59, 'x');
  id[58] = 'z';
  memcpy(host_->id, id.c_str(), 60);
  dispatch(DOOR_HOST_PRO_UDP, gt_sim::udp_alarm(0x3B, 1));
  std::vector<door_event> got = EventLog::get().events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].id), id);
}

TEST_F(GtDispatch, RecordsWithoutABoundCallbackAreDropped) {
  // Cleared directly, since bind_on_event refuses a null callback. The log could not fill without
  // one anyway; what matters is that the dispatcher does not call through the null pointer.
  host_->deal_event_func = nullptr;
  dispatch(DOOR_HOST_PRO_UDP, gt_sim::udp_alarm(0x3B, 1));
  EXPECT_TRUE(EventLog::get().events().empty());
}

}  // namespace
