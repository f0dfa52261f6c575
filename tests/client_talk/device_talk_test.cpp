// Net, video and audio talk against the platform simulator, with the test
// player library in slot 3 for PC audio and the video-talk player.
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "../clientplayer/player_fixture.h"
#include "../clientsdk/client_fixture.h"
#include "client_talk_device.h"

namespace {

struct VoiceLog {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> calls;  // data, attribute type
};
VoiceLog g_voice;

int on_voice(handle_qk, const void *data, int len, int type, intptr_t) {
  std::lock_guard<std::mutex> g(g_voice.mu);
  g_voice.calls.emplace_back(std::string(static_cast<const char *>(data), size_t(len)), type);
  return 1;
}

struct RealLog {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> calls;  // type, data
};
RealLog g_real;

int on_real(handle_qk, int type, const void *data, int len, intptr_t) {
  std::lock_guard<std::mutex> g(g_real.mu);
  g_real.calls.emplace_back(type, std::string(static_cast<const char *>(data), size_t(len)));
  return 1;
}

std::string le32(uint32_t v) {
  return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

std::vector<uint8_t> vec(const std::string &s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

class DeviceTalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(client_sdk_startup(), 1);
    ASSERT_TRUE(sim.start());
    player.reset();
    ASSERT_EQ(client_player_set_lib(3, variant_path("full").c_str()), 1);
    ASSERT_EQ(client_sdk_set_mess_callback(Recorder::callback, reinterpret_cast<intptr_t>(&rec)), 1);
    std::lock_guard<std::mutex> g(g_voice.mu), h(g_real.mu);
    g_voice.calls.clear();
    g_real.calls.clear();
  }
  void TearDown() override {
    for (handle_qk fd : nets) client_sdk_stop_nettalk(fd);
    client_talk_set_timer_period(1000);
    client_talk_set_send_pause_divisor(1);
    sim.stop();
    // The library keeps a callback for the process: a later test's login
    // (this binary run repeated) must not reach this test's recorder.
    static Recorder *const after_the_test = new Recorder;
    client_sdk_set_mess_callback(Recorder::callback, reinterpret_cast<intptr_t>(after_the_test));
  }

  handle_qk start_net(int extra = 0, const char *ip = "127.0.0.1") {
    handle_qk fd = client_sdk_start_nettalk("dev-1", "u", "p", "client-sup", "dev-sup", ip, uint16_t(sim.port()), 1,
                                            extra, on_voice, 0);
    EXPECT_NE(fd, -1);
    nets.push_back(fd);
    return fd;
  }
  int conn_of(uint16_t type, size_t n = 1) {
    EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.resources().accepted(type).size() >= n; }, 5000));
    auto c = sim.resources().accepted(type);
    return c.size() >= n ? c[n - 1] : -1;
  }
  bool wait_msg(handle_qk fd, int msg, size_t n = 1) {
    return zovsim::PlatformSim::wait_until([&] { return count(fd, msg) >= n; }, 5000);
  }
  size_t count(handle_qk fd, int msg) { return rec.count(msg, fd); }
  int64_t pushed_bytes() { return player.fn<tp_pushed_bytes_fn>("tp_pushed_bytes")(); }
  std::vector<tp_call> calls(int slot) {
    std::vector<tp_call> out;
    for (auto &c : player.trace())
      if (c.slot == slot) out.push_back(c);
    return out;
  }
  size_t voices() {
    std::lock_guard<std::mutex> g(g_voice.mu);
    return g_voice.calls.size();
  }

  zovsim::PlatformSim sim;
  Recorder rec;
  TestPlayer player{"full"};
  std::vector<handle_qk> nets;
};

