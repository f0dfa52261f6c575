// The DS UDP protocol against the simulator: the status request, reports
// parsed field by field, and door commands byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>

#include "doorserver_ds.h"
#include "ds_sim.h"
#include "support/counted_settle.h"
#include "support/files.h"
#include "zovos.h"

namespace {

struct received {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<door_serverev> reports;

  bool next(door_serverev *out, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> g(lock);
    if (!cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return !reports.empty(); })) return false;
    *out = reports.front();
    reports.pop_front();
    return true;
  }
};

received g_received;

void on_report(udplink_ds *, door_serverev *ev, intptr_t user) {
  EXPECT_EQ(user, (intptr_t)&g_received);
  std::lock_guard<std::mutex> g(g_received.lock);
  g_received.reports.push_back(*ev);
  g_received.cv.notify_all();
}

class DsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok());
    netsdk_set_ports(0, 0, sim_.status_port(), sim_.command_port());
    ASSERT_TRUE(netsdk_startup());
    link_ = netsdk_event_request("127.0.0.1", on_report, user_);
    ASSERT_NE(link_, nullptr);
    std::string request;
    ASSERT_TRUE(sim_.wait_request(&request, 2000));
    EXPECT_EQ(request, "MJStatusBeginReadingRequest");
  }

  // The datagrams a command produced, in order, until none follows.
  std::vector<std::vector<uint8_t>> commands() {
    std::vector<std::vector<uint8_t>> all;
    std::vector<uint8_t> c;
    while (sim_.next_command(&c, all.empty() ? 2000 : 100)) all.push_back(c);
    return all;
  }

  // Sends the server's report of controller `no`; it must be the next one
  // handed on, as `mac`.
  void expect_next_report(uint32_t no, const char *mac) {
    dssim::report r;
    r.controller_no = no;
    ASSERT_TRUE(sim_.send(r.encode()));
    door_serverev ev;
    ASSERT_TRUE(g_received.next(&ev));
    EXPECT_STREQ(ev.mac, mac);
  }

  dssim::system sim_;
  intptr_t user_ = (intptr_t)&g_received;
  udplink_ds *link_ = nullptr;
};

TEST_F(DsNet, ReportsAreParsedFieldByField) {
  dssim::report r;
  r.controller_no = 0x00AB12;
  for (int i = 0; i < 6; i++) r.s[i] = (uint8_t)(0x10 + i);
  r.card[0] = 0x123456;
  r.event_no[0] = 4;
  r.card[1] = 0xFFFFFF;
  r.event_no[1] = 0x7F;
  r.card[2] = 0;
  r.event_no[2] = 0xFF;
  r.card[3] = 0xABCDEF;
  r.event_no[3] = 0x80;
  r.alarm[0] = 131;
  r.alarm[1] = 0;
  r.alarm[2] = 255;
  r.alarm[3] = 137;
  ASSERT_TRUE(sim_.send(r.encode()));
  door_serverev ev;
  ASSERT_TRUE(g_received.next(&ev));
  EXPECT_STREQ(ev.mac, "ab12");
  for (int i = 0; i < 6; i++) EXPECT_EQ(ev.s[i], 0x10 + i);
  const int cards[4] = {0x123456, 0xFFFFFF, 0, 0xABCDEF};
  const int events[4] = {4, 0x7F, 0xFF, 0x80};
  const int alarms[4] = {131, 0, 255, 137};
  for (int n = 0; n < 4; n++) {
    EXPECT_EQ(ev.card_no[n], cards[n]) << n;
    EXPECT_EQ(ev.event_no[n], events[n]) << n;
    EXPECT_EQ(ev.alarm[n], alarms[n]) << n;
  }
}

TEST_F(DsNet, DatagramsWithTheWrongHeadOrLengthAreDropped) {
  dssim::report r;
  r.controller_no = 0x000001;
  std::vector<uint8_t> good = r.encode();
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
  std::vector<uint8_t> bad_head = good;
  bad_head[2] = 'T';
  std::vector<uint8_t> tiny = {0x4D, 0x34};
  for (const auto &bad : {longer, shorter, bad_head, tiny, std::vector<uint8_t>{0x4D, 0x34, 0x53, 0, 0}})
    ASSERT_TRUE(sim_.send(bad));
  // A good report after them is the first thing the handler sees.
  r.controller_no = 0x0000FE;
  ASSERT_TRUE(sim_.send(r.encode()));
  door_serverev ev;
  ASSERT_TRUE(g_received.next(&ev));
  EXPECT_STREQ(ev.mac, "fe");
  EXPECT_FALSE(g_received.next(&ev, 200));
}

