// Downloads converted to AVI through zovavi: the record head in the accept
// or in the first data, frames before the first key frame skipped, a frame
// over three payloads, resynchronisation after stray bytes, a short first
// copy, the stop draining the writer, the resume offset counting received
// bytes, a conversion that cannot start, and the file read back by ffprobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "../zovavi/media_tools.h"
#include "download_fixture.h"
#include "realplay_save.h"
#include "support/small_disk.h"
#include "zovavi_beside.h"

namespace {

using bytes = std::vector<uint8_t>;
using zovsim::PlatformSim;
using zovtest::stream_frame;

std::string record_head(uint16_t mode = 21) {
  std::string h(DOWNLOAD_RECORD_HEAD_LEN, '\0');
  h[0] = 'Q';
  h[6] = char(mode & 0xFF);
  h[7] = char(mode >> 8);
  return h;
}

std::string as_text(const bytes &b) {
  return std::string(b.begin(), b.end());
}

class DownloadAvi : public DownloadTest {
 protected:
  static void SetUpTestSuite() { check_zovavi_beside_tests(); }
  void SetUp() override {
    DownloadTest::SetUp();
    ASSERT_TRUE(download_avi_available());
    units = zovtest::make_h264(dir.string(), 20, 96, 64, 10);
    ASSERT_EQ(units.size(), 20u) << "ffmpeg with libx264 is needed (scripts/deps.d/avi.txt)";
  }

  // Pictures from..19 as stream frames, back to back.
  std::string stream_from(size_t from) {
    std::string s;
    for (size_t i = from; i < units.size(); ++i)
      s += as_text(stream_frame(units[i].data, units[i].key, uint32_t(i) * 40, uint32_t(i)));
    return s;
  }

  // The sizes of the file's pictures as ffprobe reads them back, a line each,
  // and what they are when every picture is there once, in order.
  static std::string picture_sizes(const std::string &file) {
    return zovtest::run_text("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" + file +
                             "' 2>&1");
  }
  std::string every_picture() const {
    std::string want;
    for (auto &u : units) want += std::to_string(u.data.size()) + "\n";
    return want;
  }

  std::vector<zovtest::h264_unit> units;
};

TEST_F(DownloadAvi, ConvertedFileReadsBackFromTheFirstKeyFrame) {
  struct {
    const char *name;
    bool head_in_accept;
    bool stray;  // bytes that are no frame between the frames
  } cases[] = {{"a.avi", true, false}, {"b.avi", false, false}, {"c.mpg", true, true}};
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    server->set_accept({c.head_in_accept ? record_head() : "", 0});
    std::string file = path(c.name);
    handle_qk fd = by_file(recording(), file);
    auto l = link_of(++n);
    ASSERT_TRUE(accepted(l.conn));
    // Starts mid-GOP: pictures 5..9 come before the key frame 10.
    std::string s = c.head_in_accept ? "" : record_head();
    std::string frames = stream_from(5);
    if (c.stray) {
      std::string with;
      for (size_t i = 5; i < units.size(); ++i) {
        with += as_text(stream_frame(units[i].data, units[i].key, uint32_t(i) * 40, uint32_t(i)));
        // A false magic with a header that does not add up, then noise.
        with += std::string("\x00\x00\x00\x02\xff\xff\xff\x7f", 8) + std::string(40, '\x11');
      }
      frames = with;
    }
    s += frames;
    // Payloads of 700 bytes: frames span two and three of them.
    size_t total = s.size();
    for (size_t i = 0; i < total; i += 700)
      ASSERT_TRUE(server->send_data(l.conn, s.substr(i, 700), uint32_t(std::min<size_t>(99, 1 + i * 99 / total))));
    ASSERT_TRUE(server->send_data(l.conn, "", 100));
    ASSERT_TRUE(wait_message(fd, DOWN_MSG_COMPLETE));
    auto m = messages(fd, DOWN_MSG_COMPLETE).back();
    EXPECT_EQ(m.data, "{\"is_qk_record\":1,\"download_fd\": " + std::to_string(static_cast<long long>(fd)) +
                          ",\"video_mode\":21}" + std::string(1, '\0'));
    EXPECT_FALSE(std::filesystem::exists(file + ".dat"));
    // The stop converts what is queued, then closes the file.
    ASSERT_EQ(client_sdk_stop_download(fd), 1);
    auto v = zovtest::probe_stream(file, "v:0", "codec_name,width,nb_frames,nb_read_frames", true);
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["width"], "96");
    EXPECT_EQ(v["nb_frames"], "10");  // pictures 10..19
    EXPECT_EQ(v["nb_read_frames"], "10");
  }
}