TEST_F(DeviceTalk, NetTalkAnswerAudioBothWaysAndTheOneTalkRule) {
  // Audio type 3 with parameter 0 runs with parameter 1, everywhere.
  sim.resources().set_answer(0x8004, vec(le32(3) + le32(0)));
  handle_qk a = start_net(-1);
  ASSERT_TRUE(wait_msg(a, 19));
  ASSERT_TRUE(wait_msg(a, 20));
  EXPECT_EQ(rec.of(20)[0].data, le32(1));
  int ca = conn_of(0x8004);
  // PC audio opens once message 20 is out: a moment after.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return !calls(43).empty(); }, 5000));
  auto starts = calls(43);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args[0], 1);
  // The first request carries -1 as extra data and the network attribute.
  auto req = sim.resources().requests(0x8004).at(0);
  uint8_t *bytes = req.data();
  zovsim::SimClientTalk unused;
  (void)unused;
  MpPackage p;
  ASSERT_EQ(mp_parase_package(bytes, int(req.size()), &p), 0);
  ASSERT_GE(p.size, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mp_attr_data(p.attr[4])), 4), le32(0xFFFFFFFF));
  EXPECT_EQ(mp_attr_type(p.attr[5]), MP_TYPE_NETWORK);

  // Captured audio reaches the device.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.resources().pushes(0x8004).size() >= 2; }, 5000));
  EXPECT_EQ(sim.resources().pushes(0x8004)[0].size(), 640u);

  // Device audio: the callback gets the attribute's type byte; PC playback takes it.
  sim.send_to(ca, zovsim::ResourceSim::data_package(0, {{MP_TYPE_DATA, "abcd"}}));
  ASSERT_TRUE(wait_msg(a, 69));
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return pushed_bytes() == 4; }, 5000));
  {
    std::lock_guard<std::mutex> g(g_voice.mu);
    ASSERT_EQ(g_voice.calls.size(), 1u);
    EXPECT_EQ(g_voice.calls[0], std::make_pair(std::string("abcd"), int(MP_TYPE_DATA)));
  }
  // An empty attribute with sub byte 0xFF is message 70 and no callback.
  sim.send_to(ca, zovsim::ResourceSim::data_package(0xFF, {{MP_TYPE_DATA, ""}}));
  ASSERT_TRUE(wait_msg(a, 70));
  EXPECT_EQ(voices(), 1u);

  // With a second talk open, device audio is no longer played on the PC.
  handle_qk b = start_net();
  ASSERT_TRUE(wait_msg(b, 20));
  sim.send_to(ca, zovsim::ResourceSim::data_package(0, {{MP_TYPE_DATA, "efgh"}}));
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return voices() == 2; }, 5000));
  EXPECT_EQ(pushed_bytes(), 4);
  EXPECT_EQ(calls(43).size(), 1u) << "PC audio opened once";

  // A refusal: message 21 with the reason, then twelve zero bytes.
  sim.send_to(ca, zovsim::ResourceSim::refuse_package(7));
  ASSERT_TRUE(wait_msg(a, 21));
  EXPECT_EQ(rec.of(21)[0].data, le32(7) + std::string(12, '\0'));
  // The status drops right after the message goes out, on the link's thread.
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_sdk_get_fd_status(a) == 0; }, 5000));

  // PC audio stops with the last talk.
  EXPECT_EQ(client_sdk_stop_nettalk(a), 1);
  EXPECT_EQ(calls(44).size(), 0u);
  EXPECT_EQ(client_sdk_stop_nettalk(b), 1);
  EXPECT_EQ(calls(44).size(), 1u);
  EXPECT_EQ(client_sdk_stop_nettalk(a), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_nettalk_send_data(b, "x", 1), 0);
  nets.clear();
}

TEST_F(DeviceTalk, BadArgumentsAndHandles) {
  std::string id60(60, 'd');
  struct Case {
    const char *dev_id, *client_sup_id, *dev_sup_id, *ip;
  };
  for (Case c : {Case{nullptr, "c", "s", nullptr}, Case{"d", nullptr, "s", nullptr}, Case{"d", "c", nullptr, nullptr},
                 Case{id60.c_str(), "c", "s", nullptr}, Case{"d", id60.c_str(), "s", nullptr},
                 Case{"d", "c", id60.c_str(), nullptr}, Case{"d", "c", "s", "127.000.000.0001"}}) {
    EXPECT_EQ(client_sdk_start_nettalk(c.dev_id, "", "", c.client_sup_id, c.dev_sup_id, c.ip, 1, 1, 0, nullptr, 0), -1);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  }
  client_talk_play_info info{};
  EXPECT_EQ(client_sdk_start_videotalk("d", "", "", "c", "s", nullptr, 1, 1, nullptr, nullptr, 0), -1);
  EXPECT_EQ(client_sdk_start_videotalk("d", "", "", "c", id60.c_str(), nullptr, 1, 1, &info, nullptr, 0), -1);
  for (handle_qk fd : {handle_qk(-1), handle_qk(0), handle_qk(987654)}) {
    EXPECT_EQ(client_sdk_stop_nettalk(fd), 0);
    EXPECT_EQ(client_sdk_stop_videotalk(fd), 0);
    EXPECT_EQ(client_sdk_audiotalk_stop(fd), 0);
    EXPECT_EQ(client_sdk_audiotalk_get_pos(fd), 0);
    EXPECT_EQ(client_sdk_nettalk_send_data(fd, "x", 1), 0);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
    EXPECT_EQ(client_sdk_audiotalk_get_pos(fd), 0);
    EXPECT_EQ(client_sdk_get_last_error(), fd == 987654 ? QK_ERROR_BAD_HANDLE : QK_ERROR_PARAM);
  }
  // A handle of another kind is refused too.
  sim.resources().set_answer(0x8004, {});
  handle_qk n = start_net();
  EXPECT_EQ(client_sdk_stop_videotalk(n), 0);
  EXPECT_EQ(client_sdk_audiotalk_get_pos(n), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
}

TEST_F(DeviceTalk, UnansweredNetTalkIsRequestedAgainWithoutExtraData) {
  sim.resources().set_answer(0x8004, {});
  // Each link lives ten passes: long enough, also on a loaded machine, for
  // its request to reach the platform before the next one replaces it.
  client_talk_set_timer_period(50);
  handle_qk a = start_net(-1);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.resources().requests(0x8004).size() >= 2; }, 30000));
  EXPECT_GE(count(a, 19), 2u);
  auto again = sim.resources().requests(0x8004)[1];
  MpPackage p;
  ASSERT_EQ(mp_parase_package(again.data(), int(again.size()), &p), 0);
  EXPECT_EQ(mp_attr_data_len(p.attr[4]), 0);
}

