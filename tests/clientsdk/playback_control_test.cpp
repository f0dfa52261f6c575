// Playback control against the simulator and the test player: positions
// (sent and deferred), directions, queries, sync groups (also racing a
// stop), the hold and its flow reports.
#include <string.h>

#include <atomic>
#include <thread>

#include "playback_fixture.h"

namespace {

using zovsim::PlatformSim;

std::string control_text(int code, int value) {
  const std::string lead = "\t\t\t\t\t\t\t\t\t  ";
  return lead + "<?xml version=\"1.0\"?>\n" + lead + "<command name=\"playback_control\">\n" + lead + "<control_code>" +
         std::to_string(code) + "</control_code>\n" + lead + "<value>" + std::to_string(value) + "</value>\n" + lead +
         "</command>" + std::string(1, '\0');
}

std::string reply(const std::string &result, int value = 5) {
  return "<command_return name=\"playback_control\" result=\"" + result + "\"><value>" + std::to_string(value) +
         "</value></command_return>";
}

class PlaybackControl : public PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    server->set_responder([this](const zovsim::SimCommand &) {
      std::lock_guard<std::mutex> g(answer_mu);
      return answer;
    });
  }
  void TearDown() override {
    client_sdk_set_conn_time(10000);
    client_hardplay_set_timer_period(1000);
    PlaybackTest::TearDown();
  }
  void answer_with(zovsim::SimAnswer a) {
    std::lock_guard<std::mutex> g(answer_mu);
    answer = std::move(a);
  }
  // An accepted by-time session with a player, its data flowing (replies
  // to commands are taken only then); its connection.
  int accepted(handle_qk *fd, const zovsim::PlaybackAccept &a = {}) {
    server->set_answer(zovsim::PlaybackSim::Answer::silent);
    file_info f = recording();
    *fd = by_time(f);
    EXPECT_NE(*fd, -1);
    int conn = link_of(int(opened.size())).conn;
    EXPECT_TRUE(server->send_accept(conn, a));
    EXPECT_TRUE(wait_message(*fd, 11));
    EXPECT_TRUE(server->send_data(conn, 1, "start"));
    EXPECT_TRUE(wait_message(*fd, 69));
    handle_qk h = *fd;
    EXPECT_TRUE(PlatformSim::wait_until(
        [&] { return with_object(h, [](NetHardplay *p) { return p->played_bytes.load(); }) == 5; }, 5000));
    return conn;
  }
  std::vector<zovsim::SimCommand> commands(int conn) { return server->link(conn).commands; }
  handle_qk player_of(handle_qk fd) { return client_sdk_get_playbackplayer(fd); }

  std::mutex answer_mu;
  zovsim::SimAnswer answer = zovsim::SimAnswer::reply_with(reply("ok"));
};

TEST_F(PlaybackControl, PositionAfterPlayStartedIsSentAndWaitsForTheMark) {
  handle_qk fd;
  int conn = accepted(&fd);
  uint32_t out = 0;
  ASSERT_EQ(client_sdk_playback_control(fd, 14, 0, &out), 1);  // the test player has played 1 s
  EXPECT_EQ(out, 1u);
  ASSERT_EQ(client_sdk_playback_control(fd, 25, 300, nullptr), 1);
  ASSERT_EQ(commands(conn).size(), 1u);
  EXPECT_EQ(commands(conn)[0].text, control_text(25, 300));
  EXPECT_EQ(commands(conn)[0].module_d, 131);
  EXPECT_GE(calls(42).size(), 1u);  // reset_buffer
  ASSERT_TRUE(server->send_data(conn, 1, "before-mark"));
  ASSERT_TRUE(server->send_data(conn, 238, ""));
  ASSERT_TRUE(wait_message(fd, 71));
  ASSERT_TRUE(server->send_data(conn, 1, "after"));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return sink.of(RECV_DATA_TYPE_MEDIA).back().data == "after"; }, 5000));
  for (auto &o : sink.of(RECV_DATA_TYPE_MEDIA)) EXPECT_NE(o.data, "before-mark");

  // A refusing reply gives its code and clears the position flag.
  answer_with(zovsim::SimAnswer::reply_with(reply("17")));
  EXPECT_EQ(client_sdk_playback_control(fd, 30, 9, nullptr), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 17);
  EXPECT_EQ(with_object(fd, [](NetHardplay *p) { return p->is_set_time_pos.load(); }), 0);
  answer_with(zovsim::SimAnswer::reply_with("<command_return name=\"other\" result=\"ok\"/>"));
  EXPECT_EQ(client_sdk_playback_control(fd, 12, 9, nullptr), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 0x0100001B);
}

