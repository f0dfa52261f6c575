// The plugin against the simulated controller over real sockets: login,
// door commands, records, broken streams, lost links and heartbeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "gt_internal.h"
#include "gt_sim.h"
#include "gt_test_util.h"
#include "support/files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using gt_sim::Controller;
using gt_sim::Frame;
using gt_sim::Reply;
using gt_test::EventLog;
using gt_test::wait_until;
using namespace std::chrono_literals;

class GtLink : public ::testing::Test {
 protected:
  void SetUp() override {
    gt_test::pin_time_zone();
    EventLog::get().clear();
    // Short, but long enough that a connect in progress is not replaced
    // (that happens after four passes) on a busy machine.
    g_gt_timing.login_pass_ms = 150;
    g_gt_timing.login_thread_paused = false;
    g_gt_timing.heart_beat_ms = 1000;
    g_gt_timing.cmd_poll_ms = 100;
    g_gt_timing.late_answer_ms = 10000;
    ASSERT_EQ(gt_init_lib(), 1);
  }
  void TearDown() override {
    for (door_host *h : hosts_) h->func->destroy(h);
  }

  door_host *make_host(const char *id, int pro_type, const char *ip, int port, int local_port = -1) {
    door_host *h = gt_create_host();
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return nullptr;
    h->pro_type = pro_type;
    snprintf(h->id, sizeof(h->id), "%s", id);
    snprintf(h->ip, sizeof(h->ip), "%s", ip);
    h->port = port;
    h->func->bind_on_event(h, EventLog::on_event);
    h->is_broadcast = 1;
    h->local_port = local_port;
    snprintf(h->local_ip, sizeof(h->local_ip), "127.0.0.1");
    hosts_.push_back(h);
    return h;
  }

  // A TCP host logged in to the controller.
  door_host *online_tcp_host(Controller &c, const char *id = "gt-1") {
    EXPECT_TRUE(c.start_tcp());
    door_host *h = make_host(id, DOOR_HOST_PRO_TCP, "127.0.0.1", c.port());
    EXPECT_EQ(h->func->login(h), 1);
    EXPECT_TRUE(wait_until([&] { return gt_load(h->online) == 1; }));
    EXPECT_TRUE(c.wait_accepted(1, 5s));
    return h;
  }

  // Waits until the plugin acknowledged an 'R' record carrying `marker`:
  // frames sent before it have all been handled by then.
  static bool settle(Controller &c, uint8_t marker) {
    if (!c.send_raw(gt_sim::r_record(marker))) return false;
    return c.wait_for([&](const Frame &f) { return f.command == 'R' && f.data == Bytes{marker}; }, 5s);
  }

  // A UDP host comes online with the first datagram of its controller,
  // sent once the host's socket is open.
  static bool answered(Controller &c, door_host *h) {
    auto *gt = reinterpret_cast<door_host_gt *>(h);
    if (!wait_until([&] { return gt->udp_open.load() == 1 && gt_load(h->login_count) == 255; })) return false;
    if (!c.send_raw(gt_sim::udp_status(0x00, 0x00))) return false;
    return wait_until([&] { return gt_load(h->online) == 1; });
  }

  void destroy(door_host *h) {
    std::erase(hosts_, h);
    EXPECT_EQ(h->func->destroy(h), 1);
  }

  std::vector<door_host *> hosts_;
};

int queued(door_host *h) {
  int n = 0;
  adt_dlist_lock(s_ls_door_hosts);
  for (adt_dlist_node_t *node = adt_dlist_head(s_ls_door_hosts); node; node = adt_dlist_next(node)) {
    if (*static_cast<door_host **>(adt_dlist_getdata(node)) == h) ++n;
  }
  adt_dlist_unlock(s_ls_door_hosts);
  return n;
}

TEST_F(GtLink, DoorCommandsReachTheControllerAndReportItsAnswer) {
  Controller c;
  door_host *h = online_tcp_host(c);
  struct Case {
    const char *op;
    int door_no;
    Reply reply;
    int want;
    uint8_t command, data;
    int want_door_status, want_lock_status;
  } cases[] = {
      {"open", 0, Reply::kDone, 1, ',', 1, 1, -1},     {"close", 1, Reply::kDone, 1, '.', 2, 0, -1},
      {"keepopen", 2, Reply::kDone, 1, '-', 3, 1, -1}, {"lock", 3, Reply::kDone, 1, '/', 1, -1, 1},
      {"unlock", 0, Reply::kDone, 1, '/', 0, 1, 0},    {"open", 1, Reply::kRefused, 0, ',', 2, 0, -1},
      {"lock", 2, Reply::kRefused, 0, '/', 1, 1, -1},  {"close", 3, Reply::kSilent, 0, '.', 4, -1, 1},
  };
  for (const Case &k : cases) {
    c.clear_received();
    c.set_reply(k.command, k.reply);
    std::string op = k.op;
    int got = op == "open"       ? h->func->door_open(h, k.door_no, 5)
              : op == "close"    ? h->func->door_close(h, k.door_no)
              : op == "keepopen" ? h->func->door_keepopen(h, k.door_no)
              : op == "lock"     ? h->func->door_lock(h, k.door_no)
                                 : h->func->door_unlock(h, k.door_no);
    std::string what = op + " door " + std::to_string(k.door_no);
    EXPECT_EQ(got, k.want) << what;
    std::vector<Frame> sent = c.received();
    ASSERT_EQ(sent.size(), 1u) << what;
    EXPECT_TRUE(sent[0].sound) << what;
    EXPECT_EQ(sent[0].command, k.command) << what;
    EXPECT_EQ(sent[0].zero, 0) << what;
    EXPECT_EQ(sent[0].door, k.door_no + 1) << what;
    EXPECT_EQ(sent[0].data, Bytes{k.data}) << what;
    door_state &d = h->doors[k.door_no];
    EXPECT_EQ(gt_load(d.door_status), k.want_door_status) << what;
    EXPECT_EQ(gt_load(d.lock_status), k.want_lock_status) << what;
    EXPECT_EQ(gt_load(d.status), door_host_combined_status(k.want_door_status, k.want_lock_status)) << what;
  }
}

