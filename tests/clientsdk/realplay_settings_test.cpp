// Player settings on live handles against the simulator and the test player:
// the rows with and without a player, settings made before the accept, the
// decode table choosing a player process, picture functions through the
// player, the head callback, the BMP capture and a save fed by the data path.
#include <string.h>

#include <filesystem>
#include <thread>

#include "../zovavi/media_tools.h"
#include "client_media_settings.h"
#include "realplay_fixture.h"
#include "realplay_save.h"

namespace {

using zovsim::LiveAnswer;

LiveAnswer accept_with(uint16_t type, std::string head, int data_count = 0) {
  LiveAnswer a;
  a.video_type = type;
  a.head = std::move(head);
  a.data_count = data_count;
  return a;
}

void yuv_a(const uint8_t *, const uint8_t *, const uint8_t *, int, int, intptr_t usr) {
  LiveLog::get().add({0, 'y', 1, {}, (int)usr});
}
void yuv_b(const uint8_t *, const uint8_t *, const uint8_t *, int, int, intptr_t usr) {
  LiveLog::get().add({0, 'y', 2, {}, (int)usr});
}

class LiveSettings : public LiveVideo {
 protected:
  void SetUp() override {
    LiveVideo::SetUp();
    // The key-frame request of a save waits for a device reply the simulator
    // does not give.
    client_sdk_set_conn_time(100);
  }
  void TearDown() override {
    client_sdk_set_conn_time(10000);
    LiveVideo::TearDown();
  }
  // A live video whose accept has not come: no player yet.
  handle_qk waiting() {
    LiveAnswer later;
    later.kind = LiveAnswer::Kind::silent;
    live->set_answer(later);
    size_t before = live->requests().size();
    handle_qk h = play(window());
    EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->requests().size() == before + 1; }, 10000));
    return h;
  }
  void accept_now(handle_qk h, const LiveAnswer &a) {
    live->send_accept(live->requests().back().conn, a);
    ASSERT_TRUE(accepted(h));
    ASSERT_NE(player_of(h), -1);
  }
  static bool has_slot(const TestPlayer &p, int slot) {
    auto s = slots(p);
    return std::find(s.begin(), s.end(), slot) != s.end();
  }
};

struct Row {
  const char *name;
  std::function<int(handle_qk)> call;
  int without;   // result before the player exists
  int error;     // its error code then (0: none looked at)
  int slot;      // the player member called once there is one
  int with = 1;  // result with the test player
};

