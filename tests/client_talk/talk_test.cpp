// A talk between this library and clients played by the platform simulator.
#include <atomic>
#include <functional>
#include <thread>

#include "../clientplayer/player_fixture.h"
#include "talk_fixture.h"

namespace {

TEST_F(TalkTest, RecordsAgainstStateAndMessages) {
  // Asked by peer-b; a second asker is told busy and the application hears nothing.
  from("peer-b", CLIENT_TALK_REQUEST);
  ASSERT_TRUE(rec.wait(CLIENT_TALK_REQUEST, 1, 5000));
  from("peer-c", CLIENT_TALK_REQUEST);
  ASSERT_TRUE(wait_sent("peer-c", CLIENT_TALK_BUSY));
  EXPECT_EQ(sent_to("peer-c", CLIENT_TALK_BUSY)[0].local_client_id, me);
  EXPECT_EQ(rec.count(CLIENT_TALK_REQUEST), 1u);

  // Accepting someone else sends nothing.
  EXPECT_EQ(client_sdk_accept_client_talk(login, "peer-c"), 0);
  EXPECT_EQ(client_sdk_reject_client_talk(login, "peer-c"), 0);
  EXPECT_EQ(client_sdk_accept_client_talk(login, nullptr), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_accept_client_talk(12345, "peer-b"), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  ASSERT_EQ(client_sdk_accept_client_talk(login, "peer-b"), 1);
  ASSERT_TRUE(wait_sent("peer-b", CLIENT_TALK_ACCEPT));
  EXPECT_EQ(sent_to("peer-c", CLIENT_TALK_ACCEPT).size(), 0u);

  // A third client cannot start the talk, end it or feed it audio.
  from("peer-c", CLIENT_TALK_STARTED);
  from("peer-c", CLIENT_TALK_END);
  from("peer-c", CLIENT_TALK_END_NO_REPLY);
  from("peer-b", CLIENT_TALK_STARTED);
  ASSERT_TRUE(rec.wait(CLIENT_TALK_STARTED, 1, 5000));
  EXPECT_EQ(rec.count(CLIENT_TALK_STARTED), 1u);
  EXPECT_EQ(rec.count(CLIENT_TALK_END), 0u);
  EXPECT_EQ(wavesim::running_in(), 1);

  std::string pcm(640, '\x01');
  from("peer-c", CLIENT_TALK_DATA, nullptr, pcm);
  from("peer-b", CLIENT_TALK_DATA, nullptr, pcm);
  ASSERT_TRUE(rec.wait(CLIENT_TALK_DATA, 1, 5000));
  EXPECT_EQ(rec.count(CLIENT_TALK_DATA), 1u);
  // Played once, raised by the default factor 2.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([] { return wavesim::played().size() >= 1; }, 5000));
  auto played = wavesim::played();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0][0], '\x02');

  // A talk ended without a reply while talking reaches the application as 1915.
  from("peer-b", CLIENT_TALK_END_NO_REPLY);
  ASSERT_TRUE(rec.wait(CLIENT_TALK_END, 1, 5000));
  EXPECT_EQ(rec.count(CLIENT_TALK_END_NO_REPLY), 0u);
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([] { return wavesim::running_in() == 0; }, 5000));
  EXPECT_EQ(client_sdk_client_talk_control(login, 5), 0);
}

