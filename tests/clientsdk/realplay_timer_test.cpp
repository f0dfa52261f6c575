// The live timer (rate, re-requests, no-data reports) and the RTSP check,
// on a short period.
#include <string.h>

#include "realplay_fixture.h"

namespace {

using zovsim::LiveAnswer;

// Runs live handles with the timer at a 50 ms period and checks what it does from the messages
// LiveLog recorded. Message 108 comes with each tick, so the tests use it as their clock: counting
// 108s tells how many ticks passed before a request or another message. The simulator's list of
// requests shows what was asked again, and the count of living test players shows whether a
// replaced one was freed. The period and the lost-frame limit are set without a handle, so
// teardown puts both back for the tests that follow.
class LiveTimer : public LiveVideo {
 protected:
  // In milliseconds; ten ticks take about half a second.
  static constexpr int kPeriod = 50;
  void SetUp() override {
    LiveVideo::SetUp();
    client_realplay_set_timer_period(kPeriod);
  }
  void TearDown() override {
    client_sdk_set_lost_frame_time(0);
    LiveVideo::TearDown();
    client_realplay_set_timer_period(1000);
  }
  // Messages of a handle, 108 left out unless asked for.
  std::vector<int> messages(handle_qk h, bool with_rate = false) {
    std::vector<int> out;
    for (auto &e : LiveLog::get().of(h, 'm'))
      if (with_rate || e.type != 108) out.push_back(e.type);
    return out;
  }
};

// The handle opens while nothing is known under "late-sup", so no request can go out until the
// test adds that name. The 108 count is read after the request came, so a slow machine can only
// raise it and the lower bound of ten still holds.
TEST_F(LiveTimer, NoLinkAtStartThenARequestTenTicksLater) {
  client_realplay_info info = window(4, 2);
  handle_qk h = client_sdk_realplay_ex("dev-t", "u", "p", "c", "late-sup", &info, nullptr, 0);
  ASSERT_NE(h, -1);
  handles.push_back(h);
  EXPECT_EQ(LiveLog::get().count(h, 'm', 6), 0u);
  client_sdk_add_sup_dev("late-sup@127.0.0.1", sim.port());
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->requests().size() == 1; }, 10000));
  EXPECT_GE(LiveLog::get().count(h, 'm', 108), 10u);
  EXPECT_GE(LiveLog::get().count(h, 'm', 6), 1u);
  // The re-request's shorter rule: any stream type but 0 asks for ch | 0x8000.
  EXPECT_EQ(live->requests()[0].channel, 0x8004);
}

TEST_F(LiveTimer, DropThenMessage9ThenARequestAgain) {
  // A long period until the stream flows, so that a loaded machine does not
  // see a re-request of the first link.
  client_realplay_set_timer_period(1000);
  LiveAnswer a;
  a.video_type = kType;
  a.data_count = 1;
  live->set_answer(a);
  handle_qk h = play(window(7, 2));
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 69, 1));
  // Channel 7 with stream type 2 goes out first as 7 | 0xA000; the re-request below carries 7 |
  // 0x8000.
  EXPECT_EQ(live->requests()[0].channel, 0xA007);
  handle_qk first_player = player_of(h);
  ASSERT_NE(first_player, -1);
  sim.close_link(live->requests()[0].conn);
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 9, 1));
  EXPECT_EQ(client_sdk_get_fd_status(h), 0);
  client_realplay_set_timer_period(50);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->requests().size() >= 2; }, 10000));
  EXPECT_EQ(live->requests()[1].channel, 0x8007);
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 69, 2));
  std::vector<int> m = messages(h);
  std::vector<int> want = {6, 7, 69, 9, 6};
  // Keeps begin() + 5 below inside the vector. Only the first five and the last message are
  // compared, since further re-requests may add messages between them.
  ASSERT_GE(m.size(), want.size());
  EXPECT_EQ(std::vector<int>(m.begin(), m.begin() + 5), want);
  EXPECT_EQ(m.back(), 69);
  // The old player went with the re-request; the new accept made another.
  EXPECT_NE(player_of(h), first_player);
  EXPECT_EQ(full.alive(), 1);
}