// A device that falls silent while it holds the talk's link open (a stopped
// process, its socket kept): ten silent passes of the talk timer drop the
// link as lost (message 22), and the talk is requested again as any lost
// one.
TEST_F(DeviceTalk, TalkWhoseDeviceFallsSilentLosesItsLinkAndIsRequestedAgain) {
  sim.resources().set_answer(0x8004, vec(le32(3) + le32(0)));
  sim.resources().set_answer(6, vec(std::string("\x03\x00\x00\x00", 4) + "HEAD1234"));
  client_talk_play_info info{0, 0, 0};
  struct Case {
    const char *name;
    uint16_t type;
    bool hold;  // the device reads nothing more either
  };
  const Case cases[] = {{"net talk, link held unread", 0x8004, true}, {"video talk, reading on", 6, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The real period until the talk stands: a talk not OK yet is asked
    // again after ten passes, which a loaded machine may outlast.
    client_talk_set_timer_period(1000);
    const size_t asked = sim.resources().requests(c.type).size();
    handle_qk t = c.type == 0x8004 ? start_net(-1)
                                   : client_sdk_start_videotalk("dev-1", "", "", "cs", "dev-sup", "127.0.0.1",
                                                                uint16_t(sim.port()), 1, &info, on_real, 5);
    ASSERT_NE(t, -1);
    int conn = conn_of(c.type, asked + 1);
    ASSERT_NE(conn, -1);
    sim.send_to(conn, zovsim::ResourceSim::data_package(0, {{MP_TYPE_DATA, "abcd"}}));
    ASSERT_TRUE(wait_msg(t, 69));
    // Ten passes of silence now take half a second, and a new link lives as
    // long before the next request replaces it.
    client_talk_set_timer_period(50);
    if (c.hold) sim.hold_reading(conn, true);
    EXPECT_TRUE(wait_msg(t, 22));
    if (c.hold) sim.hold_reading(conn, false);
    EXPECT_TRUE(
        zovsim::PlatformSim::wait_until([&] { return sim.resources().requests(c.type).size() >= asked + 2; }, 20000));
    EXPECT_EQ(c.type == 0x8004 ? client_sdk_stop_nettalk(t) : client_sdk_stop_videotalk(t), 1);
  }
}

TEST_F(DeviceTalk, NetTalkByIdCarriesAnEmptyAddress) {
  ASSERT_EQ(client_sdk_add_sup_dev(("dev-sup@127.0.0.1"), sim.port()), 1);
  sim.resources().set_answer(0x8004, {});
  handle_qk a = client_sdk_start_nettalk("dev-1", nullptr, nullptr, "cs", "dev-sup", nullptr, 4321, 1, 0, nullptr, 0);
  ASSERT_NE(a, -1);
  nets.push_back(a);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.resources().requests(0x8004).size() >= 1; }, 5000));
  auto req = sim.resources().requests(0x8004)[0];
  MpPackage p;
  ASSERT_EQ(mp_parase_package(req.data(), int(req.size()), &p), 0);
  ASSERT_EQ(mp_attr_type(p.attr[5]), MP_TYPE_NETWORK);
  const uint8_t *net = mp_attr_data(p.attr[5]);
  EXPECT_EQ(net[0], 0);
}