TEST_F(DownloadAvi, ShortFirstCopyIsDroppedAndAFrameOverThreeCopiesGoesWhole) {
  NetDownload *p = client_download_new();
  client_obj_ref r(p);
  std::string file = path("direct.avi");
  snprintf(p->save_file, sizeof p->save_file, "%s", file.c_str());
  ASSERT_EQ(download_avi_start(p, nullptr, 0), 1);
  std::string junk(50, 'j');
  download_avi_queue(p, reinterpret_cast<const uint8_t *>(junk.data()), int(junk.size()));
  std::string s = record_head() + stream_from(10);
  // The key frame 10 over three copies.
  size_t key = units[10].data.size() + 32;
  size_t cuts[] = {DOWNLOAD_RECORD_HEAD_LEN + 10, DOWNLOAD_RECORD_HEAD_LEN + key / 2, s.size()};
  size_t at = 0;
  for (size_t c : cuts) {
    download_avi_queue(p, reinterpret_cast<const uint8_t *>(s.data() + at), int(c - at));
    at = c;
  }
  client_download_destroy(p);
  EXPECT_EQ(p->file_size, int64_t(s.size() - DOWNLOAD_RECORD_HEAD_LEN));
  auto v = zovtest::probe_stream(file, "v:0", "nb_read_frames", true);
  EXPECT_EQ(v["nb_read_frames"], "10");
}

// The resume offset counts every byte of the stream that came, the record
// head included wherever it came (in the accept or in the first data), the
// same for a converted download as for a plain one. A drop in mid-frame then
// resumes exactly where the stream broke off: the plain file is the stream,
// and the AVI holds every picture, frame for frame.
TEST_F(DownloadAvi, ResumeAfterADropInMidFrameLosesNothing) {
  std::string whole = record_head() + stream_from(0);
  size_t frames5 = DOWNLOAD_RECORD_HEAD_LEN;
  for (size_t i = 0; i < 5; ++i) frames5 += units[i].data.size() + 32;
  const size_t cut = frames5 + 100;  // inside picture 5
  struct {
    const char *name;
    bool head_in_accept;
  } cases[] = {{"a.avi", true}, {"b.avi", false}, {"c.dat", true}, {"d.dat", false}};
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = c.head_in_accept ? record_head() : "";
    server->set_accept({head, 0});
    // No pass of the timer until the drop: a first link that a starved test
    // fed late would be asked for again behind its back.
    client_download_set_timer_period(3600 * 1000);
    std::string file = path(c.name);
    file_info f = recording();
    f.ch = row_channel(&c - cases);
    handle_qk fd = by_file(f, file);
    auto l = link_on(n, f.ch);
    ASSERT_TRUE(accepted(l.conn));
    size_t from = c.head_in_accept ? DOWNLOAD_RECORD_HEAD_LEN : 0;
    for (size_t i = from; i < cut; i += 700)
      ASSERT_TRUE(server->send_data(l.conn, whole.substr(i, std::min<size_t>(700, cut - i)), 30));
    // Until the library has taken data from the first link, that link counts
    // as one that brings none: the fast ticks below would ask again, from
    // the head alone, and leave the test's data behind. Once it has, only
    // the drop ends the link, and the bytes sent before it are read first.
    ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_sdk_get_download_pos(fd) == 30; }, 30000));
    // The resume's accept carries the head again.
    server->set_accept({head, 240});
    client_download_set_timer_period(20);  // fast ticks only while the link is down
    server->drop(l.conn);
    link_on(n + 1, f.ch);
    client_download_set_timer_period(1000);
    auto again = going_on_link(
        n,
        [&](int conn) {
          for (size_t i = cut; i < whole.size(); i += 700) server->send_data(conn, whole.substr(i, 700), 60);
          server->send_data(conn, "", 100);
        },
        [&] { return client_sdk_get_download_pos(fd) == 100; }, f.ch);
    n = server->count();
    EXPECT_EQ(u32_of(attrs_of(again, 4)[0].data), uint32_t(cut));
    ASSERT_EQ(client_sdk_stop_download(fd), 1);
    if (std::string(c.name).ends_with(".dat")) {
      EXPECT_TRUE(read_all(file) == whole) << "the plain file is the stream";
      continue;
    }
    EXPECT_EQ(picture_sizes(file), every_picture()) << "every picture, whole and in order";
  }
}

