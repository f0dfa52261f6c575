// Player settings on playback handles: kept before the stream starts and
// handed to the player the accept makes; the process-decode table; the head
// of the stream callback given exactly once.
#include <string.h>

#include "client_player_settings.h"
#include "playback_fixture.h"

namespace {

using zovsim::PlatformSim;

// Two separate functions let the test tell which of the two ways of setting a picture function
// reached the player.
void yuv_a(const uint8_t *, const uint8_t *, const uint8_t *, int, int, intptr_t) {}
void yuv_b(const uint8_t *, const uint8_t *, const uint8_t *, int, int, intptr_t) {}

// Collects what the stream callback delivers. usr carries the address of the collector, and the
// lock lets the test read while frames are still arriving.
struct Frames {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> got;
  static int callback(handle_qk, int type, const uint8_t *data, int len, intptr_t usr) {
    auto *f = reinterpret_cast<Frames *>(usr);
    std::lock_guard<std::mutex> g(f->mu);
    // Null data or a length of 0 or less is kept as an empty string, so the call itself is still
    // recorded.
    f->got.push_back({type, std::string(reinterpret_cast<const char *>(data), data && len > 0 ? size_t(len) : 0)});
    return 0;
  }
  // Returns a copy, so the caller can walk it without holding the lock.
  std::vector<std::pair<int, std::string>> all() {
    std::lock_guard<std::mutex> g(mu);
    return got;
  }
};

class PlaybackSettings : public PlaybackTest {
 protected:
  // The decode table is set without a handle and so is not tied to one playback. It is put back
  // here so that a row set by one test does not reach the next.
  void TearDown() override {
    client_process_decode_info none{0, 0, 0, 0};
    client_sdk_set_process_decode_info(&none, 1);
    PlaybackTest::TearDown();
  }
  // Opens a playback the server does not answer, so the test decides when the accept goes out. n
  // is the number of the link, counted from 1 within the test. The check is an EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  int open_silent(handle_qk *fd, int n) {
    server->set_answer(zovsim::PlaybackSim::Answer::silent);
    file_info f = recording();
    *fd = by_time(f);
    EXPECT_NE(*fd, -1);
    return link_of(n).conn;
  }
};

TEST_F(PlaybackSettings, KeptBeforeTheStreamAndHandedToItsPlayer) {
  // The order matters: all settings are made while no player exists, then the accept is sent, and
  // only then are the player's calls examined.
  handle_qk fd;
  int conn = open_silent(&fd, 1);
  int draw = 0;
  // The record starts with its own size.
  client_notify_record notify{int32_t(sizeof(client_notify_record)), &draw, 7};
  EXPECT_EQ(client_sdk_rigister_draw_func(fd, &draw, 5), 1);
  EXPECT_EQ(client_sdk_rigister_draw2_func(fd, &notify), 1);
  EXPECT_EQ(client_sdk_open_sound(fd), 1);
  EXPECT_EQ(client_sdk_volume(fd, 33), 1);
  EXPECT_EQ(client_sdk_set_yuv_callback_ex(fd, yuv_a, 9), 1);
  EXPECT_EQ(client_sdk_set_play_mode_rule(fd, 2), 1);
  EXPECT_EQ(client_sdk_reg_yuv_callback_ex(fd, yuv_b, 3), 1);
  EXPECT_TRUE(tp.trace().empty());  // no player yet, none called
  ASSERT_TRUE(server->send_accept(conn, zovsim::PlaybackAccept{}));
  ASSERT_TRUE(wait_message(fd, 11));
  handle_qk player = client_sdk_get_playbackplayer(fd);
  ASSERT_NE(player, -1);
  // The player's calls carry this object, not the handle the SDK gives out.
  intptr_t obj = player_object(player);
  struct Want {
    int slot;
    intptr_t arg1;
  } wants[] = {
      {2, reinterpret_cast<intptr_t>(&draw)},   // draw function
      {17, obj},                                // sound on (its first argument is the player)
      {16, obj},                                // volume
      {56, reinterpret_cast<intptr_t>(yuv_a)},  // picture callback (ex)
      {61, obj},                                // play-mode rule
      {84, 0},                                  // the dispatcher of the registered functions
      {83, obj},                                // draw notify
  };
  for (auto &w : wants) {
    SCOPED_TRACE(w.slot);
    auto c = calls(w.slot);
    // Exactly one call each: a setting that is lost and a setting that is handed over twice both
    // fail.
    ASSERT_EQ(c.size(), 1u);
    // arg1 is compared for the two function slots only. The values given to 16, 61, 84 and 83 are
    // checked after the loop.
    if (w.slot == 2 || w.slot == 56) {
      EXPECT_EQ(c[0].args[1], w.arg1);
    }
  }
  EXPECT_EQ(calls(16)[0].args[1], 33);
  EXPECT_EQ(calls(61)[0].args[1], 2);
  // The dispatcher is given the playback's handle as its third argument.
  EXPECT_EQ(calls(84)[0].args[2], fd);
  EXPECT_EQ(calls(83)[0].args[1], 5);
  int type = -1, size = -1;
  EXPECT_EQ(client_sdk_get_video_type(fd, &type), 1);
  EXPECT_EQ(client_sdk_get_head_size(fd, &size), 1);
  // The type and size are those of a default PlaybackAccept; the head test below sees the same 40
  // bytes.
  EXPECT_EQ(type, 11);
  EXPECT_EQ(size, 40);
}

