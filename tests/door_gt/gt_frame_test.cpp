// Frames as bytes: building, and cutting received streams into frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gt_internal.h"
#include "gt_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The sequence byte is random: zero it and recompute the check byte, after
// making sure the check byte was right for the frame as sent.
Bytes masked(const Bytes &frame) {
  Bytes f = frame;
  size_t check = f.size() - 2;
  uint8_t x = 0;
  for (size_t i = 0; i < check; ++i) x ^= f[i];
  EXPECT_EQ(f[check], x) << "check byte of the frame as built";
  f[1] = 0;
  x = 0;
  for (size_t i = 0; i < check; ++i) x ^= f[i];
  f[check] = x;
  return f;
}

Bytes build(int command, int door, const Bytes &data) {
  unsigned char out[GT_FRAME_MAX_SIZE];
  int len = build_cmd_package_data(out, command, door, data.data(), static_cast<int>(data.size()));
  return Bytes(out, out + len);
}

TEST(GtFrame, BuiltFramesMatchTheWireBytes) {
  struct Case {
    int command, door;
    Bytes data, want;
  } cases[] = {
      {',', 1, {0x01}, {0x02, 0x00, 0x2C, 0x00, 0x01, 0x00, 0x01, 0x01, 0x2F, 0x03}},
      {'/', 3, {0x00}, {0x02, 0x00, 0x2F, 0x00, 0x03, 0x00, 0x01, 0x00, 0x2F, 0x03}},
      {'V', 5, {0x00, 0x00}, {0x02, 0x00, 0x56, 0x00, 0x05, 0x00, 0x02, 0x00, 0x00, 0x53, 0x03}},
      {'S', 0, {0x7E}, {0x02, 0x00, 0x53, 0x00, 0x00, 0x00, 0x01, 0x7E, 0x2E, 0x03}},
  };
  for (const Case &c : cases) EXPECT_EQ(masked(build(c.command, c.door, c.data)), c.want) << char(c.command);
}

TEST(GtFrame, LengthIsWrittenHighByteFirstAndLimited) {
  Bytes data(300, 0xAA);
  Bytes f = build('R', 0, data);
  ASSERT_EQ(f.size(), 309u);
  EXPECT_EQ(f[5], 0x01);
  EXPECT_EQ(f[6], 0x2C);

  EXPECT_EQ(build('R', 0, Bytes(1013, 1)).size(), 1022u);
  unsigned char out[GT_FRAME_MAX_SIZE];
  Bytes too_long(1014, 1);
  EXPECT_EQ(build_cmd_package_data(out, 'R', 0, too_long.data(), 1014), 0);
  EXPECT_EQ(build_cmd_package_data(out, 'R', 0, nullptr, 1), 0);
  EXPECT_EQ(build_cmd_package_data(nullptr, 'R', 0, too_long.data(), 1), 0);
}

struct Collected {
  std::vector<Bytes> frames;
  static void sink(void *ctx, const unsigned char *frame, int len) {
    static_cast<Collected *>(ctx)->frames.emplace_back(frame, frame + len);
  }
};

// Header and data of a frame, as the dispatchers receive it.
Bytes body(const Bytes &frame) {
  return Bytes(frame.begin(), frame.end() - 2);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<Bytes> feed(const std::vector<Bytes> &chunks) {
  tcp_data_session s;
  tcp_data_session_reset(&s);
  Collected c;
  for (const Bytes &chunk : chunks)
    gt_session_feed(&s, chunk.data(), static_cast<int>(chunk.size()), Collected::sink, &c);
  return c.frames;
}

TEST(GtSession, StreamsAreCutIntoSoundFramesInOrder) {
  const Bytes a = gt_sim::build_frame('S', 1, Bytes(16, 0x11));
  const Bytes b = gt_sim::build_frame('T', 2, Bytes(12, 0x22));
  Bytes bad_check = a;
  bad_check[bad_check.size() - 2] ^= 0x01;
  Bytes bad_end = a;
  bad_end.back() = 0x04;
  // A start byte and a command byte inside noise, with a length that fits.
  const Bytes false_header = {0x02, 0x00, 'V', 0x00, 0x00, 0x00, 0x20};
  Bytes huge = {0x02, 0x00, 'R', 0x00, 0x00, 0x13, 0x88};  // 5000 data bytes

  struct Case {
    const char *name;
    std::vector<Bytes> chunks;
    std::vector<Bytes> want;
  } cases[] = {
      {"whole", {a}, {body(a)}},
      {"two in one read", {cat({a, b})}, {body(a), body(b)}},
      {"bad check byte, then sound", {cat({bad_check, b})}, {body(b)}},
      {"bad end byte, then sound", {cat({bad_end, b})}, {body(b)}},
      {"noise before", {cat({{0x00, 0x02, 0x41, 0x02, 0xFF}, a})}, {body(a)}},
      {"data held, check and end late", {Bytes(a.begin(), a.end() - 2), Bytes(a.end() - 2, a.end())}, {body(a)}},
      {"length beyond the buffer is skipped", {cat({huge, a})}, {body(a)}},
      {"false header does not swallow frames", {cat({false_header, a}), b, a}, {body(a), body(b), body(a)}},
      {"overflow empties the buffer first", {Bytes(4090, 0x55), a}, {body(a)}},
      {"too short to judge", {Bytes(a.begin(), a.begin() + 6)}, {}},
  };
  for (const Case &c : cases) EXPECT_EQ(feed(c.chunks), c.want) << c.name;
}

TEST(GtSession, AFrameSplitAnywhereIsDispatchedOnce) {
  const Bytes a = gt_sim::build_frame('S', 1, Bytes(16, 0x02));  // data full of start bytes
  for (size_t cut = 1; cut < a.size(); ++cut) {
    std::vector<Bytes> got = feed(
        {Bytes(a.begin(), a.begin() + static_cast<long>(cut)), Bytes(a.begin() + static_cast<long>(cut), a.end())});
    EXPECT_EQ(got, std::vector<Bytes>{body(a)}) << "cut at " << cut;
  }
  std::vector<Bytes> bytewise;
  for (uint8_t byte : a) bytewise.push_back({byte});
  EXPECT_EQ(feed(bytewise), std::vector<Bytes>{body(a)});
}

TEST(GtSession, RefusesEmptyAndOversizedReads) {
  const Bytes a = gt_sim::build_frame('R', 0, Bytes(8, 0));
  EXPECT_TRUE(feed({Bytes()}).empty());
  EXPECT_TRUE(feed({cat({Bytes(4096, 0), a})}).empty());
}

}  // namespace