TEST_F(GtLink, CommandsThatCannotBeCarriedOutSendNothing) {
  Controller c;
  door_host *h = online_tcp_host(c);
  const door_host_func *f = h->func;
  EXPECT_EQ(f->door_open(h, 4, 0), 0);
  EXPECT_EQ(f->door_close(h, -1), 0);
  EXPECT_EQ(f->door_keepopen(h, 4), 0);
  EXPECT_EQ(f->door_lock(h, 32), 0);
  EXPECT_EQ(f->door_unlock(h, 4), 0);
  EXPECT_EQ(f->door_open(nullptr, 0, 0), 0);
  EXPECT_EQ(f->door_lock(nullptr, 0), 0);
  EXPECT_EQ(f->door_stop, nullptr);
  EXPECT_EQ(f->bind_on_event_ex, nullptr);

  // An offline host refuses at once instead of waiting for an answer.
  // Waiting for an answer would take 22 s per command here.
  door_host *offline = make_host("gt-2", DOOR_HOST_PRO_TCP, "127.0.0.1", c.port());
  g_gt_timing.cmd_poll_ms = 2000;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f->door_open(offline, 0, 0), 0);
  EXPECT_EQ(f->door_lock(offline, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  g_gt_timing.cmd_poll_ms = 100;
  EXPECT_TRUE(settle(c, 1));
  for (const Frame &fr : c.received()) EXPECT_EQ(fr.command, 'R');
}

// A lock command refused because the host is offline leaves nothing
// pending: a "done" answer that comes later without a command (a controller
// repeating an old one) changes no lock state.
// A command forgotten while still owed its answer, by time or because its
// slot was needed, is counted: its late answer never completes a later
// command of its kind on that door, with or without the sequence number.
TEST_F(GtLink, LateAnswerOfAForgottenCommandCompletesNoLaterCommand) {
  const gt_sim::Answer now{}, silent{Reply::kSilent}, late{Reply::kDone, 0, -1, 0};
  // A command waits eleven polls for its answer. Those the controller
  // answers get 3.3 s, so that a busy machine still brings each answer
  // inside its own command's wait, as the case means; those it never
  // answers are given up after 110 ms, so that many of them cost little.
  const int answered_poll = 300, silent_poll = 10;
  g_gt_timing.late_answer_ms = 100;
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "echoed" : "not echoed");
    Controller c;
    c.set_echo_sequence(echo);
    door_host *h = online_tcp_host(c, echo ? "gt-echo" : "gt-plain");
    auto *gt = reinterpret_cast<door_host_gt *>(h);
    auto forgotten = [&] {
      os_mutex_lock(&gt->tmr_mutex);
      uint32_t n = gt->owed_forgotten[0][FRAME_COMMAND_LOCK_OR_UNLOCK_DOOR - FRAME_COMMAND_OPEN_DOOR];
      os_mutex_unlock(&gt->tmr_mutex);
      return n;
    };
    // The controller takes the planned answers in the order the commands
    // reach it. A command given up may still be on its way when the test
    // plans the next answers: each plan waits until the controller has
    // every command sent so far.
    uint8_t marker = 0;
    auto plan = [&](const std::vector<gt_sim::Answer> &answers) {
      ASSERT_TRUE(settle(c, ++marker));
      c.plan_answers(answers);
    };
    // Taught the echo where the controller gives it.
    g_gt_timing.cmd_poll_ms = answered_poll;
    plan({now, now, now});
    for (int i = 0; i < 3; i++) ASSERT_EQ(h->func->door_unlock(h, 0), 1);

    // By time: the unlock is forgotten once its wait ended 100 ms ago, the
    // next command finds that out.
    plan({late, silent});
    g_gt_timing.cmd_poll_ms = silent_poll;
    EXPECT_EQ(h->func->door_unlock(h, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(g_gt_timing.late_answer_ms.load() + 50));
    g_gt_timing.cmd_poll_ms = answered_poll;
    EXPECT_EQ(h->func->door_lock(h, 0), 0) << "completed by the unlock's late answer";
    EXPECT_NE(gt_load(h->doors[0].lock_status), 1);
    plan({now});
    EXPECT_EQ(h->func->door_lock(h, 0), 1);
    EXPECT_EQ(gt_load(h->doors[0].lock_status), 1);

    // By slot: more commands unanswered than the host keeps, none forgotten
    // by time; then each of their answers comes late, one per command.
    g_gt_timing.late_answer_ms = 600000;
    g_gt_timing.cmd_poll_ms = silent_poll;
    const int owed = GT_CMD_WAITS + 4;
    plan(std::vector<gt_sim::Answer>(owed, silent));
    for (int i = 0; i < owed; i++) EXPECT_EQ(h->func->door_unlock(h, 0), 0);
    // The next command evicts the oldest too.
    plan({silent});
    EXPECT_EQ(h->func->door_lock(h, 0), 0);
    EXPECT_GE(forgotten(), 5u);
    // While a lock the controller never carries out waits, answers to the
    // commands given up long ago arrive.
    g_gt_timing.cmd_poll_ms = answered_poll;
    plan({silent});
    c.clear_received();
    std::thread lock([&] { EXPECT_EQ(h->func->door_lock(h, 0), 0) << "completed by an answer to another command"; });
    EXPECT_TRUE(c.wait_for([](const Frame &f) { return f.command == '/'; }, 5s));
    for (int i = 0; i < 3; i++) EXPECT_TRUE(c.send_raw(gt_sim::build_frame('/', 1, {0x06}, 0x63)));
    lock.join();
    // Never a state the controller is not in (it is still locked).
    const int shown = gt_load(h->doors[0].lock_status);
    EXPECT_TRUE(shown == c.door_state(0).second || shown == -1) << shown;
    g_gt_timing.late_answer_ms = 100;
    destroy(h);
  }
}