std::vector<Row> rows() {
  static client_notify_record notify{(int32_t)sizeof(client_notify_record), (void *)0x40, 4};
  static client_local_osd osd{{1, 2, 3}, "osd"};
  static client_callback_item items[] = {{7, (void *)yuv_a, 1}, {1, nullptr, 2}, {1, (void *)yuv_a, 3}};
  static client_player_rect rect{0, 0, 10, 10};
  return {
      {"draw", [](handle_qk h) { return client_sdk_rigister_draw_func(h, (void *)0x10, 1); }, 1, 0, 2},
      {"draw notify", [](handle_qk h) { return client_sdk_rigister_draw2_func(h, &notify); }, 1, 0, 83},
      {"user-data notify", [](handle_qk h) { return client_sdk_rigister_usrdata_func(h, &notify); }, 1, 0, 83},
      {"draw ex", [](handle_qk h) { return client_sdk_rigister_draw_func_ex(h, (void *)0x11, 2, "cmd", 3); }, 1, 0, 52},
      {"sound on", [](handle_qk h) { return client_sdk_open_sound(h); }, 0, QK_ERROR_PLAYER, 17},
      {"sound off", [](handle_qk h) { return client_sdk_close_sound(h); }, 0, QK_ERROR_PLAYER, 18},
      {"volume", [](handle_qk h) { return client_sdk_volume(h, 30); }, 0, QK_ERROR_PLAYER, 16},
      {"yuv", [](handle_qk h) { return client_sdk_set_yuv_callback(h, yuv_a, 5); }, 0, QK_ERROR_PLAYER, 46},
      {"yuv ex", [](handle_qk h) { return client_sdk_set_yuv_callback_ex(h, yuv_a, 6); }, 0, QK_ERROR_PLAYER, 56},
      {"yuv ex2", [](handle_qk h) { return client_sdk_set_yuv_callback_ex2(h, yuv_a, 7); }, 1, 0, 88},
      {"play mode rule", [](handle_qk h) { return client_sdk_set_play_mode_rule(h, 2); }, 1, 0, 61},
      {"callback v3", [](handle_qk h) { return client_sdk_set_callback_v3(h, items, 3); }, 1, 0, 89},
      {"decrypt key", [](handle_qk h) { return client_sdk_set_video_decrypt_key(h, "k", 1); }, 0, QK_ERROR_BAD_HANDLE,
       50},
      {"get decrypt key",
       [](handle_qk h) {
         char b[8];
         return client_sdk_get_video_decrypt_key(h, b, 8);
       },
       0, QK_ERROR_BAD_HANDLE, 51},
      {"add ezoom",
       [](handle_qk h) {
         int id = 0;
         return client_sdk_add_ezoom(h, 0, &rect, 0, &id);
       },
       0, QK_ERROR_PLAYER, 53},
      {"set ezoom", [](handle_qk h) { return client_sdk_set_ezoom(h, 1, 0, 0, 5, 5); }, 0, QK_ERROR_PLAYER, 54},
      {"remove ezoom", [](handle_qk h) { return client_sdk_remove_ezoom(h, 1); }, 0, QK_ERROR_PLAYER, 55},
      {"video size",
       [](handle_qk h) {
         int w, hh;
         return client_sdk_get_video_size(h, &w, &hh);
       },
       0, QK_ERROR_PLAYER, 41},
      // An in-process player takes no local OSD: refused, but kept.
      {"local osd", [](handle_qk h) { return client_sdk_set_local_osd(h, &osd); }, 1, 0, -1, 0},
  };
}

