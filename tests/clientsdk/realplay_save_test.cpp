// Saving live video on a live record whose accept and packages the test
// plays itself: stream files, the queue and its bound, a change of file, the
// audio-only file, AVI read back by ffprobe, the watermarked save and the
// read-back of the stop.
#include "realplay_save.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "../zovavi/media_tools.h"
#include "client_realplay.h"
#include "client_realplay_save.h"
#include "sim_platform.h"
#include "zovavi_beside.h"

namespace {

using zovtest::read_file;
using zovtest::stream_frame;
using bytes = std::vector<uint8_t>;

// Never destroyed: the library's message thread outlives the tests and may
// still call on_message while the program ends.
std::mutex &g_closed_mu = *new std::mutex;
std::vector<std::string> &g_closed = *new std::vector<std::string>;
std::vector<handle_qk> &g_big = *new std::vector<handle_qk>;  // message 24
// What a test's handler does when a save file is closed; under g_closed_mu.
std::function<void(const std::string &)> &g_on_closed = *new std::function<void(const std::string &)>;

void on_closed(std::function<void(const std::string &)> f) {
  std::lock_guard<std::mutex> g(g_closed_mu);
  g_on_closed = std::move(f);
}

int on_message(handle_qk fd, int msg, void *data, int len, intptr_t) {
  if (msg == REALPLAY_MSG_SAVE_CLOSED && data != nullptr && len > 0) {
    std::string name(static_cast<const char *>(data), (size_t)len - 1);
    std::function<void(const std::string &)> hook;
    {
      std::lock_guard<std::mutex> g(g_closed_mu);
      hook = g_on_closed;
    }
    if (hook) hook(name);
    std::lock_guard<std::mutex> g(g_closed_mu);
    g_closed.push_back(name);
  }
  std::lock_guard<std::mutex> g(g_closed_mu);
  if (msg == REALPLAY_MSG_SAVE_BIG) g_big.push_back(fd);
  return 1;
}

class LiveSave : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    check_zovavi_beside_tests();
    ASSERT_EQ(client_sdk_startup(), 1);
    client_sdk_set_mess_callback(on_message, 0);
  }
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zov-save-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    r_ = client_realplay_new();
    fd_ = r_->head.fd;
  }
  void TearDown() override {
    client_realplay_save_hold(false);
    client_realplay_set_save_limit(REALPLAY_SAVE_LIMIT);
    client_realplay_avi_enable(true);
    client_realplay_close(r_, 1);
    client_obj_release(r_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The accept: video type and head.
  void accept(const bytes &head, int video_type = 3) {
    {
      std::lock_guard<std::mutex> g(r_->player_mu);
      memcpy(r_->file_head, head.data(), head.size());
      r_->file_head_size = (int)head.size();
      r_->video_type = (uint16_t)video_type;
      r_->head_known = 1;
    }
    r_->head.status = CLIENT_NET_STATUS_OK;
    client_realplay_save_on_accept(r_);
  }
  void data(const bytes &b) {
    if (r_->saving) {
      ASSERT_TRUE(client_realplay_save_on_data(r_, b.data(), (int)b.size()));
    }
    client_realplay_audio_on_data(r_, b.data(), (int)b.size());
  }
  std::string path(const char *name) const { return (dir_ / name).string(); }
  // Waits for the save thread to have closed the file.
  static bool closed(const std::string &name) {
    return zovsim::PlatformSim::wait_until(
        [&] {
          std::lock_guard<std::mutex> g(g_closed_mu);
          return std::find(g_closed.begin(), g_closed.end(), name) != g_closed.end();
        },
        10000);
  }

  std::filesystem::path dir_;
  netreal *r_ = nullptr;
  handle_qk fd_ = -1;
  const bytes head_ = bytes(40, 0x48);
};

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(LiveSave, StreamFileIsTheHeadThenThePayloads) {
  accept(head_);
  std::string file = path("plain.dat");
  ASSERT_EQ(client_sdk_save_realdata(fd_, file.c_str()), 1);
  bytes a(1000, 1), b(3, 2), c(70000, 3);
  data(a);
  data(b);
  data(c);
  EXPECT_EQ(r_->save_size, head_.size() + a.size() + b.size() + c.size());
  ASSERT_EQ(client_sdk_stop_save_realdata(fd_), 1);
  ASSERT_TRUE(closed(file));
  EXPECT_EQ(read_file(file), cat({head_, a, b, c}));
}

// The caller's bytes follow the head; without a head they are not written
// (the head itself comes with the accept).
TEST_F(LiveSave, SaveWithLeadingBytesAndTheBigFileMessage) {
  std::string early = path("early_ex.dat"), file = path("ex.dat");
  ASSERT_EQ(client_sdk_save_realdata_ex(fd_, early.c_str(), "XYZ", 3), 1);
  accept(head_);
  ASSERT_EQ(client_sdk_save_realdata_ex(fd_, file.c_str(), "XYZ", 3), 1);
  EXPECT_EQ(client_sdk_save_realdata_ex(fd_, file.c_str(), nullptr, 3), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  bytes a(20, 1);
  data(a);
  // Near 0x70000000 bytes: message 24 first, and the package still goes in.
  {
    std::lock_guard<std::mutex> g(r_->save_mu);
    r_->save_size = REALPLAY_SAVE_WARN - 10;
  }
  data(a);
  {
    std::lock_guard<std::mutex> g(g_closed_mu);
    EXPECT_EQ(std::count(g_big.begin(), g_big.end(), fd_), 1);
  }
  EXPECT_EQ(r_->save_size, REALPLAY_SAVE_WARN + 10);
  ASSERT_EQ(client_sdk_stop_save_realdata(fd_), 1);
  ASSERT_TRUE(closed(early));
  ASSERT_TRUE(closed(file));
  EXPECT_EQ(read_file(early), head_);
  EXPECT_EQ(read_file(file), cat({head_, {'X', 'Y', 'Z'}, a, a}));
}

TEST_F(LiveSave, ASaveBeforeTheAcceptGetsTheHeadWhenItComes) {
  std::string file = path("early.dat"), audio = path("early.aud");
  ASSERT_EQ(client_sdk_save_realdata(fd_, file.c_str()), 1);
  ASSERT_EQ(client_sdk_save_real_audio_data(fd_, audio.c_str()), 1);
  accept(head_);
  bytes a(10, 7);
  data(a);
  ASSERT_EQ(client_sdk_stop_save_realdata(fd_), 1);
  ASSERT_EQ(client_sdk_stop_save_real_audio_data(fd_), 1);
  ASSERT_TRUE(closed(file));
  EXPECT_EQ(read_file(file), cat({head_, a}));
  EXPECT_EQ(read_file(audio), head_);  // ten bytes without a frame header: no frame
}

// The bound counts what waits: at the limit the next package still goes in,
// past it packages are dropped and counted; closes are queued either way.
TEST_F(LiveSave, QueueAtAndPastItsBound) {
  accept(head_);
  std::string file = path("bound.dat");
  ASSERT_EQ(client_sdk_save_realdata(fd_, file.c_str()), 1);
  uint64_t lost0;
  client_realplay_save_counts(nullptr, &lost0);
  client_realplay_save_hold(true);
  client_realplay_set_save_limit(100);
  bytes a(100, 1), b(5, 2), c(7, 3), d(9, 4);
  data(a);  // 100 waiting: at the limit
  data(b);  // still taken: 105 waiting
  data(c);  // dropped
  data(d);  // dropped
  uint64_t waiting, lost;
  client_realplay_save_counts(&waiting, &lost);
  EXPECT_EQ(waiting, 105u);
  EXPECT_EQ(lost - lost0, 16u);
  ASSERT_EQ(client_sdk_stop_save_realdata(fd_), 1);
  client_realplay_save_hold(false);
  ASSERT_TRUE(closed(file));
  EXPECT_EQ(read_file(file), cat({head_, a, b}));
  client_realplay_save_counts(&waiting, nullptr);
  EXPECT_EQ(waiting, 0u);
}

TEST_F(LiveSave, AChangeOfFileLosesNothingAndReportsTheOldCount) {
  accept(head_);
  std::string one = path("one.dat"), two = path("two.dat");
  ASSERT_EQ(client_sdk_save_realdata(fd_, one.c_str()), 1);
  bytes a(500, 1), b(600, 2);
  data(a);
  EXPECT_EQ(client_sdk_change_save_realdata(fd_, two.c_str(), 0, 0), (int64_t)(head_.size() + a.size()));
  data(b);
  ASSERT_EQ(client_sdk_stop_save_realdata(fd_), 1);
  ASSERT_TRUE(closed(one));
  ASSERT_TRUE(closed(two));
  EXPECT_EQ(read_file(one), cat({head_, a}));
  EXPECT_EQ(read_file(two), cat({head_, b}));
  // A file that cannot be made: -1, and the running save is untouched.
  EXPECT_EQ(client_sdk_change_save_realdata(fd_, (dir_ / "no" / "x.dat").c_str(), 0, 0), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_FILE);
  EXPECT_EQ(client_sdk_change_save_realdata(-1, path("y.dat").c_str(), 0, 0), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
}

TEST_F(LiveSave, AudioOnlyFileKeepsTheAudioFramesWhateverThePackagesCut) {
  accept(head_, 7);
  std::string file = path("audio.dat");
  ASSERT_EQ(client_sdk_save_real_audio_data(fd_, file.c_str()), 1);
  bytes v1(50, 0x11), v2(30, 0x22);
  bytes f1 = stream_frame(v1, false, 0, 1, 2, 8, 0xA1);  // two 8-byte audio frames
  bytes f2 = stream_frame(v2, true, 40, 2, 1, 6, 0xA2);
  bytes f3 = stream_frame({}, false, 80, 3, 1, 4, 0xA3);  // no video at all
  // Junk before; a header whose sizes add up but whose length lies (its end
  // falls inside the next frame); a false magic in between; the end marker as
  // its own package.
  bytes junk = {9, 0, 0, 0, 2, 7, 7};
  bytes liar = stream_frame(bytes(40, 0x55), false, 0, 9);
  liar.resize(32 + 10);
  bytes stream = cat({junk, liar, f1, {0, 0, 0, 2}, f2, f3});
  for (size_t i = 0; i < stream.size(); i += 13)
    data(bytes(stream.begin() + i, stream.begin() + std::min(stream.size(), i + 13)));
  EXPECT_EQ(save_auido_data(r_, (const uint8_t *)"FEOF\0\0\0\0", 8), 0);
  ASSERT_EQ(client_sdk_stop_save_real_audio_data(fd_), 1);

  auto audio_head = [](const bytes &f, uint8_t type) {
    bytes h(f.begin(), f.begin() + 32);
    uint32_t vl = h[20] | h[21] << 8, fs = h[4] | h[5] << 8;
    zovtest::put32(h.data() + 4, fs - vl);
    zovtest::put32(h.data() + 20, 0);
    h[8] = type;
    return h;
  };
  bytes expect = cat({head_, audio_head(f1, 5), bytes(16, 0xA1), audio_head(f2, 0), bytes(6, 0xA2), audio_head(f3, 5),
                      bytes(4, 0xA3)});
  EXPECT_EQ(read_file(file), expect);
  EXPECT_EQ(r_->audio_size, 0u);  // cleared by the stop
  // Refused for other video types once the type is known.
  accept(head_, 4);
  EXPECT_EQ(client_sdk_save_real_audio_data(fd_, file.c_str()), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_AUDIO_TYPE);
}

TEST_F(LiveSave, AviSaveReadsBackWithItsFrameCount) {
  auto units = zovtest::make_h264(dir_.string(), 20, 96, 64, 10);
  ASSERT_EQ(units.size(), 20u) << "ffmpeg with libx264 is needed (scripts/deps.d/avi.txt)";
  accept(head_, 21);
  std::string file = path("live.avi");
  ASSERT_EQ(client_sdk_save_realdata(fd_, file.c_str()), 1);
  EXPECT_NE(r_->izovaviID, -1);
  EXPECT_FALSE(std::filesystem::exists(path("live.avi.dat")));
  // A second ".avi" save keeps the running conversion and its file.
  int id = r_->izovaviID;
  ASSERT_EQ(client_sdk_save_realdata(fd_, path("other.avi").c_str()), 1);
  EXPECT_EQ(r_->izovaviID, id);
  // Starts mid-GOP: the pictures before the first key frame are skipped.
  bytes stream;
  for (size_t i = 5; i < units.size(); ++i) {
    bytes f = stream_frame(units[i].data, units[i].key, (uint32_t)i * 40, (uint32_t)i, 1, 320);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (size_t i = 0; i < stream.size(); i += 1000)
    data(bytes(stream.begin() + i, stream.begin() + std::min(stream.size(), i + 1000)));
  ASSERT_EQ(client_sdk_stop_save_realdata(fd_), 1);
  EXPECT_EQ(r_->izovaviID, -1);
  EXPECT_FALSE(std::filesystem::exists(path("other.avi")));
  auto v = zovtest::probe_stream(file, "v:0", "codec_name,width,height,nb_frames,nb_read_frames", true);
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["width"], "96");
  EXPECT_EQ(v["nb_frames"], "10");  // pictures 10..19
  EXPECT_EQ(v["nb_read_frames"], "10");
  auto a = zovtest::probe_stream(file, "a:0", "codec_name,nb_read_packets", true);
  EXPECT_EQ(a["nb_read_packets"], "10");
}

TEST_F(LiveSave, NamesAndHandlesAreChecked) {
  accept(head_);
  client_realplay_avi_enable(false);
  EXPECT_EQ(client_sdk_save_realdata(fd_, path("x.avi").c_str()), 0);  // AVI off: refused, no file
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_NOT_SUPPORT);
  EXPECT_FALSE(std::filesystem::exists(path("x.avi")));
  client_realplay_avi_enable(true);
  struct {
    std::string name;
    bool stream_file;
  } names[] = {{".avi", true}, {"X.AVI", true}, {"y.mpg", false}, {"z.avi", false}};
  // Bare names land in the current folder: the test's own for a while.
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  for (auto &n : names) {
    SCOPED_TRACE(n.name);
    ASSERT_EQ(client_sdk_save_realdata(fd_, n.name.c_str()), 1);
    EXPECT_EQ(r_->izovaviID == -1, n.stream_file);
    EXPECT_EQ(r_->save_file != nullptr, n.stream_file);
    EXPECT_EQ(client_sdk_stop_save_realdata(fd_), 1);
  }
  std::filesystem::current_path(cwd);
  std::string long_name(260, 'a');
  EXPECT_EQ(client_sdk_save_realdata(fd_, long_name.c_str()), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_save_realdata(fd_, nullptr), 0);
  EXPECT_EQ(client_sdk_save_realdata(-1, path("a").c_str()), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_save_realdata(fd_, (dir_ / "no" / "a").c_str()), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_FILE);
  EXPECT_EQ(client_sdk_save_real_audio_data(fd_, (dir_ / "no" / "a").c_str()), 0);
}

// The read-back sees every byte counted, also those still in the queue.
TEST_F(LiveSave, StopReadsBackAfterTheQueueIsFlushed) {
  accept(head_);
  std::string file = path("back.dat");
  ASSERT_EQ(client_sdk_save_realdata(fd_, file.c_str()), 1);
  bytes payload(1000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = (uint8_t)(i * 7);
  client_realplay_save_hold(true);
  data(payload);
  // a/n = 1/4 of the data: 250 bytes ending at (saved - head) = 1000, i.e.
  // file positions 750..999; a room of 100 takes the last 100 of them.
  std::vector<uint8_t> buf(400, 0xEE);
  int len = 100;
  int64_t saved = 0;
  std::thread stopper([&] { saved = client_sdk_stop_save_realdata_ex(fd_, 4, 1, buf.data(), &len); });
  client_realplay_save_hold(false);
  stopper.join();
  EXPECT_EQ(saved, (int64_t)(head_.size() + payload.size()));
  ASSERT_EQ(len, 100);
  bytes file_bytes = cat({head_, payload});
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + 100), bytes(file_bytes.begin() + 900, file_bytes.begin() + 1000));
  EXPECT_EQ(buf[100], 0xEE);
  // Without a save: the count (0) and a length of 0.
  len = 50;
  EXPECT_EQ(client_sdk_stop_save_realdata_ex(fd_, 4, 1, buf.data(), &len), 0);
  EXPECT_EQ(len, 0);
}

// The application's handler of message 63 may call the library: a read-back
// that waits for the save queue while it holds os_main_lock must not wait for
// that handler, nor the handler for it.
TEST_F(LiveSave, AHandlerOfTheClosedMessageMeetsAReadBack) {
  netreal *other = client_realplay_new();
  handle_qk first = other->head.fd;
  {
    std::lock_guard<std::mutex> g(other->player_mu);
    memcpy(other->file_head, head_.data(), head_.size());
    other->file_head_size = (int)head_.size();
    other->head_known = 1;
  }
  accept(head_);
  std::string first_file = path("first.dat"), second_file = path("second.dat");
  ASSERT_EQ(client_sdk_save_realdata(first, first_file.c_str()), 1);
  ASSERT_EQ(client_sdk_save_realdata(fd_, second_file.c_str()), 1);
  auto handled = std::make_shared<std::promise<int>>();
  on_closed([handled, first, first_file](const std::string &name) {
    if (name == first_file) handled->set_value(client_sdk_set_player_buf(first, 7));
  });
  client_realplay_save_hold(true);
  ASSERT_EQ(client_sdk_stop_save_realdata(first), 1);  // its close waits in the queue
  bytes payload(500, 0x5A);
  data(payload);
  size_t before = client_realplay_save_entries();
  auto read_back = std::make_shared<std::promise<std::pair<int64_t, int>>>();
  std::thread([read_back, fd = fd_] {
    std::vector<uint8_t> buf(100);
    int len = (int)buf.size();
    int64_t saved = client_sdk_stop_save_realdata_ex(fd, 1, 1, buf.data(), &len);
    read_back->set_value({saved, len});
  }).detach();
  // The read-back holds os_main_lock and waits behind the close.
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_realplay_save_entries() > before; }, 10000));
  client_realplay_save_hold(false);
  auto got = read_back->get_future();
  auto buf_set = handled->get_future();
  bool done = got.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
              buf_set.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  on_closed(nullptr);
  ASSERT_TRUE(done) << "the read-back and the handler wait for each other";
  EXPECT_EQ(got.get(), (std::pair<int64_t, int>{(int64_t)(head_.size() + payload.size()), 100}));
  EXPECT_EQ(buf_set.get(), 1);
  EXPECT_EQ(other->buf_num, 7);
  EXPECT_TRUE(closed(second_file));
  client_realplay_close(other, 1);
  client_obj_release(other);
}

