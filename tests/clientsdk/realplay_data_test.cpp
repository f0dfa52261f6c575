// The data path of a live video: callback order and bytes, frame callbacks
// (split frames, mode 1, type 17), input buffering with a refusing player,
// and stops that race packages on media threads.
#include <string.h>

#include <random>
#include <thread>

#include "realplay_fixture.h"

namespace {

using zovsim::LiveAnswer;

// A frame of the stream: header, video bytes.
std::string frame(uint8_t type, uint32_t no, const std::string &video) {
  stream_frame_header h{};
  h.magic = STREAM_FRAME_MAGIC;
  h.frame_size = uint32_t(STREAM_FRAME_HEADER_LEN + video.size());
  h.frame_type = type;
  h.frame_no = no;
  h.video_len = uint32_t(video.size());
  uint8_t b[STREAM_FRAME_HEADER_LEN];
  stream_frame_header_write(&h, b);
  return std::string(reinterpret_cast<char *>(b), sizeof b) + video;
}

class LiveData : public LiveVideo {
 protected:
  // A live video that was accepted with head and is waiting for data; conn
  // is its link at the simulator.
  handle_qk open(const std::string &head, client_realplay_info info = window()) {
    LiveAnswer a;
    a.video_type = kType;
    a.head = head;
    live->set_answer(a);
    size_t before = live->confirmed().size();
    handle_qk h = play(info);
    EXPECT_TRUE(accepted(h));
    EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->confirmed().size() > before; }, 10000));
    conn = live->confirmed().back();
    return h;
  }
  void set_frames(handle_qk h, int mode) {
    netreal *r = rec(h);
    r->h264_mode = mode;
    r->h264_func = LiveLog::on_frame;
  }
  int conn = 0;
};

TEST_F(LiveData, CallbacksInOrderWithTheBytesSent) {
  handle_qk h = open("HEAD");
  set_frames(h, 0);
  ASSERT_TRUE(live->send_data(conn, "first"));
  ASSERT_TRUE(live->send_data(conn, "second!"));
  ASSERT_TRUE(LiveLog::get().wait(h, 'h', 17, 2));
  std::vector<LiveEvent> ev = LiveLog::get().all(h);
  std::vector<std::string> seq;
  for (auto &e : ev)
    if (!(e.what == 'm' && e.type == 108))
      seq.push_back(std::string(1, e.what) + std::to_string(e.type) + ":" + e.data);
  std::vector<std::string> want = {
      "m6:", "r1:HEAD", "m7:", "m69:", "r2:first", "h17:first", "r2:second!", "h17:second!"};
  EXPECT_EQ(seq, want);
  // The player comes last in the data path.
  auto bytes = full.fn<tp_input_bytes_fn>("tp_input_bytes");
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return bytes(player_object(player_of(h))) == 12; }, 10000));
  // An empty data attribute is dropped.
  ASSERT_TRUE(live->send_data(conn, ""));
  ASSERT_TRUE(live->send_data(conn, "x"));
  ASSERT_TRUE(LiveLog::get().wait(h, 'r', 2, 3));
  EXPECT_EQ(LiveLog::get().of(h, 'r', 2).back().data, "x");
  // A late realdata callback gets the head at once.
  EXPECT_EQ(client_sdk_set_realdata_callback(h, LiveLog::on_realdata, 0), 1);
  EXPECT_EQ(LiveLog::get().count(h, 'r', 1), 2u);
}

TEST_F(LiveData, SplitFramesWinOverModeOne) {
  std::string head(88, '\0');
  head[6] = 21;  // frame type 21: the stream carries frame headers
  std::string f1 = frame(0, 1, "KEYFRAME"), f2 = frame(1, 2, "P");
  std::string all = f1 + f2;
  for (int mode : {FRAME_DELIVER_SPLIT, FRAME_DELIVER_PIECES}) {
    SCOPED_TRACE(mode);
    handle_qk h = open(head);
    set_frames(h, mode);
    EXPECT_EQ(rec(h)->split_frames.load(), 1);
    // Cut across packages.
    ASSERT_TRUE(live->send_data(conn, all.substr(0, 20)));
    ASSERT_TRUE(live->send_data(conn, all.substr(20)));
    ASSERT_TRUE(LiveLog::get().wait(h, 'r', 2, 2));
    // Split: the video of each frame; pieces: each frame's mark (its type,
    // no data, its size), then its bytes as type 255. Never the seconds
    // marks of mode 1.
    const char *want =
        mode == FRAME_DELIVER_SPLIT ? "65518:88;0:8;1:1;" : "65518:88;0:40;255:32;255:8;1:33;255:32;255:1;";
    std::string joined;
    ASSERT_TRUE(zovsim::PlatformSim::wait_until(
        [&] {
          joined.clear();
          for (auto &e : LiveLog::get().of(h, 'h'))
            joined += std::to_string(e.type) + ":" + std::to_string(e.len) + ";";
          return joined == want;
        },
        10000))
        << joined;
    EXPECT_EQ(LiveLog::get().of(h, 'h')[0].data, head);
    client_sdk_stop_realplay(h);
  }
}