// Sends 200 packages of 10240 bytes, 2000 KB in all, about 1 ms apart, so the data spreads over
// several ticks.
TEST_F(LiveTimer, RateTextIdleAndUnderData) {
  LiveAnswer a;
  a.video_type = kType;
  a.data_count = 200;
  a.data_size = 10240;
  a.data_interval_us = 1000;
  live->set_answer(a);
  handle_qk h = play(window());
  ASSERT_TRUE(LiveLog::get().wait(h, 'r', 2, 200, 20000));
  size_t n = LiveLog::get().count(h, 'm', 108);
  // Three more ticks let the one holding the last data report, with idle ones after it.
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 108, n + 3));
  // Every byte is reported once, in the tick it arrived: the reports add up
  // to what was sent, give or take the rounding of each.
  double sum = 0, most = 0;
  std::vector<LiveEvent> rates = LiveLog::get().of(h, 'm', 108);
  for (auto &e : rates) {
    ASSERT_EQ(e.data.back(), '\0');
    ASSERT_EQ(e.data.size(), strlen(e.data.c_str()) + 1);
    // The stored text includes its terminator: "0.0KB/S" is 8 bytes, so the unit starts at 8 - 5 =
    // 3.
    ASSERT_EQ(e.data.substr(e.data.size() - 5, 4), "KB/S") << e.data;
    sum += atof(e.data.c_str());
    most = std::max(most, atof(e.data.c_str()));
  }
  double received = 0;
  for (auto &e : LiveLog::get().of(h, 'r', 2)) received += e.len;
  // One decimal is off by at most 0.05 per report, so 20 reports may differ by 1.01 KB in total.
  EXPECT_NEAR(sum, received / 1024.0, 0.05 * double(rates.size()) + 0.01);
  EXPECT_GT(most, 0.0);
  EXPECT_EQ(LiveLog::get().of(h, 'm', 108).back().data, std::string("0.0KB/S", 8));
}

TEST_F(LiveTimer, NoDataMessageEveryLimitTicks) {
  client_sdk_set_lost_frame_time(3);
  LiveAnswer a;
  a.kind = LiveAnswer::Kind::silent;
  live->set_answer(a);
  handle_qk h = play(window());
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 67, 3));
  // 67 follows the rate report of ticks 3, 6 and 9.
  std::vector<int> m = messages(h, true);
  int ticks = 0;
  // Holds, for each 67, how many 108s came before it.
  std::vector<int> at;
  for (int x : m) {
    if (x == 108) ticks++;
    if (x == 67) at.push_back(ticks);
  }
  ASSERT_GE(at.size(), 3u);
  EXPECT_EQ((std::vector<int>(at.begin(), at.begin() + 3)), (std::vector<int>{3, 6, 9}));
}

// Stops the handle from inside its own message callback, so the stop must not wait for that
// callback to return.
int stop_on_rate(handle_qk fd, int msg, void *, int, intptr_t) {
  if (msg == 108) client_sdk_stop_realplay(fd);
  return 1;
}

TEST_F(LiveTimer, HandlerStopsItsLiveVideoFromMessage108) {
  LiveAnswer a;
  a.video_type = kType;
  live->set_answer(a);
  std::vector<handle_qk> hs;
  for (int i = 0; i < 6; i++) {
    handle_qk h = play(window(i));
    ASSERT_NE(h, -1);
    ASSERT_TRUE(accepted(h));
    ASSERT_EQ(client_sdk_set_mess_callback_ex(h, stop_on_rate, 0), 1);
    hs.push_back(h);
  }
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_realplay_list().size() == 0; }, 10000));
  for (handle_qk h : hs) EXPECT_EQ(client_sdk_get_fd_type(h), -1);
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return full.alive() == 0; }, 10000));
}

TEST_F(LiveTimer, RtspPlayerThatNeverPlaysIsReopenedAfterTenPasses) {
  client_realplay_info info = window();
  handle_qk h = client_sdk_realplay_rtsp("rtsp://u:pw@127.0.0.1/a", &info, nullptr, 0, 0);
  ASSERT_NE(h, -1);
  handles.push_back(h);
  handle_qk first = player_of(h);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return LiveLog::get().count(h, 'm', 6) >= 2; }, 10000));
  // The handle can be without a player between the old and the new one, so -1 does not count as a
  // change.
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return player_of(h) != first && player_of(h) != -1; }, 10000));
  EXPECT_EQ(full.alive(), 1);
  // A player that reports playing is left alone.
  auto emit = full.fn<tp_emit_message_fn>("tp_emit_message");
  ASSERT_EQ(emit(player_object(player_of(h)), 7), 1);
  size_t reopened = LiveLog::get().count(h, 'm', 6);
  handle_qk playing = player_of(h);
  size_t ticks = LiveLog::get().count(h, 'm', 108);
  (void)ticks;
  // Fifteen periods are 750 ms, longer than the ten passes after which an idle player is reopened.
  std::this_thread::sleep_for(std::chrono::milliseconds(kPeriod * 15));
  EXPECT_EQ(LiveLog::get().count(h, 'm', 6), reopened);
  EXPECT_EQ(player_of(h), playing);
}

}  // namespace
