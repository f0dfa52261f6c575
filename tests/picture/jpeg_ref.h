// Test pictures, and libjpeg-turbo as the reference encoder and decoder.
#ifndef ZOV_TESTS_JPEG_REF_H
#define ZOV_TESTS_JPEG_REF_H

#include <stdio.h>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <setjmp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Makes repeatable 4:2:0 test pictures and runs libjpeg over them, so that another encoder's
// output can be compared with it. A Picture goes through interleave444 into libjpeg_encode;
// libjpeg_decode brings a file back to the same interleaved layout, and split_jpeg cuts a file
// into segments and scan. Both libjpeg functions catch fatal errors with setjmp, so bad input
// gives an empty or not-ok result and the process goes on. Widths and heights must be even, since
// one chroma sample covers 2x2 luma samples.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;  // u: Cb, v: Cr, each (w/2) x (h/2)
};

enum class Kind { flat, gradient, noise };

// Equal arguments give equal pictures; the seed matters for noise only.
inline Picture make_picture(Kind kind, int w, int h, uint32_t seed = 1) {
  Picture p;
  p.w = w;
  p.h = h;
  p.y.resize((size_t)w * h);
  p.u.resize((size_t)w * h / 4);
  p.v.resize((size_t)w * h / 4);
  uint32_t x = seed;
  auto rnd = [&x]() {
    x = x * 1664525u + 1013904223u;
    return (uint8_t)(x >> 24);
  };
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      // The gradient peaks at 16 + 109 + 109 = 234, so the cast never wraps.
      uint8_t s = kind == Kind::flat ? 100 : kind == Kind::gradient ? (uint8_t)(16 + r * 110 / h + c * 110 / w) : rnd();
      p.y[(size_t)r * w + c] = s;
    }
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      size_t i = (size_t)r * (w / 2) + c;
      p.u[i] = kind == Kind::flat ? 90 : kind == Kind::gradient ? (uint8_t)(64 + (c * 128) / (w / 2)) : rnd();
      p.v[i] = kind == Kind::flat ? 170 : kind == Kind::gradient ? (uint8_t)(200 - (r * 128) / (h / 2)) : rnd();
    }
  return p;
}

// Interleaved full-size YCbCr, chroma doubled, as the reference encoder takes it.
inline std::vector<uint8_t> interleave444(const Picture &p) {
  std::vector<uint8_t> out((size_t)p.w * p.h * 3);
  for (int r = 0; r < p.h; ++r)
    for (int c = 0; c < p.w; ++c) {
      uint8_t *o = &out[((size_t)r * p.w + c) * 3];
      // With w = 8, the pixel at row 3, column 5 takes chroma sample 1 * 4 + 2 = 6.
      size_t ci = (size_t)(r / 2) * (p.w / 2) + c / 2;
      o[0] = p.y[(size_t)r * p.w + c];
      o[1] = p.u[ci];
      o[2] = p.v[ci];
    }
  return out;
}

struct jerr_jmp {
  // Must stay the first member: libjpeg hands the callbacks a pointer to pub, and they cast it to
  // the whole struct.
  jpeg_error_mgr pub;
  jmp_buf jb;
  int warnings = 0;
};

// libjpeg requires that this does not return; its default handler ends the process.
inline void jerr_exit(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<jerr_jmp *>(cinfo->err)->jb, 1);
}
// Negative levels are warnings about damaged data that decoding survives; the rest is trace output
// and is dropped.
inline void jerr_emit(j_common_ptr cinfo, int level) {
  if (level < 0) reinterpret_cast<jerr_jmp *>(cinfo->err)->warnings++;
}

// libjpeg with the same settings: 4:4:4, the standard tables, baseline.
// float_dct false keeps libjpeg's default DCT.
inline std::vector<uint8_t> libjpeg_encode(const uint8_t *ycc, int w, int h, int quality, bool float_dct) {
  jpeg_compress_struct c;
  jerr_jmp err;
  c.err = jpeg_std_error(&err.pub);
  // Set after jpeg_std_error, which fills in every handler.
  err.pub.error_exit = jerr_exit;
  unsigned char *mem = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> out;
  if (setjmp(err.jb)) {
    jpeg_destroy_compress(&c);
    free(mem);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = (JDIMENSION)w;
  c.image_height = (JDIMENSION)h;
  c.input_components = 3;
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  // jpeg_set_defaults picks 2x2 luma sampling for YCbCr, so the factors are reset after it.
  for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (float_dct) c.dct_method = JDCT_FLOAT;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t *>(ycc + (size_t)c.next_scanline * w * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // mem and size are final only once jpeg_finish_compress has flushed; the library allocated mem,
  // the caller frees it.
  out.assign(mem, mem + size);
  jpeg_destroy_compress(&c);
  free(mem);
  return out;
}

struct Decoded {
  bool ok = false;
  int warnings = 0;
  int w = 0, h = 0;
  std::vector<uint8_t> ycc;  // interleaved, full size
};

inline Decoded libjpeg_decode(const std::vector<uint8_t> &jpg) {
  Decoded d;
  jpeg_decompress_struct c;
  jerr_jmp err;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jerr_exit;
  err.pub.emit_message = jerr_emit;
  if (setjmp(err.jb)) {
    jpeg_destroy_decompress(&c);
    d.ok = false;
    return d;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, jpg.data(), (unsigned long)jpg.size());
  jpeg_read_header(&c, TRUE);
  // Set after the header is read, which chooses a default, and before decompression starts. It
  // avoids a lossy trip through RGB.
  c.out_color_space = JCS_YCbCr;
  jpeg_start_decompress(&c);
  d.w = (int)c.output_width;
  d.h = (int)c.output_height;
  d.ycc.resize((size_t)d.w * d.h * 3);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = &d.ycc[(size_t)c.output_scanline * d.w * 3];
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  d.warnings = err.warnings;
  d.ok = true;
  return d;
}

struct Segment {
  uint8_t marker;
  std::vector<uint8_t> body;  // after the length
};

// The marker segments up to and including SOS, and the entropy-coded data
// between SOS and the final EOI.
inline bool split_jpeg(const std::vector<uint8_t> &f, std::vector<Segment> *segs, std::vector<uint8_t> *scan) {
  if (f.size() < 4 || f[0] != 0xFF || f[1] != 0xD8) return false;
  size_t p = 2;
  for (;;) {
    if (p + 4 > f.size() || f[p] != 0xFF) return false;
    uint8_t m = f[p + 1];
    size_t len = (size_t)f[p + 2] << 8 | f[p + 3];
    // The length counts its own two bytes: 67 for a one-table DQT leaves a body of 65.
    if (len < 2 || p + 2 + len > f.size()) return false;
    segs->push_back({m, std::vector<uint8_t>(f.begin() + p + 4, f.begin() + p + 2 + len)});
    p += 2 + len;
    if (m == 0xDA) break;
  }
  // The EOI must be the very last two bytes. The scan keeps its stuffed 00 after each FF.
  if (f.size() < p + 2 || f[f.size() - 2] != 0xFF || f[f.size() - 1] != 0xD9) return false;
  scan->assign(f.begin() + p, f.end() - 2);
  return true;
}

#endif