TEST_F(GtLink, LockCommandOfAnOfflineHostIsNotAppliedByALaterAnswer) {
  Controller c;
  ASSERT_TRUE(c.start_tcp());
  c.set_reply_all(Reply::kDone);
  door_host *h = make_host("gt-1", DOOR_HOST_PRO_TCP, "127.0.0.1", c.port());
  EXPECT_EQ(h->func->door_lock(h, 2), 0);
  EXPECT_EQ(h->func->door_unlock(h, 3), 0);

  ASSERT_EQ(h->func->login(h), 1);
  ASSERT_TRUE(wait_until([&] { return gt_load(h->online) == 1; }));
  ASSERT_TRUE(c.wait_accepted(1, 5s));
  for (uint8_t door : {3, 4}) ASSERT_TRUE(c.send_raw(gt_sim::build_frame('/', door, {0x06})));
  ASSERT_TRUE(settle(c, 1));
  EXPECT_EQ(gt_load(h->doors[2].lock_status), -1);
  EXPECT_EQ(gt_load(h->doors[3].lock_status), -1);

  // Once online, the same command goes out and its answer applies it.
  EXPECT_EQ(h->func->door_lock(h, 2), 1);
  EXPECT_EQ(gt_load(h->doors[2].lock_status), 1);
  EXPECT_EQ(gt_load(h->doors[3].lock_status), -1);
}

TEST_F(GtLink, RecordsBecomeEventsAndAreAcknowledged) {
  Controller c;
  door_host *h = online_tcp_host(c);
  gt_sim::RecordTime t{2024, 5, 6, 7, 8, 9};
  ASSERT_TRUE(c.send_raw(gt_sim::tcp_card(0xFFFFFFFFu, t, 0x0A, 2, 0x7E)));
  ASSERT_TRUE(c.send_raw(gt_sim::tcp_alarm(t, 0x3B, 4, 0x21)));
  ASSERT_TRUE(c.send_raw(gt_sim::tcp_alarm(t, 0x01, 4, 0x22)));
  ASSERT_TRUE(c.send_raw(gt_sim::tcp_status(0x05)));
  ASSERT_TRUE(settle(c, 0x33));

  std::vector<door_event> ev = EventLog::get().events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_STREQ(ev[0].id, "gt-1");
  EXPECT_EQ(ev[0].event, 10044);
  EXPECT_EQ(ev[0].idx, 1);
  EXPECT_STREQ(ev[0].card_no, "4294967295");
  EXPECT_EQ(ev[0].time, 1714950489);
  EXPECT_EQ(ev[1].event, 10043);
  EXPECT_EQ(ev[1].idx, 3);
  EXPECT_EQ(ev[1].time, 1714950489);

  struct Ack {
    uint8_t command, door;
    Bytes data;
  } want[] = {{'S', 0, {0x7E}}, {'T', 0, {0x21}}, {'T', 0, {0x22}}, {'V', 0x05, {0, 0}}, {'R', 0, {0x33}}};
  std::vector<Frame> acks = c.received();
  ASSERT_EQ(acks.size(), std::size(want));
  for (size_t i = 0; i < acks.size(); ++i) {
    EXPECT_TRUE(acks[i].sound) << i;
    EXPECT_EQ(acks[i].command, want[i].command) << i;
    EXPECT_EQ(acks[i].door, want[i].door) << i;
    EXPECT_EQ(acks[i].data, want[i].data) << i;
  }
  EXPECT_EQ(gt_load(h->doors[0].door_status), 1);
  EXPECT_EQ(gt_load(h->doors[1].door_status), 0);
  EXPECT_EQ(gt_load(h->doors[2].door_status), 1);
}

// Records the controller could not have meant (no such door, a record type
// nobody knows, a time that does not exist or that an event's 32 bits cannot
// hold) never become events, and are still acknowledged: left
// unacknowledged the controller would send them again and again.
TEST_F(GtLink, BadTcpRecordsAreDroppedAndAcknowledged) {
  Controller c;
  online_tcp_host(c);
  gt_sim::RecordTime t{2024, 5, 6, 7, 8, 9};
  // The controllers' clock runs in China Standard Time here.
  const Bytes cases[] = {
      gt_sim::tcp_card(5, t, 0x0A, 0, 1),
      gt_sim::tcp_card(5, t, 0x0A, 5, 2),
      gt_sim::tcp_card(5, t, 0x55, 1, 3),
      gt_sim::tcp_card(5, {2024, 5, 6, 7, 8, 60}, 0x0A, 1, 4),
      gt_sim::tcp_card(5, {2024, 5, 6, 7, 60, 9}, 0x0A, 1, 5),
      gt_sim::tcp_card(5, {2024, 5, 6, 24, 8, 9}, 0x0A, 1, 6),
      gt_sim::tcp_card(5, {2024, 5, 0, 7, 8, 9}, 0x0A, 1, 7),
      gt_sim::tcp_card(5, {2024, 13, 6, 7, 8, 9}, 0x0A, 1, 8),
      gt_sim::tcp_card(5, {2024, 0, 6, 7, 8, 9}, 0x0A, 1, 9),
      gt_sim::tcp_card(5, {2023, 2, 29, 7, 8, 9}, 0x0A, 1, 10),
      gt_sim::tcp_card(5, {2024, 4, 31, 7, 8, 9}, 0x0A, 1, 11),
      gt_sim::tcp_card(5, {2038, 1, 19, 11, 14, 8}, 0x0A, 1, 12),
      gt_sim::tcp_card(5, {2040, 6, 1, 0, 0, 0}, 0x0A, 1, 13),
      gt_sim::tcp_card(5, {2255, 12, 31, 23, 59, 59}, 0x0A, 1, 14),
      gt_sim::tcp_alarm(t, 0x3B, 0, 15),
      gt_sim::tcp_alarm(t, 0x3B, 9, 16),
      gt_sim::tcp_alarm({2024, 2, 30, 7, 8, 9}, 0x3B, 1, 17),
      gt_sim::tcp_alarm({2255, 1, 1, 0, 0, 0}, 0x3B, 1, 18),
  };
  for (const Bytes &record : cases) ASSERT_TRUE(c.send_raw(record));
  // Sound records next to them still arrive: the last day of a leap
  // February, the fourth door and the last second an event can hold.
  ASSERT_TRUE(c.send_raw(gt_sim::tcp_card(6, {2024, 2, 29, 23, 59, 59}, 0x0A, 4, 19)));
  ASSERT_TRUE(c.send_raw(gt_sim::tcp_card(7, {2038, 1, 19, 11, 14, 7}, 0x0A, 1, 20)));
  ASSERT_TRUE(settle(c, 0x33));

  std::vector<door_event> got = EventLog::get().events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].idx, 3);
  EXPECT_EQ(got[1].time, INT32_MAX);
  std::vector<Frame> acks = c.received();
  ASSERT_EQ(acks.size(), std::size(cases) + 3);
  for (size_t i = 0; i + 1 < acks.size(); ++i) {
    EXPECT_EQ(acks[i].command, i < 14 || i >= 18 ? 'S' : 'T') << i;
    EXPECT_EQ(acks[i].data, Bytes{static_cast<uint8_t>(i + 1)}) << i;
  }
}