// A converted download that has its end, whose server then closes the link
// and, restarted, answers any request with a new file: nothing is asked
// again, the file stays as it was closed, every picture once, one message 72.
TEST_F(DownloadAvi, FinishedConversionIsNeverStartedAgain) {
  std::string whole = record_head() + stream_from(0);
  server->set_accept({record_head(), 0});
  std::string file = path("done.avi");
  file_info f = recording();
  f.size = uint32_t(whole.size());
  handle_qk fd = by_file(f, file);
  auto l = link_of(1);
  ASSERT_TRUE(accepted(l.conn));
  for (size_t i = DOWNLOAD_RECORD_HEAD_LEN; i < whole.size(); i += 700)
    ASSERT_TRUE(server->send_data(l.conn, whole.substr(i, 700), 50));
  ASSERT_TRUE(server->send_data(l.conn, "", 100));
  ASSERT_TRUE(wait_message(fd, DOWN_MSG_COMPLETE, 1, 30000));
  std::string closed = read_all(file);
  int64_t size = client_sdk_get_download_filesize_ex(fd);
  server->set_accept({record_head(), 0});
  size_t from = drop_and_wait_ten_passes(fd, l.conn);
  for (auto &name : names_from(from)) EXPECT_EQ(name, "companion.dat") << "a complete download was asked again";
  EXPECT_TRUE(read_all(file) == closed) << "the finished file was touched";
  EXPECT_EQ(client_sdk_get_download_filesize_ex(fd), size);
  EXPECT_EQ(client_sdk_get_download_pos(fd), 100);
  EXPECT_EQ(messages(fd, DOWN_MSG_COMPLETE).size(), 1u);
  ASSERT_EQ(client_sdk_stop_download(fd), 1);
  EXPECT_EQ(picture_sizes(file), every_picture()) << "every picture once, in order";
}

// A converted download of known size whose resumed server ends at once: the
// conversion stays open, no message 72, and the rest that a later request
// brings completes it with every picture once.
TEST_F(DownloadAvi, EndShortOfTheRecordingsSizeKeepsTheConversionOpen) {
  std::string whole = record_head() + stream_from(0);
  size_t frames5 = DOWNLOAD_RECORD_HEAD_LEN;
  for (size_t i = 0; i < 5; ++i) frames5 += units[i].data.size() + 32;
  const size_t cut = frames5 + 100;  // inside picture 5
  server->set_accept({record_head(), 0});
  client_download_set_timer_period(3600 * 1000);
  std::string file = path("short.avi");
  file_info f = recording();
  f.size = uint32_t(whole.size());
  handle_qk fd = by_file(f, file);
  auto l = link_of(1);
  ASSERT_TRUE(accepted(l.conn));
  for (size_t i = DOWNLOAD_RECORD_HEAD_LEN; i < cut; i += 700)
    ASSERT_TRUE(server->send_data(l.conn, whole.substr(i, std::min<size_t>(700, cut - i)), 30));
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_sdk_get_download_pos(fd) == 30; }, 30000));
  // The resumed server ends at once, and lets the link go. The test runs
  // the timer's passes, its own parked: each lost link is asked again once,
  // after its ten passes, and the link the test feeds is the one the
  // download goes on with, however late a busy machine lets the test see
  // it. No pass runs while the link stands after its end: it is the
  // server's drop that ends it, not the stall bound.
  server->set_accept({record_head(), 240});
  server->drop(l.conn);
  ASSERT_TRUE(wait_message(fd, DOWN_MSG_LINK_LOST, 1, 30000));
  for (int i = 0; i < 10; ++i) client_download_timer_pass();
  auto at_once = link_of(2);
  ASSERT_TRUE(accepted(at_once.conn));
  ASSERT_TRUE(server->send_data(at_once.conn, "", 100));
  EXPECT_EQ(u32_of(attrs_of(at_once, 4)[0].data), uint32_t(cut));
  server->drop(at_once.conn);
  ASSERT_TRUE(wait_message(fd, DOWN_MSG_LINK_LOST, 2, 30000));
  EXPECT_NE(client_sdk_get_download_pos(fd), 100);
  EXPECT_TRUE(messages(fd, DOWN_MSG_COMPLETE).empty()) << "a short file told complete";
  EXPECT_EQ(server->count(), 2) << "the link that stood after its end was asked again";
  for (int i = 0; i < 10; ++i) client_download_timer_pass();
  auto rest = link_of(3);
  ASSERT_TRUE(accepted(rest.conn));
  for (size_t i = cut; i < whole.size(); i += 700) ASSERT_TRUE(server->send_data(rest.conn, whole.substr(i, 700), 60));
  ASSERT_TRUE(server->send_data(rest.conn, "", 100));
  ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_sdk_get_download_pos(fd) == 100; }, 60000));
  EXPECT_EQ(u32_of(attrs_of(rest, 4)[0].data), uint32_t(cut)) << "asked again from the same end";
  ASSERT_TRUE(wait_message(fd, DOWN_MSG_COMPLETE, 1, 30000));
  EXPECT_EQ(messages(fd, DOWN_MSG_COMPLETE).size(), 1u);
  ASSERT_EQ(client_sdk_stop_download(fd), 1);
  EXPECT_EQ(picture_sizes(file), every_picture()) << "every picture once, in order";
}