TEST_F(DeviceTalk, VideoTalkPlaysInItsWindowAndLosesThePlayerAtStop) {
  // Video type 3, then an 8-byte head.
  sim.resources().set_answer(6, vec(std::string("\x03\x00\x00\x00", 4) + "HEAD1234"));
  client_talk_play_info info{0, 0, 77};
  handle_qk v = client_sdk_start_videotalk("dev-1", "", "", "cs", "dev-sup", "127.0.0.1", uint16_t(sim.port()), 1,
                                           &info, on_real, 5);
  ASSERT_NE(v, -1);
  ASSERT_TRUE(wait_msg(v, 120));
  EXPECT_EQ(player.alive(), 1);
  uint8_t head[16];
  auto opens = calls(19);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(player.fn<tp_head_fn>("tp_head")(opens[0].args[0], head, sizeof head), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(head), 8), "HEAD1234");
  auto plays = calls(7);
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].args[1], 77) << "played in the caller's window";
  int c = conn_of(6);
  sim.send_to(c, zovsim::ResourceSim::data_package(0, {{MP_TYPE_DATA, "frame"}}));
  ASSERT_TRUE(wait_msg(v, 69));
  ASSERT_TRUE(zovsim::PlatformSim::wait_until(
      [&] {
        std::lock_guard<std::mutex> g(g_real.mu);
        return g_real.calls.size() >= 2;
      },
      5000));
  {
    std::lock_guard<std::mutex> g(g_real.mu);
    EXPECT_EQ(g_real.calls[0], std::make_pair(1, std::string("HEAD1234")));
    EXPECT_EQ(g_real.calls[1], std::make_pair(2, std::string("frame")));
  }
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return !calls(20).empty(); }, 5000));
  EXPECT_EQ(calls(20).size(), 1u);
  EXPECT_EQ(client_sdk_stop_videotalk(v), 1);
  EXPECT_EQ(player.alive(), 0);
}

TEST_F(DeviceTalk, VideoTalkAnswerOfAWrongLengthIsIgnored) {
  for (std::string answer : {std::string(2, '\0'), std::string(4 + 513, 'h')}) {
    sim.resources().set_answer(6, vec(answer));
    client_talk_play_info info{0, 0, 0};
    handle_qk v = client_sdk_start_videotalk("dev-1", "", "", "cs", "dev-sup", "127.0.0.1", uint16_t(sim.port()), 1,
                                             &info, on_real, 5);
    ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.resources().requests(6).size() >= 1; }, 5000));
    usleep(50 * 1000);  // the answer's way back; nothing may come of it
    EXPECT_EQ(count(v, 120), 0u);
    EXPECT_EQ(client_sdk_stop_videotalk(v), 1);
    sim.stop();
    ASSERT_TRUE(sim.start());
  }
}

class AudioTalkTest : public DeviceTalk {
 protected:
  void SetUp() override {
    DeviceTalk::SetUp();
    snprintf(path, sizeof path, "/tmp/talk_audio_%d.pcm", int(getpid()));
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < 640 * 3 + 100; i++) f.put(char(i % 251));
  }
  void TearDown() override {
    DeviceTalk::TearDown();
    unlink(path);
  }
  handle_qk start_audio(const char *file) {
    return client_sdk_audiotalk_start("dev-1", "", "", "cs", "dev-sup", "127.0.0.1", uint16_t(sim.port()), 1, -1, file);
  }
  char path[64];
};

TEST_F(AudioTalkTest, StreamsTheFileInPiecesAndReportsThePosition) {
  client_talk_set_send_pause_divisor(40);
  sim.resources().set_answer(0x8015, vec(le32(0) + le32(0)));
  handle_qk a = start_audio(path);
  ASSERT_NE(a, -1);
  ASSERT_TRUE(wait_msg(a, 219));
  ASSERT_TRUE(wait_msg(a, 220));
  ASSERT_TRUE(wait_msg(a, 200));
  auto pushes = sim.resources().pushes(0x8015);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.resources().pushes(0x8015).size() == 4; }, 5000));
  pushes = sim.resources().pushes(0x8015);
  EXPECT_EQ(pushes[0].size(), 640u);
  EXPECT_EQ(pushes[3].size(), 100u);
  EXPECT_EQ(pushes[3][0], char((640 * 3) % 251));
  // The request's extra data is the file size.
  auto req = sim.resources().requests(0x8015).at(0);
  MpPackage p;
  ASSERT_EQ(mp_parase_package(req.data(), int(req.size()), &p), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mp_attr_data(p.attr[4])), 4), le32(640 * 3 + 100));

  int c = conn_of(0x8015);
  struct Pos {
    uint32_t sent;
    int read;
  };
  for (Pos pos : {Pos{55, 55}, Pos{100, 100}, Pos{250, 100}, Pos{0xFFFFFFFF, 100}, Pos{0, 0}}) {
    sim.send_to(c, zovsim::ResourceSim::data_package(0, {{MP_TYPE_DATA, ""}, {MP_TYPE_INT, le32(pos.sent)}}));
    EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_sdk_audiotalk_get_pos(a) == pos.read; }, 5000))
        << pos.sent;
  }
  EXPECT_EQ(client_sdk_audiotalk_stop(a), 1);
  EXPECT_EQ(client_sdk_audiotalk_stop(a), 0);
}