TEST_F(GtLink, SplitMergedAndCorruptedStreams) {
  Controller c;
  online_tcp_host(c);
  gt_sim::RecordTime t;
  Bytes first = gt_sim::tcp_card(1, t, 0x0A, 1, 0);
  Bytes second = gt_sim::tcp_card(2, t, 0x0A, 1, 0);
  Bytes third = gt_sim::tcp_card(3, t, 0x0A, 1, 0);
  Bytes corrupt = gt_sim::tcp_card(99, t, 0x0A, 1, 0);
  corrupt[9] ^= 0x40;

  ASSERT_TRUE(c.send_split(first, {1, 6, 12}));
  Bytes merged = second;
  merged.insert(merged.end(), corrupt.begin(), corrupt.end());
  merged.insert(merged.end(), third.begin(), third.end());
  ASSERT_TRUE(c.send_raw(merged));
  ASSERT_TRUE(settle(c, 0x44));

  std::vector<std::string> cards;
  for (const door_event &ev : EventLog::get().events()) cards.push_back(ev.card_no);
  EXPECT_EQ(cards, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(GtLink, LostLinkIsConnectedAgain) {
  Controller c;
  door_host *h = online_tcp_host(c);
  c.drop_link();
  ASSERT_TRUE(c.wait_accepted(2, 5s));
  ASSERT_TRUE(wait_until([&] { return gt_load(h->online) == 1; }));
  c.set_reply_all(Reply::kDone);
  EXPECT_EQ(h->func->door_open(h, 0, 0), 1);
}

TEST_F(GtLink, SilentControllerIsDroppedAfterMissedHeartbeatsAndReconnected) {
  g_gt_timing.heart_beat_ms = 10;
  Controller c;
  c.set_reply_all(Reply::kSilent);
  door_host *h = online_tcp_host(c);
  ASSERT_TRUE(c.send_raw(gt_sim::tcp_status(0x01)));
  ASSERT_TRUE(wait_until([&] { return gt_load(h->doors[0].door_status) == 1; }));

  // A controller that accepts and never answers: commands time out...
  EXPECT_EQ(h->func->door_open(h, 1, 0), 0);
  // ...and without status records the link is dropped and made again.
  ASSERT_TRUE(c.wait_accepted(2, 5s));
  ASSERT_TRUE(wait_until([&] { return gt_load(h->online) == 1; }));
  EXPECT_EQ(gt_load(h->doors[0].door_status), -1);
  EXPECT_EQ(gt_load(h->doors[0].status), -1);
}

TEST_F(GtLink, HeartbeatCountsTicksSinceTheLastStatus) {
  g_gt_timing.heart_beat_ms = 3600 * 1000;  // the test ticks by hand
  Controller c;
  door_host *h = online_tcp_host(c);
  door_host_gt *gt = reinterpret_cast<door_host_gt *>(h);
  ASSERT_TRUE(c.send_raw(gt_sim::tcp_status(0x02)));
  ASSERT_TRUE(settle(c, 1));
  for (int i = 0; i < 30; ++i) on_timer_func(gt);
  ASSERT_TRUE(c.send_raw(gt_sim::tcp_status(0x02)));
  ASSERT_TRUE(settle(c, 2));
  for (int i = 0; i < 30; ++i) on_timer_func(gt);
  EXPECT_EQ(gt_load(h->online), 1);
  EXPECT_EQ(gt_load(h->doors[1].door_status), 1);
  EXPECT_EQ(c.accepted(), 1);

  on_timer_func(gt);
  EXPECT_EQ(gt_load(h->doors[1].door_status), -1);
  EXPECT_EQ(gt_load(h->doors[1].status), -1);
  ASSERT_TRUE(c.wait_accepted(2, 5s));
  ASSERT_TRUE(wait_until([&] { return gt_load(h->online) == 1; }));
}

class GtLoginPacing : public ::testing::Test {
 protected:
  void SetUp() override {
    g_gt_timing.login_thread_paused = true;
    ASSERT_EQ(gt_init_lib(), 1);
  }
};

TEST_F(GtLoginPacing, UnreachableControllerIsTriedAtPacedPasses) {
  Controller c;
  // Nobody there until the controller comes back on it.
  const int port = zovtest::listen_port();
  door_host *h = gt_create_host();
  h->pro_type = DOOR_HOST_PRO_TCP;
  snprintf(h->ip, sizeof(h->ip), "127.0.0.1");
  h->port = port;
  ASSERT_EQ(h->func->login(h), 1);

  // Attempts at passes 1, 5, 6, 10, 11: a refused connect does not make
  // the next pass try again.
  const int want[] = {-1, -2, -3, -4, 0, -1, -2, -3, -4, 0, -1};
  for (int pass = 0; pass < 11; ++pass) {
    gt_login_pass();
    // A refused connect is reported on the link's own thread: the next pass
    // starts once it was, and a count that moves on later is seen too.
    EXPECT_TRUE(wait_until([&] { return gt_load(h->login_count) == want[pass]; })) << "pass " << pass + 1;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(gt_load(h->login_count), want[pass]) << "pass " << pass + 1;
  }
  EXPECT_EQ(gt_load(h->online), 0);

  // The controller is back: the next due pass (15) connects, not earlier.
  gt_login_pass();
  gt_login_pass();
  std::this_thread::sleep_for(200ms);  // the refused attempt of pass 11 is over
  ASSERT_TRUE(c.start_tcp(port));
  gt_login_pass();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c.accepted(), 0);
  EXPECT_EQ(gt_load(h->online), 0);
  EXPECT_EQ(gt_load(h->login_count), -4);
  gt_login_pass();
  ASSERT_TRUE(wait_until([&] { return gt_load(h->online) == 1; }));
  EXPECT_TRUE(c.wait_accepted(1, 5s));
  h->func->destroy(h);
}

TEST_F(GtLink, LoginQueuesOnceAndLogoutLeavesTheQueue) {
  Controller c;
  ASSERT_TRUE(c.start_tcp());
  door_host *h = make_host("gt-1", DOOR_HOST_PRO_TCP, "127.0.0.1", c.port());
  EXPECT_EQ(h->func->get_status(h), 0);
  EXPECT_EQ(h->func->login(h), 1);
  EXPECT_EQ(h->func->login(h), 1);
  EXPECT_EQ(queued(h), 1);
  ASSERT_TRUE(wait_until([&] { return gt_load(h->online) == 1; }));
  ASSERT_TRUE(c.wait_accepted(1, 5s));
  EXPECT_EQ(h->func->get_status(h), 1);
  EXPECT_EQ(h->func->login(h), 1);
  EXPECT_EQ(queued(h), 1);

  EXPECT_EQ(h->func->logout(h), 1);
  EXPECT_EQ(queued(h), 0);
  EXPECT_EQ(gt_load(h->online), 0);
  EXPECT_TRUE(wait_until([&] { return !c.connected(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c.accepted(), 1);

  EXPECT_EQ(h->func->login(h), 1);
  ASSERT_TRUE(c.wait_accepted(2, 5s));
  ASSERT_TRUE(wait_until([&] { return gt_load(h->online) == 1; }));

  EXPECT_EQ(h->func->login(nullptr), 0);
  EXPECT_EQ(h->func->logout(nullptr), 0);
  EXPECT_EQ(h->func->get_status(nullptr), 0);
  EXPECT_EQ(h->func->bind_on_event(h, nullptr), 0);
  EXPECT_EQ(h->func->bind_on_event(nullptr, EventLog::on_event), 0);
  EXPECT_EQ(h->func->destroy(nullptr), 0);
}

TEST_F(GtLink, DestroyedHostLeavesNoQueueEntryAndNoLink) {
  Controller c;
  ASSERT_TRUE(c.start_tcp());
  int unreachable = 0;
  {
    Controller gone;
    ASSERT_TRUE(gone.start_tcp());
    unreachable = gone.port();
  }
  door_host *offline = make_host("gt-1", DOOR_HOST_PRO_TCP, "127.0.0.1", unreachable);
  offline->func->login(offline);
  door_host *online = make_host("gt-2", DOOR_HOST_PRO_TCP, "127.0.0.1", c.port());
  online->func->login(online);
  ASSERT_TRUE(wait_until([&] { return gt_load(online->online) == 1; }));
  ASSERT_TRUE(c.wait_accepted(1, 5s));
  destroy(offline);
  destroy(online);
  EXPECT_EQ(adt_dlist_size(s_ls_door_hosts), 0);
  EXPECT_TRUE(wait_until([&] { return !c.connected(); }));
}

TEST_F(GtLink, HostsAreLimitedAndKeepDenseIndexes) {
  std::vector<door_host *> made;
  for (int i = 0; i < MAX_DOORCTRL_NUM; ++i) {
    door_host *h = gt_create_host();
    ASSERT_NE(h, nullptr) << i;
    EXPECT_EQ(h->type, 12);
    EXPECT_EQ(h->door_num, 4);
    EXPECT_EQ(h->login_count, -1);
    EXPECT_EQ(gt_load(h->doors[3].door_no), 3);
    EXPECT_EQ(gt_load(h->doors[3].status), -1);
    made.push_back(h);
  }
  EXPECT_EQ(gt_create_host(), nullptr);
  made[5]->func->destroy(made[5]);
  made.erase(made.begin() + 5);
  door_host *again = gt_create_host();
  ASSERT_NE(again, nullptr);
  made.push_back(again);
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(reinterpret_cast<door_host_gt *>(made[i])->host_index, static_cast<int>(i));
  }
  for (door_host *h : made) h->func->destroy(h);
}

class GtUdp : public GtLink {};

TEST_F(GtUdp, DatagramsDriveStatesEventsAndCommands) {
  Controller c;
  ASSERT_TRUE(c.start_udp());
  int local = zovtest::listen_port();
  c.set_udp_peer(local);
  door_host *h = make_host("gt-udp", DOOR_HOST_PRO_UDP, "127.0.0.1", c.port(), local);
  ASSERT_EQ(h->func->login(h), 1);
  ASSERT_TRUE(answered(c, h));

  ASSERT_TRUE(c.send_raw(gt_sim::udp_status(0x00, 0x01)));
  ASSERT_TRUE(wait_until([&] { return gt_load(h->doors[0].status) == 1; }));
  EXPECT_EQ(gt_load(h->doors[0].door_status), 0);
  EXPECT_EQ(gt_load(h->doors[0].lock_status), 1);

  ASSERT_TRUE(c.send_raw(gt_sim::udp_card(123456, 0x0A, 3)));
  ASSERT_TRUE(EventLog::get().wait_count(1));
  door_event ev = EventLog::get().events()[0];
  EXPECT_STREQ(ev.id, "gt-udp");
  EXPECT_EQ(ev.event, 10044);
  EXPECT_EQ(ev.idx, 2);
  EXPECT_STREQ(ev.card_no, "123456");

  // The controller's answer decides the result over UDP as over TCP.
  c.set_reply_all(Reply::kDone);
  EXPECT_EQ(h->func->door_unlock(h, 0), 1);
  EXPECT_EQ(gt_load(h->doors[0].lock_status), 0);
  EXPECT_EQ(gt_load(h->doors[0].status), 0);
  c.set_reply_all(Reply::kRefused);
  EXPECT_EQ(h->func->door_open(h, 1, 0), 0);
  Frame sent;
  ASSERT_TRUE(c.wait_for([](const Frame &f) { return f.command == ','; }, 1s, &sent));
  EXPECT_EQ(sent.door, 2);
  EXPECT_EQ(sent.data, Bytes{2});
  // Nothing is acknowledged over UDP.
  for (const Frame &f : c.received()) EXPECT_TRUE(f.command == '/' || f.command == ',') << f.command;

  EXPECT_EQ(h->func->logout(h), 1);
  EXPECT_EQ(gt_load(h->online), 0);
}

TEST_F(GtUdp, DatagramsFromUnknownSendersAreDropped) {
  Controller c, stranger;
  ASSERT_TRUE(c.start_udp());
  ASSERT_TRUE(stranger.start_udp());
  int local = zovtest::listen_port();
  stranger.set_udp_peer(local);
  c.set_udp_peer(local);
  door_host *h = make_host("gt-udp", DOOR_HOST_PRO_UDP, "127.0.0.1", c.port(), local);
  h->func->login(h);
  ASSERT_TRUE(answered(c, h));
  char dir[] = "/tmp/gt_strangerXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(log_set_path((std::string(dir) + "/").c_str()));
  // A burst from a stranger, held up behind the host list so that it all
  // waits in the socket at once.
  constexpr int kBurst = 300;
  adt_dlist_lock(s_ls_door_hosts);
  ASSERT_TRUE(stranger.send_raw(gt_sim::udp_alarm(0x3B, 1)));
  std::this_thread::sleep_for(50ms);
  for (int i = 1; i < kBurst; ++i) ASSERT_TRUE(stranger.send_raw(gt_sim::udp_alarm(0x3B, 1)));
  adt_dlist_unlock(s_ls_door_hosts);
  ASSERT_TRUE(c.send_raw(gt_sim::udp_alarm(0x3B, 2)));
  ASSERT_TRUE(EventLog::get().wait_count(1));
  std::this_thread::sleep_for(100ms);
  std::vector<door_event> ev = EventLog::get().events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].idx, 1);

  // One line for the burst, counting it, not one per datagram.
  std::string lines;
  for (const auto &f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);)
      if (line.find("host_gt == NULL") != std::string::npos) lines += line + "\n";
  }
  std::filesystem::remove_all(dir);
  EXPECT_NE(lines.find("(" + std::to_string(kBurst) + " datagrams from no known controller)"), std::string::npos)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

