// The JPEG encoder against libjpeg-turbo: the same headers as cjpeg, the same
// scan as libjpeg's float DCT path, files that djpeg -strict takes, and
// decoded planes close to the input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "jpeg_ref.h"
#include "picture.h"

namespace {

// libjpeg-turbo reads this once, at its first call: the plain C float DCT
// is the reference, not its SIMD form.
const int k_simd_off = setenv("JSIMD_FORCENONE", "1", 1);

// Encodes with a tight luma stride. len goes in as the capacity and comes back as the file's size,
// so the buffer is made far larger than the tests' pictures need and then cut to fit.
std::vector<uint8_t> ours(const Picture &p, int quality) {
  std::vector<uint8_t> out((size_t)p.w * p.h * 8 + 4096);
  int len = (int)out.size();
  EXPECT_EQ(jpeg_encode_buffer(p.y.data(), p.u.data(), p.v.data(), p.w, p.h, quality, p.w, out.data(), &len), 0);
  out.resize((size_t)len);
  return out;
}

// Uses libjpeg's float DCT, because the scans are compared byte for byte and another DCT rounds
// some coefficients differently.
std::vector<uint8_t> reference(const Picture &p, int quality) {
  auto ycc = interleave444(p);
  return libjpeg_encode(ycc.data(), p.w, p.h, quality, true);
}

// The process id keeps test processes that run at the same time off each other's files.
std::string tmp(const std::string &name) {
  return testing::TempDir() + "jpg_" + std::to_string(getpid()) + "_" + name;
}

// A file that cannot be opened reads as empty, which split_jpeg then refuses.
std::vector<uint8_t> read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Gives the command's exit status, or -1 if it was ended by a signal. A program the shell cannot
// find gives 127, so a missing cjpeg or djpeg fails the test.
int run(const std::string &cmd) {
  int rc = system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

const char *kind_name(Kind k) {
  return k == Kind::flat ? "flat" : k == Kind::gradient ? "gradient" : "noise";
}

struct Size {
  int w, h;
};
// All multiples of 8, as the encoder demands. They run from a single MCU (8x8) through one column
// of eight MCUs (8x64) to a full video frame.
const Size k_sizes[] = {{8, 8}, {16, 16}, {40, 24}, {8, 64}, {640, 480}, {1920, 1088}};

TEST(Jpeg, ScanEqualsLibjpegFloatPath) {
  // Confirms that the environment variable was set, without which libjpeg-turbo could take its
  // SIMD path and round differently.
  ASSERT_EQ(k_simd_off, 0);
  for (Kind k : {Kind::flat, Kind::gradient, Kind::noise})
    for (Size s : k_sizes) {
      // The seed depends on the size, so each noise picture has its own data: 8x8 gives 64, 8x64
      // gives 120.
      Picture p = make_picture(k, s.w, s.h, (uint32_t)(s.w * 7 + s.h));
      std::vector<Segment> a, b;
      std::vector<uint8_t> scan_a, scan_b;
      ASSERT_TRUE(split_jpeg(ours(p, 75), &a, &scan_a)) << kind_name(k) << s.w;
      ASSERT_TRUE(split_jpeg(reference(p, 75), &b, &scan_b));
      EXPECT_TRUE(scan_a == scan_b) << kind_name(k) << " " << s.w << "x" << s.h << " sizes " << scan_a.size() << " "
                                    << scan_b.size();
    }
}

TEST(Jpeg, EveryQualityGivesLibjpegsTablesAndScan) {
  // Below 50 the scale is 5000 / quality, from 50 up it is 200 - 2 * quality: 49 gives 102, 75
  // gives 50. Qualities outside 1 to 100 are clamped first, so the last column holds the clamped
  // value for the reference.
  struct {
    int quality, scale, libjpeg_quality;
  } cases[] = {{-5, 5000, 1}, {0, 5000, 1}, {1, 5000, 1}, {10, 500, 10}, {49, 102, 49}, {50, 100, 50},
               {75, 50, 75},  {90, 20, 90}, {99, 2, 99},  {100, 0, 100}, {150, 0, 100}};
  Picture p = make_picture(Kind::noise, 64, 48, 3);
  for (const auto &c : cases) {
    EXPECT_EQ(jpeg_quality_scaling(c.quality), c.scale) << c.quality;
    std::vector<Segment> a, b;
    std::vector<uint8_t> scan_a, scan_b;
    ASSERT_TRUE(split_jpeg(ours(p, c.quality), &a, &scan_a));
    ASSERT_TRUE(split_jpeg(reference(p, c.libjpeg_quality), &b, &scan_b));
    // Tables are compared apart from the scan, so a failure shows whether the scaling or the
    // coding differs. Their order counts too: table 0, then table 1.
    std::vector<std::vector<uint8_t>> dqt_a, dqt_b;
    for (auto &s : a)
      if (s.marker == 0xDB) dqt_a.push_back(s.body);
    for (auto &s : b)
      if (s.marker == 0xDB) dqt_b.push_back(s.body);
    EXPECT_EQ(dqt_a, dqt_b) << c.quality;
    EXPECT_TRUE(scan_a == scan_b) << c.quality;
  }
  // Quality 100: every table value 1.
  std::vector<Segment> a;
  std::vector<uint8_t> scan;
  ASSERT_TRUE(split_jpeg(ours(p, 100), &a, &scan));
  // Scale 0 would make each entry 0, which cannot divide, so entries are raised to 1. Segment 0 is
  // APP0, which puts the tables at 1 and 2; body[0] is the precision and table number, and the 64
  // values follow it.
  for (int t = 1; t <= 2; ++t) {
    ASSERT_EQ(a[t].marker, 0xDB);
    for (int i = 1; i < 65; ++i) EXPECT_EQ(a[t].body[i], 1) << t << " " << i;
  }
}

TEST(Jpeg, HeadersEqualCjpegs) {
  const int w = 48, h = 32;
  Picture p = make_picture(Kind::gradient, w, h);
  std::string ppm = tmp("in.ppm"), cj = tmp("cjpeg.jpg");
  {
    // The inner block closes the stream, so the file is complete on disk before cjpeg reads it.
    // The pixels are plain grey and differ from p: only headers are compared, and of the picture
    // those depend on the size alone.
    std::ofstream f(ppm, std::ios::binary);
    f << "P6\n" << w << " " << h << "\n255\n";
    std::string px((size_t)w * h * 3, '\x80');
    f << px;
  }
  ASSERT_EQ(run("cjpeg -quality 75 -sample 1x1,1x1,1x1 -outfile " + cj + " " + ppm), 0);
  std::vector<Segment> a, b;
  std::vector<uint8_t> sa, sb;
  auto mine = ours(p, 75);
  ASSERT_TRUE(split_jpeg(mine, &a, &sa));
  ASSERT_TRUE(split_jpeg(read_all(cj), &b, &sb));
  // Same segments; libjpeg sends the Huffman tables in another order.
  auto by_marker = [](const std::vector<Segment> &v) {
    // Bodies are grouped by marker and sorted within each group, so the order in which the four
    // DHT segments were sent drops out of the comparison.
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> m;
    for (auto &s : v) m[s.marker].push_back(s.body);
    for (auto &[k, list] : m) std::sort(list.begin(), list.end());
    return m;
  };
  EXPECT_EQ(by_marker(a), by_marker(b));
  // Our layout, in order: APP0, DQT 0, DQT 1, SOF0, DHT x4, SOS, 623 bytes.
  std::vector<uint8_t> order;
  for (auto &s : a) order.push_back(s.marker);
  EXPECT_EQ(order, (std::vector<uint8_t>{0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
  // SOI 2, APP0 18, two DQT of 69, SOF0 19, two DC tables of 33 and two AC tables of 183, SOS 14:
  // 623 in all. The scan follows, then 2 bytes of EOI.
  EXPECT_EQ(mine.size(), 623 + sa.size() + 2);
  // Precision 8, height, width, then three components, each with its id, sampling 1x1 and
  // quantization table: 0 for luma, 1 for both chromas. The high size bytes can be 00 because both
  // sizes are below 256.
  const std::vector<uint8_t> sof = {0x08, 0x00, (uint8_t)h, 0x00, (uint8_t)w, 0x03, 0x01, 0x11,
                                    0x00, 0x02, 0x11,       0x01, 0x03,       0x11, 0x01};
  EXPECT_EQ(a[3].body, sof);
  unlink(ppm.c_str());
  unlink(cj.c_str());
}

TEST(Jpeg, GreyPictureIsAllZeroDifferencesAndEndsOfBlock) {
  // The encoder subtracts 128 from each sample, so this picture makes every coefficient 0 and the
  // scan can be worked out by hand.
  Picture p = make_picture(Kind::flat, 16, 16);
  std::fill(p.y.begin(), p.y.end(), 128);
  std::fill(p.u.begin(), p.u.end(), 128);
  std::fill(p.v.begin(), p.v.end(), 128);
  auto f = ours(p, 75);
  // Per MCU: luma DC 00, EOB 1010; chroma DC 00, EOB 00, twice: 14 bits.
  const std::vector<uint8_t> scan = {0x28, 0x00, 0xA0, 0x02, 0x80, 0x0A, 0x00};
  // 16x16 is 4 MCUs of 14 bits, 56 bits or exactly 7 bytes, so no padding bits come into it.
  ASSERT_EQ(f.size(), 623u + scan.size() + 2);
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 623, f.end() - 2), scan);
}

// Compares one component of two interleaved pictures; b must be at least as long as a. Equal data
// returns 99 instead of dividing by zero. If every sample is off by 1, the result is about 48 dB.
double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int comp) {
  double se = 0;
  size_t n = 0;
  for (size_t i = (size_t)comp; i < a.size(); i += 3, ++n) se += (a[i] - b[i]) * (a[i] - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * (double)n / se);
}

TEST(Jpeg, DjpegStrictTakesTheFilesAndThePlanesComeBackClose) {
  // Noise has the lowest bound because quantization discards much of its high-frequency content;
  // 24 dB allows a typical error of about 16 levels.
  struct {
    Kind kind;
    double min_psnr[3];  // Y, Cb, Cr; a flat picture comes back exact (99)
  } cases[] = {{Kind::flat, {60, 60, 60}}, {Kind::gradient, {35, 35, 35}}, {Kind::noise, {24, 24, 24}}};
  for (const auto &c : cases)
    for (Size s : {Size{8, 8}, Size{16, 8}, Size{64, 48}, Size{1920, 1088}}) {
      Picture p = make_picture(c.kind, s.w, s.h, 11);
      // The name holds the width but not the height, so the widths in this list must stay distinct
      // within a kind.
      std::string path = tmp(std::string(kind_name(c.kind)) + std::to_string(s.w) + ".jpg");
      ASSERT_EQ(jpeg_write_yuv420_file(p.y.data(), p.u.data(), p.v.data(), s.w, s.h, path.c_str()), 0);
      std::string err = path + ".err";
      // With -strict, djpeg treats warnings as errors. Its stderr is kept in a file so that the
      // next check can require silence as well.
      EXPECT_EQ(run("djpeg -strict -outfile /dev/null " + path + " 2>" + err), 0) << path;
      EXPECT_TRUE(read_all(err).empty()) << path;
      auto file = read_all(path);
      // The file writer takes no quality; its output must match the buffer encoder at 75.
      EXPECT_TRUE(file == ours(p, 75)) << path;
      Decoded d = libjpeg_decode(file);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.warnings, 0);
      // Sizes are asserted before psnr runs, since it indexes both pictures by the length of the
      // first.
      ASSERT_EQ(d.w, s.w);
      ASSERT_EQ(d.h, s.h);
      auto in = interleave444(p);
      for (int comp = 0; comp < 3; ++comp)
        EXPECT_GE(psnr(in, d.ycc, comp), c.min_psnr[comp]) << kind_name(c.kind) << " " << s.w << " comp " << comp;
      unlink(path.c_str());
      unlink(err.c_str());
    }
}

TEST(Jpeg, OutputIsBoundedByTheBuffer) {
  // A buffer that holds the picture exactly is enough, however the scan's
  // last bytes fall; one byte less is refused.
  for (Kind kind : {Kind::noise, Kind::gradient, Kind::flat})
    for (const Size &sz : {Size{64, 64}, Size{16, 8}, Size{40, 24}, Size{8, 64}})
      for (int quality : {10, 50, 75, 90, 100}) {
        Picture p = make_picture(kind, sz.w, sz.h, 5);
        auto full = ours(p, quality);
        const std::string name = std::string(kind_name(kind)) + " " + std::to_string(sz.w) + "x" +
                                 std::to_string(sz.h) + " q" + std::to_string(quality);
        // Besides the exact size and one byte less, 623 has room for the headers but no scan, 100
        // ends inside the headers and 0 allows nothing. 700 may be enough or not, depending on the
        // picture, so the expected result is worked out from full.size().
        for (int cap : {(int)full.size(), (int)full.size() - 1, 700, 623, 100, 0}) {
          // The 64 extra bytes are a guard area holding A5. The encoder is told only of cap, so a
          // change in them shows a write past the end, on success and refusal alike.
          std::vector<uint8_t> buf((size_t)cap + 64, 0xA5);
          int len = cap;
          int rc = jpeg_encode_buffer(p.y.data(), p.u.data(), p.v.data(), sz.w, sz.h, quality, sz.w, buf.data(), &len);
          EXPECT_EQ(rc, cap >= (int)full.size() ? 0 : -1) << name << " cap " << cap;
          // On success len is the real size, which may be below cap; on refusal it must still hold
          // the capacity passed in.
          if (rc == 0)
            EXPECT_TRUE(std::vector<uint8_t>(buf.begin(), buf.begin() + len) == full) << name;
          else
            EXPECT_EQ(len, cap) << name;
          for (size_t i = (size_t)cap; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << name << " written past " << cap;
        }
      }
  // The width x height buffer of an 8x8 picture cannot hold even the headers.
  Picture small = make_picture(Kind::flat, 8, 8);
  uint8_t b[64];
  int len = 64;
  EXPECT_EQ(jpeg_encode_buffer(small.y.data(), small.u.data(), small.v.data(), 8, 8, 75, 8, b, &len), -1);
}

TEST(Jpeg, RefusesWhatItCannotEncode) {
  Picture p = make_picture(Kind::gradient, 64, 64);
  std::string path = tmp("refused.jpg");
  // In turn: width and height not multiples of 8, zero and negative sizes, a stride shorter than
  // the width, and a width beyond the 16-bit field in SOF0. p is only 64x64, so the last must be
  // refused before any sample is read.
  struct {
    int w, h, stride;
  } sizes[] = {{12, 8, 12}, {8, 12, 8}, {0, 8, 8}, {-8, 8, 8}, {8, 0, 8}, {16, 8, 8}, {65536, 8, 65536}};
  for (auto s : sizes) {
    std::vector<uint8_t> big(16);
    int len = 16;
    EXPECT_EQ(jpeg_encode_buffer(p.y.data(), p.u.data(), p.v.data(), s.w, s.h, 75, s.stride, big.data(), &len), -1)
        << s.w << "x" << s.h;
    // No caller's buffer can run out here, so the refusal has to come from the size itself.
    EXPECT_EQ(jpeg_encode_to_file(p.y.data(), p.u.data(), p.v.data(), s.w, s.h, 75, s.stride, path.c_str()), -1);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "a refused picture leaves no file";
  }
  EXPECT_EQ(jpeg_write_yuv420_file(nullptr, p.u.data(), p.v.data(), 64, 64, path.c_str()), -1);
  EXPECT_EQ(jpeg_write_yuv420_file(p.y.data(), nullptr, p.v.data(), 64, 64, path.c_str()), -1);
  EXPECT_EQ(jpeg_write_yuv420_file(p.y.data(), p.u.data(), nullptr, 64, 64, path.c_str()), -1);
  EXPECT_EQ(jpeg_write_yuv420_file(p.y.data(), p.u.data(), p.v.data(), 64, 64, nullptr), -1);
  EXPECT_EQ(jpeg_write_yuv420_file(p.y.data(), p.u.data(), p.v.data(), 64, 64,
                                   (testing::TempDir() + "no_such_dir_jpg/x.jpg").c_str()),
            -1);
  // A luma stride longer than the width: each row is read from its own start.
  Picture narrow = make_picture(Kind::noise, 64, 64, 9);
  // Each 64-byte row is followed by 8 bytes of EE. Reading them as picture, or stepping by the
  // width, would change the output. The chroma planes stay tightly packed at 32 bytes a row: the
  // stride applies to luma only.
  std::vector<uint8_t> wide_y(72 * 64, 0xEE);
  for (int r = 0; r < 64; ++r) memcpy(&wide_y[(size_t)r * 72], &narrow.y[(size_t)r * 64], 64);
  std::vector<uint8_t> out(100000);
  int len = (int)out.size();
  ASSERT_EQ(jpeg_encode_buffer(wide_y.data(), narrow.u.data(), narrow.v.data(), 64, 64, 75, 72, out.data(), &len), 0);
  out.resize((size_t)len);
  EXPECT_TRUE(out == ours(narrow, 75));
}

// In a child process: the file may grow to 2000 bytes only, the picture
// needs more.
void write_past_the_file_size_limit(const std::string &path) {
  // By default this signal would kill the process; ignored, it lets the write fail with an error
  // that the encoder has to handle.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl = {2000, 2000};
  setrlimit(RLIMIT_FSIZE, &rl);
  Picture p = make_picture(Kind::noise, 64, 64, 2);
  int rc = jpeg_write_yuv420_file(p.y.data(), p.u.data(), p.v.data(), 64, 64, path.c_str());
  // Reports through the exit status: 0 only if the call failed and left no file. _exit skips the
  // exit handlers that the child inherited from the test program.
  _exit(rc == -1 && access(path.c_str(), F_OK) != 0 ? 0 : 1);
}

TEST(Jpeg, AFileThatCannotBeWrittenWholeFailsAndIsRemoved) {
  // The name is made in the parent, so both processes use the same path although their ids differ.
  std::string path = tmp("short.jpg");
  // EXPECT_EXIT runs the call in a child, so the lowered file size limit never reaches the tests
  // that follow.
  EXPECT_EXIT(write_past_the_file_size_limit(path), ::testing::ExitedWithCode(0), "");
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
