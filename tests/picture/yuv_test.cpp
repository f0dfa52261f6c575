// 4:2:0 to bottom-up RGB: the equations' corner values, every (Y, Cb, Cr)
// triple against a plain evaluation, and libyuv's BT.601 conversion.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "picture.h"

namespace {

// A picture in the converter's layout: Y, then Cr, then Cb.
struct Yuv {
  int w, h;
  std::vector<uint8_t> buf;
  uint8_t *y() { return buf.data(); }
  // For 4x2 the Y plane takes bytes 0 to 7, Cr 8 and 9, Cb 10 and 11: each chroma plane is a
  // quarter of the luma, and swapping these two accessors would swap red and blue casts.
  uint8_t *cr() { return buf.data() + (size_t)w * h; }
  uint8_t *cb() { return cr() + (size_t)w * h / 4; }
  // Both sides must be even for 3/2 bytes per pixel to hold whole planes. The buffer starts
  // zeroed.
  Yuv(int w_, int h_) : w(w_), h(h_), buf((size_t)w_ * h_ * 3 / 2) {}
};

// The equations written out, without tables.
void reference(int Y, int Cb, int Cr, uint8_t rgb[3]) {
  // Luma is clipped to 240 as well, so 235 is not yet white: 298 * 219 = 65262 gives 254, while
  // 240 gives 66752 and saturates to 255.
  auto clip = [](int v) { return std::min(240, std::max(16, v)); };
  int l = 298 * (clip(Y) - 16);
  int cr = clip(Cr) - 128, cb = clip(Cb) - 128;
  int sums[3] = {l + 408 * cr, l - 208 * cr - 100 * cb, l + 517 * cb};
  // Sums are scaled by 256. Testing both ends before the cast keeps it from wrapping: Y 81, Cb 90,
  // Cr 240 gives 65066, -126 and -276, so 254, 0, 0.
  for (int i = 0; i < 3; ++i) rgb[i] = (uint8_t)(sums[i] < 0 ? 0 : sums[i] >= 65536 ? 255 : sums[i] / 256);
}

// len goes in as the capacity and comes back as the bytes written. The checks do not stop the
// test, so a failed conversion still returns a full-sized buffer.
std::vector<uint8_t> convert(Yuv &p) {
  std::vector<uint8_t> rgb((size_t)p.w * p.h * 3);
  uint32_t len = (uint32_t)rgb.size();
  EXPECT_EQ(yuv420_to_rgb24(p.w, p.h, p.buf.data(), 0, rgb.data(), &len), 1);
  EXPECT_EQ(len, rgb.size());
  return rgb;
}

TEST(Yuv, CornerValues) {
  struct {
    int y, cb, cr;
    uint8_t r, g, b;
  } cases[] = {
      {16, 128, 128, 0, 0, 0},       {240, 128, 128, 255, 255, 255}, {235, 128, 128, 254, 254, 254},
      {0, 128, 128, 0, 0, 0},        {255, 128, 128, 255, 255, 255}, {128, 128, 128, 130, 130, 130},
      {81, 90, 240, 254, 0, 0},      {145, 54, 34, 0, 255, 0},       {41, 240, 110, 0, 0, 255},
      {128, 128, 255, 255, 39, 130},
  };
  for (const auto &c : cases) {
    uint8_t want[3];
    reference(c.y, c.cb, c.cr, want);
    // The hand-written row is checked against reference() first, so a wrong row is not blamed on
    // the converter. Pointers cannot become uint8_t elements, so the braces pick the
    // iterator-range constructor.
    ASSERT_EQ((std::vector<uint8_t>{want, want + 3}), (std::vector<uint8_t>{c.r, c.g, c.b}))
        << "the table itself " << c.y << " " << c.cb << " " << c.cr;
    // A 2x2 picture has a single Cb and a single Cr, so all four pixels must come out alike.
    Yuv p(2, 2);
    std::fill(p.y(), p.y() + 4, (uint8_t)c.y);
    *p.cb() = (uint8_t)c.cb;
    *p.cr() = (uint8_t)c.cr;
    auto rgb = convert(p);
    for (int px = 0; px < 4; ++px)
      EXPECT_EQ((std::vector<uint8_t>(rgb.begin() + px * 3, rgb.begin() + px * 3 + 3)),
                (std::vector<uint8_t>{c.r, c.g, c.b}))
          << c.y << " " << c.cb << " " << c.cr;
  }
}

TEST(Yuv, EveryTripleMatchesThePlainEquations) {
  // 2x2 blocks: each block one (Cb, Cr) pair and four luma values; 64 blocks
  // per pair cover all 256 luma values.
  const int W = 4096, H = 4096;
  // 2048 * 2048 blocks are exactly 65536 pairs times 64, so no triple is missed or repeated.
  Yuv p(W, H);
  const int cw = W / 2;
  for (int bi = 0; bi < H / 2; ++bi)
    for (int bj = 0; bj < cw; ++bj) {
      // Block 16389 gives pair 256 and g 5: Cb 0, Cr 1 and luma 20 to 23.
      int n = bi * cw + bj, pair = n / 64, g = n % 64;
      p.cb()[(size_t)bi * cw + bj] = (uint8_t)(pair & 255);
      p.cr()[(size_t)bi * cw + bj] = (uint8_t)(pair >> 8);
      p.y()[(size_t)(2 * bi) * W + 2 * bj] = (uint8_t)(4 * g);
      p.y()[(size_t)(2 * bi) * W + 2 * bj + 1] = (uint8_t)(4 * g + 1);
      p.y()[(size_t)(2 * bi + 1) * W + 2 * bj] = (uint8_t)(4 * g + 2);
      p.y()[(size_t)(2 * bi + 1) * W + 2 * bj + 1] = (uint8_t)(4 * g + 3);
    }
  auto rgb = convert(p);
  size_t bad = 0;
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      uint8_t want[3];
      // Halving row and column finds the chroma sample shared by the 2x2 block.
      size_t ci = (size_t)(i / 2) * cw + j / 2;
      reference(p.y()[(size_t)i * W + j], p.cb()[ci], p.cr()[ci], want);
      const uint8_t *got = &rgb[((size_t)(H - 1 - i) * W + j) * 3];  // bottom row first
      if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) {
        // Every mismatch is counted but only the first four are printed, since a broken table
        // could fail millions of pixels.
        if (++bad < 5)
          ADD_FAILURE() << "Y " << (int)p.y()[(size_t)i * W + j] << " Cb " << (int)p.cb()[ci] << " Cr "
                        << (int)p.cr()[ci];
      }
    }
  EXPECT_EQ(bad, 0u);
}

