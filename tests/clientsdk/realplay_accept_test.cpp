// Accepts of a live link: attribute lengths, player types and where the
// player runs, the order of its setup, the decrypt key, refusals, a failed
// play and its retry, and a stream played end to end.
#include <string.h>

#include <filesystem>

#include "realplay_fixture.h"

namespace {

using zovsim::LiveAnswer;

LiveAnswer accept_with(uint16_t type, uint16_t sub, std::string head, std::string key = "") {
  LiveAnswer a;
  a.video_type = type;
  a.sub_type = sub;
  a.head = std::move(head);
  a.key = std::move(key);
  return a;
}

TEST_F(LiveVideo, AcceptAttributeLengthsAndPlayerTypes) {
  struct Row {
    const char *name;
    LiveAnswer answer;
    bool played;       // message 7 and a player
    int full_players;  // players alive in the full library afterwards
    int min_players;
    int head_size;
  };
  std::string h512(512, 'H');
  LiveAnswer len7;
  len7.raw = std::string("\x05\x00\x00", 3);  // attribute length 7
  LiveAnswer len521;
  len521.raw = std::string("\x05\x00\x00\x00", 4) + std::string(513, 'h');
  const Row rows[] = {
      {"length 8, empty head", accept_with(kType, 0, ""), true, 1, 0, 0},
      {"length 520", accept_with(kType, 0, h512), true, 1, 0, 512},
      {"length 7", len7, false, 0, 0, -1},
      {"length 521", len521, false, 0, 0, -1},
      {"type 80 sub 3 plays on 83", accept_with(80, 3, "hd"), true, 0, 1, 2},
      {"type 80 sub 0xFFFF plays on 80", accept_with(80, 0xFFFF, "hd"), true, 1, 0, 2},
      {"type 80 sub 0 plays on 80", accept_with(80, 0, "hd"), true, 1, 0, 2},
  };
  // What reached the simulator on one link. Each row looks at its own link
  // only: what the row before sent on its link may still be arriving.
  auto commands_on = [&](int conn) {
    std::vector<zovsim::LiveCommand> out;
    for (auto &c : live->commands())
      if (c.conn == conn) out.push_back(c);
    return out;
  };
  auto confirmed_on = [&](int conn) {
    std::vector<int> all = live->confirmed();
    return std::count(all.begin(), all.end(), conn);
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    live->set_answer(row.answer);
    size_t requests = live->requests().size();
    handle_qk h = play(window());
    ASSERT_NE(h, -1);
    ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->requests().size() == requests + 1; }, 10000));
    int conn = live->requests().back().conn;
    if (row.played) {
      ASSERT_TRUE(accepted(h));
      EXPECT_EQ(rec(h)->file_head_size.load(), row.head_size);
      EXPECT_NE(player_of(h), -1);
      ASSERT_EQ(LiveLog::get().count(h, 'r', 1), 1u);
      EXPECT_EQ(LiveLog::get().of(h, 'r', 1)[0].len, row.head_size);
      EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return confirmed_on(conn) == 1; }, 10000));
      // The accept's key-frame request follows its confirmation.
      ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return !commands_on(conn).empty(); }, 10000));
      EXPECT_NE(commands_on(conn)[0].text.find("make_key_frame"), std::string::npos);
    } else {
      // Nothing follows a bad accept. The link's packages are handled in
      // order, so data sent after the accept, once seen, shows the accept
      // handled; and a command sent after that reaches the simulator behind
      // anything the client sent in answer to the accept.
      ASSERT_TRUE(live->send_data(conn, "after the accept"));
      ASSERT_TRUE(LiveLog::get().wait(h, 'm', 69, 1));
      ASSERT_TRUE(
          zovsim::PlatformSim::wait_until([&] { return client_sdk_enable_front_supplement(h, 1) == 1; }, 10000));
      ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return !commands_on(conn).empty(); }, 10000));
      std::vector<zovsim::LiveCommand> sent = commands_on(conn);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_NE(sent[0].text.find("front_supplement"), std::string::npos);
      EXPECT_EQ(LiveLog::get().count(h, 'm', 7), 0u);
      EXPECT_EQ(player_of(h), -1);
      EXPECT_EQ(confirmed_on(conn), 0);
    }
    EXPECT_EQ(full.alive(), row.full_players);
    EXPECT_EQ(min.alive(), row.min_players);
    EXPECT_EQ(client_sdk_stop_realplay(h), 1);
    EXPECT_EQ(full.alive() + min.alive(), 0);
  }
}