// A restarted server no longer knows where the download stood and answers
// the re-request with a new file: the recording comes again from its start.
// The file starts again, converted or plain, and so do the reported size,
// the position and the resume offset: the whole recording once, never the
// first part twice. A drop in the new run then resumes from what the new run
// brought, whichever resume kind the server answers with.
TEST_F(DownloadAvi, NewFileAnswerToAReRequestStartsTheFileAgain) {
  std::string whole = record_head() + stream_from(0);
  size_t frames6 = DOWNLOAD_RECORD_HEAD_LEN;
  for (size_t i = 0; i < 6; ++i) frames6 += units[i].data.size() + 32;
  const size_t cut = frames6 + 100;  // inside picture 6
  size_t frames12 = frames6;
  for (size_t i = 6; i < 12; ++i) frames12 += units[i].data.size() + 32;
  const size_t cut2 = frames12 + 50;  // inside picture 12 of the new run
  struct {
    const char *name;
    bool by_time;
    uint8_t module;
    bool head_in_accept;
    uint32_t resume;  // the answer to a drop in the new run, 0 for none
  } cases[] = {
      {"a.avi", false, 131, true, 240}, {"b.avi", true, 1, true, 0},  {"c.avi", true, 131, false, 241},
      {"d.dat", false, 131, true, 241}, {"e.dat", true, 1, false, 0}, {"f.dat", true, 131, true, 240},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    bool avi = std::string(c.name).ends_with(".avi");
    std::string head = c.head_in_accept ? record_head() : "";
    size_t from = c.head_in_accept ? DOWNLOAD_RECORD_HEAD_LEN : 0;
    server->set_accept({head, 0});
    client_download_set_timer_period(3600 * 1000);
    std::string file = path(c.name);
    file_info f = recording();
    f.ch = row_channel(&c - cases);
    handle_qk fd = c.by_time ? by_time(f, file, c.module) : by_file(f, file, c.module);
    auto l = link_on(n, f.ch);
    ASSERT_TRUE(accepted(l.conn));
    for (size_t i = from; i < cut; i += 700)
      ASSERT_TRUE(server->send_data(l.conn, whole.substr(i, std::min<size_t>(700, cut - i)), 30));
    ASSERT_TRUE(zovsim::PlatformSim::wait_until([&] { return client_sdk_get_download_pos(fd) == 30; }, 30000));
    // The server restarts: the re-request is answered with a new file.
    client_download_set_timer_period(20);
    server->drop(l.conn);
    // The re-request asks from the cut. A link asked for again after it (one
    // that brought no data in time on a busy machine) asks from the cut
    // while the new file's answer has not come, and from what the new run
    // brought, the head alone, once it has.
    const auto asked = link_on(n, f.ch, l.conn);
    ASSERT_NE(asked.conn, 0) << "no re-request";
    client_download_set_timer_period(1000);
    size_t until = c.resume != 0 ? cut2 : whole.size();
    auto again = going_on_link(
        n,
        [&](int conn) {
          for (size_t i = from; i < until; i += 700)
            server->send_data(conn, whole.substr(i, std::min<size_t>(700, until - i)), 50);
          if (c.resume == 0) server->send_data(conn, "", 100);
        },
        [&] { return client_sdk_get_download_pos(fd) == (c.resume != 0 ? 50 : 100); }, f.ch);
    n = server->count();
    EXPECT_EQ(u32_of(attrs_of(asked, 4)[0].data), uint32_t(cut));
    const uint32_t again_from = u32_of(attrs_of(again, 4)[0].data);
    EXPECT_TRUE(again_from == cut || again_from == from) << again_from;
    if (c.resume != 0) {
      // A stop midway through the new run: resumed from what it brought.
      server->set_accept({head, c.resume});
      client_download_set_timer_period(20);
      server->drop(again.conn);
      link_on(n + 1, f.ch);
      client_download_set_timer_period(1000);
      auto last = going_on_link(
          n,
          [&](int conn) {
            for (size_t i = cut2; i < whole.size(); i += 700) server->send_data(conn, whole.substr(i, 700), 60);
            server->send_data(conn, "", 100);
          },
          [&] { return client_sdk_get_download_pos(fd) == 100; }, f.ch);
      n = server->count();
      EXPECT_EQ(u32_of(attrs_of(last, 4)[0].data), uint32_t(cut2)) << "the new run's bytes, counted once";
    }
    if (avi) {
      ASSERT_TRUE(wait_message(fd, DOWN_MSG_COMPLETE));
      EXPECT_EQ(messages(fd, DOWN_MSG_COMPLETE).size(), 1u);
      EXPECT_EQ(client_sdk_get_download_filesize_ex(fd), int64_t(whole.size() - DOWNLOAD_RECORD_HEAD_LEN))
          << "the frames of one run";
    } else {
      EXPECT_EQ(client_sdk_get_download_filesize_ex(fd), int64_t(whole.size()));
    }
    EXPECT_EQ(client_sdk_get_download_pos(fd), 100);
    ASSERT_EQ(client_sdk_stop_download(fd), 1);
    if (!avi) {
      EXPECT_TRUE(read_all(file) == whole) << "the plain file is the recording once";
      continue;
    }
    EXPECT_EQ(picture_sizes(file), every_picture()) << "every picture once, in order";
  }
}