TEST_F(PlaybackControl, PositionBeforeTheFirstSecondIsDeferredUntilPlaying) {
  handle_qk fd;
  int conn = accepted(&fd);
  tp.set_result(23, 0);  // played time 0
  // A pass of the timer may have read the player's time before it was 0:
  // the next one reads 0.
  ASSERT_TRUE(PlatformSim::wait_until(
      [&] { return with_object(fd, [](NetHardplay *p) { return p->played_time.load(); }) == 0; }, 5000));
  ASSERT_EQ(client_sdk_playback_control(fd, 12, 77, nullptr), 1);
  EXPECT_TRUE(commands(conn).empty());
  EXPECT_EQ(with_object(fd, [](NetHardplay *p) { return p->deferred.load(); }), 1);
  tp.set_result(23, 3);
  client_hardplay_set_timer_period(20);
  ASSERT_TRUE(PlatformSim::wait_until(
      [&] { return with_object(fd, [](NetHardplay *p) { return p->played_time.load(); }) == 3; }, 5000));
  ASSERT_TRUE(server->send_data(conn, 1, "tick"));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return !commands(conn).empty(); }, 5000));
  EXPECT_EQ(commands(conn)[0].text, control_text(12, 77));
  EXPECT_EQ(with_object(fd, [](NetHardplay *p) { return p->deferred.load(); }), 0);
}

TEST_F(PlaybackControl, DirectionsAndQueries) {
  handle_qk fd;
  zovsim::PlaybackAccept a;
  a.total_time = 10;
  a.total_frames = 0;
  int conn = accepted(&fd, a);
  handle_qk player = player_of(fd);
  ASSERT_NE(player, -1);
  // Already forward: the direction is only set.
  ASSERT_EQ(client_sdk_playback_control(fd, 35, 0, nullptr), 1);
  EXPECT_TRUE(commands(conn).empty());
  // Backward with no reply: 0x0100001A, the player forward again.
  answer_with(zovsim::SimAnswer::stay_silent());
  client_sdk_set_conn_time(200);
  EXPECT_EQ(client_sdk_playback_control(fd, 24, 0, nullptr), 0);
  client_sdk_set_conn_time(10000);
  EXPECT_EQ(client_sdk_get_last_error(), 0x0100001A);
  EXPECT_EQ(client_player_get_direction(player), 0);
  EXPECT_EQ(with_object(fd, [](NetHardplay *p) { return p->set_dirction.load(); }), 0);
  // The caller gave up; the command may still be on its way.
  ASSERT_TRUE(PlatformSim::wait_until([&] { return !commands(conn).empty(); }, 30000));
  ASSERT_EQ(commands(conn).size(), 1u);
  EXPECT_EQ(commands(conn)[0].text, control_text(24, 1));
  // Backward answered: the mark ends the wait for the new direction.
  answer_with(zovsim::SimAnswer::reply_with(reply("ok")));
  tp.set_result(69, 4500);  // played time in ms
  ASSERT_EQ(client_sdk_playback_control(fd, 36, 0, nullptr), 1);
  EXPECT_EQ(commands(conn).back().text, control_text(36, 4500));
  EXPECT_EQ(client_player_get_direction(player), 1);
  EXPECT_EQ(with_object(fd, [](NetHardplay *p) { return p->set_dirction.load(); }), 1);

  struct Query {
    int code;
    int played;  // the test player's played seconds
    int result;
    uint32_t out;
  } queries[] = {
      {13, 5, 1, 50},    // 5 of 10 s
      {13, 12, 1, 100},  // never past the whole recording
      {14, 12, 1, 10},   // at most the total time
      {17, 0, 1, 10},   {16, 0, 1, 0}, {2, 0, 0, 0}, {33, 0, 0, 0},
  };
  for (auto &q : queries) {
    SCOPED_TRACE(q.code);
    tp.set_result(23, q.played);
    uint32_t out = 0;
    EXPECT_EQ(client_sdk_playback_control(fd, q.code, 0, &out), q.result);
    EXPECT_EQ(out, q.out);
  }
  EXPECT_EQ(client_sdk_playback_control(fd, 13, 0, nullptr), 0);
  tp.set_result(23, 12);
  EXPECT_EQ(client_sdk_get_playback_pos(fd), 100);
}

TEST_F(PlaybackControl, PositionWithoutTotalsIsUnknown) {
  handle_qk fd;
  zovsim::PlaybackAccept a;
  a.total_time = 0;
  a.total_frames = 0;
  accepted(&fd, a);
  EXPECT_EQ(client_sdk_get_playback_pos(fd), -1);
  EXPECT_EQ(client_sdk_get_last_error(), 0x01000007);
  EXPECT_EQ(client_sdk_get_playback_pos(-1), -1);
  EXPECT_EQ(client_sdk_get_last_error(), 0x01000015);
}

