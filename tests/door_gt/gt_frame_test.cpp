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
  // The frame ends with the check byte and the end byte, so the check byte is second from last.
  size_t check = f.size() - 2;
  uint8_t x = 0;
  for (size_t i = 0; i < check; ++i) x ^= f[i];
  // Tested before the sequence byte is zeroed; afterwards the recomputed value would hide a wrong
  // one.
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
  // A refused build returns length 0 and so gives an empty vector.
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
  // In the first row the check byte is 02^2C^01^01^01 = 2F; the zero bytes do not change it.
  for (const Case &c : cases) EXPECT_EQ(masked(build(c.command, c.door, c.data)), c.want) << char(c.command);
}

TEST(GtFrame, LengthIsWrittenHighByteFirstAndLimited) {
  Bytes data(300, 0xAA);
  Bytes f = build('R', 0, data);
  // 300 data bytes plus 7 of header, the check byte and the end byte make 309. The length field
  // counts the data alone: 300 is 0x012C.
  ASSERT_EQ(f.size(), 309u);
  EXPECT_EQ(f[5], 0x01);
  EXPECT_EQ(f[6], 0x2C);

  // 1013 data bytes are the most a frame takes, 1022 with the other nine. One more is refused with
  // 0, as are a null output and null data with a length above zero.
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
    // Copies the bytes, so the collected frames do not depend on the session's buffer, which later
    // reads change.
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
  // One session takes all the chunks, so bytes left over from one are still there for the next.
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
  // Flips one bit of the check byte; everything else in the frame stays sound.
  bad_check[bad_check.size() - 2] ^= 0x01;
  Bytes bad_end = a;
  bad_end.back() = 0x04;
  // A start byte and a command byte inside noise, with a length that fits.
  const Bytes false_header = {0x02, 0x00, 'V', 0x00, 0x00, 0x00, 0x20};
  // So much data never fits the session's buffer, so waiting for it would block the sound frame
  // behind it.
  Bytes huge = {0x02, 0x00, 'R', 0x00, 0x00, 0x13, 0x88};  // 5000 data bytes

  // The false header claims 32 data bytes, 41 with the rest of a frame, which reaches over the 25
  // bytes of a and into b. Dropping all 41 would lose both, so the search has to go on right
  // behind the false start byte. In the last row six bytes are less than a header, so nothing may
  // come out.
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

// Frames delivered after each chunk, counted; and all of them.
struct Fed {
  // Running totals, not frames per chunk: {1, 3} means one frame after the first chunk and two
  // more after the second.
  std::vector<size_t> after_each;
  std::vector<Bytes> frames;
};

Fed run(const std::vector<Bytes> &chunks, bool datagrams) {
  tcp_data_session s;
  tcp_data_session_reset(&s);
  Collected c;
  Fed r;
  for (const Bytes &chunk : chunks) {
    // A stream keeps an unfinished frame for the next read; a datagram stands alone, so its
    // unfinished rest must not be joined to the next one.
    if (datagrams) {
      gt_session_feed_datagram(&s, chunk.data(), static_cast<int>(chunk.size()), Collected::sink, &c);
    } else {
      gt_session_feed(&s, chunk.data(), static_cast<int>(chunk.size()), Collected::sink, &c);
    }
    r.after_each.push_back(c.frames.size());
  }
  r.frames = c.frames;
  return r;
}

// A frame header whose length claims `n` data bytes; what follows it is
// whatever comes next.
Bytes false_header(uint16_t n) {
  // High byte first: 3840 is 0x0F00 and gives 0x0F, 0x00.
  return {0x02, 0x00, 'S', 0x00, 0x01, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)};
}

