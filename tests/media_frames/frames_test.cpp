// Frame headers and the splitting of received streams in its three modes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media_frames.h"
#include "stream_bytes.h"

namespace {

struct HeaderCase {
  const char *name;
  uint32_t magic, fs, vl;
  uint8_t an0, an1;
  uint16_t afs;
  int valid;
};

TEST(FrameHeader, SizesMustAddUpWithinLimits) {
  const uint32_t M = STREAM_FRAME_MAGIC;
  const HeaderCase cases[] = {
      {"exact", M, 100 + 2 * 10 + 32, 100, 1, 1, 10, 1},
      {"one more", M, 100 + 2 * 10 + 33, 100, 1, 1, 10, 0},
      {"one less", M, 100 + 2 * 10 + 31, 100, 1, 1, 10, 0},
      {"no audio", M, 132, 100, 0, 0, 999, 1},
      {"header only", M, 32, 0, 0, 0, 0, 1},
      {"largest frame", M, 0x100000, 0x100000 - 32, 0, 0, 0, 1},
      {"past the largest frame", M, 0x100001, 0x100001 - 32, 0, 0, 0, 0},
      {"largest with audio", M, 0x100000, 0x100000 - 32 - 510 * 2, 255, 255, 2, 1},
      {"video as long as the frame", M, 100, 100, 0, 0, 0, 0},
      {"video longer than the frame", M, 100, 200, 0, 0, 0, 0},
      {"huge audio that would wrap 32 bits", M, 0x1000, 0x1000 - 32, 255, 255, 65535, 0},
      {"other magic", 0x03000000, 132, 100, 0, 0, 0, 0},
      {"byte-swapped magic", 0x00000002, 132, 100, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    uint8_t h[32];
    put_header(h, c.magic, c.fs, 0, c.vl, c.an0, c.an1, c.afs);
    EXPECT_EQ(is_valid_frame_header(h), c.valid) << c.name;
  }
  EXPECT_EQ(is_valid_frame_header(nullptr), 0);
}

TEST(FrameHeader, ParseAndWriteAreLittleEndianAndInverse) {
  const uint8_t wire[32] = {0x00, 0x00, 0x00, 0x02, 0x98, 0x00, 0x00, 0x00, 0x07, 0xA1, 0xA2,
                            0xA3, 0x01, 0x02, 0x03, 0x04, 0x10, 0x20, 0x30, 0x40, 0x64, 0x00,
                            0x00, 0x00, 0x01, 0x01, 0x0A, 0x00, 0x01, 0xB1, 0xB2, 0xB3};
  stream_frame_header h;
  stream_frame_header_parse(wire, &h);
  EXPECT_EQ(h.magic, STREAM_FRAME_MAGIC);
  EXPECT_EQ(h.frame_size, 152u);
  EXPECT_EQ(h.frame_type, 7);
  EXPECT_EQ(h.frame_no, 0x04030201u);
  EXPECT_EQ(h.time_stamp, 0x40302010u);
  EXPECT_EQ(h.video_len, 100u);
  EXPECT_EQ(h.audio_num[0] + h.audio_num[1], 2);
  EXPECT_EQ(h.audio_frame_size, 10);
  uint8_t back[32];
  stream_frame_header_write(&h, back);
  EXPECT_EQ(0, memcmp(back, wire, 32));
  EXPECT_EQ(is_valid_frame_header(wire), 1);
}

TEST(FrameHeader, VideoTypesAndTheirMagic) {
  struct {
    int type;
    int known;
    int64_t magic;
  } cases[] = {{11, 1, 0x00800000}, {21, 1, 0x02000000}, {22, 0, 0x02000000}, {23, 1, -1},
               {31, 1, 0x03000000}, {32, 1, 0x04000000}, {41, 1, 0x02000000}, {0, 0, -1},
               {20, 0, -1},         {0x0115, 0, -1},     {65535, 0, -1}};
  for (const auto &c : cases) {
    uint8_t head[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, (uint8_t)c.type, (uint8_t)(c.type >> 8)};
    EXPECT_EQ(is_known_frame_type(head), c.known) << c.type;
    EXPECT_EQ(stream_frame_magic_of_type(c.type), c.magic) << c.type;
  }
  EXPECT_EQ(is_known_frame_type(nullptr), 0);
}

// ---- splitting ---------------------------------------------------------------

struct Event {
  int type;
  std::string data;  // empty with len for the start of a frame in pieces mode
  int len;
};

int record(intptr_t link, int type, const uint8_t *data, int len, intptr_t usr) {
  EXPECT_EQ(link, 77);
  auto *ev = reinterpret_cast<std::vector<Event> *>(usr);
  ev->push_back({type, data ? std::string((const char *)data, (size_t)len) : std::string(), len});
  return 1;
}

// What each mode must deliver for these frames, in a form that does not
// depend on how the bytes were cut: pieces are joined per frame.
std::vector<Event> expected(int mode, const std::vector<TestFrame> &frames) {
  std::vector<Event> out;
  for (const auto &f : frames) {
    if (mode == FRAME_DELIVER_PIECES) {
      out.push_back({f.type, f.bytes, (int)f.bytes.size()});
      continue;
    }
    if (f.video.empty()) continue;
    if (mode == FRAME_DELIVER_WHOLE) {
      out.push_back({f.type, f.bytes, (int)f.bytes.size()});
    } else {
      out.push_back({f.type, f.video, (int)f.video.size()});
      if (!f.audio.empty()) out.push_back({STREAM_FRAME_TYPE_AUDIO, f.audio, (int)f.audio.size()});
    }
  }
  return out;
}

std::vector<Event> normalise(int mode, const std::vector<Event> &got) {
  if (mode != FRAME_DELIVER_PIECES) return got;
  std::vector<Event> out;
  for (const auto &e : got) {
    if (e.type != STREAM_FRAME_TYPE_PIECE) {
      EXPECT_TRUE(e.data.empty());
      out.push_back({e.type, std::string(), e.len});
    } else if (!out.empty()) {
      out.back().data += e.data;
    } else {
      ADD_FAILURE() << "a piece before any frame";
    }
  }
  return out;
}

struct SplitCase {
  const char *name;
  std::vector<std::string> chunks;  // the calls, in order
  std::vector<TestFrame> frames;    // the frames the stream really holds
  bool pieces_too = true;
};

std::vector<SplitCase> split_cases() {
  std::vector<SplitCase> cases;
  TestFrame a = make_frame(0, 1000, 2, 1, 80, 1);
  TestFrame b = make_frame(1, 3000, 0, 0, 0, 2);
  TestFrame audio_only = make_frame(5, 0, 1, 1, 64, 3);
  TestFrame big = make_frame(1, 0x100000 - 32 - 4 * 100, 2, 2, 100, 4);
  {
    // Garbage that holds partial magics and zero runs before the frame.
    std::string junk = std::string("\x01\x00\x00\x00\x00\x00\x00\x05xyz\x00\x00", 13);
    cases.push_back({"garbage then a frame", {junk + a.bytes}, {a}});
  }
  {
    std::string s = a.bytes;
    cases.push_back({"a frame over three calls", {s.substr(0, 5), s.substr(5, 30), s.substr(35)}, {a}});
  }
  cases.push_back({"two frames in one call", {a.bytes + b.bytes}, {a, b}});
  cases.push_back({"an audio-only frame between two", {a.bytes + audio_only.bytes + b.bytes}, {a, audio_only, b}});
  {
    // A magic whose sizes do not add up, then real frames in the same call.
    uint8_t fake[32];
    put_header(fake, STREAM_FRAME_MAGIC, 500, 0, 400, 0, 0, 0);
    cases.push_back({"a false magic", {std::string((char *)fake, 32) + a.bytes + b.bytes}, {a, b}});
  }
  {
    // A false magic right inside the header of a real frame: the splitter
    // must look again from the byte after it.
    std::string s = std::string("\x00\x00\x00\x02", 4) + b.bytes;
    cases.push_back({"a magic just before a frame", {s}, {b}});
  }
  {
    // A header whose sizes add up but whose length runs over the real
    // frames behind it; they arrive with it, so its end can be checked.
    uint8_t liar[32];
    uint32_t fs = 32 + (uint32_t)(a.bytes.size() + b.bytes.size()) + 8;
    put_header(liar, STREAM_FRAME_MAGIC, fs, 0, fs - 32, 0, 0, 0);
    cases.push_back({"a length that lies but fits",
                     {std::string((char *)liar, 32) + a.bytes + b.bytes + a.bytes + b.bytes},
                     {a, b, a, b},
                     false});
  }
  {
    // More than the buffer holds arrives in one call: nothing may be lost.
    std::string s = a.bytes + big.bytes + b.bytes + a.bytes;
    cases.push_back({"one call past 1 MiB", {s}, {a, big, b, a}});
  }
  {
    std::string s = big.bytes.substr(0, 0x100000 - 10);
    cases.push_back({"a near-full buffer then more", {a.bytes + s, big.bytes.substr(s.size()) + b.bytes}, {a, big, b}});
  }
  {
    // Byte by byte.
    std::vector<std::string> one;
    std::string s = a.bytes + audio_only.bytes + b.bytes;
    for (char c : s) one.push_back(std::string(1, c));
    cases.push_back({"byte by byte", one, {a, audio_only, b}});
  }
  return cases;
}

// Feeds the calls to a fresh stream and compares with what the frames must
// give. A stream may start on a buffer the caller keeps (as an owner that
// reuses it would), else it allocates its own.
void expect_delivered(int mode, const std::vector<std::string> &chunks, const std::vector<TestFrame> &frames,
                      const std::string &name, uint8_t *kept = nullptr) {
  frame_deliver_param param{};
  param.mode = mode;
  param.v_frame_buf = kept;
  std::vector<Event> got;
  for (const auto &chunk : chunks)
    ASSERT_EQ(
        deliver_stream_frames(77, (const uint8_t *)chunk.data(), (int)chunk.size(), record, (intptr_t)&got, &param), 1)
        << name;
  if (kept == nullptr) free(param.v_frame_buf);
  auto norm = normalise(mode, got);
  auto want = expected(mode, frames);
  ASSERT_EQ(norm.size(), want.size()) << name << " mode " << mode;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(norm[i].type, want[i].type) << name << " #" << i;
    EXPECT_EQ(norm[i].len, want[i].len) << name << " #" << i;
    EXPECT_TRUE(norm[i].data == want[i].data) << name << " #" << i << " mode " << mode;
  }
}

class Split : public ::testing::TestWithParam<int> {};

TEST_P(Split, DeliversEveryFrameOnceWhateverTheCuts) {
  const int mode = GetParam();
  for (const auto &c : split_cases()) {
    // Pieces are handed on as they arrive; a lying length is seen too late.
    if (mode == FRAME_DELIVER_PIECES && !c.pieces_too) continue;
    expect_delivered(mode, c.chunks, c.frames, c.name);
  }
}

// Bytes that begin no frame between whole frames are skipped: the frames
// before them are sound and are delivered, wherever the stream is cut.
TEST_P(Split, StrayBytesBetweenFramesCostNoFrameWhereverTheCut) {
  const int mode = GetParam();
  const std::vector<TestFrame> frames = {make_frame(0, 300, 1, 1, 40, 11), make_frame(1, 200, 0, 0, 0, 12),
                                         make_frame(0, 250, 0, 1, 30, 13)};
  const struct {
    const char *name;
    std::string stray;
  } strays[] = {
      {"none", ""},
      {"one byte", std::string("\x07", 1)},
      {"a zero", std::string("\x00", 1)},
      {"a partial magic", std::string("\x00\x00\x00", 3)},
      {"a false magic", std::string("\x00\x00\x00\x02\x05", 5)},
      {"text", "garbage"},
  };
  std::vector<uint8_t> kept(STREAM_FRAME_MAX);
  for (const auto &st : strays) {
    std::string stream;
    for (const auto &f : frames) stream += f.bytes + st.stray;
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      std::vector<std::string> chunks;
      if (cut > 0) chunks.push_back(stream.substr(0, cut));
      if (cut < stream.size()) chunks.push_back(stream.substr(cut));
      expect_delivered(mode, chunks, frames, std::string(st.name) + " cut at " + std::to_string(cut), kept.data());
      if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Split,
                         ::testing::Values(FRAME_DELIVER_SPLIT, FRAME_DELIVER_PIECES, FRAME_DELIVER_WHOLE));

// A frame that carries a sound header inside it, as one whose length lies
// does: "ab", the inner frame, "cd".
TestFrame carrying(const TestFrame &inner, int type) {
  TestFrame f;
  f.type = type;
  f.video = "ab" + inner.bytes + "cd";
  uint8_t h[32];
  put_header(h, STREAM_FRAME_MAGIC, 32 + (uint32_t)f.video.size(), (uint8_t)type, (uint32_t)f.video.size(), 0, 0, 0);
  f.bytes = std::string((const char *)h, 32) + f.video;
  return f;
}

// On a buffer the caller keeps, as an owner that reuses it would.
std::vector<Event> deliver_chunks(int mode, const std::vector<std::string> &chunks, uint8_t *kept) {
  frame_deliver_param param{};
  param.mode = mode;
  param.v_frame_buf = kept;
  std::vector<Event> got;
  for (const auto &chunk : chunks)
    deliver_stream_frames(77, (const uint8_t *)chunk.data(), (int)chunk.size(), record, (intptr_t)&got, &param);
  return got;
}

// The same bytes give the same frames whatever the reads they come in:
// one read, every cut in two, three reads around each frame's end, byte by
// byte, with stray bytes before, between and after the frames, and with a
// frame that carries a sound header inside it (delivered when the next frame
// follows it, taken for a lying length when stray bytes do).
TEST(Split, SameFramesWhateverTheReadBoundaries) {
  TestFrame a = make_frame(0, 120, 1, 1, 16, 21);
  TestFrame b = make_frame(1, 90, 0, 0, 0, 22);
  TestFrame inner = make_frame(1, 10, 0, 0, 0, 23);
  TestFrame outer = carrying(inner, 0);
  const std::string stray("\x07\x00\x00\x00\x02\x01zz", 8);
  const struct {
    const char *name;
    std::string stream;
    std::vector<TestFrame> frames;  // what one read of it holds
  } cases[] = {
      {"stray bytes before and between", stray + a.bytes + stray + b.bytes + stray, {a, b}},
      {"a partial magic before a frame", std::string("\x00\x00\x00", 3) + a.bytes + b.bytes, {a, b}},
      {"a carrying frame then a frame", stray + outer.bytes + a.bytes, {outer, a}},
      {"a carrying frame then stray bytes", a.bytes + outer.bytes + stray + b.bytes, {a, inner, b}},
      {"a carrying frame then a partial magic", outer.bytes + std::string("\x00\x00\x07", 3) + b.bytes, {inner, b}},
  };
  std::vector<uint8_t> kept(STREAM_FRAME_MAX);
  for (int mode : {FRAME_DELIVER_SPLIT, FRAME_DELIVER_WHOLE}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
      const std::string &s = c.stream;
      std::vector<Event> one = deliver_chunks(mode, {s}, kept.data());
      std::vector<Event> want = expected(mode, c.frames);
      ASSERT_EQ(one.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(one[i].type == want[i].type && one[i].data == want[i].data) << i;
      std::vector<std::vector<std::string>> splits;
      for (size_t cut = 1; cut < s.size(); ++cut) splits.push_back({s.substr(0, cut), s.substr(cut)});
      for (size_t at = 1; at + 1 < s.size(); ++at)
        for (size_t w : {1, 3, 4, 32})
          if (at + w < s.size()) splits.push_back({s.substr(0, at), s.substr(at, w), s.substr(at + w)});
      std::vector<std::string> bytes;
      for (char ch : s) bytes.push_back(std::string(1, ch));
      splits.push_back(bytes);
      for (const auto &chunks : splits) {
        std::vector<Event> got = deliver_chunks(mode, chunks, kept.data());
        bool same = got.size() == one.size();
        for (size_t i = 0; same && i < got.size(); ++i) same = got[i].type == one[i].type && got[i].data == one[i].data;
        if (!same) {
          std::string where;
          for (const auto &ch : chunks) where += std::to_string(ch.size()) + " ";
          ADD_FAILURE() << "reads of " << where << "gave " << got.size() << " frames, one read " << one.size();
          return;
        }
      }
    }
  }
}

TEST(Split, PiecesModeHandsOnBytesAsTheyCome) {
  TestFrame a = make_frame(3, 500, 0, 0, 0, 9);
  frame_deliver_param param{};
  param.mode = FRAME_DELIVER_PIECES;
  std::vector<Event> got;
  // Header and 100 body bytes: the frame starts and the 100 bytes go on at
  // once, without waiting for the rest.
  deliver_stream_frames(77, (const uint8_t *)a.bytes.data(), 132, record, (intptr_t)&got, &param);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, 3);
  EXPECT_EQ(got[0].len, (int)a.bytes.size());
  EXPECT_EQ(got[1].type, STREAM_FRAME_TYPE_PIECE);
  EXPECT_EQ(got[1].len, 32);
  EXPECT_EQ(got[2].len, 100);
  free(param.v_frame_buf);
}

TEST(Split, RefusesBadArguments) {
  uint8_t b[4] = {};
  frame_deliver_param param{};
  std::vector<Event> got;
  EXPECT_EQ(deliver_stream_frames(77, b, 4, record, (intptr_t)&got, nullptr), 0);
  EXPECT_EQ(deliver_stream_frames(77, nullptr, 4, record, (intptr_t)&got, &param), 0);
  EXPECT_EQ(deliver_stream_frames(77, b, 4, nullptr, (intptr_t)&got, &param), 0);
  EXPECT_EQ(deliver_stream_frames(77, b, 0, record, (intptr_t)&got, &param), 0);
  EXPECT_EQ(deliver_stream_frames(77, b, -1, record, (intptr_t)&got, &param), 0);
  param.mode = 3;
  EXPECT_EQ(deliver_stream_frames(77, b, 4, record, (intptr_t)&got, &param), 0);
  EXPECT_EQ(param.v_frame_buf, nullptr);
  EXPECT_TRUE(got.empty());
}

}  // namespace