TEST_F(PlaybackControl, PlatformDrivenTypesSendTheirControls) {
  handle_qk fd;
  zovsim::PlaybackAccept a;
  a.video_type = 48;
  int conn = accepted(&fd, a);
  answer_with(zovsim::SimAnswer::reply_with(reply("ok", 41)));
  uint32_t out = 0;
  ASSERT_EQ(client_sdk_playback_control(fd, 35, 0, &out), 1);
  EXPECT_EQ(out, 41u);
  ASSERT_EQ(commands(conn).size(), 1u);
  EXPECT_EQ(commands(conn)[0].text, control_text(1, 0));
  EXPECT_EQ(client_sdk_playback_control(fd, 24, 0, &out), 0);
  EXPECT_EQ(commands(conn).size(), 1u);
}

// The platform-driven controls (video types 48 and 49) keep the pause the
// platform confirmed: a play (code 1, or 31 and 35, which play too) ends it
// as a resume does, so a later resume of the running playback is refused
// with its code and sends nothing, and the stall watch counts again: a
// platform silent after the play is a lost link past the bound.
TEST_F(PlaybackControl, PlatformDrivenPlayEndsAPause) {
  handle_qk fd;
  zovsim::PlaybackAccept a;
  a.video_type = 49;
  int conn = accepted(&fd, a);
  struct {
    int code;
    int want;
    int error;  // when refused
    size_t commands;
  } steps[] = {
      {4, 0, QK_ERROR_PARAM, 0},  // runs: nothing to resume
      {3, 1, 0, 1},               // paused by the platform
      {1, 1, 0, 2},               // played: the pause is over
      {4, 0, QK_ERROR_PARAM, 2},  // so nothing to resume
      {3, 1, 0, 3},
      {4, 1, 0, 4},  // resumed
      {4, 0, QK_ERROR_PARAM, 4},
      {3, 1, 0, 5},
      {35, 1, 0, 6},
      {4, 0, QK_ERROR_PARAM, 6},
  };
  for (auto &st : steps) {
    SCOPED_TRACE(st.code);
    client_sdk_playback_control(-1, 1, 0, nullptr);  // leaves 0x01000015, which a refusal must replace
    EXPECT_EQ(client_sdk_playback_control(fd, st.code, 0, nullptr), st.want);
    if (st.want == 0) {
      EXPECT_EQ(client_sdk_get_last_error(), st.error);
    }
    EXPECT_EQ(commands(conn).size(), st.commands);
  }
  client_hardplay_set_timer_period(20);
  EXPECT_TRUE(wait_message(fd, 13, 1, 30000)) << "a played session's stall is not watched";
}

TEST_F(PlaybackControl, GroupsOfSixteenAtMostAndOneGroupPerSession) {
  std::vector<handle_qk> fds;
  std::vector<int> conns;
  for (int i = 0; i < 17; i++) {
    handle_qk fd;
    conns.push_back(accepted(&fd));
    fds.push_back(fd);
    ASSERT_EQ(client_sdk_playback_syngroup_add(0, fd), 1);
  }
  EXPECT_EQ(client_sdk_playback_syngroup_add(0, fds[0]), 1);  // listed once
  EXPECT_EQ(client_sdk_playback_syngroup_add(1, fds[0]), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 0x01000002);
  EXPECT_EQ(client_sdk_playback_syngroup_add(4, fds[0]), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 0x01000002);
  EXPECT_EQ(calls(86).size(), 17u);

  EXPECT_EQ(client_sdk_playback_control(fds[0], 25, 60, nullptr), 0);
  for (int c : conns) EXPECT_TRUE(commands(c).empty());

  ASSERT_EQ(client_sdk_playback_syngroup_delete(0, fds[16]), 1);
  EXPECT_EQ(client_sdk_playback_syngroup_delete(0, fds[16]), 1);  // the group is there, the session no more
  ASSERT_EQ(client_sdk_playback_control(fds[0], 25, 60, nullptr), 1);
  for (int i = 0; i < 16; i++) {
    ASSERT_EQ(commands(conns[size_t(i)]).size(), 1u) << i;
    EXPECT_EQ(commands(conns[size_t(i)])[0].text, control_text(25, 60));
  }
  EXPECT_TRUE(commands(conns[16]).empty());
  tp.reset();
  ASSERT_EQ(client_sdk_playback_control(fds[3], 3, 0, nullptr), 1);
  EXPECT_EQ(calls(9).size(), 16u);  // every member paused
  // The last member out takes the group with it.
  for (int i = 0; i < 16; i++) ASSERT_EQ(client_sdk_playback_syngroup_delete(0, fds[size_t(i)]), 1);
  EXPECT_EQ(client_sdk_playback_syngroup_delete(0, fds[0]), 0);
}

