// Saving a live video that the simulator streams, to a file on a full disk,
// where it takes no byte, or past the process's file-size limit: the
// stream file (plain or watermarked), the AVI conversion and the audio-only
// file each report the failure once, nothing claims the save went well, a
// size counts only what reached the file, and the video plays on. Also: a
// new AVI save after a failed one, and a stop that waits for a slow disk
// while calls on other videos go on.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "../zovavi/media_tools.h"
#include "client_realplay_save.h"
#include "realplay_fixture.h"
#include "realplay_save.h"
#include "support/small_disk.h"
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
  static void SetUpTestSuite() { check_zovavi_beside_tests(); }
  void SetUp() override {
    LiveVideo::SetUp();
    ASSERT_EQ(client_player_set_lib(kAudioType, variant_path("full").c_str()), 1);
    dir = std::filesystem::temp_directory_path() / ("zov-livefull-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    units = zovtest::make_h264(dir.string(), 20, 96, 64, 10);
    ASSERT_EQ(units.size(), 20u) << "ffmpeg with libx264 is needed (scripts/deps.d/avi.txt)";
  }
  void TearDown() override {
    client_realplay_save_hold(false);
    LiveVideo::TearDown();
    full.reset();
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
  // times over, so that more than a write buffer goes out. Returns once the
  // live video h has taken them all (its raw data callback saw them).
  void stream(handle_qk h, int rounds) {
    std::string s;
    for (size_t i = 0; i < units.size(); ++i) {
      auto f = zovtest::stream_frame(units[i].data, units[i].key, uint32_t(i) * 40, uint32_t(i), 1, 320);
      s.append(f.begin(), f.end());
    }
    size_t sent = LiveLog::get().count(h, 'r');
    for (int r = 0; r < rounds; ++r)
      for (size_t i = 0; i < s.size(); i += 1000, ++sent) ASSERT_TRUE(live->send_data(conn, s.substr(i, 1000)));
    ASSERT_TRUE(LiveLog::get().wait(h, 'r', -1, sent));
  }
  // A folder whose files take no byte; false (the test skips) where none
  // can be had.
  bool full_disk() {
    full = std::make_unique<zovtest::FullFolder>((dir / "full").string());
    return full->ok();
  }
  std::string full_device(const std::string &name) { return full->path(name); }
  // What a failed file holds: nothing on the full disk, the limit's worth on
  // another.
  static uint64_t on_disk(const std::string &file) {
    return std::filesystem::is_regular_file(file) ? std::filesystem::file_size(file) : 0;
  }
  static size_t closed_messages(const std::string &file) {
    size_t n = 0;
    for (auto &e : LiveLog::get().of(0, 'm', REALPLAY_MSG_SAVE_CLOSED))
      if (e.data == file + std::string(1, '\0')) ++n;
    return n;
  }

  std::filesystem::path dir;
  std::unique_ptr<zovtest::FullFolder> full;
  std::vector<zovtest::h264_unit> units;
  int conn = 0;
};

// The file may grow to kLimit bytes while it lives (writes past it fail with
// EFBIG, SIGXFSZ ignored); the process's other files are left alone after.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(bool on) {
    if (!on) return;
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit low = saved_;
    low.rlim_cur = kLimit;
    on_ = setrlimit(RLIMIT_FSIZE, &low) == 0;
  }
  ~FileSizeLimit() { end(); }
  void end() {
    if (on_) setrlimit(RLIMIT_FSIZE, &saved_);
    on_ = false;
  }
  static constexpr rlim_t kLimit = 20000;

 private:
  struct rlimit saved_ {};
  bool on_ = false;
};