TEST_F(LiveVideo, SetupOrderAppliesEveryKeptSetting) {
  LiveAnswer later;
  later.kind = LiveAnswer::Kind::silent;
  live->set_answer(later);
  handle_qk h = play(window());
  ASSERT_NE(h, -1);
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->requests().size() == 1; }, 10000));
  netreal *r = rec(h);
  {
    // The settings the player exports keep on the record before a player
    // exists.
    std::lock_guard<std::mutex> g(r->player_mu);
    r->draw_func = reinterpret_cast<void *>(0x10);
    r->throw_b_frame = 2;
    r->buf_num = 6;
    r->dec_func = reinterpret_cast<client_player_yuv_func>(0x20);
    r->sound_on = 1;
    r->volume = 40;
    r->play_mode_rule = 1;
    r->draw_notify_func = reinterpret_cast<void *>(0x30);
    r->display_face[0] = 1;
    r->display_face[1] = 2;
  }
  live->send_accept(live->requests()[0].conn, accept_with(kType, 0, "head", "0123456789abcdef0123456789abcde"));
  ASSERT_TRUE(accepted(h));
  // set_opt, draw, throw B, open, display buffers, display device, play,
  // yuv, sound, volume, play mode, draw notify, decrypt key, display face.
  std::vector<int> expect = {90, 2, 35, 19, 34, 47, 7, 46, 17, 16, 61, 83, 50, 91};
  std::vector<int> got = slots(full);
  got.erase(std::remove(got.begin(), got.end(), 20), got.end());
  EXPECT_EQ(got, expect);
  auto t = full.trace();
  EXPECT_EQ(t[0].args[1], 0);  // option 0: is_decode
  EXPECT_EQ(t[6].args[1], 0x1234);
  std::vector<LiveEvent> raw = LiveLog::get().of(h, 'r');
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].type, 3);  // the key first, without its last byte
  EXPECT_EQ(raw[0].data, "0123456789abcdef0123456789abcde");
  EXPECT_EQ(raw[1].type, 1);
  EXPECT_EQ(raw[1].data, "head");
  // Get-resource, then the key-frame request.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->commands().size() == 1; }, 10000));
  EXPECT_NE(live->commands()[0].text.find("make_key_frame"), std::string::npos);
}

TEST_F(LiveVideo, KeyGoesToTheApplicationEvenWithoutAPlayer) {
  live->set_answer(accept_with(kType, 0, "hd", "k"));
  client_realplay_info info{1, 0, 0};
  handle_qk h = play(info);
  ASSERT_TRUE(accepted(h));
  EXPECT_EQ(player_of(h), -1);
  EXPECT_EQ(full.alive(), 0);
  ASSERT_EQ(LiveLog::get().count(h, 'r', 3), 1u);
  EXPECT_EQ(LiveLog::get().of(h, 'r', 3)[0].data, "k");
}

TEST_F(LiveVideo, RefusalGivesMessage8WithTheReason) {
  LiveAnswer a;
  a.kind = LiveAnswer::Kind::refuse;
  a.reason = 0x11223344;
  live->set_answer(a);
  handle_qk h = play(window());
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', 8, 1));
  std::string rec8 = LiveLog::get().of(h, 'm', 8)[0].data;
  ASSERT_EQ(rec8.size(), 16u);
  EXPECT_EQ(rec8, std::string("\x44\x33\x22\x11", 4) + std::string(12, '\0'));
  EXPECT_EQ(client_sdk_get_fd_status(h), 0);
}

TEST_F(LiveVideo, FailedPlayOfATableTypeIsRetriedOnceInAProcessPlayer) {
  // No program: process players fall back to in-process ones, whose play
  // the test refuses.
  clientplayer_process_set_program("/nonexistent/zovplayer");
  clientplayer_process_set_wait_ms(300);
  client_decode_table_set({kType, 1, 0, 0});
  full.set_result(7, 0);
  live->set_answer(accept_with(kType, 0, "hd"));
  handle_qk h = play(window());
  ASSERT_TRUE(accepted(h));
  std::vector<int> got = slots(full);
  EXPECT_EQ(std::count(got.begin(), got.end(), 7), 2);  // play, then once more
  EXPECT_EQ(std::count(got.begin(), got.end(), 19), 2);
  EXPECT_EQ(std::count(got.begin(), got.end(), 1), 1);  // the first player destroyed
  EXPECT_EQ(full.alive(), 1);

  // Without the table entry a failed play is only logged.
  client_decode_table_clear();
  full.reset();
  full.set_result(7, 0);
  handle_qk g = play(window());
  ASSERT_TRUE(accepted(g));
  got = slots(full);
  EXPECT_EQ(std::count(got.begin(), got.end(), 7), 1);
}