TEST_F(TalkTest, RequesterSideAndRejectBusyTable) {
  struct Case {
    uint32_t answer;
    int msg;
  };
  for (Case c : {Case{CLIENT_TALK_REJECT, CLIENT_TALK_REJECT}, Case{CLIENT_TALK_BUSY, CLIENT_TALK_BUSY}}) {
    ASSERT_EQ(client_sdk_start_client_talk(login, "Desk", "127.0.0.1", "peer-b"), 1);
    EXPECT_EQ(client_sdk_start_client_talk(login, "Desk", "127.0.0.1", "peer-b"), 0) << "one talk at a time";
    from("peer-c", c.answer);  // not the one asked: ignored
    from("peer-b", c.answer);
    ASSERT_TRUE(rec.wait(c.msg, 1, 5000)) << c.msg;
    EXPECT_EQ(rec.count(c.msg), 1u);
  }
  ASSERT_EQ(client_sdk_start_client_talk(login, "Desk", "127.0.0.1", "peer-b"), 1);
  ASSERT_TRUE(wait_sent("peer-b", CLIENT_TALK_REQUEST, 3));
  auto req = sim.client_talks().back();
  ASSERT_EQ(req.record.size(), 200u);
  EXPECT_STREQ(reinterpret_cast<const char *>(req.record.data() + 124), "Desk");
  EXPECT_STREQ(reinterpret_cast<const char *>(req.record.data() + 184), "127.0.0.1");
  from("peer-b", CLIENT_TALK_ACCEPT);
  ASSERT_TRUE(wait_sent("peer-b", CLIENT_TALK_STARTED));
  ASSERT_TRUE(rec.wait(CLIENT_TALK_ACCEPT, 1, 5000));
  EXPECT_EQ(wavesim::running_in(), 1);
  ASSERT_EQ(client_sdk_stop_client_talk(login), 1);
  EXPECT_TRUE(wait_sent("peer-b", CLIENT_TALK_END));
  EXPECT_EQ(wavesim::running_in(), 0);
  EXPECT_EQ(client_sdk_stop_client_talk(login), 1) << "no talk is not an error";
  EXPECT_EQ(client_sdk_stop_client_talk(-1), 0);
}

TEST_F(TalkTest, ControlValues) {
  talking_with_b();
  ASSERT_EQ(client_sdk_client_talk_control(login, 5), 1);
  ASSERT_TRUE(wait_sent("peer-b", CLIENT_TALK_KEEPALIVE));
  EXPECT_STREQ(sent_to("peer-b", CLIENT_TALK_KEEPALIVE)[0].param, "5");
  ASSERT_EQ(client_sdk_client_talk_control(login, 1000), 1);
  // Received audio is now raised by 5.
  from("peer-b", CLIENT_TALK_DATA, nullptr, std::string("\x01\x00\x01\x00", 4));
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([] { return wavesim::played().size() >= 1; }, 5000));
  EXPECT_EQ(wavesim::played()[0], std::string(std::string("\x05\x00\x05\x00", 4)));
  EXPECT_EQ(sent_to("peer-b", CLIENT_TALK_KEEPALIVE).size(), 1u) << "1000 sends nothing";
}

TEST_F(TalkTest, CapturedAudioGoesToThePeerAndKeepaliveFollowsSilence) {
  client_login_set_timer_period(20);
  std::string block(640, '\x03');
  wavesim::set_capture_blocks({block, block});
  talking_with_b();
  ASSERT_TRUE(wait_sent("peer-b", CLIENT_TALK_DATA, 2));
  auto audio = sent_to("peer-b", CLIENT_TALK_DATA);
  ASSERT_EQ(audio[0].audio_len, 640);
  // Ten silent ticks bring a keepalive with an empty parameter.
  ASSERT_TRUE(wait_sent("peer-b", CLIENT_TALK_KEEPALIVE, 1, 5000));
  EXPECT_STREQ(sent_to("peer-b", CLIENT_TALK_KEEPALIVE)[0].param, "");
}