std::vector<uint8_t> with_sum(std::vector<uint8_t> bytes) {
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  bytes.push_back((uint8_t)(sum >> 8));
  bytes.push_back((uint8_t)sum);
  return bytes;
}

std::vector<uint8_t> mode_cmd(uint32_t no, int door, uint8_t mode) {
  std::vector<uint8_t> b = {0x55, 0x04, (uint8_t)(no >> 16), (uint8_t)(no >> 8), (uint8_t)no, 0x15,
                            0x00, 0x2E, (uint8_t)door};
  b.insert(b.end(), 6, 0x00);
  b.insert(b.end(), {0x44, 0x44});
  b.insert(b.end(), 6, 0xFF);
  b.insert(b.end(), {0x00, 0x00, mode, 0x32, 0x00, 0x05, 0x00});
  b.insert(b.end(), 24, 0xFF);
  b.push_back(0x00);
  return with_sum(b);
}

TEST_F(DsNet, DoorCommandsByteForByte) {
  using cmd_fn = int (*)(const char *, const char *, int, intptr_t);
  struct {
    const char *what;
    cmd_fn fn;
    const char *sn;
    int door;
    std::vector<std::vector<uint8_t>> want;
  } cases[] = {
      {"open 1a2b3c door 0",
       netsdk_door_open,
       "1a2b3c",
       0,
       {{0x55, 0x04, 0x1A, 0x2B, 0x3C, 0x2D, 0x00, 0x01, 0x01, 0x00, 0x01, 0x09}}},
      {"open door 2", netsdk_door_open, "AB12", 2, {with_sum({0x55, 0x04, 0x00, 0xAB, 0x12, 0x2D, 0, 1, 0x04, 0})}},
      {"open door 3, padded number",
       netsdk_door_open,
       "00ab12",
       3,
       {with_sum({0x55, 0x04, 0x00, 0xAB, 0x12, 0x2D, 0, 1, 0x08, 0})}},
      {"keep open door 1", netsdk_door_keepopen, "ab12", 1, {mode_cmd(0xAB12, 1, 0x11)}},
      {"close door 2: close, then back to automatic",
       netsdk_door_close,
       "ffffff",
       2,
       {mode_cmd(0xFFFFFF, 2, 0x10), mode_cmd(0xFFFFFF, 2, 0x00)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.fn("127.0.0.1", c.sn, c.door, user_), 1);
    auto got = commands();
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(dssim::hex(got[i]), dssim::hex(c.want[i]));
  }
  // The sum of a mode command is pinned here by hand as well: 0x55+0x04+
  // 0xAB+0x12+0x15+0x2E+1+0x88+6*0xFF+0x11+0x32+0x05+24*0xFF = 0x200C.
  auto keep = mode_cmd(0xAB12, 1, 0x11);
  ASSERT_EQ(keep.size(), 57u);
  EXPECT_EQ(keep[55], 0x20);
  EXPECT_EQ(keep[56], 0x0C);
}

TEST_F(DsNet, CommandsThatCannotBeSentAreRefused) {
  using cmd_fn = int (*)(const char *, const char *, int, intptr_t);
  cmd_fn fns[] = {netsdk_door_open, netsdk_door_keepopen, netsdk_door_close};
  struct {
    const char *what;
    const char *ip;
    const char *sn;
    int door;
    intptr_t user;
  } cases[] = {
      {"no ip", nullptr, "ab12", 0, user_},
      {"no sn", "127.0.0.1", nullptr, 0, user_},
      {"no user", "127.0.0.1", "ab12", 0, 0},
      {"door -1", "127.0.0.1", "ab12", -1, user_},
      {"door 4", "127.0.0.1", "ab12", 4, user_},
      {"user without link", "127.0.0.1", "ab12", 0, user_ + 1},
      {"sn not hexadecimal", "127.0.0.1", "zz12", 0, user_},
      {"sn wider than 24 bits", "127.0.0.1", "1000000", 0, user_},
      {"empty sn", "127.0.0.1", "", 0, user_},
      {"address that is no address", "not-an-ip", "ab12", 0, user_},
  };
  for (const auto &c : cases) {
    for (cmd_fn fn : fns) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(fn(c.ip, c.sn, c.door, c.user), 0);
    }
  }
  std::vector<uint8_t> none;
  EXPECT_FALSE(sim_.next_command(&none, 100)) << dssim::hex(none);
}