TEST_F(LiveSettings, RowsWithoutAndWithAPlayer) {
  handle_qk h = waiting();
  netreal *r = rec(h);
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    client_set_error(0);
    EXPECT_EQ(row.call(h), row.without);
    if (row.error) {
      EXPECT_EQ(client_sdk_get_last_error(), row.error);
    }
  }
  // Kept: what the player made later gets. Refused rows kept nothing.
  {
    std::lock_guard<std::mutex> g(r->player_mu);
    EXPECT_EQ(r->draw_func, (void *)0x10);
    EXPECT_EQ(r->draw_notify_func, (void *)0x40);
    EXPECT_EQ(r->usr_notify_func, (void *)0x40);
    EXPECT_EQ(std::string((const char *)r->draw_user_cmd, (size_t)r->draw_user_len), "cmd");
    EXPECT_EQ(r->sound_on, 0);
    EXPECT_EQ(r->volume, 0);
    EXPECT_EQ(r->dec_func, nullptr);
    EXPECT_EQ(r->yuv_ex3_func, yuv_a);
    EXPECT_EQ(r->yuv_v3_func, yuv_a);
    EXPECT_EQ(r->yuv_v3_usr, 3);  // the first usable item
    EXPECT_EQ(r->play_mode_rule, 2);
    EXPECT_EQ(r->local_osd.a, 1);
    EXPECT_STREQ(r->local_osd.text, "osd");
  }
  EXPECT_EQ(client_sdk_get_realplayer(h), -1);

  accept_now(h, accept_with(kType, "hd"));
  EXPECT_EQ(client_sdk_get_realplayer(h), player_of(h));
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    full.reset();
    EXPECT_EQ(row.call(h), row.with);
    if (row.slot >= 0) {
      EXPECT_TRUE(has_slot(full, row.slot));
    }
  }
  // A player that refuses: 0 and the code, nothing changes for the next player.
  full.set_result(2, 0);
  EXPECT_EQ(client_sdk_rigister_draw_func(h, (void *)0x99, 9), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PLAYER);
  EXPECT_EQ(r->draw_func, (void *)0x10);
  // A zoom id of -1 and odd handles.
  EXPECT_EQ(client_sdk_set_ezoom(h, -1, 0, 0, 1, 1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  int type = 0, size = 0;
  EXPECT_EQ(client_sdk_get_video_type(h, &type), 1);
  EXPECT_EQ(type, kType);
  EXPECT_EQ(client_sdk_get_head_size(h, &size), 1);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(client_sdk_get_video_type(h, nullptr), 0);
  for (handle_qk bad : {handle_qk(-1), handle_qk(0), handle_qk(0x7FFFFF)}) {
    client_set_error(0);
    EXPECT_EQ(client_sdk_open_sound(bad), 0);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
    EXPECT_EQ(client_sdk_get_realplayer(bad), -1);
  }
}

TEST_F(LiveSettings, SettingsMadeBeforeTheAcceptReachTheNewPlayer) {
  handle_qk h = waiting();
  ASSERT_EQ(client_sdk_rigister_draw_func(h, (void *)0x10, 77), 1);
  ASSERT_EQ(client_sdk_set_yuv_callback_ex2(h, yuv_a, 5), 1);
  ASSERT_EQ(client_sdk_set_play_mode_rule(h, 3), 1);
  ASSERT_EQ(client_sdk_reg_yuv_callback_ex(h, yuv_a, 1), 1);
  full.reset();
  accept_now(h, accept_with(kType, "hd"));
  auto t = full.trace();
  auto find = [&](int slot) {
    for (auto &c : t)
      if (c.slot == slot) return c;
    ADD_FAILURE() << "slot " << slot << " not called";
    return tp_call{};
  };
  EXPECT_EQ(find(2).args[2], 77);
  EXPECT_EQ(find(88).args[2], 5);
  EXPECT_EQ(find(61).args[1], 3);
  EXPECT_EQ(find(84).args[2], h);  // the dispatcher, with the handle as its value
}

TEST_F(LiveSettings, DecodeTableSendsTypeThreeToAPlayerProcess) {
  ASSERT_EQ(client_player_set_lib(3, variant_path("full").c_str()), 1);
  client_process_decode_info items[] = {{3, 1, 0, 0}, {200, 1, 1, 0}, {-1, 1, 1, 0}};
  ASSERT_EQ(client_sdk_set_process_decode_info(items, 3), 1);
  clientplayer_process_set_wait_ms(kProgramStartMs);
  live->set_answer(accept_with(3, "hd"));
  handle_qk h = play(window());
  ASSERT_TRUE(accepted(h, kProcessAcceptMs));
  cp_player_ref ref(player_of(h), nullptr);
  ASSERT_TRUE(ref);
  EXPECT_TRUE(clientplayer_is_process(ref.player()));
  // Another type stays in the process.
  live->set_answer(accept_with(kType, "hd"));
  handle_qk g = play(window());
  ASSERT_TRUE(accepted(g));
  cp_player_ref other(player_of(g), nullptr);
  ASSERT_TRUE(other);
  EXPECT_FALSE(clientplayer_is_process(other.player()));
}

TEST_F(LiveSettings, PictureFunctionsThroughThePlayer) {
  handle_qk h = waiting();
  ASSERT_EQ(client_sdk_reg_yuv_callback_ex(h, yuv_a, 1), 1);
  accept_now(h, accept_with(kType, "hd"));
  ASSERT_EQ(client_sdk_reg_yuv_callback_ex(h, yuv_b, 2), 1);
  ASSERT_EQ(client_sdk_reg_yuv_callback_ex(h, yuv_a, 3), 1);  // again: new value, same place
  intptr_t obj = player_object(player_of(h));
  auto emit = full.fn<tp_emit_yuv_fn>("tp_emit_yuv");
  LiveLog::get().clear();
  EXPECT_EQ(emit(obj, 4, 2), 1);  // one dispatcher
  auto seen = LiveLog::get().of(0, 'y');
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, 1);
  EXPECT_EQ(seen[0].len, 3);
  EXPECT_EQ(seen[1].type, 2);
  full.reset();
  EXPECT_EQ(client_sdk_unreg_yuv_callback_ex(h, yuv_a), 1);
  EXPECT_EQ(client_sdk_unreg_yuv_callback_ex(h, yuv_b), 1);
  // The last one gone: the dispatcher is taken off the player.
  auto t = full.trace();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back().slot, 84);
  EXPECT_EQ(t.back().args[1], 0);
  LiveLog::get().clear();
  emit(obj, 4, 2);
  EXPECT_TRUE(LiveLog::get().of(0, 'y').empty());
}