// The other client sends a keepalive every ten silent passes: one that is
// heard no more for 30 passes (it, or the platform between, stopped while
// the links stay open) ends the talk as a lost link does, with 1915; a
// keepalive of its own keeps the talk going.
TEST_F(TalkTest, TalkWhoseOtherClientFallsSilentEndsWith1915) {
  client_login_set_timer_period(20);
  talking_with_b();
  // Heard again within every 30 passes: the talk stands.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(wait_sent("peer-b", CLIENT_TALK_KEEPALIVE, size_t(i + 1), 5000));
    from("peer-b", CLIENT_TALK_KEEPALIVE);
  }
  EXPECT_EQ(rec.count(CLIENT_TALK_END), 0u);
  sim.set_stall(true);  // the platform stops: nothing comes any more
  ASSERT_TRUE(rec.wait(CLIENT_TALK_END, 1, 10000));
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([] { return wavesim::running_in() == 0; }, 5000));
  EXPECT_EQ(client_sdk_client_talk_control(login, 5), 0) << "no talk any more";
  sim.set_stall(false);
}

// The login timer runs fast only until the lost login is requested again.
TEST_F(TalkTest, LostLinkEndsTheTalkWith1915AndLogoutLeavesNoTalk) {
  talking_with_b();
  const login_pace::Linking before = login_pace::linking(rec, {login});
  client_login_set_timer_period(100);
  sim.drop_all();
  ASSERT_TRUE(rec.wait(CLIENT_TALK_END, 1, 5000));
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([] { return wavesim::running_in() == 0; }, 5000));
  EXPECT_EQ(client_sdk_client_talk_control(login, 5), 0);

  // A talk held by a login that logs out is gone with it.
  ASSERT_TRUE(login_pace::requested_again(rec, before));
  ASSERT_TRUE(logged_in(login));
  from("peer-b", CLIENT_TALK_REQUEST);
  ASSERT_TRUE(rec.wait(CLIENT_TALK_REQUEST, 2, 5000));
  ASSERT_EQ(client_sdk_accept_client_talk(login, "peer-b"), 1);
  from("peer-b", CLIENT_TALK_STARTED);
  ASSERT_TRUE(rec.wait(CLIENT_TALK_STARTED, 2, 5000));
  ASSERT_EQ(client_sdk_logout(login), 1);
  login = -1;
  EXPECT_EQ(wavesim::running_in(), 0);
  login = log_in();
  ASSERT_TRUE(logged_in(login));
  // Nothing is held any more: a new request is heard, not answered busy.
  from("peer-c", CLIENT_TALK_REQUEST);
  ASSERT_TRUE(rec.wait(CLIENT_TALK_REQUEST, 3, 5000));
  EXPECT_EQ(sent_to("peer-c", CLIENT_TALK_BUSY).size(), 0u);
}