// A sender that keeps on sending gets at most a line a second, each with
// the count since the line before; together they count every datagram.
TEST_F(GtUdp, UnknownSendersAreLoggedAtMostOnceASecond) {
  Controller c, stranger;
  ASSERT_TRUE(c.start_udp());
  ASSERT_TRUE(stranger.start_udp());
  int local = zovtest::listen_port();
  stranger.set_udp_peer(local);
  c.set_udp_peer(local);
  door_host *h = make_host("gt-udp", DOOR_HOST_PRO_UDP, "127.0.0.1", c.port(), local);
  h->func->login(h);
  ASSERT_TRUE(answered(c, h));
  char dir[] = "/tmp/gt_strangerXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(log_set_path((std::string(dir) + "/").c_str()));
  // About 2,000 a second for 3 s.
  constexpr int kDatagrams = 6000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_TRUE(stranger.send_raw(gt_sim::udp_alarm(0x3B, 1)));
    if (i % 2 == 1) std::this_thread::sleep_for(1ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string tail = " datagrams from no known controller)";
  int lines = 0;
  long counted = 0;
  std::string text;
  auto tally = [&] {
    lines = 0;
    counted = 0;
    text.clear();
    for (const auto &f : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) {
        size_t end = line.find(tail);
        if (end == std::string::npos) continue;
        size_t open = line.rfind('(', end);
        lines++;
        counted += std::stol(line.substr(open + 1, end - open - 1));
        text += line + "\n";
      }
    }
    return counted >= kDatagrams;
  };
  // The last count is written by the heartbeat once its second is up.
  EXPECT_TRUE(wait_until(tally, 5s)) << counted;
  std::filesystem::remove_all(dir);
  EXPECT_EQ(counted, kDatagrams) << text;
  EXPECT_LE(lines, static_cast<int>(seconds) + 2) << seconds << " s\n" << text;
  EXPECT_GE(lines, 2) << text;
}