// On a video that already plays, the first function installs the dispatcher
// in the player, and the player's answer is the result: nonzero takes it, 0
// refuses it.
TEST_F(LiveSettings, AFirstPictureFunctionOnAPlayingVideoTakesThePlayersAnswer) {
  const struct {
    const char *name;
    intptr_t answer;
    int result, error;
    size_t pictures;
  } cases[] = {
      {"the player takes it", 1, 1, 0, 1},
      {"the player answers another nonzero value", 7, 1, 0, 1},
      {"the player refuses", 0, 0, QK_ERROR_PLAYER, 0},
  };
  auto emit = full.fn<tp_emit_yuv_fn>("tp_emit_yuv");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    live->set_answer(accept_with(kType, "hd"));
    handle_qk h = play(window());
    ASSERT_TRUE(accepted(h));
    ASSERT_NE(player_of(h), -1);
    full.set_result(84, c.answer);
    client_set_error(0);
    EXPECT_EQ(client_sdk_reg_yuv_callback_ex(h, yuv_a, 4), c.result);
    EXPECT_EQ(client_sdk_get_last_error(), c.error);
    full.set_result(84, 1);
    LiveLog::get().clear();
    emit(player_object(player_of(h)), 4, 2);
    EXPECT_EQ(LiveLog::get().of(0, 'y').size(), c.pictures);
    EXPECT_EQ(client_sdk_stop_realplay(h), 1);
  }
}

TEST_F(LiveSettings, HeadCallbackGetsAKnownHeadAtOnce) {
  handle_qk h = waiting();
  ASSERT_EQ(client_sdk_set_h264_callback(h, LiveLog::on_frame, 0), 1);
  EXPECT_EQ(LiveLog::get().count(h, 'h'), 0u);  // no head yet
  accept_now(h, accept_with(kType, "HEADBYTES"));
  LiveLog::get().clear();
  ASSERT_EQ(client_sdk_set_h264_callback_ex(h, LiveLog::on_frame, 0, 1), 1);
  auto got = LiveLog::get().of(h, 'h');
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, CLIENT_H264_HEAD_TYPE);
  EXPECT_EQ(got[0].data, "HEADBYTES");
  EXPECT_EQ(rec(h)->h264_head_sent.load(), 1);
  EXPECT_EQ(rec(h)->h264_mode.load(), 1);
}