// The asked side is in the requested state too, but only the asker takes an
// accept: a peer that asks and then accepts its own request must not start a
// talk here, neither on a fresh library nor after an earlier talk. Every way
// a talk ends shuts its microphone, so nothing leaks into the next one.
TEST_F(TalkTest, AnAcceptFromTheAskerStartsNothingOnTheAskedSide) {
  std::string block(640, '\x07');
  auto end_by_peer = [&] {
    size_t ended = rec.count(CLIENT_TALK_END);
    from("peer-b", CLIENT_TALK_END);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_END, ended + 1, 5000));
  };
  auto end_here = [&] { ASSERT_EQ(client_sdk_stop_client_talk(login), 1); };
  auto end_no_reply = [&] {
    size_t ended = rec.count(CLIENT_TALK_END);
    from("peer-b", CLIENT_TALK_END_NO_REPLY);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_END, ended + 1, 5000));
  };
  struct Case {
    const char *name;
    std::function<void()> end;  // how an earlier, accepted talk ended; none
  } cases[] = {
      {"fresh", nullptr},
      {"ended by the peer", end_by_peer},
      {"stopped here", end_here},
      {"ended without a reply", end_no_reply},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    wavesim::set_capture_blocks({});  // the earlier talk's microphone is quiet
    if (c.end) {
      talking_with_b();
      c.end();
    }
    ASSERT_TRUE(zovsim::PlatformSim::wait_until([] { return wavesim::running_in() == 0; }, 5000));
    size_t asked = rec.count(CLIENT_TALK_REQUEST), accepts = rec.count(CLIENT_TALK_ACCEPT);
    size_t keepalives = rec.count(CLIENT_TALK_KEEPALIVE), started = rec.count(CLIENT_TALK_STARTED);
    size_t sent_started = sent_to("peer-b", CLIENT_TALK_STARTED).size();
    size_t sent_audio = sent_to("peer-b", CLIENT_TALK_DATA).size();
    wavesim::set_capture_blocks({block, block});
    from("peer-b", CLIENT_TALK_REQUEST);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_REQUEST, asked + 1, 5000));
    from("peer-b", CLIENT_TALK_ACCEPT);
    // A keepalive behind it on the same link tells when the accept was seen.
    from("peer-b", CLIENT_TALK_KEEPALIVE);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_KEEPALIVE, keepalives + 1, 5000));
    EXPECT_EQ(rec.count(CLIENT_TALK_ACCEPT), accepts);
    EXPECT_EQ(sent_to("peer-b", CLIENT_TALK_STARTED).size(), sent_started) << "no 1914";
    EXPECT_EQ(wavesim::running_in(), 0) << "no capture";
    EXPECT_EQ(sent_to("peer-b", CLIENT_TALK_DATA).size(), sent_audio) << "no microphone to the peer";
    // The request still waits for the application's answer; accepted without
    // opening the microphone, it stays shut.
    ASSERT_EQ(client_sdk_accept_client_talk_ex(login, "peer-b", nullptr, 0), 1);
    from("peer-b", CLIENT_TALK_STARTED);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_STARTED, started + 1, 5000));
    EXPECT_EQ(wavesim::running_in(), 1);
    EXPECT_EQ(audio_sent_after_capture("peer-b"), sent_audio);
    ASSERT_EQ(client_sdk_stop_client_talk(login), 1);
  }
}

// 1913 and 1914 reach the application only when they move the talk: a start
// before any accept, a second start, or a reject of a running talk is
// dropped. An asker that gives up (1913 or 1917) before this side answered
// takes its request with it, so the next asker is heard, not told busy.
TEST_F(TalkTest, RecordsThatChangeNothingReachNoOne) {
  // The peer's keepalive behind a record on the same link tells it was seen.
  auto seen = [&](const char *who) {
    size_t k = rec.count(CLIENT_TALK_KEEPALIVE);
    from(who, CLIENT_TALK_KEEPALIVE);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_KEEPALIVE, k + 1, 5000));
  };
  from("peer-b", CLIENT_TALK_REQUEST);
  ASSERT_TRUE(rec.wait(CLIENT_TALK_REQUEST, 1, 5000));
  from("peer-b", CLIENT_TALK_STARTED);
  seen("peer-b");
  EXPECT_EQ(rec.count(CLIENT_TALK_STARTED), 0u) << "started before any accept";
  EXPECT_EQ(wavesim::running_in(), 0);

  struct Withdraw {
    const char *asker, *next;
    uint32_t type;
  };
  for (Withdraw w :
       {Withdraw{"peer-b", "peer-c", CLIENT_TALK_REJECT}, Withdraw{"peer-c", "peer-d", CLIENT_TALK_END_NO_REPLY}}) {
    SCOPED_TRACE(w.type);
    size_t asked = rec.count(CLIENT_TALK_REQUEST);
    from(w.asker, w.type);
    ASSERT_TRUE(rec.wait(w.type, 1, 5000));
    EXPECT_EQ(client_sdk_accept_client_talk(login, w.asker), 0) << "nothing left to accept";
    from(w.next, CLIENT_TALK_REQUEST);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_REQUEST, asked + 1, 5000));
    EXPECT_TRUE(sent_to(w.next, CLIENT_TALK_BUSY).empty());
  }
  EXPECT_TRUE(sent_to("peer-c", CLIENT_TALK_BUSY).empty());

  ASSERT_EQ(client_sdk_accept_client_talk(login, "peer-d"), 1);
  from("peer-d", CLIENT_TALK_STARTED);
  ASSERT_TRUE(rec.wait(CLIENT_TALK_STARTED, 1, 5000));
  EXPECT_EQ(wavesim::running_in(), 1);
  from("peer-d", CLIENT_TALK_STARTED);
  from("peer-d", CLIENT_TALK_REJECT);
  seen("peer-d");
  EXPECT_EQ(rec.count(CLIENT_TALK_STARTED), 1u) << "a second start";
  EXPECT_EQ(rec.count(CLIENT_TALK_REJECT), 1u) << "a reject of a running talk";
  EXPECT_EQ(wavesim::running_in(), 1);
  EXPECT_EQ(client_sdk_client_talk_control(login, 1000), 1) << "still talking";
  ASSERT_EQ(client_sdk_stop_client_talk(login), 1);

  // With no talk at all, a reject is no news either.
  from("peer-d", CLIENT_TALK_REJECT);
  from("peer-d", CLIENT_TALK_REQUEST);
  ASSERT_TRUE(rec.wait(CLIENT_TALK_REQUEST, 4, 5000));
  EXPECT_EQ(rec.count(CLIENT_TALK_REJECT), 1u);
}