TEST_F(LiveSaveFull, AFailedWriteIsReportedOnceAndTheVideoPlaysOn) {
  if (!full_disk()) GTEST_SKIP() << full->why();
  enum End { STOP_EX, CHANGE, STOP_AVI, STOP_AUDIO };
  struct {
    const char *name;
    int which;
    End end;
    bool watermark;
    bool limit;  // a disk file past the file-size limit, else a full disk
  } cases[] = {
      {"a.dat", REALPLAY_SAVE_STREAM, STOP_EX, false, false},  {"b.dat", REALPLAY_SAVE_STREAM, CHANGE, false, false},
      {"c.avi", REALPLAY_SAVE_AVI, STOP_AVI, false, false},    {"d.aud", REALPLAY_SAVE_AUDIO, STOP_AUDIO, false, false},
      {"e.dat", REALPLAY_SAVE_STREAM, STOP_EX, true, false},   {"f.dat", REALPLAY_SAVE_STREAM, CHANGE, true, false},
      {"g.dat", REALPLAY_SAVE_STREAM, STOP_EX, false, true},   {"h.dat", REALPLAY_SAVE_STREAM, STOP_EX, true, true},
      {"i.dat", REALPLAY_SAVE_STREAM, CHANGE, true, true},     {"j.avi", REALPLAY_SAVE_AVI, STOP_AVI, false, true},
      {"k.aud", REALPLAY_SAVE_AUDIO, STOP_AUDIO, false, true},
  };
  uint8_t mark[WATER_MARK_LEN];
  for (int i = 0; i < WATER_MARK_LEN; i++) mark[i] = uint8_t('a' + i % 26);
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    handle_qk h = open();
    std::string file = c.limit ? (dir / c.name).string() : full_device(c.name);
    FileSizeLimit limit(c.limit);
    if (c.which == REALPLAY_SAVE_AUDIO)
      ASSERT_EQ(client_sdk_save_real_audio_data(h, file.c_str()), 1);
    else
      ASSERT_EQ(client_sdk_save_realdata2_ex(h, file.c_str(), c.watermark ? mark : nullptr), 1);
    stream(h, c.which == REALPLAY_SAVE_AVI && !c.limit ? 1 : 20);
    std::string next = (dir / (std::string("next-") + c.name)).string();
    int64_t size = -1;
    switch (c.end) {
      case STOP_EX:
        size = client_sdk_stop_save_realdata_ex(h, 0, 0, nullptr, nullptr);
        break;
      case CHANGE:
        size = client_sdk_change_save_realdata(h, next.c_str(), 0, 0);
        break;
      case STOP_AVI:
        EXPECT_EQ(client_sdk_stop_save_realdata(h), 1);
        break;
      case STOP_AUDIO:
        EXPECT_EQ(client_sdk_stop_save_real_audio_data(h), 1);
        break;
    }
    limit.end();
    if (c.limit) {
      EXPECT_GT(on_disk(file), 88u);
      EXPECT_LE(on_disk(file), FileSizeLimit::kLimit);
    }
    if (size != -1) {
      EXPECT_EQ(uint64_t(size), on_disk(file)) << "only what reached the file";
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
    EXPECT_EQ(closed_messages(file), 0u) << "a file that is not whole is not announced as saved";
  }
}

// An application that heard message 16 for its AVI save saves to another
// disk: the failed conversion is ended and the new file is made; a healthy
// one is kept as it is (realplay_save_test).
TEST_F(LiveSaveFull, AnAviSaveAfterAFailedOneMakesItsFile) {
  if (!full_disk()) GTEST_SKIP() << full->why();
  handle_qk h = open();
  std::string bad = full_device("bad.avi");
  ASSERT_EQ(client_sdk_save_realdata(h, bad.c_str()), 1);
  for (int i = 0; i < 50 && LiveLog::get().count(h, 'm', REALPLAY_MSG_SAVE_FAILED) == 0; ++i) stream(h, 1);
  ASSERT_TRUE(LiveLog::get().wait(h, 'm', REALPLAY_MSG_SAVE_FAILED, 1));
  std::string good = (dir / "good.avi").string();
  ASSERT_EQ(client_sdk_save_realdata(h, good.c_str()), 1);
  stream(h, 1);
  ASSERT_EQ(client_sdk_stop_save_realdata(h), 1);
  auto v = zovtest::probe_stream(good, "v:0", "codec_name,nb_read_frames", true);
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["nb_read_frames"], "20");
  client_sdk_stop_realplay(h);
  usleep(300 * 1000);  // time for a late message to show
  EXPECT_EQ(LiveLog::get().count(h, 'm', REALPLAY_MSG_SAVE_FAILED), 1u) << "the ended conversion is not told again";
}

// A stop with size waits for the save thread (held here, as a slow disk
// holds it) with no lock of the library: a call on another video returns
// meanwhile, and the size is still what the file holds.
TEST_F(LiveSaveFull, AStopWithSizeWaitsForTheDiskWithoutHoldingOtherVideos) {
  handle_qk a = open();
  int conn_a = conn;
  handle_qk b = open();
  conn = conn_a;
  std::string file_a = (dir / "a.dat").string(), file_b = (dir / "b.dat").string();
  ASSERT_EQ(client_sdk_save_realdata(a, file_a.c_str()), 1);
  stream(a, 2);
  client_realplay_save_hold(true);
  stream(a, 2);
  size_t waiting = client_realplay_save_entries();
  auto stop =
      std::async(std::launch::async, [&] { return client_sdk_stop_save_realdata_ex(a, 0, 0, nullptr, nullptr); });
  // The stop's flush mark is queued: it waits for the held thread now.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_realplay_save_entries() > waiting; }, 10000));
  auto other = std::async(std::launch::async, [&] {
    int ok = client_sdk_save_realdata(b, file_b.c_str());
    return ok == 1 && client_sdk_stop_save_realdata(b) == 1;
  });
  bool returned = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a call on another video waited for the stop's disk";
  EXPECT_EQ(stop.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the stop did not wait";
  client_realplay_save_hold(false);
  EXPECT_TRUE(other.get());
  int64_t size = stop.get();
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return closed_messages(file_a) == 1; }, 10000));
  EXPECT_EQ(uint64_t(size), std::filesystem::file_size(file_a));
  EXPECT_GT(size, 88 * 2);
}

}  // namespace