TEST_F(AudioTalkTest, BadStartsAndALostLink) {
  EXPECT_EQ(start_audio(nullptr), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(start_audio("/nonexistent/file.pcm"), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
  EXPECT_EQ(client_sdk_audiotalk_start("dev-1", "", "", "cs", "dev-sup", nullptr, 1, 1, -1, path), -1)
      << "the address is required";
  // Unanswered, then the link drops: message 222.
  sim.resources().set_answer(0x8015, {});
  handle_qk a = start_audio(path);
  int c = -1;
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.resources().requests(0x8015).size() >= 1; }, 5000));
  ASSERT_TRUE(wait_msg(a, 219));
  sim.drop_all();
  (void)c;
  ASSERT_TRUE(wait_msg(a, 222));
  EXPECT_EQ(client_sdk_audiotalk_send_data(a, "x", 1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_LINK);
  EXPECT_EQ(client_sdk_audiotalk_stop(a), 1);
}

std::atomic<handle_qk> g_stop_from_message{-1};
std::atomic<int> g_stopped_in_message{-1};
std::atomic<int> g_end_messages{0};

int stop_on_200(handle_qk fd, int msg, void *, int, intptr_t) {
  if (msg == 200 && fd == g_stop_from_message) {
    g_end_messages++;
    g_stopped_in_message = client_sdk_audiotalk_stop(fd);
  }
  return 1;
}

TEST_F(AudioTalkTest, StopFromInsideTheEndMessageAndARepeatedAnswer) {
  // Paced slowly enough that the link is still open when the test looks for
  // it: the whole file is only four blocks.
  client_talk_set_send_pause_divisor(4);
  sim.resources().set_answer(0x8015, vec(le32(0) + le32(0)));
  g_end_messages = 0;  // the binary run repeated, a run before counted some
  g_stopped_in_message = -1;
  handle_qk a = start_audio(path);
  ASSERT_NE(a, -1);
  g_stop_from_message = a;
  ASSERT_EQ(client_sdk_set_mess_callback_ex(a, stop_on_200, 0), 1);
  int c = conn_of(0x8015);
  // A second answer starts no second sending thread.
  sim.send_to(c, []() {
    uint8_t buf[64];
    MpPackage out;
    mp_build_package(buf, sizeof buf, MP_CODE_GET_RES, 0, 128, &out);
    std::string d = le32(0) + le32(0);
    mp_add_attr(&out, MP_TYPE_DATA, d.data(), int(d.size()));
    return std::vector<uint8_t>(out.head, out.head + mp_get_length(&out));
  }());
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([] { return g_stopped_in_message != -1; }, 5000));
  EXPECT_EQ(g_stopped_in_message, 1);
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return sim.resources().pushes(0x8015).size() == 4; }, 5000));
  EXPECT_EQ(g_end_messages, 1);
  EXPECT_EQ(client_sdk_audiotalk_stop(a), 0);
}

TEST_F(DeviceTalk, StopsRaceIncomingAudio) {
  sim.resources().set_answer(0x8004, vec(le32(3) + le32(1)));
  int last = -1;
  for (int round = 0; round < 5; round++) {
    handle_qk a = start_net();
    ASSERT_TRUE(wait_msg(a, 20));
    int c = -1;
    ASSERT_TRUE(zovsim::PlatformSim::wait_until(
        [&] {
          for (int id : sim.resources().accepted(0x8004))
            if (id > last) c = id;
          return c != -1;
        },
        5000));
    last = c;
    std::thread feed([&] {
      for (int i = 0; i < 200; i++) sim.send_to(c, zovsim::ResourceSim::data_package(0, {{MP_TYPE_DATA, "pcm!"}}));
    });
    usleep(1000);
    EXPECT_EQ(client_sdk_stop_nettalk(a), 1);
    feed.join();
    nets.clear();
  }
}

}  // namespace