// Code 4 resumes a paused player: on a playback that runs there is nothing
// to resume, and the refusal leaves its code without asking the player; a
// player that refuses a pause or a resume leaves one too.
TEST_F(PlaybackControl, ResumeOfARunningPlaybackIsRefusedWithItsCode) {
  handle_qk fd;
  accepted(&fd);
  tp.reset();
  struct {
    int code;
    intptr_t player_result;
    int want;
    int error;  // when refused
    size_t player_calls;
  } steps[] = {
      {4, 1, 0, QK_ERROR_PARAM, 0},        // runs: nothing to resume
      {3, 1, 1, 0, 1},                     // paused
      {4, 1, 1, 0, 2},                     // resumed
      {4, 1, 0, QK_ERROR_PARAM, 2},        // runs again
      {3, 0, 0, QK_ERROR_NOT_SUPPORT, 3},  // the player refuses the pause
      {4, 1, 0, QK_ERROR_PARAM, 3},        // so nothing is paused
  };
  for (auto &st : steps) {
    SCOPED_TRACE(st.code);
    tp.set_result(9, st.player_result);
    client_sdk_playback_control(-1, 1, 0, nullptr);  // leaves 0x01000015, which the step must replace
    EXPECT_EQ(client_sdk_playback_control(fd, st.code, 0, nullptr), st.want);
    if (st.want == 0) {
      EXPECT_EQ(client_sdk_get_last_error(), st.error);
    }
    EXPECT_EQ(calls(9).size(), st.player_calls);
  }
  tp.set_result(9, 1);
}

TEST_F(PlaybackControl, GroupControlsRacingStopsEndInTime) {
  std::vector<handle_qk> fds;
  for (int i = 0; i < 8; i++) {
    handle_qk fd;
    accepted(&fd);
    fds.push_back(fd);
    ASSERT_EQ(client_sdk_playback_syngroup_add(2, fd), 1);
  }
  answer_with(zovsim::SimAnswer::reply_with(reply("ok"), 2));
  client_sdk_set_conn_time(2000);
  std::atomic<bool> done{false};
  std::thread controller([&] {
    for (int i = 0; i < 40 && !done; i++) {
      client_sdk_playback_control(fds[0], i % 2 ? 3 : 4, 0, nullptr);
      client_sdk_playback_control(fds[0], 25, i, nullptr);
    }
  });
  std::thread stopper([&] {
    for (size_t i = 1; i < fds.size(); i++) {
      EXPECT_EQ(client_sdk_stop_playback(fds[i]), 1);
      os_sleep(3);
    }
  });
  stopper.join();
  auto start = os_time_ms();
  controller.join();
  done = true;
  EXPECT_LT(os_time_ms() - start, 60000);
  EXPECT_EQ(client_sdk_stop_playback(fds[0]), 1);
  EXPECT_TRUE(PlatformSim::wait_until([&] { return tp.alive() == 0; }, 5000));
}

TEST_F(PlaybackControl, HoldReports8000ThenTheQueueCount) {
  handle_qk fd;
  int conn = accepted(&fd);
  sink.hold(true);
  ASSERT_EQ(client_sdk_vod_stream_pause(fd, 1), 1);
  ASSERT_TRUE(PlatformSim::wait_until(
      [&] {
        auto f = server->link(conn).flow;
        return !f.empty() && f.back() == 8000;
      },
      5000));
  ASSERT_TRUE(server->send_data(conn, 1, "one"));
  ASSERT_TRUE(server->send_data(conn, 1, "two"));
  ASSERT_TRUE(PlatformSim::wait_until(
      [&] { return with_object(fd, [](NetHardplay *p) { return hardplay_queue_size(p); }) == 2; }, 5000));
  size_t before = server->link(conn).flow.size();
  ASSERT_TRUE(PlatformSim::wait_until([&] { return server->link(conn).flow.size() > before + 1; }, 5000));
  EXPECT_EQ(server->link(conn).flow.back(), 8000u);
  ASSERT_EQ(client_sdk_vod_stream_pause(fd, 0), 1);
  ASSERT_TRUE(PlatformSim::wait_until(
      [&] {
        auto f = server->link(conn).flow;
        return f.back() == 2;
      },
      5000))
      << ::testing::PrintToString(server->link(conn).flow);
  EXPECT_EQ(client_sdk_vod_stream_pause(-1, 1), 0);
  // Emptying the buffer drops what waits and ignores the next end.
  ASSERT_EQ(client_sdk_free_playback_buf(fd), 1);
  EXPECT_EQ(with_object(fd, [](NetHardplay *p) { return hardplay_queue_size(p); }), 0u);
  EXPECT_EQ(client_sdk_free_playback_buf(-1), 0);
}

}  // namespace
