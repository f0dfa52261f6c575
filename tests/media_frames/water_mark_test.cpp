// The watermark SEI unit and the save loop that puts it into recordings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media_frames.h"
#include "stream_bytes.h"
#include "support/files.h"

namespace {

// The unit before escaping: start code, NAL type 6, payload 240 of 152
// bytes: "QKST", version 1, 144, 0xFEF1, the mark's length 140.
const uint8_t k_sei_head[19] = {0x00, 0x00, 0x00, 0x01, 0x06, 0xF0, 0x98, 'Q',  'K', 'S',
                                'T',  0x01, 0x00, 0x90, 0x00, 0xF1, 0xFE, 0x8C, 0x00};

std::vector<uint8_t> unescape(const uint8_t *p, int n) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (int i = 0; i < n; ++i) {
    if (zeros == 2 && p[i] == 0x03 && i >= 5) {
      zeros = 0;
      continue;
    }
    out.push_back(p[i]);
    zeros = p[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

// After the start code no three bytes may read 00 00 00, 00 00 01 or
// 00 00 02 (00 00 03 is the escape itself).
bool has_emulated_start(const uint8_t *p, int n) {
  for (int i = 4; i + 2 < n; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] <= 2) return true;
  return false;
}

struct SeiCase {
  const char *name;
  std::vector<std::pair<int, uint8_t>> set;  // mark bytes other than 0x55
  bool all_zero;
  int escapes;  // inserted 03 bytes
};

TEST(WaterMarkSei, EscapesEveryStartCodeAndKeepsTheHeadAsItIs) {
  const SeiCase cases[] = {
      {"plain mark", {}, false, 0},
      {"a start code inside", {{10, 0}, {11, 0}, {12, 1}}, false, 1},
      {"00 00 03 inside", {{20, 0}, {21, 0}, {22, 3}}, false, 1},
      {"00 00 04 needs nothing", {{20, 0}, {21, 0}, {22, 4}}, false, 0},
      // The mark starts right after the length's high byte 00.
      {"00 01 at the start", {{0, 0}, {1, 1}}, false, 1},
      {"zeros at the end", {{137, 0}, {138, 0}, {139, 0}}, false, 1},
      {"all zeros", {}, true, 70},
  };
  for (const auto &c : cases) {
    uint8_t mark[WATER_MARK_LEN];
    memset(mark, c.all_zero ? 0 : 0x55, sizeof mark);
    for (auto [i, v] : c.set) mark[i] = v;
    water_mark_info wm{};
    ASSERT_EQ(set_water_mark_info(&wm, mark), 1) << c.name;
    EXPECT_EQ(wm.sei_len, 159 + c.escapes + 1) << c.name;
    EXPECT_EQ(0, memcmp(wm.sei, k_sei_head, 16)) << c.name;
    EXPECT_EQ(wm.sei[wm.sei_len - 1], 0x80) << c.name;
    EXPECT_FALSE(has_emulated_start(wm.sei, wm.sei_len)) << c.name;
    auto raw = unescape(wm.sei, wm.sei_len - 1);
    ASSERT_EQ(raw.size(), 159u) << c.name;
    EXPECT_EQ(0, memcmp(raw.data(), k_sei_head, 19)) << c.name;
    EXPECT_EQ(0, memcmp(raw.data() + 19, mark, WATER_MARK_LEN)) << c.name;
  }
}

TEST(WaterMarkSei, AStartCodeInTheMarkGetsOneEscapeByte) {
  uint8_t mark[WATER_MARK_LEN];
  memset(mark, 0x55, sizeof mark);
  mark[10] = 0;
  mark[11] = 0;
  mark[12] = 1;
  water_mark_info wm{};
  ASSERT_EQ(set_water_mark_info(&wm, mark), 1);
  const uint8_t want[] = {0x55, 0x00, 0x00, 0x03, 0x01, 0x55};
  EXPECT_EQ(0, memcmp(wm.sei + 19 + 9, want, sizeof want));
}

TEST(WaterMarkSei, RefusesMissingArguments) {
  uint8_t mark[WATER_MARK_LEN] = {};
  water_mark_info wm{};
  EXPECT_EQ(set_water_mark_info(nullptr, mark), 0);
  EXPECT_EQ(set_water_mark_info(&wm, nullptr), 0);
  EXPECT_EQ(wm.sei_len, 0);
}

// ---- saving ----------------------------------------------------------------------

struct Save {
  water_mark_info wm{};
  int64_t written = 0;
  std::string path;
  explicit Save(const std::string &p, const uint8_t *mark) : path(p) {
    wm.ring_buf = ringbuf_create(4 << 20, 1);
    snprintf(wm.filename, sizeof wm.filename, "%s", p.c_str());
    set_water_mark_info(&wm, mark);
    unlink(p.c_str());
  }
  ~Save() {
    if (wm.save_fp) fclose(wm.save_fp);
    ringbuf_destroy(wm.ring_buf);
    unlink(path.c_str());
  }
  void feed(const std::string &s) { ASSERT_EQ(ringbuf_write((int)s.size(), s.data(), wm.ring_buf), (int)s.size()); }
  // Saves until the ring gives no more whole frames; the results of each call.
  std::vector<int> drain() {
    std::vector<int> r;
    for (;;) {
      int x = save_frame_with_watermark(&wm, ringbuf_datasize(wm.ring_buf), &written);
      r.push_back(x);
      if (x != 1) return r;
    }
  }
};

std::string tmp_path(const char *name) {
  return std::string(testing::TempDir()) + "wm_" + std::to_string(getpid()) + "_" + name;
}

// The frame as it must reach the file with the unit after its header.
std::string stamped(const TestFrame &f, const water_mark_info &wm) {
  std::string b = f.bytes;
  uint8_t h[32];
  memcpy(h, b.data(), 32);
  stream_frame_header hd;
  stream_frame_header_parse(h, &hd);
  hd.frame_size += (uint32_t)wm.sei_len;
  hd.video_len += (uint32_t)wm.sei_len;
  stream_frame_header_write(&hd, h);
  return std::string((char *)h, 32) + std::string((const char *)wm.sei, (size_t)wm.sei_len) + b.substr(32);
}

TEST(WaterMarkSave, TheFirstFrameOfEachSaveCarriesTheUnitOnce) {
  uint8_t mark[WATER_MARK_LEN];
  for (int i = 0; i < WATER_MARK_LEN; ++i) mark[i] = (uint8_t)i;
  TestFrame a = make_frame(0, 900, 1, 1, 20, 1), b = make_frame(1, 400, 0, 0, 0, 2),
            c = make_frame(1, 70000, 0, 0, 0, 3);
  Save s1(tmp_path("one"), mark), s2(tmp_path("two"), mark);
  // Garbage and a false magic before the first frame; the second save is
  // interleaved with the first, as two recordings are.
  uint8_t fake[32];
  put_header(fake, STREAM_FRAME_MAGIC, 77, 0, 1, 0, 0, 0);
  s1.feed(std::string("noise\x00\x00", 7) + std::string((char *)fake, 32) + a.bytes);
  s2.feed(b.bytes);
  EXPECT_EQ(s1.drain(), (std::vector<int>{1, 0}));
  EXPECT_EQ(s2.drain(), (std::vector<int>{1, 0}));
  s1.feed(b.bytes + c.bytes.substr(0, 1000));
  s2.feed(a.bytes);
  EXPECT_EQ(s1.drain(), (std::vector<int>{1, 0}));  // c is not whole yet
  EXPECT_EQ(s2.drain(), (std::vector<int>{1, 0}));
  s1.feed(c.bytes.substr(1000));
  EXPECT_EQ(s1.drain(), (std::vector<int>{1, 0}));

  std::string f1 = zovtest::read_file(s1.path), f2 = zovtest::read_file(s2.path);
  EXPECT_TRUE(f1 == stamped(a, s1.wm) + b.bytes + c.bytes);
  EXPECT_TRUE(f2 == stamped(b, s2.wm) + a.bytes);
  EXPECT_EQ(s1.written, (int64_t)f1.size());
  EXPECT_EQ(s2.written, (int64_t)f2.size());
  EXPECT_EQ(s1.wm.written_bytes, (int64_t)f1.size());

  // The stamped frame is a sound frame for any reader.
  EXPECT_EQ(is_valid_frame_header((const uint8_t *)f1.data()), 1);

  // A new save on the same record (nothing written by it yet) stamps again.
  fclose(s1.wm.save_fp);
  s1.wm.save_fp = nullptr;
  unlink(s1.path.c_str());
  s1.written = 0;
  s1.feed(b.bytes);
  EXPECT_EQ(s1.drain(), (std::vector<int>{1, 0}));
  EXPECT_TRUE(zovtest::read_file(s1.path) == stamped(b, s1.wm));
}

TEST(WaterMarkSave, AFileThatCannotBeOpenedFailsOnlyThatSave) {
  uint8_t mark[WATER_MARK_LEN] = {};
  TestFrame a = make_frame(0, 100, 0, 0, 0, 1);
  Save bad(std::string(testing::TempDir()) + "no_such_dir_wm/x.264", mark);
  bad.feed(a.bytes);
  EXPECT_EQ(save_frame_with_watermark(&bad.wm, (int)a.bytes.size(), &bad.written), -1);
  EXPECT_EQ(bad.written, 0);
  EXPECT_EQ(bad.wm.save_fp, nullptr);
  // The process goes on and another save works.
  Save good(tmp_path("good"), mark);
  good.feed(a.bytes);
  EXPECT_EQ(good.drain(), (std::vector<int>{1, 0}));
}

TEST(WaterMarkSave, AFrameTheMarkWouldPushPastTheLimitIsSavedPlainAndTheNextIsStamped) {
  uint8_t mark[WATER_MARK_LEN] = {1};
  TestFrame big = make_frame(0, 0x100000 - 32 - 10, 0, 0, 0, 5), a = make_frame(0, 100, 0, 0, 0, 6);
  Save s(tmp_path("big"), mark);
  s.feed(big.bytes + a.bytes);
  EXPECT_EQ(s.drain(), (std::vector<int>{1, 1, 0}));
  EXPECT_TRUE(zovtest::read_file(s.path) == big.bytes + stamped(a, s.wm));
}

TEST(WaterMarkSave, RefusesMissingRecords) {
  int64_t written = 0;
  EXPECT_EQ(save_frame_with_watermark(nullptr, 0, &written), -1);
  water_mark_info wm{};
  EXPECT_EQ(save_frame_with_watermark(&wm, 0, nullptr), -1);
  EXPECT_EQ(save_frame_with_watermark(&wm, 0, &written), -1);  // no ring
}

}  // namespace