// A converted file that the disk does not take ends the download as a plain
// file does: message 16 with 0x01000017, never 100 or message 72, and no
// bytes counted that are not in the file; the timer does not ask again.
TEST_F(DownloadAvi, ConversionOnAFullDeviceEndsTheDownload) {
  zovtest::FullFolder full(path("full"));
  if (!full.ok()) GTEST_SKIP() << full.why();
  struct {
    const char *name;
    bool end;       // the empty payload at 100 follows
    bool last_100;  // the last payload carries 100 itself
  } cases[] = {
      {"told at the end", true, false},
      {"told at a last payload of 100", false, true},
      {"no end comes", false, false},
  };
  std::string s = record_head() + stream_from(0);
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = full.path(std::to_string(n) + ".avi");
    server->set_accept({"", 0});
    handle_qk fd = by_file(recording(), file);
    auto l = link_of(++n);
    ASSERT_TRUE(accepted(l.conn));
    for (size_t i = 0; i < s.size(); i += 700) {
      bool last = i + 700 >= s.size();
      ASSERT_TRUE(server->send_data(l.conn, s.substr(i, 700), last && c.last_100 ? 100 : 50));
    }
    if (c.end) {
      ASSERT_TRUE(server->send_data(l.conn, "", 100));
    }
    if (!c.end && !c.last_100) client_download_set_timer_period(20);
    ASSERT_TRUE(wait_message(fd, DOWN_MSG_REFUSED));
    EXPECT_EQ(u32_of(messages(fd, DOWN_MSG_REFUSED)[0].data), uint32_t(QK_ERROR_FILE));
    client_download_set_timer_period(20);
    server->drop(l.conn);
    usleep(400 * 1000);  // 20 ticks
    client_download_set_timer_period(1000);
    EXPECT_EQ(messages(fd, DOWN_MSG_REFUSED).size(), 1u) << "told once";
    EXPECT_NE(client_sdk_get_download_pos(fd), 100);
    EXPECT_TRUE(messages(fd, DOWN_MSG_COMPLETE).empty());
    EXPECT_EQ(client_sdk_get_download_filesize_ex(fd), 0);
    EXPECT_EQ(server->count(), n) << "a download that cannot be saved is not asked for again";
    EXPECT_EQ(client_sdk_stop_download(fd), 1);
  }
}

TEST_F(DownloadAvi, ConversionThatCannotStartEndsTheDownload) {
  server->set_accept({record_head(), 0});
  handle_qk fd = by_file(recording(), path("no/such/folder/x.avi"));
  ASSERT_TRUE(wait_message(fd, DOWN_MSG_REFUSED));
  EXPECT_EQ(u32_of(messages(fd, DOWN_MSG_REFUSED)[0].data), uint32_t(QK_ERROR_FILE));
  client_download_set_timer_period(20);
  usleep(400 * 1000);  // 20 ticks
  EXPECT_EQ(server->count(), 1) << "a download that cannot be saved is not asked for again";
}

}  // namespace