TEST_F(GtUdp, HostsOnOneLocalPortShareItsSocket) {
  Controller a, b;
  ASSERT_TRUE(a.start_udp(0, "127.0.0.1"));
  ASSERT_TRUE(b.start_udp(0, "127.0.0.2"));
  int local = zovtest::listen_port();
  a.set_udp_peer(local);
  b.set_udp_peer(local);
  door_host *ha = make_host("gt-a", DOOR_HOST_PRO_UDP, "127.0.0.1", a.port(), local);
  door_host *hb = make_host("gt-b", DOOR_HOST_PRO_UDP, "127.0.0.2", b.port(), local);
  ha->func->login(ha);
  ASSERT_TRUE(answered(a, ha));
  hb->func->login(hb);
  ASSERT_TRUE(answered(b, hb));
  EXPECT_NE(reinterpret_cast<door_host_gt *>(ha)->udp_client, nullptr);
  EXPECT_EQ(reinterpret_cast<door_host_gt *>(hb)->udp_client, nullptr);

  ASSERT_TRUE(b.send_raw(gt_sim::udp_alarm(0x3B, 2)));
  ASSERT_TRUE(EventLog::get().wait_count(1));
  ASSERT_TRUE(a.send_raw(gt_sim::udp_alarm(0x3B, 1)));
  ASSERT_TRUE(EventLog::get().wait_count(2));
  std::vector<door_event> ev = EventLog::get().events();
  EXPECT_STREQ(ev[0].id, "gt-b");
  EXPECT_STREQ(ev[1].id, "gt-a");

  b.set_reply_all(Reply::kDone);
  EXPECT_EQ(hb->func->door_open(hb, 3, 0), 1);
  EXPECT_TRUE(a.received().empty());

  // Without the socket's owner the other host logs in again on its own.
  destroy(ha);
  ASSERT_TRUE(wait_until([&] { return reinterpret_cast<door_host_gt *>(hb)->udp_client != nullptr; }));
  ASSERT_TRUE(answered(b, hb));
  EXPECT_EQ(hb->func->door_close(hb, 0), 1);
}

TEST_F(GtUdp, HostWithoutLocalPortNeverLogsIn) {
  Controller c;
  ASSERT_TRUE(c.start_udp());
  door_host *h = make_host("gt-udp", DOOR_HOST_PRO_UDP, "127.0.0.1", c.port(), -1);
  h->func->login(h);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gt_load(h->online), 0);
}