// The capture's live video is its own; the test finds its player and makes it
// deliver a picture (Y 0x10, Cb 0x80, Cr 0xF0: R 178, G 0, B 0).
TEST_F(LiveSettings, CaptureWritesTheFirstPictureAsABmp) {
  struct Case {
    int w, h;
    uint32_t room;
    int result;
  } cases[] = {{4, 2, 54 + 24, 1}, {6, 2, 54 + 40, 1}, {6, 2, 54 + 40 - 1, 0}};
  live->set_answer(accept_with(kType, "hd"));
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " room " << c.room);
    std::vector<uint8_t> mem(sizeof(client_pic_info) + c.room + 8, 0xEE);
    auto *pic = reinterpret_cast<client_pic_info *>(mem.data());
    pic->image_len = c.room;
    pic->flag = 0;
    int result = -1;
    std::thread t(
        [&] { result = client_sdk_capture_bmp_ex("dev-1", "u", "p", "client-sup", "sup-live", 9, 9, 3, 0, pic); });
    intptr_t obj = 0;
    ASSERT_TRUE(zovsim::PlatformSim::wait_until(
        [&] {
          for (netreal *r : client_realplay_list().snapshot()) {
            handle_qk p = r->playerfd;
            if (p != -1 && obj == 0) obj = player_object(p);
            client_obj_release(r);
          }
          return obj != 0;
        },
        10000));
    // The capture asked by id, channel 3 (value1), stream 0 (value2).
    EXPECT_EQ(live->requests().back().channel, 3);
    full.fn<tp_emit_yuv_fn>("tp_emit_yuv")(obj, c.w, c.h);
    t.join();
    EXPECT_EQ(result, c.result);
    if (c.result != 1) {
      EXPECT_EQ(pic->flag, 0u);
      continue;
    }
    uint32_t row = (uint32_t)((c.w * 3 + 3) & ~3);
    EXPECT_EQ(pic->flag, 1u);
    EXPECT_EQ(pic->width, (uint32_t)c.w);
    EXPECT_EQ(pic->height, (uint32_t)c.h);
    EXPECT_EQ(pic->image_len, 54 + row * c.h);
    const uint8_t *b = pic->image;
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(b[2], 54 + row * c.h);
    EXPECT_EQ(b[10], 54);
    EXPECT_EQ(b[14], 40);
    EXPECT_EQ(b[18], c.w);
    EXPECT_EQ(b[22], c.h);
    EXPECT_EQ(b[28], 24);
    for (int y = 0; y < c.h; ++y) {
      const uint8_t *px = b + 54 + y * row;
      for (int x = 0; x < c.w; ++x) {
        EXPECT_EQ(px[3 * x], 0);
        EXPECT_EQ(px[3 * x + 1], 0);
        EXPECT_EQ(px[3 * x + 2], 178);
      }
      for (uint32_t k = (uint32_t)c.w * 3; k < row; ++k) EXPECT_EQ(px[k], 0);
    }
    EXPECT_EQ(b[pic->image_len], 0xEE);
    // The capture's video is gone again.
    EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return full.alive() == 0; }, 10000));
  }
  // No picture in time: 0, and the video is closed all the same.
  client_capture_set_wait_ms(100);
  std::vector<uint8_t> mem(sizeof(client_pic_info) + 200);
  auto *pic = reinterpret_cast<client_pic_info *>(mem.data());
  pic->image_len = 200;
  EXPECT_EQ(client_sdk_capture_bmp_ex("dev-1", "u", "p", "client-sup", "sup-live", 0, 0, 3, 0, pic), 0);
  client_capture_set_wait_ms(10000);
  EXPECT_EQ(client_sdk_capture_bmp_ex("dev-1", "u", "p", "client-sup", "sup-live", 0, 0, 3, 0, nullptr), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
}

// A save made before the accept: the head comes with the accept, then every
// package as received, none lost.
TEST_F(LiveSettings, SaveFedByTheDataPath) {
  auto dir = std::filesystem::temp_directory_path() / ("zov-livesave-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "stream.dat").string();
  handle_qk h = waiting();
  ASSERT_EQ(client_sdk_save_realdata(h, file.c_str()), 1);
  LiveAnswer a = accept_with(kType, "HEAD-OF-STREAM", 40);
  a.data_size = 3000;
  accept_now(h, a);
  ASSERT_TRUE(LiveLog::get().wait(h, 'r', 2, 40));
  std::string expect = "HEAD-OF-STREAM";
  for (auto &e : LiveLog::get().of(h, 'r', 2)) expect += e.data;
  int64_t saved = client_sdk_stop_save_realdata_ex(h, 0, 0, nullptr, nullptr);
  EXPECT_EQ(saved, (int64_t)expect.size());
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return zovtest::read_file(file).size() == expect.size(); }, 10000));
  auto got = zovtest::read_file(file);
  EXPECT_EQ(std::string(got.begin(), got.end()), expect);
  std::filesystem::remove_all(dir);
}

}  // namespace