TEST_F(DsNet, EndOfReportsIsAskedFromTheSameLink) {
  ASSERT_EQ(netsdk_event_disable_request("127.0.0.1", user_), 1);
  std::string request;
  ASSERT_TRUE(sim_.wait_request(&request, 2000));
  EXPECT_EQ(request, "MJStatusEndReadingRequest");
  EXPECT_EQ(netsdk_event_disable_request("127.0.0.1", user_ + 1), 0);
  EXPECT_EQ(netsdk_event_disable_request(nullptr, user_), 0);
  // The link stays: reports still arrive.
  expect_next_report(7, "7");
}

// A link that asks the server again after 200 ms of silence.
class DsNetQuickResend : public DsNet {
 protected:
  void SetUp() override {
    netsdk_set_resend_period(200);
    DsNet::SetUp();
    netsdk_set_resend_period(30000);
  }
};

// Reports count only from the DS server that was asked: a stranger's
// reports change nothing, and do not pass for the server being heard, so a
// server gone quiet is still asked again.
TEST_F(DsNetQuickResend, ReportsFromAnotherAddressAreDropped) {
  dssim::report forged;
  forged.controller_no = 0x77;
  forged.s[0] = 4;
  std::string request;
  bool asked_again = false;
  for (int i = 0; i < 400 && !asked_again; i++) {
    ASSERT_TRUE(sim_.send_from("127.0.0.2", forged.encode()));
    asked_again = sim_.wait_request(&request, 50);
  }
  EXPECT_TRUE(asked_again) << "the stranger's reports held off asking the server again";
  // The server's own report is the first one that arrives.
  expect_next_report(0x12, "12");
}

// A flood of datagrams that each used to write a line (reports of the
// wrong length from the server, reports from a stranger) writes about a
// line a second, with its count; the server's reports are taken on.
TEST_F(DsNet, FloodsOfBadDatagramsAreCountedIntoALineASecond) {
  char dir[] = "/tmp/ds_floodXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  dssim::report r;
  r.controller_no = 0x000001;
  std::vector<uint8_t> longer = r.encode();
  longer.push_back(0);
  struct Case {
    const char *what;
    const char *from;  // nullptr: the server's address
    std::vector<uint8_t> datagram;
    const char *marker;
  } cases[] = {
      {"reports of the wrong length", nullptr, longer, "DS_PROTOCOL_READ_STATUS_LEN"},
      {"reports from a stranger", "127.0.0.2", r.encode(), "on the status link"},
  };
  constexpr int kDatagrams = 20000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(log_set_path((std::string(dir) + "/").c_str()));
    // Earlier datagrams of the same kinds (an earlier test's, the case
    // before) are written before ours, and ours start lines of their own at
    // once.
    const std::string log = std::string(dir) + "/zov.log";
    const size_t from = zovtest::settle_counted_lines(log);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kDatagrams; i++)
      ASSERT_TRUE(c.from ? sim_.send_from(c.from, c.datagram) : sim_.send(c.datagram));
    // A report of the server's own, sent until one arrives (a flood may
    // overrun the socket).
    dssim::report good;
    good.controller_no = 0x0000FE;
    door_serverev ev;
    bool got = false;
    for (int i = 0; i < 200 && !got; i++) {
      ASSERT_TRUE(sim_.send(good.encode()));
      got = g_received.next(&ev, 100);
    }
    ASSERT_TRUE(got);
    EXPECT_STREQ(ev.mac, "fe");
    while (g_received.next(&ev, 200)) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string text = zovtest::read_file(log, from);
    int lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines += line.find(c.marker) != std::string::npos;
    EXPECT_GE(lines, 1) << text.substr(0, 2000);
    // Two places at most, each a line at once and then one a second.
    EXPECT_LE(lines, 2 * (static_cast<int>(seconds) + 2)) << seconds << " s\n" << text.substr(0, 2000);
  }
  std::filesystem::remove_all(dir);
}

TEST(DsNetStart, ARequestNeedsAnAddressAHandlerAndFreePorts) {
  ASSERT_TRUE(netsdk_startup());
  EXPECT_EQ(netsdk_event_request(nullptr, on_report, 1), nullptr);
  EXPECT_EQ(netsdk_event_request("127.0.0.1", nullptr, 1), nullptr);
  // A local port that is taken fails the request.
  dssim::system holder;
  ASSERT_TRUE(holder.ok());
  netsdk_set_ports(holder.status_port(), 0, holder.status_port(), holder.command_port());
  EXPECT_EQ(netsdk_event_request("127.0.0.1", on_report, 1), nullptr);
}

}  // namespace