TEST(GtSession, FalseLengthsNeverHoldSoundFramesBack) {
  gt_sim::RecordTime t;
  std::vector<Bytes> swipes, statuses;
  // Consecutive card numbers make each swipe different, so a lost, repeated or reordered one
  // shows.
  for (uint32_t i = 0; i < 81; ++i) swipes.push_back(gt_sim::tcp_card(1000 + i, t, 0x0A, 1 + i % 4, 0));
  for (int i = 0; i < 100; ++i) statuses.push_back(gt_sim::tcp_status(static_cast<uint8_t>(i & 0x0F)));
  const Bytes a = gt_sim::build_frame('S', 1, Bytes(16, 0x11));
  const Bytes b = gt_sim::build_frame('T', 2, Bytes(12, 0x22));
  // Holds several start bytes. Read as a header from its first byte it claims 0x0341, or 833, data
  // bytes.
  const Bytes garbage = {0x02, 0x02, 'S', 0x00, 0x02, 0x03, 0x41, 0x02, 'V', 0x00};

  struct Case {
    const char *name;
    bool datagrams;
    std::vector<Bytes> chunks;
    std::vector<Bytes> want;    // every sound frame, in order
    std::vector<size_t> after;  // frames out after each chunk
  };
  // In the last row the false header claims 49 bytes in all, but only 28 ever arrive. Frame b must
  // still come out once its own end is there, not when the claim is met, hence {0, 1}. The first
  // two rows start with the false header only; the loops below add the frames behind it.
  std::vector<Case> cases = {
      {"false length that fits: 3840 before 100 status records", false, {false_header(3840)}, {}, {0}},
      {"bad 7-byte datagram before a burst of 81 swipes", true, {false_header(3840)}, {}, {0}},
      {"false length of a few bytes", false, {cat({false_header(3), a}), b}, {body(a), body(b)}, {1, 2}},
      {"false length reaching into the next frame", false, {cat({false_header(20), a}), b}, {body(a), body(b)}, {1, 2}},
      {"garbage between frames",
       false,
       {cat({garbage, a, garbage}), cat({b, garbage, a})},
       {body(a), body(b), body(a)},
       {1, 3}},
      {"garbage inside datagrams",
       true,
       {cat({garbage, a, garbage, b}), cat({garbage, a})},
       {body(a), body(b), body(a)},
       {2, 3}},
      {"frame cut across datagrams is not joined",
       true,
       {Bytes(a.begin(), a.begin() + 10), cat({Bytes(a.begin() + 10, a.end()), b})},
       {body(b)},
       {0, 1}},
      {"frame cut across reads is joined",
       false,
       {Bytes(a.begin(), a.begin() + 10), cat({Bytes(a.begin() + 10, a.end()), b})},
       {body(a), body(b)},
       {0, 2}},
      {"false header, then a frame whose end comes later",
       false,
       {cat({false_header(40), Bytes(b.begin(), b.begin() + 9)}), Bytes(b.begin() + 9, b.end())},
       {body(b)},
       {0, 1}},
  };
  // Fills row 0 by its index, so the first two rows must keep their places. The expected totals
  // run 0 for the header, then 1 to 100: each record comes out with its own read.
  for (const Bytes &st : statuses) {
    cases[0].chunks.push_back(st);
    cases[0].want.push_back(body(st));
    cases[0].after.push_back(cases[0].want.size());
  }
  // The same for row 1, whose chunks are fed as datagrams.
  for (const Bytes &sw : swipes) {
    cases[1].chunks.push_back(sw);
    cases[1].want.push_back(body(sw));
    cases[1].after.push_back(cases[1].want.size());
  }
  for (const Case &c : cases) {
    Fed r = run(c.chunks, c.datagrams);
    EXPECT_EQ(r.frames, c.want) << c.name;
    // Comparing the frames alone would pass if they were held back and then released together; the
    // totals after each chunk catch such a delay.
    EXPECT_EQ(r.after_each, c.after) << c.name;
  }
}

TEST(GtSession, AFrameSplitAnywhereIsDispatchedOnce) {
  const Bytes a = gt_sim::build_frame('S', 1, Bytes(16, 0x02));  // data full of start bytes
  // Tries each cut that leaves both parts non-empty, through the header, the data and before the
  // end byte.
  for (size_t cut = 1; cut < a.size(); ++cut) {
    std::vector<Bytes> got = feed(
        {Bytes(a.begin(), a.begin() + static_cast<long>(cut)), Bytes(a.begin() + static_cast<long>(cut), a.end())});
    // Each data byte looks like a start byte, so a search that began inside an unfinished frame
    // would lose it or deliver something else.
    EXPECT_EQ(got, std::vector<Bytes>{body(a)}) << "cut at " << cut;
  }
  // The extreme case: one byte per read, so the session has to keep its state across every byte of
  // the frame.
  std::vector<Bytes> bytewise;
  for (uint8_t byte : a) bytewise.push_back({byte});
  EXPECT_EQ(feed(bytewise), std::vector<Bytes>{body(a)});
}

TEST(GtSession, RefusesEmptyAndOversizedReads) {
  const Bytes a = gt_sim::build_frame('R', 0, Bytes(8, 0));
  EXPECT_TRUE(feed({Bytes()}).empty());
  // The read is refused whole: the sound frame at its end is not delivered either.
  EXPECT_TRUE(feed({cat({Bytes(4096, 0), a})}).empty());
}

}  // namespace