// A peer that answers as soon as the record reaches it: its accept (asked
// from here) or its start (accepted here) may come back before the send
// that caused it has returned, and must find the talk already set up.
TEST_F(TalkTest, APeerThatAnswersAtOnceIsNotMissed) {
  sim.set_client_talk_answer([](const zovsim::SimClientTalk &t) {
    client_talk_record_view v;
    if (!client_talk_parse_record(t.record.data(), int(t.record.size()), &v)) return std::vector<uint8_t>();
    if (v.type == CLIENT_TALK_REQUEST) return client_talk_control_record(CLIENT_TALK_ACCEPT, t.to.c_str(), nullptr);
    if (v.type == CLIENT_TALK_ACCEPT) return client_talk_control_record(CLIENT_TALK_STARTED, t.to.c_str(), nullptr);
    return std::vector<uint8_t>();
  });
  for (size_t round = 1; round <= 30; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(client_sdk_start_client_talk(login, "Desk", "127.0.0.1", "peer-f"), 1);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_ACCEPT, round, 5000)) << "the accept was dropped";
    ASSERT_TRUE(wait_sent("peer-f", CLIENT_TALK_STARTED, round));
    EXPECT_EQ(wavesim::running_in(), 1);
    ASSERT_EQ(client_sdk_stop_client_talk(login), 1);

    from("peer-g", CLIENT_TALK_REQUEST);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_REQUEST, round, 5000));
    ASSERT_EQ(client_sdk_accept_client_talk(login, "peer-g"), 1);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_STARTED, round, 5000)) << "the start was dropped";
    EXPECT_EQ(wavesim::running_in(), 1);
    ASSERT_EQ(client_sdk_stop_client_talk(login), 1);
  }
}

// The raise and the send flag are set under the talk's lock together with the
// check that the talk is still there: a control racing the talk's end leaves
// nothing behind for the next talk.
TEST_F(TalkTest, ControlRacingTheTalksEndLeavesTheNextTalkSilent) {
  std::string block(640, '\x05');
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    size_t ended = rec.count(CLIENT_TALK_END);
    talking_with_b();
    std::atomic<bool> go{true};
    std::thread control([&] {
      while (go) client_sdk_client_talk_control(login, 1000);
    });
    from("peer-b", CLIENT_TALK_END);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_END, ended + 1, 5000));
    go = false;
    control.join();
    EXPECT_EQ(client_sdk_client_talk_control(login, 1000), 0) << "no talk to control";
    // The next talk is accepted without opening the microphone.
    size_t sent_audio = sent_to("peer-c", CLIENT_TALK_DATA).size();
    wavesim::set_capture_blocks({block});
    talking_with("peer-c", true);
    ASSERT_EQ(audio_sent_after_capture("peer-c"), sent_audio);
    ASSERT_EQ(client_sdk_stop_client_talk(login), 1);
  }
}