TEST(Yuv, CloseToLibyuvInsideStudioRange) {
  for (auto [w, h] : {std::pair{64, 48}, std::pair{640, 480}, std::pair{1922, 1082}}) {
    Yuv p(w, h);
    // Seeding from the width makes each size's noise the same on every run.
    uint32_t x = (uint32_t)w;
    for (auto &b : p.buf) {
      x = x * 1664525u + 1013904223u;
      // The top byte is used because the low bits of such a generator repeat quickly. The result
      // lies in 16 to 240, where clipping changes nothing and only coefficients and rounding can
      // differ.
      b = (uint8_t)(16 + (x >> 24) % 225);
    }
    auto rgb = convert(p);
    std::vector<uint8_t> ref(rgb.size());
    // RAW is R, G, B in memory; a negative height writes bottom-up.
    ASSERT_EQ(libyuv::I420ToRAW(p.y(), w, p.cb(), w / 2, p.cr(), w / 2, ref.data(), w * 3, w, -h), 0);
    int worst = 0;
    for (size_t i = 0; i < rgb.size(); ++i) worst = std::max(worst, std::abs(rgb[i] - ref[i]));
    EXPECT_LE(worst, 3) << w << "x" << h;
  }
}

TEST(Yuv, CapacityAndSizes) {
  Yuv p(4, 2);
  for (size_t i = 0; i < p.buf.size(); ++i) p.buf[i] = (uint8_t)(100 + i);
  // A 4x2 picture needs 24 bytes; the 8 extra ones show a write past the end.
  std::vector<uint8_t> rgb(24 + 8, 0xA5);
  // In the last row 65536 * 32768 * 3 is 6442450944, which wraps to 2147483648 in 32 bits and
  // would then seem to fit the capacity.
  struct {
    int w, h;
    uint32_t cap;
    int result;
  } cases[] = {
      {4, 2, 24, 1},
      {4, 2, 23, 0},
      {4, 2, 0, 0},
      {3, 2, 24, 0},
      {4, 1, 24, 0},
      {0, 2, 24, 0},
      {-4, 2, 24, 0},
      // A size whose byte count does not fit 32 bits never passes as small.
      {65536, 32768, 0xFFFFFFFFu, 0},
  };
  for (const auto &c : cases) {
    std::fill(rgb.begin(), rgb.end(), 0xA5);
    uint32_t len = c.cap;
    EXPECT_EQ(yuv420_to_rgb24(c.w, c.h, p.buf.data(), 0, rgb.data(), &len), c.result) << c.w << "x" << c.h;
    if (c.result) {
      EXPECT_EQ(len, 24u);
      EXPECT_EQ(rgb[24], 0xA5);
    } else {
      // A refusal must leave both the length and the output as they were.
      EXPECT_EQ(len, c.cap);
      EXPECT_EQ(rgb[0], 0xA5);
    }
  }
  uint32_t len = 24;
  EXPECT_EQ(yuv420_to_rgb24(4, 2, p.buf.data(), 0, nullptr, &len), 0);
  EXPECT_EQ(yuv420_to_rgb24(4, 2, nullptr, 0, rgb.data(), &len), 0);
  EXPECT_EQ(yuv420_to_rgb24(4, 2, p.buf.data(), 0, rgb.data(), nullptr), 0);
}

TEST(Yuv, FirstOutputRowIsTheBottomRow) {
  Yuv p(2, 4);
  // Only the last of the four rows is white, so white must fill output bytes 0 to 5 and nothing
  // after them.
  const uint8_t ys[8] = {16, 16, 16, 16, 16, 16, 240, 240};
  std::copy(ys, ys + 8, p.y());
  std::fill(p.cr(), p.cr() + 2, 128);
  std::fill(p.cb(), p.cb() + 2, 128);
  auto rgb = convert(p);
  EXPECT_EQ(rgb[0], 255);
  EXPECT_EQ(rgb[5], 255);
  EXPECT_EQ(rgb[6], 0);
  EXPECT_EQ(rgb[23], 0);
}

TEST(Yuv, ReverseFlipsRowsInPlace) {
  // With an odd number of rows the middle one stays where it is; the even case below swaps whole
  // rows and keeps the pixel order inside them.
  std::vector<uint8_t> pic = {1, 1, 1, 2, 2, 2, 3, 3, 3};  // 1x3
  ReverseRGB(pic.data(), 1, 3);
  EXPECT_EQ(pic, (std::vector<uint8_t>{3, 3, 3, 2, 2, 2, 1, 1, 1}));
  std::vector<uint8_t> four = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 2x2
  ReverseRGB(four.data(), 2, 2);
  EXPECT_EQ(four, (std::vector<uint8_t>{7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}));
  // A null picture is reported on standard output only, so the printed text is what can be
  // checked.
  testing::internal::CaptureStdout();
  ReverseRGB(nullptr, 2, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ReverseRGB failed\n");
}

}  // namespace