// A playback that already plays reads the player's answer to the dispatcher
// as a live video does: nonzero takes it, 0 refuses it.
TEST_F(PlaybackSettings, AFirstPictureFunctionOnAPlayingPlaybackTakesThePlayersAnswer) {
  const struct {
    const char *name;
    intptr_t answer;
    int result, error;
  } cases[] = {
      {"the player takes it", 1, 1, 0},
      {"the player refuses", 0, 0, QK_ERROR_PLAYER},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    handle_qk fd;
    // Earlier playbacks stay in opened, so the next link's number is one more than their count.
    int conn = open_silent(&fd, int(opened.size()) + 1);
    ASSERT_TRUE(server->send_accept(conn, zovsim::PlaybackAccept{}));
    ASSERT_TRUE(wait_message(fd, 11));
    ASSERT_NE(client_sdk_get_playbackplayer(fd), -1);
    // The answer is set once the player exists and before the function is registered, which is the
    // call that reads it.
    tp.set_result(84, c.answer);
    client_set_error(0);
    EXPECT_EQ(client_sdk_reg_yuv_callback_ex(fd, yuv_b, 3), c.result);
    EXPECT_EQ(client_sdk_get_last_error(), c.error);
    // Goes back to accepting, so a refusal does not carry over to a later registration.
    tp.set_result(84, 1);
  }
}

TEST_F(PlaybackSettings, DecodeTableChoosesAPlayerProcess) {
  // The row is for type 11, the type a default accept reports. Its third field switches the choice
  // on, and the same row with 0 there switches it off again below.
  client_process_decode_info items[] = {{11, 0, 1, 0}};
  ASSERT_EQ(client_sdk_set_process_decode_info(items, 1), 1);
  handle_qk fd;
  int conn = open_silent(&fd, 1);
  ASSERT_TRUE(server->send_accept(conn, zovsim::PlaybackAccept{}));
  ASSERT_TRUE(wait_message(fd, 11));
  // The player layer makes it in the process when no player process serves
  // it; a player asked for as a process player carries its slot as type.
  EXPECT_EQ(uint32_t(client_player_get_type(client_sdk_get_playbackplayer(fd))) & ~CLIENT_PLAYER_PROCESS_BIT, 11u);
  // Only a playback opened after this change is checked: it gets the plain player type, where the
  // first one carried 11.
  client_process_decode_info none{11, 0, 0, 0};
  ASSERT_EQ(client_sdk_set_process_decode_info(&none, 1), 1);
  handle_qk plain;
  conn = open_silent(&plain, 2);
  ASSERT_TRUE(server->send_accept(conn, zovsim::PlaybackAccept{}));
  ASSERT_TRUE(wait_message(plain, 11));
  EXPECT_EQ(client_player_get_type(client_sdk_get_playbackplayer(plain)), TP_OWN_TYPE);
}

TEST_F(PlaybackSettings, StreamHeadIsGivenExactlyOnce) {
  struct Case {
    const char *name;
    bool callback_first;  // the head callback is set before the head-and-data callback
  } cases[] = {{"head callback after the head-and-data callback", false}, {"head callback first", true}};
  // Both orders run because the head can be owed to the frame callback at either point, and
  // neither order may lose it or give it twice.
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    handle_qk fd;
    int conn = open_silent(&fd, ++n);
    ASSERT_TRUE(server->send_accept(conn, zovsim::PlaybackAccept{}));
    ASSERT_TRUE(wait_message(fd, 11));
    Frames frames;
    Sink hd;
    if (c.callback_first) {
      ASSERT_EQ(client_sdk_set_h264_callback(fd, Frames::callback, reinterpret_cast<intptr_t>(&frames)), 1);
      ASSERT_EQ(client_sdk_set_hplaydata_callback(fd, Sink::callback, hd.usr()), 1);
    } else {
      ASSERT_EQ(client_sdk_set_hplaydata_callback(fd, Sink::callback, hd.usr()), 1);
      ASSERT_EQ(client_sdk_set_h264_callback(fd, Frames::callback, reinterpret_cast<intptr_t>(&frames)), 1);
    }
    // Two frames are sent, and the wait is for the second, so a head repeated before either frame
    // would already be in the list.
    ASSERT_TRUE(server->send_data(conn, 1, "frame-1"));
    ASSERT_TRUE(server->send_data(conn, 1, "frame-2"));
    ASSERT_TRUE(PlatformSim::wait_until(
        [&] {
          auto g = frames.all();
          // The empty check has to come first, as back() on an empty vector is undefined.
          return !g.empty() && g.back().second == "frame-2";
        },
        5000));
    int heads = 0;
    // Type 0xFFEE marks the head among the delivered entries.
    for (auto &[type, data] : frames.all())
      if (type == 0xFFEE) {
        heads++;
        EXPECT_EQ(data, std::string(40, 'H'));
      }
    EXPECT_EQ(heads, 1);
    // The head has to come before the first frame, not merely be present.
    EXPECT_EQ(frames.all().front().first, 0xFFEE);
  }
}

}  // namespace