TEST_F(GtUdp, OnlineOnlyWhileTheControllerIsHeard) {
  g_gt_timing.heart_beat_ms = 3600 * 1000;  // the test ticks by hand
  Controller c;
  // Its own port, so that it comes back on it after a stop.
  ASSERT_TRUE(c.start_udp(zovtest::listen_port()));
  int controller_port = c.port();
  int local = zovtest::listen_port();
  c.set_udp_peer(local);
  c.set_reply_all(Reply::kDone);
  door_host *h = make_host("gt-udp", DOOR_HOST_PRO_UDP, "127.0.0.1", controller_port, local);
  auto *gt = reinterpret_cast<door_host_gt *>(h);
  ASSERT_EQ(h->func->login(h), 1);
  ASSERT_TRUE(wait_until([&] { return gt->udp_open.load() == 1 && gt_load(h->login_count) == 255; }));

  // The socket is open, but nothing answered yet: offline, and a command
  // fails at once without being sent.
  EXPECT_EQ(h->func->get_status(h), 0);
  g_gt_timing.cmd_poll_ms = 2000;  // waiting for an answer would take 22 s
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h->func->door_open(h, 0, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  g_gt_timing.cmd_poll_ms = 100;
  EXPECT_TRUE(c.received().empty());

  ASSERT_TRUE(c.send_raw(gt_sim::udp_status(0x01, 0x00)));
  ASSERT_TRUE(wait_until([&] { return gt_load(h->doors[0].door_status) == 1; }));
  EXPECT_EQ(h->func->get_status(h), 1);
  EXPECT_EQ(h->func->door_open(h, 1, 0), 1);

  // Any datagram counts, not only status records.
  for (int i = 0; i < 20; ++i) on_timer_func(gt);
  ASSERT_TRUE(c.send_raw(gt_sim::udp_card(7, 0x0A, 1)));
  ASSERT_TRUE(EventLog::get().wait_count(1));
  for (int i = 0; i < g_gt_timing.udp_silent_ticks.load(); ++i) on_timer_func(gt);
  EXPECT_EQ(h->func->get_status(h), 1);

  // The controller goes away: one tick more and the host is offline with
  // its door states unknown.
  c.stop();
  on_timer_func(gt);
  EXPECT_EQ(h->func->get_status(h), 0);
  EXPECT_EQ(gt_load(h->doors[0].door_status), -1);
  EXPECT_EQ(gt_load(h->doors[0].status), -1);
  EXPECT_EQ(h->func->door_close(h, 0), 0);

  // It comes back on the same address.
  ASSERT_TRUE(c.start_udp(controller_port));
  c.set_udp_peer(local);
  c.set_reply_all(Reply::kDone);
  ASSERT_TRUE(c.send_raw(gt_sim::udp_status(0x00, 0x02)));
  ASSERT_TRUE(wait_until([&] { return gt_load(h->doors[1].lock_status) == 1; }));
  EXPECT_EQ(h->func->get_status(h), 1);
  EXPECT_EQ(h->func->door_close(h, 0), 1);
}

TEST_F(GtUdp, EachDatagramIsParsedOnItsOwn) {
  Controller c;
  ASSERT_TRUE(c.start_udp());
  int local = zovtest::listen_port();
  c.set_udp_peer(local);
  door_host *h = make_host("gt-udp", DOOR_HOST_PRO_UDP, "127.0.0.1", c.port(), local);
  h->func->login(h);
  ASSERT_TRUE(answered(c, h));

  // A header claiming 3840 bytes, a frame cut in two datagrams, then a burst
  // of swipes and more sound datagrams: only the sound ones count, and none
  // waits for the others.
  const Bytes cut = gt_sim::udp_card(1, 0x0A, 1);
  ASSERT_TRUE(c.send_raw({0x02, 0x00, 'S', 0x00, 0x01, 0x0F, 0x00}));
  ASSERT_TRUE(c.send_raw(Bytes(cut.begin(), cut.begin() + 20)));
  ASSERT_TRUE(c.send_raw(Bytes(cut.begin() + 20, cut.end())));
  for (uint32_t card = 100; card < 181; ++card) ASSERT_TRUE(c.send_raw(gt_sim::udp_card(card, 0x0A, 1)));
  Bytes two = gt_sim::udp_card(2, 0x0A, 2);
  Bytes third = gt_sim::udp_card(3, 0x0A, 3);
  two.insert(two.end(), third.begin(), third.end());
  ASSERT_TRUE(c.send_raw(two));
  ASSERT_TRUE(c.send_raw(gt_sim::udp_alarm(0x3B, 4)));
  ASSERT_TRUE(EventLog::get().wait_count(84, 10s));
  std::this_thread::sleep_for(100ms);  // nothing more comes
  std::vector<door_event> ev = EventLog::get().events();
  ASSERT_EQ(ev.size(), 84u);
  for (uint32_t i = 0; i < 81; ++i) EXPECT_EQ(ev[i].card_no, std::to_string(100 + i));
  EXPECT_STREQ(ev[81].card_no, "2");
  EXPECT_STREQ(ev[82].card_no, "3");
  EXPECT_EQ(ev[83].event, 10043);
  EXPECT_EQ(ev[83].idx, 3);
}

// The door module holds the parse thread while the gate is shut.
struct EventGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::atomic<int> held{0};
  void set(bool o) {
    {
      std::lock_guard<std::mutex> g(mu);
      open = o;
    }
    cv.notify_all();
  }
};
EventGate g_gate;
int gated_on_event(door_event *ev) {
  g_gate.held++;
  {
    std::unique_lock<std::mutex> g(g_gate.mu);
    g_gate.cv.wait(g, [] { return g_gate.open; });
  }
  return EventLog::on_event(ev);
}