TEST_F(LiveVideo, PlaysEndToEndInProcessAndInAPlayerProcess) {
  char dir[] = "/tmp/zovlive-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Remove {
    const char *dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};
  std::string trace = std::string(dir) + "/trace";
  setenv("TEST_PLAYER_TRACE", trace.c_str(), 1);
  clientplayer_process_set_wait_ms(kProgramStartMs);
  // The player library writes its calls to the trace file, in this process
  // and in the player program alike; slot 20 is input.
  auto inputs = [&] {
    FILE *f = fopen(trace.c_str(), "r");
    int n = 0;
    char line[512];
    while (f && fgets(line, sizeof line, f))
      if (strncmp(line, "20 ", 3) == 0) n++;
    if (f) fclose(f);
    return n;
  };
  for (int process : {0, 1}) {
    SCOPED_TRACE(process);
    int base = inputs();
    LiveAnswer a = accept_with(kType, 0, "hd");
    a.data_count = 50;
    a.data_size = 4000;
    live->set_answer(a);
    handle_qk h = play(window(), 0, process);
    ASSERT_TRUE(accepted(h, kProcessAcceptMs));
    ASSERT_TRUE(LiveLog::get().wait(h, 'r', 2, 50));
    EXPECT_EQ(LiveLog::get().count(h, 'm', 69), 1u);
    EXPECT_EQ(client_sdk_get_fd_status(h), CLIENT_NET_STATUS_OK);
    handle_qk p = player_of(h);
    {
      cp_player_ref ref(p, nullptr);
      ASSERT_TRUE(ref);
      EXPECT_EQ(clientplayer_is_process(ref.player()), process == 1);
    }
    if (!process) {
      auto bytes = full.fn<tp_input_bytes_fn>("tp_input_bytes");
      // The application's data callback for a package may run before the
      // player took it.
      zovsim::PlatformSim::wait_until([&] { return bytes(player_object(p)) >= 50 * 4000; }, 10000);
      EXPECT_EQ(bytes(player_object(p)), 50 * 4000);
    } else {
      EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return inputs() >= base + 50; }, 10000)) << inputs();
    }
    EXPECT_EQ(client_sdk_stop_realplay(h), 1);
  }
  unsetenv("TEST_PLAYER_TRACE");
}

}  // namespace

namespace {

TEST_F(LiveVideo, SettingsExportsKeepOrPassToThePlayer) {
  zovsim::LiveAnswer later;
  later.kind = zovsim::LiveAnswer::Kind::silent;
  live->set_answer(later);
  handle_qk h = play(window());
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->requests().size() == 1; }, 10000));
  // Before a player: kept.
  EXPECT_EQ(client_sdk_throw_b_frame(h, 3), 1);
  EXPECT_EQ(client_sdk_set_player_buf(h, 9), 1);
  EXPECT_EQ(client_sdk_set_display_face(h, 4, 5), 1);
  EXPECT_EQ(client_sdk_capture_bmp(h, "/tmp/x.bmp"), 0);  // no player to capture from
  EXPECT_EQ(client_sdk_capture_bmp(h, nullptr), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  live->send_accept(live->requests()[0].conn, accept_with(kType, 0, "hd"));
  ASSERT_TRUE(accepted(h));
  auto t = full.trace();
  auto find = [&](int slot) -> const tp_call * {
    for (auto &c : t)
      if (c.slot == slot) return &c;
    return nullptr;
  };
  ASSERT_NE(find(35), nullptr);
  EXPECT_EQ(find(35)->args[1], 3);
  ASSERT_NE(find(34), nullptr);
  EXPECT_EQ(find(34)->args[1], 9);
  ASSERT_NE(find(91), nullptr);
  EXPECT_EQ(find(91)->args[1], 4);
  EXPECT_EQ(find(91)->args[2], 5);
  // With a player: passed on; a refusal is reported.
  full.reset();
  EXPECT_EQ(client_sdk_throw_b_frame(h, 1), 1);
  full.set_result(35, 0);
  EXPECT_EQ(client_sdk_throw_b_frame(h, 2), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 0x01000016);
  EXPECT_EQ(rec(h)->throw_b_frame, 1);
  EXPECT_EQ(client_sdk_capture_bmp(h, "/tmp/x.bmp"), 1);
  EXPECT_EQ(client_sdk_set_display_face(h, 6, 7), 1);
  EXPECT_EQ(client_sdk_enable_realplay_buf(-1, 1, 0), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
}

}  // namespace