TEST_F(LiveData, ModeOneMarksSecondsAroundEachPackage) {
  handle_qk h = open("hd");
  set_frames(h, 1);
  ASSERT_TRUE(live->send_data(conn, "aa"));
  ASSERT_TRUE(live->send_data(conn, "bbb"));
  ASSERT_TRUE(LiveLog::get().wait(h, 'h', 0xFF, 2));
  std::vector<LiveEvent> ev = LiveLog::get().of(h, 'h');
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].type, 0xFFEE);
  EXPECT_EQ(ev[1].type, 0);  // the first package starts a second
  EXPECT_EQ(ev[1].len, 2);
  EXPECT_EQ(ev[1].data, "");
  EXPECT_EQ(ev[2].type, 0xFF);
  EXPECT_EQ(ev[2].data, "aa");
  EXPECT_TRUE(ev[3].type == 0 || ev[3].type == 1);
  EXPECT_EQ(ev[3].len, 3);
  EXPECT_EQ(ev[4].data, "bbb");
}

TEST_F(LiveData, InputListHoldsUpTo10001PackagesThenDropsThenFlushesInOrder) {
  handle_qk h = open("hd");
  ASSERT_EQ(client_sdk_enable_realplay_buf(h, 1, 0), 1);
  full.set_result(20, 0);  // the player refuses input
  const int sent = 10010;
  for (int i = 0; i < sent; i++) {
    std::string d(size_t(1 + i % 200), char('a' + i % 26));
    memcpy(d.data(), &i, std::min<size_t>(4, d.size()));
    ASSERT_TRUE(live->send_data(conn, std::string(std::to_string(i)) + "|" + d));
  }
  ASSERT_TRUE(LiveLog::get().wait(h, 'r', 2, size_t(sent), 60000));
  {
    std::lock_guard<std::mutex> g(rec(h)->input_mu);
    EXPECT_EQ(rec(h)->ls_input.size(), size_t(REALPLAY_INPUT_MAX + 1));
  }
  full.reset();  // accepts from now on
  ASSERT_TRUE(zovsim::PlatformSim::wait_until(
      [&] {
        std::lock_guard<std::mutex> g(rec(h)->input_mu);
        return rec(h)->ls_input.empty();
      },
      20000));
  // The input timer handed the kept packages over in arrival order.
  std::vector<tp_call> t = full.trace();
  std::vector<LiveEvent> raw = LiveLog::get().of(h, 'r', 2);
  ASSERT_EQ(t.size(), size_t(REALPLAY_INPUT_MAX + 1));
  for (size_t i = 0; i < t.size(); i++) {
    ASSERT_EQ(t[i].slot, 20);
    ASSERT_EQ(t[i].args[2], raw[i].len) << i;
  }
  // And new packages pass through the list at once.
  ASSERT_TRUE(live->send_data(conn, "tail"));
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return full.trace().size() == t.size() + 1; }, 10000));
}

// Many live videos stream as fast as they are read while the application
// stops them at random points, some from inside their own callbacks.
int stop_self(handle_qk fd, int type, const void *, int, intptr_t usr) {
  if (type == 2 && usr != 0 && (reinterpret_cast<std::atomic<int> *>(usr))->fetch_add(1) == 20)
    client_sdk_stop_realplay(fd);
  return 1;
}

TEST_F(LiveData, StopsRaceOnMediaThreads) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 4; round++) {
    LiveAnswer a;
    a.video_type = kType;
    a.head = "hd";
    a.data_count = 400;
    a.data_size = 2000;
    live->set_answer(a);
    std::vector<handle_qk> hs;
    std::atomic<int> counted{0};
    for (int i = 0; i < 12; i++) {
      client_realplay_info info = window(i, 0);
      handle_qk h = client_sdk_realplay6_ex("dev", "u", "p", "c", "d", "127.0.0.1", uint16_t(sim.port()), &info,
                                            i % 3 == 0 ? stop_self : LiveLog::on_realdata,
                                            i % 3 == 0 ? reinterpret_cast<intptr_t>(&counted) : 0, 0, 0, 1, 0);
      ASSERT_NE(h, -1);
      if (i % 2) client_sdk_enable_realplay_buf(h, 1, 0);
      if (i % 4 == 1) set_frames(h, 1);
      hs.push_back(h);
    }
    for (handle_qk h : hs) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      client_sdk_stop_realplay(h);
    }
    EXPECT_EQ(client_realplay_list().size(), 0u);
  }
  EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return full.alive() == 0; }, 10000));
}

}  // namespace