TEST_F(TalkTest, StopRacesIncomingAudio) {
  for (int round = 0; round < 5; round++) {
    from("peer-b", CLIENT_TALK_REQUEST);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_REQUEST, size_t(round + 1), 5000));
    ASSERT_EQ(client_sdk_accept_client_talk(login, "peer-b"), 1);
    from("peer-b", CLIENT_TALK_STARTED);
    ASSERT_TRUE(rec.wait(CLIENT_TALK_STARTED, size_t(round + 1), 5000));
    for (int i = 0; i < 20; i++) from("peer-b", CLIENT_TALK_DATA, nullptr, std::string(640, '\x01'));
    ASSERT_EQ(client_sdk_stop_client_talk(login), 1);
  }
}

}  // namespace

namespace {

struct Fallback {
  std::mutex mu;
  std::vector<std::string> data;
};
Fallback g_fallback;

int on_talk_data(intptr_t a, int type, const void *data, int len, intptr_t user) {
  std::lock_guard<std::mutex> g(g_fallback.mu);
  if (a == 0 && type == 2 && user == 9) g_fallback.data.emplace_back(static_cast<const char *>(data), size_t(len));
  return 1;
}

TEST_F(TalkTest, WithoutPcPlaybackReceivedAudioGoesToAPlayerInTheGivenWindow) {
  TestPlayer player("full");
  player.reset();
  ASSERT_EQ(client_player_set_lib(3, variant_path("full").c_str()), 1);
  wavesim::refuse_push(true);
  {
    std::lock_guard<std::mutex> g(g_fallback.mu);
    g_fallback.data.clear();  // the binary run repeated, a run before left some
  }
  const uint32_t play_info[3] = {0, 0, 55};
  ASSERT_EQ(client_sdk_start_client_talk_ex(login, "Desk", "127.0.0.1", "peer-b", play_info, on_talk_data, 9), 1);
  from("peer-b", CLIENT_TALK_ACCEPT);
  ASSERT_TRUE(rec.wait(CLIENT_TALK_ACCEPT, 1, 5000));
  std::string first(100, '\x01'), second(10, '\x02');
  from("peer-b", CLIENT_TALK_DATA, nullptr, first);
  from("peer-b", CLIENT_TALK_DATA, nullptr, second);
  ASSERT_TRUE(rec.wait(CLIENT_TALK_DATA, 2, 5000));
  // The first block's head (88 bytes at most) opens the stream; later blocks
  // go to the player and the data callback.
  std::vector<tp_call> opens, plays;
  for (auto &c : player.trace()) {
    if (c.slot == 19) opens.push_back(c);
    if (c.slot == 7) plays.push_back(c);
  }
  ASSERT_EQ(opens.size(), 1u);
  uint8_t head[128];
  EXPECT_EQ(player.fn<tp_head_fn>("tp_head")(opens[0].args[0], head, sizeof head), 88);
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].args[1], 55);
  EXPECT_EQ(player.fn<tp_input_bytes_fn>("tp_input_bytes")(opens[0].args[0]), 10);
  {
    std::lock_guard<std::mutex> g(g_fallback.mu);
    ASSERT_EQ(g_fallback.data.size(), 1u);
    EXPECT_EQ(g_fallback.data[0], std::string(10, '\x04')) << "raised by 2";
  }
  // The player ends with the talk.
  EXPECT_EQ(player.alive(), 1);
  from("peer-b", CLIENT_TALK_END);
  ASSERT_TRUE(rec.wait(CLIENT_TALK_END, 1, 5000));
  EXPECT_EQ(player.alive(), 0);
}

}  // namespace
