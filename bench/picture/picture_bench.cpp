// Pictures per second of the JPEG encoder against libjpeg-turbo in the same
// process with the same settings (4:4:4, quality 75, baseline, standard
// tables): its float DCT with SIMD off (the same arithmetic as ours) and its
// defaults (integer DCT, SIMD on). And 4:2:0 to bottom-up RGB against
// libyuv's I420 to 24-bit conversion with a flip.
//
// libjpeg-turbo decides on SIMD once per process, so the SIMD-off figures
// come from a second run of this program with JSIMD_FORCENONE=1; run.sh
// runs both and prints the ratios.
//
// Usage: picture_bench jpeg-float | jpeg-default | yuv  [seconds]
//        picture_bench ppm WIDTH HEIGHT PATH   (the same picture in RGB, for cjpeg)
#include <stdio.h>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <libyuv.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "picture.h"

namespace {

struct Picture {
  int w, h;
  std::vector<uint8_t> y, u, v, ycc444;
};

// Camera-like content: smooth shapes, edges and a little noise, so that the
// entropy coder sees a realistic share of nonzero coefficients.
Picture make_picture(int w, int h) {
  Picture p{w, h, {}, {}, {}, {}};
  p.y.resize((size_t)w * h);
  p.u.resize((size_t)w * h / 4);
  p.v.resize((size_t)w * h / 4);
  uint32_t x = 12345;
  auto noise = [&x]() {
    x = x * 1664525u + 1013904223u;
    return (int)(x >> 28) - 8;
  };
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      int v = (r * 200 / h + c * 100 / w) + ((r / 37 + c / 53) % 2 ? 30 : -30) + noise();
      p.y[(size_t)r * w + c] = (uint8_t)std::min(235, std::max(16, v));
    }
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      p.u[(size_t)r * (w / 2) + c] = (uint8_t)(96 + (c * 64) / (w / 2) + noise() / 4);
      p.v[(size_t)r * (w / 2) + c] = (uint8_t)(160 - (r * 64) / (h / 2) + noise() / 4);
    }
  p.ycc444.resize((size_t)w * h * 3);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      uint8_t *o = &p.ycc444[((size_t)r * w + c) * 3];
      size_t ci = (size_t)(r / 2) * (w / 2) + c / 2;
      o[0] = p.y[(size_t)r * w + c];
      o[1] = p.u[ci];
      o[2] = p.v[ci];
    }
  return p;
}

// libjpeg as a caller of it would write this picture: doubled chroma in,
// memory out.
size_t libjpeg_encode(const Picture &p, bool float_dct, std::vector<uint8_t> *out) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char *mem = out->data();
  unsigned long size = out->size();
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = (JDIMENSION)p.w;
  c.image_height = (JDIMENSION)p.h;
  c.input_components = 3;
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 75, TRUE);
  for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  c.dct_method = float_dct ? JDCT_FLOAT : JDCT_ISLOW;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t *>(&p.ycc444[(size_t)c.next_scanline * p.w * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  if (mem != out->data()) {  // it outgrew the buffer
    free(mem);
    return 0;
  }
  return size;
}

template <class F>
double per_second(F f, double seconds) {
  using clk = std::chrono::steady_clock;
  f();  // warm-up
  auto t0 = clk::now();
  long n = 0;
  double el = 0;
  do {
    f();
    ++n;
    el = std::chrono::duration<double>(clk::now() - t0).count();
  } while (el < seconds);
  return n / el;
}

}  // namespace

int main(int argc, char **argv) {
  std::string what = argc > 1 ? argv[1] : "jpeg-float";
  if (what == "ppm" && argc == 5) {
    Picture p = make_picture(atoi(argv[2]), atoi(argv[3]));
    std::vector<uint8_t> yuv((size_t)p.w * p.h * 3 / 2), rgb((size_t)p.w * p.h * 3);
    memcpy(yuv.data(), p.y.data(), p.y.size());
    memcpy(yuv.data() + p.y.size(), p.v.data(), p.v.size());
    memcpy(yuv.data() + p.y.size() + p.v.size(), p.u.data(), p.u.size());
    uint32_t len = (uint32_t)rgb.size();
    if (!yuv420_to_rgb24(p.w, p.h, yuv.data(), 0, rgb.data(), &len)) return 1;
    ReverseRGB(rgb.data(), p.w, p.h);  // PPM rows go top-down
    FILE *f = fopen(argv[4], "wb");
    if (!f) return 1;
    fprintf(f, "P6\n%d %d\n255\n", p.w, p.h);
    fwrite(rgb.data(), 1, rgb.size(), f);
    return fclose(f) == 0 ? 0 : 1;
  }
  double seconds = argc > 2 ? atof(argv[2]) : 2.0;
  const int sizes[2][2] = {{640, 480}, {1920, 1080}};
  for (auto &s : sizes) {
    Picture p = make_picture(s[0], s[1]);
    std::vector<uint8_t> out((size_t)p.w * p.h * 4 + 4096);
    if (what == "jpeg-float" || what == "jpeg-default") {
      bool flt = what == "jpeg-float";
      int our_len = 0;
      double ours = per_second(
          [&] {
            int len = (int)out.size();
            jpeg_encode_buffer(p.y.data(), p.u.data(), p.v.data(), p.w, p.h, 75, p.w, out.data(), &len);
            our_len = len;
          },
          seconds);
      size_t lib_len = 0;
      double lib = per_second([&] { lib_len = libjpeg_encode(p, flt, &out); }, seconds);
      printf("jpeg %dx%d ours %.1f pictures/s (%d bytes)  libjpeg-turbo %s %.1f pictures/s (%zu bytes)  ratio %.2f\n",
             p.w, p.h, ours, our_len, flt ? "float DCT" : "defaults (integer DCT)", lib, lib_len, ours / lib);
    } else if (what == "yuv") {
      std::vector<uint8_t> yuv((size_t)p.w * p.h * 3 / 2);
      memcpy(yuv.data(), p.y.data(), p.y.size());
      memcpy(yuv.data() + p.y.size(), p.v.data(), p.v.size());
      memcpy(yuv.data() + p.y.size() + p.v.size(), p.u.data(), p.u.size());
      std::vector<uint8_t> rgb((size_t)p.w * p.h * 3);
      double ours = per_second(
          [&] {
            uint32_t len = (uint32_t)rgb.size();
            yuv420_to_rgb24(p.w, p.h, yuv.data(), 0, rgb.data(), &len);
          },
          seconds);
      double lib = per_second(
          [&] {
            libyuv::I420ToRGB24(p.y.data(), p.w, p.u.data(), p.w / 2, p.v.data(), p.w / 2, rgb.data(), p.w * 3, p.w,
                                -p.h);
          },
          seconds);
      printf("yuv %dx%d ours %.1f pictures/s  libyuv I420ToRGB24 (flipped) %.1f pictures/s  ratio %.2f\n", p.w, p.h,
             ours, lib, ours / lib);
    } else {
      fprintf(stderr, "usage: picture_bench jpeg-float|jpeg-default|yuv [seconds]\n");
      return 2;
    }
  }
  return 0;
}
