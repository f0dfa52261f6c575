// Saving a live video that the simulator streams, to a file on a device that
// takes no byte (/dev/full): the stream file, the AVI conversion and the
// audio-only file each report the failure once, nothing claims the save went
// well, and the video plays on.
#include <unistd.h>

#include <filesystem>

#include "../zovavi/media_tools.h"
#include "client_realplay_save.h"
#include "realplay_fixture.h"
#include "realplay_save.h"
#include "zovavi_beside.h"

namespace {

using zovsim::LiveAnswer;

constexpr int kAudioType = 3;  // a video type whose audio may be saved alone

uint32_t u32_at(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(s[at + size_t(i)]);
  return v;
}

class LiveSaveFull : public LiveVideo {
 protected:
  static void SetUpTestSuite() { link_zovavi_beside_tests(); }
  void SetUp() override {
    LiveVideo::SetUp();
    ASSERT_EQ(client_player_set_lib(kAudioType, variant_path("full").c_str()), 1);
    dir = std::filesystem::temp_directory_path() / ("zov-livefull-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    units = zovtest::make_h264(dir.string(), 20, 96, 64, 10);
    ASSERT_EQ(units.size(), 20u) << "ffmpeg with libx264 is needed (scripts/deps.d/avi.txt)";
  }
  void TearDown() override {
    LiveVideo::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Accepted with the record head, its link at the simulator in conn.
  handle_qk open() {
    LiveAnswer a;
    a.video_type = kAudioType;
    a.head = std::string(88, '\0');
    a.head[0] = 'Q';
    a.head[6] = 21;  // H.264
    live->set_answer(a);
    size_t before = live->confirmed().size();
    handle_qk h = play(window());
    EXPECT_TRUE(accepted(h));
    EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return live->confirmed().size() > before; }, 10000));
    conn = live->confirmed().back();
    return h;
  }
  // Pictures with sound, back to back, in packages of 1000 bytes; rounds
  // times over, so that more than a write buffer goes out.
  void stream(int rounds) {
    std::string s;
    for (size_t i = 0; i < units.size(); ++i) {
      auto f = zovtest::stream_frame(units[i].data, units[i].key, uint32_t(i) * 40, uint32_t(i), 1, 320);
      s.append(f.begin(), f.end());
    }
    for (int r = 0; r < rounds; ++r)
      for (size_t i = 0; i < s.size(); i += 1000) ASSERT_TRUE(live->send_data(conn, s.substr(i, 1000)));
  }
  std::string full_device(const std::string &name) {
    std::string file = (dir / name).string();
    std::filesystem::create_symlink("/dev/full", file);
    return file;
  }
  static size_t closed_messages(const std::string &file) {
    size_t n = 0;
    for (auto &e : LiveLog::get().of(0, 'm', REALPLAY_MSG_SAVE_CLOSED))
      if (e.data == file + std::string(1, '\0')) ++n;
    return n;
  }

  std::filesystem::path dir;
  std::vector<zovtest::h264_unit> units;
  int conn = 0;
};

TEST_F(LiveSaveFull, AFailedWriteIsReportedOnceAndTheVideoPlaysOn) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  enum End { STOP_EX, CHANGE, STOP_AVI, STOP_AUDIO };
  struct {
    const char *name;
    int which;
    End end;
  } cases[] = {
      {"a.dat", REALPLAY_SAVE_STREAM, STOP_EX},
      {"b.dat", REALPLAY_SAVE_STREAM, CHANGE},
      {"c.avi", REALPLAY_SAVE_AVI, STOP_AVI},
      {"d.aud", REALPLAY_SAVE_AUDIO, STOP_AUDIO},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    handle_qk h = open();
    std::string file = full_device(c.name);
    if (c.which == REALPLAY_SAVE_AUDIO)
      ASSERT_EQ(client_sdk_save_real_audio_data(h, file.c_str()), 1);
    else
      ASSERT_EQ(client_sdk_save_realdata(h, file.c_str()), 1);
    stream(c.which == REALPLAY_SAVE_AVI ? 1 : 20);
    std::string next = (dir / (std::string("next-") + c.name)).string();
    switch (c.end) {
      case STOP_EX:
        EXPECT_EQ(client_sdk_stop_save_realdata_ex(h, 0, 0, nullptr, nullptr), 0) << "nothing reached the file";
        break;
      case CHANGE:
        EXPECT_EQ(client_sdk_change_save_realdata(h, next.c_str(), 0, 0), 0) << "nothing reached the file";
        break;
      case STOP_AVI:
        EXPECT_EQ(client_sdk_stop_save_realdata(h), 1);
        break;
      case STOP_AUDIO:
        EXPECT_EQ(client_sdk_stop_save_real_audio_data(h), 1);
        break;
    }
    ASSERT_TRUE(LiveLog::get().wait(h, 'm', REALPLAY_MSG_SAVE_FAILED, 1));
    // The video plays on, and a save after the failed one goes well.
    size_t raw = LiveLog::get().count(h, 'r');
    ASSERT_TRUE(live->send_data(conn, "still playing"));
    EXPECT_TRUE(LiveLog::get().wait(h, 'r', -1, raw + 1));
    if (c.end == CHANGE) {
      EXPECT_EQ(client_sdk_stop_save_realdata(h), 1);
      EXPECT_TRUE(zovsim::PlatformSim::wait_until([&] { return closed_messages(next) == 1; }, 10000));
      EXPECT_GT(std::filesystem::file_size(next), 88u);
    }
    client_sdk_stop_realplay(h);
    usleep(300 * 1000);  // time for a late message to show
    auto failed = LiveLog::get().of(h, 'm', REALPLAY_MSG_SAVE_FAILED);
    ASSERT_EQ(failed.size(), 1u) << "told once";
    ASSERT_EQ(failed[0].len, 16);
    EXPECT_EQ(u32_at(failed[0].data, 0), uint32_t(QK_ERROR_FILE));
    EXPECT_EQ(u32_at(failed[0].data, 4), uint32_t(c.which));
    EXPECT_EQ(closed_messages(file), 0u) << "a file that holds nothing is not announced as saved";
  }
}

}  // namespace
