// The water-marked download over a playback from the simulator's playback
// server: by file or by time, the water mark in the first frame, progress
// and the written count, hold and resume of the playback, the stop, and a
// file that cannot be written whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../zovavi/media_tools.h"
#include "clientsdk/client_fixture.h"
#include "download_internal.h"
#include "hardplay_internal.h"
#include "sim_playback.h"
#include "support/small_disk.h"

namespace {

using zovsim::PlatformSim;
using zovtest::stream_frame;

// Fixture for the water-marked download. Each test gets its own simulated playback server, an
// empty scratch folder and a fixed mark. Handles opened through start() are kept in opened, so
// TearDown can stop them even when an assertion leaves a test early.
class WatermarkDownload : public ClientWithPlatform {
 protected:
  void SetUp() override {
    ClientWithPlatform::SetUp();
    server = std::make_unique<zovsim::PlaybackSim>(sim);
    client_sdk_set_mess_callback(Recorder::callback, reinterpret_cast<intptr_t>(&rec));
    // The process id and the test name keep runs that go on side by side out of each other's
    // files.
    dir = std::filesystem::temp_directory_path() / ("zov-wm-" + std::to_string(getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The mark runs through the alphabet and starts over: index 0 is 'A', 25 is 'Z', 26 is 'A'
    // again.
    for (int i = 0; i < WATER_MARK_LEN; i++) mark[i] = uint8_t('A' + i % 26);
  }
  void TearDown() override {
    // The stops are sent to all handles before the first wait, so the downloads wind down
    // together. A handle the test has already closed passes through both loops without harm. The
    // server goes only afterwards, and before the base class takes down the simulator it was built
    // on.
    for (handle_qk h : opened) client_sdk_hardplay_download_control_with_watermark(h, 2, nullptr, nullptr);
    for (handle_qk h : opened) gone(h);
    server.reset();
    ClientWithPlatform::TearDown();
    std::filesystem::remove_all(dir);
  }

  // Takes the record by value, so a temporary from recording() can be passed and its address
  // handed on. A refused start returns -1 and is not remembered for TearDown.
  handle_qk start(file_info f, const std::string &save) {
    handle_qk h = client_sdk_hardplay_download_with_watermark("dev-1", "u", "p", "client-1", "sup-1", &f, 131,
                                                              "127.0.0.1", uint16_t(sim.port()), mark, save.c_str());
    if (h != -1) opened.push_back(h);
    return h;
  }
  // Polls operation 4, the one written() reads the count with, until the handle is refused with 0.
  // False means it was still answered after 5 seconds.
  bool gone(handle_qk h) {
    return PlatformSim::wait_until(
        [&] { return client_sdk_hardplay_download_control_with_watermark(h, 4, nullptr, nullptr) == 0; }, 5000);
  }
  // The size becomes the total that progress is measured against. The start cluster 7 is what the
  // by-time cases look for in the request.
  static file_info recording(const char *name, uint32_t size) {
    file_info f{};
    f.ch = 2;
    snprintf(f.filename, sizeof f.filename, "%s", name);
    f.size = size;
    f.startcluster = 7;
    snprintf(f.devid, sizeof f.devid, "dev-9");
    return f;
  }
  // Counts from 1 over the life of the server: link_of(1) is links[0]. The result is a snapshot,
  // so later changes such as answers or flow must be read again through server->link(conn). On a
  // timeout the test is marked failed and an empty link comes back.
  zovsim::PlaybackLink link_of(int n) {
    EXPECT_TRUE(PlatformSim::wait_until([&] { return server->count() >= n; }, 5000));
    auto links = server->links();
    return links.size() >= size_t(n) ? links[size_t(n) - 1] : zovsim::PlaybackLink{};
  }
  // A file that can't be opened reads as an empty string, so this can be polled before the file
  // exists.
  static std::string read_all(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Starts from -1, so a call that fills in no count can be told from a count of 0.
  int64_t written(handle_qk h) {
    int64_t n = -1;
    client_sdk_hardplay_download_control_with_watermark(h, 4, nullptr, &n);
    return n;
  }
  int percent(handle_qk h, int64_t *total = nullptr) {
    int pos = -1;
    int64_t t = 0;
    client_sdk_hardplay_download_control_with_watermark(h, 3, &pos, &t);
    if (total) *total = t;
    return pos;
  }

  std::unique_ptr<zovsim::PlaybackSim> server;
  std::filesystem::path dir;
  uint8_t mark[WATER_MARK_LEN];
  std::vector<handle_qk> opened;
};

// Size and fill byte both follow n, so a lost, swapped or repeated frame shows up in the file:
// frame(1, ...) carries 1001 bytes of value 1, frame(2, ...) 1002 bytes of value 2.
std::string frame(int n, bool key) {
  auto f = stream_frame(std::vector<uint8_t>(size_t(1000 + n), uint8_t(n)), key, uint32_t(n) * 40, uint32_t(n));
  return std::string(f.begin(), f.end());
}

TEST_F(WatermarkDownload, MarkInTheFirstFrameProgressAndTheEnd) {
  struct {
    const char *name;
    int mode;  // the request's mode word: by file 0, by time the start cluster
  } cases[] = {{"rec-1.dat", 0}, {"TIME", 7}, {"", 7}};
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string save = (dir / ("wm" + std::to_string(n) + ".dat")).string();
    zovsim::PlaybackAccept a;
    a.head = "FILEHEAD";
    server->set_accept(a);
    handle_qk h = start(recording(c.name, 100000), save);
    ASSERT_NE(h, -1);
    // The file name used n before this step, the link uses it after: the first case has wm0.dat
    // and link 1.
    auto l = link_of(++n);
    ASSERT_TRUE(PlatformSim::wait_until([&] { return server->link(l.conn).answers >= 1; }, 5000));
    // The word is read low byte first, so 7 is expected as param[38] = 7 and param[39] = 0.
    EXPECT_EQ(l.param[38] | l.param[39] << 8, c.mode);
    std::string f1 = frame(1, true), f2 = frame(2, false);
    ASSERT_TRUE(server->send_data(l.conn, 0, f1 + f2));
    water_mark_info ref{};
    // The expected mark is built with the library's own function, so what the test proves is where
    // the mark lands in the file, not how it is encoded.
    ASSERT_EQ(set_water_mark_info(&ref, mark), 1);
    std::string sei(reinterpret_cast<char *>(ref.sei), size_t(ref.sei_len));
    size_t want = a.head.size() + f1.size() + f2.size() + sei.size();
    ASSERT_TRUE(PlatformSim::wait_until([&] { return read_all(save).size() == want; }, 5000));
    std::string got = read_all(save);
    EXPECT_EQ(got.substr(0, a.head.size()), a.head);
    // The mark sits 32 bytes into the first frame, with the rest of that frame and the unmarked
    // second one right behind it. Those first 32 bytes are not compared.
    EXPECT_EQ(got.substr(a.head.size() + 32, sei.size()), sei);
    EXPECT_EQ(got.substr(a.head.size() + 32 + sei.size()), f1.substr(32) + f2);
    // The count is published once the frame is in the file: a moment after.
    int64_t count = int64_t(f1.size() + f2.size() + sei.size());
    EXPECT_TRUE(PlatformSim::wait_until([&] { return written(h) == count; }, 5000)) << written(h);
    int64_t total = 0;
    // Whole percent, rounded down: 2,500 bytes written of 100,000 would give 2.
    EXPECT_EQ(percent(h, &total), int(written(h) * 100 / 100000));
    EXPECT_EQ(total, 100000);
    // The end of the playback: 100.
    ASSERT_TRUE(server->send_data(l.conn, 0, ""));
    // Only about two percent of the total was sent, so the 100 must come from the end of the
    // playback and not from the byte count.
    EXPECT_TRUE(PlatformSim::wait_until([&] { return percent(h) == 100; }, 5000));
    EXPECT_EQ(client_sdk_hardplay_download_control_with_watermark(h, 2, nullptr, nullptr), 1);
    EXPECT_TRUE(gone(h));
  }
}

TEST_F(WatermarkDownload, SmallTotalsAndOperations) {
  std::string save = (dir / "small.dat").string();
  handle_qk h = start(recording("rec-2.dat", 50), save);  // a total under 100 bytes
  ASSERT_NE(h, -1);
  auto l = link_of(1);
  ASSERT_TRUE(PlatformSim::wait_until([&] { return server->link(l.conn).answers >= 1; }, 5000));
  // With a total of 50, total / 100 is 0 in whole numbers, so progress must not be worked out by
  // dividing by it.
  EXPECT_EQ(percent(h), 0);
  ASSERT_TRUE(server->send_data(l.conn, 0, frame(1, true)));
  // One frame is over 1,000 bytes against a total of 50, and progress must still stop at 100.
  EXPECT_TRUE(PlatformSim::wait_until([&] { return percent(h) == 100; }, 5000));
  // On a live handle an unknown operation such as 9 is answered 1, while a negative one is refused
  // with 0.
  EXPECT_EQ(client_sdk_hardplay_download_control_with_watermark(h, 9, nullptr, nullptr), 1);
  EXPECT_EQ(client_sdk_hardplay_download_control_with_watermark(h, -1, nullptr, nullptr), 0);
  for (handle_qk bad : {handle_qk(-1), handle_qk(0), h + 1000})
    EXPECT_EQ(client_sdk_hardplay_download_control_with_watermark(bad, 3, nullptr, nullptr), 0);
  // Bad arguments.
  file_info f = recording("x", 1);
  // Called directly because start() always passes a mark and a path. The first call lacks the
  // mark, the one further down the path.
  EXPECT_EQ(client_sdk_hardplay_download_with_watermark("d", "u", "p", "c", "s", &f, 131, "127.0.0.1", 1, nullptr,
                                                        save.c_str()),
            -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(
      client_sdk_hardplay_download_with_watermark("d", "u", "p", "c", "s", &f, 131, "127.0.0.1", 1, mark, nullptr), -1);
  // Stopped: the handle is refused afterwards.
  EXPECT_EQ(client_sdk_hardplay_download_control_with_watermark(h, 2, nullptr, nullptr), 1);
  EXPECT_TRUE(gone(h));
}

TEST_F(WatermarkDownload, PauseHoldsThePlaybackAndRunLetsItGo) {
  std::string save = (dir / "hold.dat").string();
  handle_qk h = start(recording("rec-3.dat", 0), save);
  ASSERT_NE(h, -1);
  auto l = link_of(1);
  ASSERT_TRUE(PlatformSim::wait_until([&] { return server->link(l.conn).answers >= 1; }, 5000));
  ASSERT_TRUE(server->send_data(l.conn, 0, frame(1, true)));
  ASSERT_TRUE(PlatformSim::wait_until([&] { return written(h) > 0; }, 5000));
  // Looks at the newest flow value the server received, read afresh on each call because link_of()
  // gave only a snapshot.
  auto held = [&] {
    auto f = server->link(l.conn).flow;
    return !f.empty() && f.back() == HPLAY_HOLD_COUNT;
  };
  ASSERT_EQ(client_sdk_hardplay_download_control_with_watermark(h, 1, nullptr, nullptr), 1);
  EXPECT_TRUE(PlatformSim::wait_until(held, 5000));
  // Data that comes while paused waits in the ring.
  int64_t before = written(h);
  std::string f2 = frame(2, false);
  ASSERT_TRUE(server->send_data(l.conn, 0, f2));
  // A count that must stay put can't be waited for, so the frame gets a fixed time to arrive.
  usleep(100 * 1000);
  EXPECT_EQ(written(h), before);
  ASSERT_EQ(client_sdk_hardplay_download_control_with_watermark(h, 0, nullptr, nullptr), 1);
  // Growth by exactly the size of f2 shows that the held frame was neither lost nor written twice,
  // and that no second mark was added.
  EXPECT_TRUE(PlatformSim::wait_until([&] { return written(h) == before + int64_t(f2.size()); }, 5000));
  EXPECT_TRUE(PlatformSim::wait_until([&] { return !held(); }, 5000));
}

// A playback that loses its link before its end, dropped or silent past its
// stall bound, ends the download: progress answers 0 with 0x01000018 and
// below 100, where it went on answering 1 as if data were still to come.
TEST_F(WatermarkDownload, PlaybackLostBeforeItsEndIsTold) {
  int n = 0;
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "dropped");
    // The very long period keeps the timer out of the way during the setup, and in the dropped
    // case for the whole wait.
    client_hardplay_set_timer_period(3600 * 1000);
    std::string save = (dir / ("lost" + std::to_string(n) + ".dat")).string();
    handle_qk h = start(recording("rec-4.dat", 100000), save);
    ASSERT_NE(h, -1);
    auto l = link_of(++n);
    ASSERT_TRUE(PlatformSim::wait_until([&] { return server->link(l.conn).answers >= 1; }, 5000));
    ASSERT_TRUE(server->send_data(l.conn, 0, frame(1, true)));
    ASSERT_TRUE(PlatformSim::wait_until([&] { return written(h) > 0; }, 5000));
    int pos = -1;
    EXPECT_EQ(client_sdk_hardplay_download_control_with_watermark(h, 3, &pos, nullptr), 1);
    // The silent case leaves the link open and speeds up the timer, so the stall bound is reached
    // soon.
    if (silent)
      client_hardplay_set_timer_period(20);
    else
      server->drop(l.conn);
    EXPECT_TRUE(PlatformSim::wait_until(
        [&] {
          return client_sdk_hardplay_download_control_with_watermark(h, 3, &pos, nullptr) == 0 &&
                 client_sdk_get_last_error() == QK_ERROR_NOT_LINK;
        },
        30000));
    EXPECT_LT(pos, 100);
    // The period is not tied to a handle, so it is set back before going on.
    client_hardplay_set_timer_period(1000);
    EXPECT_EQ(client_sdk_hardplay_download_control_with_watermark(h, 2, nullptr, nullptr), 1);
    EXPECT_TRUE(gone(h));
  }
}

// A save file on a full disk, that takes nothing (the head fails), or one that
// reaches the process's file-size limit mid-way (a frame fails): progress
// answers 0 with QK_ERROR_FILE and never 100, also after the playback's end,
// and the written count is what the file holds past its head.
TEST_F(WatermarkDownload, AFileThatCannotBeWrittenIsNeverComplete) {
  zovtest::FullFolder full((dir / "full").string());
  if (!full.ok()) GTEST_SKIP() << full.why();
  constexpr rlim_t kLimit = 20000;
  struct {
    const char *name;
    bool limit;
  } cases[] = {{"full.dat", false}, {"limit.dat", true}};
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string save = c.limit ? (dir / c.name).string() : full.path(c.name);
    zovsim::PlaybackAccept a;
    a.head = "FILEHEAD";
    server->set_accept(a);
    handle_qk h = start(recording("rec-4.dat", 1000000), save);
    ASSERT_NE(h, -1);
    auto l = link_of(++n);
    ASSERT_TRUE(PlatformSim::wait_until([&] { return server->link(l.conn).answers >= 1; }, 5000));
    struct rlimit saved {};
    if (c.limit) {
      // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
      // write fail with an error instead.
      signal(SIGXFSZ, SIG_IGN);
      getrlimit(RLIMIT_FSIZE, &saved);
      struct rlimit low = saved;
      // Only the soft limit is lowered, so the process can raise it again afterwards.
      low.rlim_cur = kLimit;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    }
    std::string frames;
    // The payloads add up to 40,820 bytes, about twice kLimit, so the limit is hit part-way
    // through the frames.
    for (int i = 1; i <= 40; i++) frames += frame(i, i == 1);
    ASSERT_TRUE(server->send_data(l.conn, 0, frames));
    auto failed = [&] {
      int pos = -1;
      return client_sdk_hardplay_download_control_with_watermark(h, 3, &pos, nullptr) == 0 &&
             client_sdk_get_last_error() == QK_ERROR_FILE && pos >= 0 && pos < 100;
    };
    // The result is kept and checked only after the limit is restored, because a failing ASSERT
    // returns at once and would leave the whole process limited.
    bool told = PlatformSim::wait_until(failed, 5000);
    if (c.limit) setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(told);
    uint64_t on_disk = c.limit ? std::filesystem::file_size(save) : 0;
    if (c.limit) {
      EXPECT_GT(on_disk, a.head.size());
      EXPECT_LE(on_disk, kLimit);
    }
    // The head is not counted: a file of 20,000 bytes with its 8-byte head must give 19,992. On
    // the full disk the count must be 0.
    EXPECT_EQ(uint64_t(written(h)), c.limit ? on_disk - a.head.size() : 0) << "only what reached the file";
    // The playback's end does not make it whole.
    ASSERT_TRUE(server->send_data(l.conn, 0, ""));
    usleep(200 * 1000);
    EXPECT_TRUE(failed());
    EXPECT_EQ(client_sdk_hardplay_download_control_with_watermark(h, 2, nullptr, nullptr), 1);
    EXPECT_TRUE(gone(h));
  }
}

}  // namespace