// A watermarked save stopped while frames are still waiting writes them all,
// the first with the mark.
TEST_F(LiveSave, WatermarkedSaveStoppedMidStreamLosesNoFrame) {
  accept(head_);
  std::string file = path("mark.dat");
  uint8_t mark[140];
  for (int i = 0; i < 140; ++i) mark[i] = (uint8_t)('a' + i % 26);
  ASSERT_EQ(client_sdk_save_realdata2_ex(fd_, file.c_str(), mark), 1);
  std::vector<bytes> frames;
  bytes stream;
  for (int i = 0; i < 200; ++i) {
    frames.push_back(stream_frame(bytes(3000 + i, (uint8_t)i), i % 25 == 0, (uint32_t)i * 40, (uint32_t)i));
    stream.insert(stream.end(), frames.back().begin(), frames.back().end());
  }
  for (size_t i = 0; i < stream.size(); i += 4096)
    data(bytes(stream.begin() + i, stream.begin() + std::min(stream.size(), i + 4096)));
  ASSERT_EQ(client_sdk_stop_save_realdata(fd_), 1);
  ASSERT_TRUE(closed(file));
  bytes got = read_file(file);
  ASSERT_GE(got.size(), head_.size());
  EXPECT_EQ(bytes(got.begin(), got.begin() + (long)head_.size()), head_);
  size_t at = head_.size();
  int n = 0;
  while (at + 32 <= got.size()) {
    uint32_t fs = got[at + 4] | got[at + 5] << 8 | got[at + 6] << 16;
    ASSERT_LE(at + fs, got.size());
    if (n == 0) {
      std::string unit((const char *)got.data() + at + 32, fs - 32);
      EXPECT_NE(unit.find("QKST"), std::string::npos);  // the mark
    } else {
      EXPECT_EQ(bytes(got.begin() + (long)at, got.begin() + (long)(at + fs)), frames[n]) << n;
    }
    at += fs;
    ++n;
  }
  EXPECT_EQ(at, got.size());
  EXPECT_EQ(n, 200);
}

TEST_F(LiveSave, ClosingTheVideoEndsItsSaves) {
  accept(head_, 3);
  std::string file = path("closing.dat"), audio = path("closing.aud");
  uint8_t mark[140] = {1};
  ASSERT_EQ(client_sdk_save_realdata2_ex(fd_, file.c_str(), mark), 1);
  ASSERT_EQ(client_sdk_save_real_audio_data(fd_, audio.c_str()), 1);
  data(stream_frame(bytes(100, 5), true, 0, 0, 1, 8));
  client_realplay_close(r_, 1);
  EXPECT_EQ(r_->watermark_on, 0);
  EXPECT_EQ(r_->audio_file, nullptr);
  ASSERT_TRUE(closed(file));
  EXPECT_GT(read_file(file).size(), head_.size() + 100);
  EXPECT_EQ(read_file(audio).size(), head_.size() + 32 + 8);
}

}  // namespace