// A controller that streams faster than its frames are handled fills the
// packet list; each read past its bound is dropped, and the drops are
// counted into a line a second instead of a line each. Once the list has
// room again the link reads and acknowledges on.
TEST_F(GtLink, StreamPastThePacketBoundIsCountedIntoALineASecond) {
  // The held parse thread reads no status record, and the controller here
  // sends none: a TCP link without one for 30 heartbeat ticks is logged out.
  // The link is to stay up for as long as the stream takes on a busy
  // machine, so the ticks are long.
  g_gt_timing.heart_beat_ms = 60000;
  Controller c;
  door_host *h = online_tcp_host(c);
  h->func->bind_on_event(h, gated_on_event);
  char dir[] = "/tmp/gt_streamXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(log_set_path((std::string(dir) + "/").c_str()));
  auto read_log = [&] { return zovtest::read_folder(dir); };
  const std::string drop = ">= PACKET_LIST_MAX_SIZE";
  g_gate.held = 0;
  g_gate.set(false);
  struct Reopen {
    ~Reopen() { g_gate.set(true); }
  } reopen;
  auto start = std::chrono::steady_clock::now();
  gt_sim::RecordTime t{2024, 5, 6, 7, 8, 9};
  ASSERT_TRUE(c.send_raw(gt_sim::tcp_card(7, t, 0x0A, 1, 0x01)));
  ASSERT_TRUE(wait_until([] { return g_gate.held.load() == 1; }));
  // The list holds 50,000 reads of at most 2 KiB: 160 MiB is past it
  // whatever the reads' sizes.
  const Bytes chunk(1 << 20, 0);
  // Sent until a drop is logged: what is still on its way is dropped too.
  for (int i = 0; i < 160 && read_log().find(drop) == std::string::npos; ++i) ASSERT_TRUE(c.send_raw(chunk));
  ASSERT_TRUE(wait_until([&] { return read_log().find(drop) != std::string::npos; }, 30s));
  g_gate.set(true);
  // A record is read past the bound only once the list has room again.
  auto *gt = reinterpret_cast<door_host_gt *>(h);
  ASSERT_TRUE(wait_until(
      [&] {
        adt_dlist_lock(gt->ls_data_packet);
        bool empty = adt_dlist_size(gt->ls_data_packet) == 0;
        adt_dlist_unlock(gt->ls_data_packet);
        return empty;
      },
      120s));
  ASSERT_TRUE(c.send_raw(gt_sim::r_record(0x44)));
  ASSERT_TRUE(c.wait_for([&](const Frame &f) { return f.command == 'R' && f.data == Bytes{0x44}; }, 120s));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string text = read_log();
  std::filesystem::remove_all(dir);
  int lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines += line.find(drop) != std::string::npos;
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, static_cast<int>(seconds) + 2) << seconds << " s";
  ASSERT_EQ(EventLog::get().events().size(), 1u);
  EXPECT_STREQ(EventLog::get().events()[0].card_no, "7");
}

// A controller that streams frames which each used to write a line (its
// heartbeats, records nobody can use, frames that do not check out): every
// place writes about a line a second, with its count, and the link keeps up.
TEST_F(GtLink, StreamedFramesAreCountedIntoALineASecondEach) {
  // Most of these streams hold no status record: the link is to stay up for
  // as long as they take on a busy machine (30 heartbeat ticks would end it).
  g_gt_timing.heart_beat_ms = 60000;
  Controller c;
  online_tcp_host(c);
  char dir[] = "/tmp/gt_framesXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  gt_sim::RecordTime t{2024, 5, 6, 7, 8, 9};
  Bytes bad_check = gt_sim::tcp_status(0x01);
  bad_check[bad_check.size() - 2] ^= 0xFF;
  struct Case {
    const char *what;
    std::vector<Bytes> frames;  // sent in turn
    const char *marker;         // a line each frame wrote
  } cases[] = {
      {"heartbeats changing the doors", {gt_sim::tcp_status(0x0F), gt_sim::tcp_status(0x00)}, "recv heart beat"},
      {"records of an unknown type", {gt_sim::tcp_card(5, t, 0x55, 1, 0x01)}, "unkown ev_type"},
      {"frames whose check byte is wrong", {bad_check}, "check_cs faild"},
  };
  constexpr int kFrames = 20000;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(log_set_path((std::string(dir) + "/").c_str()));
    Bytes stream;
    for (int i = 0; i < kFrames; ++i) {
      const Bytes &f = k.frames[static_cast<size_t>(i) % k.frames.size()];
      stream.insert(stream.end(), f.begin(), f.end());
    }
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send_raw(stream));
    ASSERT_TRUE(c.send_raw(gt_sim::r_record(0x45)));
    ASSERT_TRUE(c.wait_for([&](const Frame &f) { return f.command == 'R' && f.data == Bytes{0x45}; }, 120s));
    c.clear_received();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string text = zovtest::take_folder(dir);
    int lines = 0, marked = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      lines++;
      marked += line.find(k.marker) != std::string::npos;
    }
    EXPECT_GE(marked, 1) << text.substr(0, 2000);
    // Each of the few places a frame passes writes a line at once and then
    // one a second.
    EXPECT_LE(lines, 8 * (static_cast<int>(seconds) + 2)) << seconds << " s\n" << text.substr(0, 2000);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(GtLink, StaleBytesOfADroppedLinkAreNotJoinedToTheNext) {
  Controller c;
  door_host *h = online_tcp_host(c);
  gt_sim::RecordTime t;
  const Bytes stale = gt_sim::tcp_card(111, t, 0x0A, 1, 0x51);
  // The first seven bytes arrive, then the link breaks.
  ASSERT_TRUE(c.send_raw(Bytes(stale.begin(), stale.begin() + 7)));
  // No settling record here: a frame after them would show the seven bytes
  // to be no frame at all.
  auto *gt = reinterpret_cast<door_host_gt *>(h);
  ASSERT_TRUE(wait_until([&] { return std::atomic_ref<int>(gt->session.cur_recv_len).load() == 7; }));
  c.drop_link();
  ASSERT_TRUE(c.wait_accepted(2, 5s));
  ASSERT_TRUE(wait_until([&] { return gt_load(h->online) == 1; }));

  // The new link starts with the rest of that frame: joined to the stale
  // bytes it would make a whole card record from two links.
  c.clear_received();
  Bytes next(stale.begin() + 7, stale.end());
  const Bytes card = gt_sim::tcp_card(222, t, 0x0A, 2, 0x52);
  next.insert(next.end(), card.begin(), card.end());
  ASSERT_TRUE(c.send_raw(next));
  ASSERT_TRUE(settle(c, 2));
  std::vector<door_event> ev = EventLog::get().events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_STREQ(ev[0].card_no, "222");
  std::vector<Frame> acks = c.received();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].command, 'S');
  EXPECT_EQ(acks[0].data, Bytes{0x52});
}

}  // namespace
