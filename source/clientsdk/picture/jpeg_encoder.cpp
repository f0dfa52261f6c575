// Baseline JPEG of a decoded 4:2:0 picture: every component sampled 1x1, the
// tables of ITU T.81 Annex K, the AAN float DCT. The arithmetic follows the
// float path of the IJG library step by step (level shift in integers, float
// passes, divisors computed in double and kept as float, quantisation as
// floor(x + 0.5)), so that both produce the same scan for the same picture.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "picture.h"
#include "zovos.h"

namespace {

// Turns planar YUV pictures into complete JPEG files, held in a caller's buffer or streamed to
// disk. The public entry points check their arguments, set up a sink and hand both to encode. That
// writes the header, then walks the picture in 8x8 steps and sends one Y, one U and one V block
// through encode_block per step. Each block is transformed in place, quantised and Huffman coded
// into a bit_writer, which passes whole bytes to the sink. The DC predictors and the pending bits
// carry over from block to block, so blocks must be coded strictly in scan order. A failed write
// is remembered in the sink and makes the whole encode fail.
const uint8_t k_natural_order[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                     12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                     35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                     58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Tables K.1 and K.2, natural order.
const uint8_t k_luma_quant[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                  14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                  18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                  49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t k_chroma_quant[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Tables K.3 to K.6: code counts per length 1..16, then the symbols.
const uint8_t k_dc_luma_bits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t k_dc_chroma_bits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t k_dc_vals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The sixteen counts add up to 162, the size of the symbol table below; build_huff relies on that
// match because it takes no symbol count.
const uint8_t k_ac_luma_bits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t k_ac_luma_vals[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t k_ac_chroma_bits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t k_ac_chroma_vals[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The DCT passes leave each coefficient multiplied by the factors of its row and its column. The
// encoder's divisors take these out again, so the transform itself needs fewer multiplications.
const double k_aan_scale[8] = {1.0, 1.387039845, 1.306562965, 1.175875602, 1.0, 0.785694958, 0.541196100, 0.275899379};

// Exact size of what write_header emits: 20 + 2 * 69 for the quantisation tables + 19 for the
// frame + 2 * 33 and 2 * 183 for the Huffman tables + 14 for the scan = 623. It sizes a stack
// buffer that is filled without bounds checks, so any change to a segment must change it too.
constexpr int k_header_len = 623;

// Indexed by symbol, not by code. A length of 0 marks a symbol the table has no code for.
struct huff_table {
  uint16_t code[256];
  uint8_t len[256];
};

// Annex C: canonical codes, counting up within a length, doubling between.
void build_huff(const uint8_t *bits, const uint8_t *vals, huff_table *t) {
  memset(t, 0, sizeof *t);
  unsigned code = 0;
  int k = 0;
  for (int l = 1; l <= 16; ++l) {
    for (int i = 0; i < bits[l - 1]; ++i, ++k) {
      // For the luma DC table, symbol 0 gets the 2-bit code 00. The counter then goes from 1 to 2,
      // so symbols 1 to 5 get 010 to 110, and symbol 6 gets 1110.
      t->code[vals[k]] = (uint16_t)code;
      t->len[vals[k]] = (uint8_t)l;
      ++code;
    }
    code <<= 1;
  }
}

// Index 0 holds the luma tables and index 1 the chroma tables, the same numbering encode_block
// uses for its divisors.
struct huff_set {
  huff_table dc[2], ac[2];
  huff_set() {
    build_huff(k_dc_luma_bits, k_dc_vals, &dc[0]);
    build_huff(k_dc_chroma_bits, k_dc_vals, &dc[1]);
    build_huff(k_ac_luma_bits, k_ac_luma_vals, &ac[0]);
    build_huff(k_ac_chroma_bits, k_ac_chroma_vals, &ac[1]);
  }
};

const huff_set &huff_tables() {
  // Built on the first call and then shared read-only by every encoder; C++ makes the
  // initialisation of a local static thread-safe.
  static const huff_set s;
  return s;
}

// Output: a caller's buffer of fixed capacity, or a chunk that goes to a
// file whenever it fills.
struct sink {
  uint8_t *buf;
  size_t cap;
  // Bytes waiting in buf. In file mode this counts only what has not been flushed yet, so it is
  // the total output size in buffer mode alone.
  size_t pos = 0;
  FILE *fp = nullptr;
  // Once set it is never cleared, so the caller may test it late and still learn of an earlier
  // failure.
  bool failed = false;

  // Room for n more bytes; false once the output cannot take them.
  bool room(size_t n) {
    if (pos + n <= cap) return true;
    // Without a file there is nowhere to flush to, so a full buffer is final.
    if (fp == nullptr || failed) {
      failed = true;
      return false;
    }
    if (fwrite(buf, 1, pos, fp) != pos) {
      failed = true;
      return false;
    }
    pos = 0;
    return n <= cap;
  }
  void put(const void *p, size_t n) {
    if (!room(n)) return;
    memcpy(buf + pos, p, n);
    pos += n;
  }
};

// Bits gather in the low end of acc, newest lowest. Only the low nbits are pending; bits above
// them are leftovers of words already written and are masked or cast away when read.
struct bit_writer {
  sink *out;
  uint64_t acc = 0;
  int nbits = 0;

  // Asks for room for the stuffed bytes only, so that a buffer that holds
  // the picture exactly is enough.
  void emit_stuffed(uint32_t w, int nbytes) {
    // Eight bytes cover the worst case, four 0xFF bytes each followed by a stuffed zero.
    uint8_t b[8];
    size_t n = 0;
    for (int i = nbytes - 1; i >= 0; --i) {
      b[n] = (uint8_t)(w >> (8 * i));
      // Inside scan data 0xFF would be read as the start of a marker, so a zero byte follows it.
      if (b[n++] == 0xFF) b[n++] = 0;
    }
    out->put(b, n);
  }
  // n <= 27: a code of up to 16 bits and up to 11 value bits.
  inline void put(uint32_t bits, int n) {
    // At most 31 bits are pending here, so with 27 more the total is 58 and still fits the 64-bit
    // accumulator. The bits argument must have nothing set above its low n bits, or it would
    // corrupt the bits queued before it.
    acc = (acc << n) | bits;
    nbits += n;
    if (nbits >= 32) {
      nbits -= 32;
      emit_stuffed((uint32_t)(acc >> nbits), 4);
    }
  }
  // Fills the last byte with 1-bits, as T.81 asks at the end of a segment.
  void finish() {
    // With 13 bits pending, pad is 3 and two bytes go out. If the padding completes a 32-bit word,
    // put has already written it and nbits is 0.
    int pad = (8 - (nbits & 7)) & 7;
    if (pad) put((1u << pad) - 1, pad);
    if (nbits) emit_stuffed((uint32_t)(acc & ((1ull << nbits) - 1)), nbits / 8);
    nbits = 0;
  }
};

// Number of bits in the magnitude, which is the JPEG size category: 5 and -5 both give 3. Zero is
// handled apart because __builtin_clz(0) is undefined.
inline int bit_count(int v) {
  unsigned m = (unsigned)(v < 0 ? -v : v);
  return m ? 32 - __builtin_clz(m) : 0;
}

// One 1-D pass of the IJG float forward DCT over eight values spaced `s`
// apart; the operation order is kept exactly, so results match libjpeg's.
inline void fdct_pass(float *p, int s) {
  float tmp0 = p[0] + p[7 * s], tmp7 = p[0] - p[7 * s];
  float tmp1 = p[s] + p[6 * s], tmp6 = p[s] - p[6 * s];
  float tmp2 = p[2 * s] + p[5 * s], tmp5 = p[2 * s] - p[5 * s];
  float tmp3 = p[3 * s] + p[4 * s], tmp4 = p[3 * s] - p[4 * s];
  // Sums of mirrored inputs feed the even outputs 0, 2, 4 and 6; the differences feed the odd ones
  // further down. Since all inputs are read into temporaries first, the pass can overwrite p.
  float tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
  float tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
  p[0] = tmp10 + tmp11;
  p[4 * s] = tmp10 - tmp11;
  float z1 = (tmp12 + tmp13) * 0.707106781f;
  p[2 * s] = tmp13 + z1;
  p[6 * s] = tmp13 - z1;
  tmp10 = tmp4 + tmp5;
  tmp11 = tmp5 + tmp6;
  tmp12 = tmp6 + tmp7;
  float z5 = (tmp10 - tmp12) * 0.382683433f;
  float z2 = 0.541196100f * tmp10 + z5;
  float z4 = 1.306562965f * tmp12 + z5;
  float z3 = tmp11 * 0.707106781f;
  float z11 = tmp7 + z3, z13 = tmp7 - z3;
  p[5 * s] = z13 + z2;
  p[3 * s] = z13 - z2;
  p[s] = z11 + z4;
  p[7 * s] = z11 - z4;
}

// The IJG float forward DCT: rows, then columns, every intermediate a float.
void fdct_float(float *data) {
  for (int r = 0; r < 8; ++r) fdct_pass(data + 8 * r, 1);
  for (int c = 0; c < 8; ++c) fdct_pass(data + c, 8);
}

// State for one picture: the predictors start at zero and are not reset, so a second picture needs
// a new encoder.
struct encoder {
  uint8_t qt[2][64];  // zigzag order, as the file carries them
  float divisors[2][64];
  const huff_set *huff;
  int pred[3] = {0, 0, 0};

  explicit encoder(int quality) : huff(&huff_tables()) {
    int scale = jpeg_quality_scaling(quality);
    const uint8_t *base[2] = {k_luma_quant, k_chroma_quant};
    for (int t = 0; t < 2; ++t) {
      uint8_t natural[64];
      for (int i = 0; i < 64; ++i) {
        // Rounded percentage of the base value: quality 75 gives scale 50, and 16 becomes (800 +
        // 50) / 100 = 8. The clamp keeps entries within one byte and, at quality 100 where scale
        // is 0, turns them into 1, so the divisors below never divide by zero.
        long v = ((long)scale * base[t][i] + 50) / 100;
        natural[i] = (uint8_t)(v < 1 ? 1 : v > 255 ? 255 : v);
      }
      for (int k = 0; k < 64; ++k) qt[t][k] = natural[k_natural_order[k]];
      // Stored as reciprocals in row-major order, unlike qt. The 8 removes the gain of the two
      // unnormalised passes: a flat block of 100 leaves a DC of 6400, and with a quantiser of 16
      // it is divided by 128, giving 50.
      for (int r = 0, i = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c, ++i)
          divisors[t][i] = (float)(1.0 / ((double)natural[i] * k_aan_scale[r] * k_aan_scale[c] * 8.0));
    }
  }

  void write_header(sink *out, int width, int height) const;

  // Codes one block of component comp (0 for Y, 1 and 2 for chroma) and destroys ws, since the
  // transform works in place. Both chroma components share tables but keep separate predictors.
  void encode_block(float *ws, int comp, bit_writer *bw) {
    int t = comp ? 1 : 0;
    fdct_float(ws);
    int16_t zz[64];
    const float *div = divisors[t];
    for (int k = 0; k < 64; ++k) {
      int i = k_natural_order[k];
      // The offset makes the sum positive, so the cast's truncation acts as a floor: -2.3 becomes
      // 16382.2, then 16382, then -2.
      zz[k] = (int16_t)((int)(ws[i] * div[i] + 16384.5f) - 16384);
    }
    const huff_table &dc = huff->dc[t];
    const huff_table &ac = huff->ac[t];
    // DC is sent as the difference from the previous block of the same component, which is why
    // block order matters.
    int diff = zz[0] - pred[comp];
    pred[comp] = zz[0];
    int nb = bit_count(diff);
    bw->put(dc.code[nb], dc.len[nb]);
    // Negative values go out as the low nb bits of value - 1: for -5, nb is 3 and -6 & 7 gives
    // 010, the complement of 101. A zero difference has no value bits.
    if (nb) bw->put((uint32_t)(diff < 0 ? diff - 1 : diff) & ((1u << nb) - 1), nb);

    // Finding the last nonzero coefficient first keeps trailing zeros out of the loop, so they
    // never produce 16-zero codes; the end-of-block code covers them.
    int last = 63;
    while (last > 0 && zz[last] == 0) --last;
    int run = 0;
    for (int k = 1; k <= last; ++k) {
      int v = zz[k];
      if (v == 0) {
        // This is the sixteenth zero in a row. A symbol has only four bits for the run, so 0xF0
        // stands for all sixteen and counting restarts.
        if (run == 15) {
          bw->put(ac.code[0xF0], ac.len[0xF0]);
          run = 0;
        } else {
          ++run;
        }
        continue;
      }
      nb = bit_count(v);
      // Run in the high half, size in the low half: two zeros followed by 5 give 0x23.
      int sym = (run << 4) | nb;
      bw->put(ac.code[sym], ac.len[sym]);
      bw->put((uint32_t)(v < 0 ? v - 1 : v) & ((1u << nb) - 1), nb);
      run = 0;
    }
    // A block whose coefficient 63 is nonzero is already full and takes no end-of-block code.
    if (last != 63) bw->put(ac.code[0x00], ac.len[0x00]);
  }
};

// Writes one Huffman table segment at p and advances p past it. The caller must leave room for
// nvals + 21 bytes, and nvals must equal the sum of bits.
void put_dht(uint8_t *&p, uint8_t cls_id, const uint8_t *bits, const uint8_t *vals, int nvals) {
  // The length field counts itself but not the two marker bytes: 31 for the DC tables, 181 for the
  // AC tables.
  int len = 2 + 1 + 16 + nvals;
  *p++ = 0xFF;
  *p++ = 0xC4;
  *p++ = (uint8_t)(len >> 8);
  *p++ = (uint8_t)len;
  *p++ = cls_id;
  memcpy(p, bits, 16);
  p += 16;
  memcpy(p, vals, (size_t)nvals);
  p += nvals;
}

void encoder::write_header(sink *out, int width, int height) const {
  uint8_t h[k_header_len];
  uint8_t *p = h;
  static const uint8_t soi_app0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                                     0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  memcpy(p, soi_app0, sizeof soi_app0);
  p += sizeof soi_app0;
  for (int t = 0; t < 2; ++t) {
    const uint8_t dqt[] = {0xFF, 0xDB, 0x00, 0x43, (uint8_t)t};
    memcpy(p, dqt, sizeof dqt);
    p += sizeof dqt;
    memcpy(p, qt[t], 64);
    p += 64;
  }
  // Height comes before width, each high byte first in 16 bits, hence the 65535 limit in args_ok.
  const uint8_t sof[] = {0xFF,
                         0xC0,
                         0x00,
                         0x11,
                         0x08,
                         (uint8_t)(height >> 8),
                         (uint8_t)height,
                         (uint8_t)(width >> 8),
                         (uint8_t)width,
                         0x03,
                         0x01,
                         0x11,
                         0x00,
                         0x02,
                         0x11,
                         0x01,
                         0x03,
                         0x11,
                         0x01};
  memcpy(p, sof, sizeof sof);
  p += sizeof sof;
  put_dht(p, 0x00, k_dc_luma_bits, k_dc_vals, 12);
  put_dht(p, 0x01, k_dc_chroma_bits, k_dc_vals, 12);
  put_dht(p, 0x10, k_ac_luma_bits, k_ac_luma_vals, 162);
  put_dht(p, 0x11, k_ac_chroma_bits, k_ac_chroma_vals, 162);
  static const uint8_t sos[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
  memcpy(p, sos, sizeof sos);
  p += sizeof sos;
  out->put(h, (size_t)(p - h));
}

bool args_ok(const uint8_t *y, const uint8_t *u, const uint8_t *v, int width, int height, int stride) {
  if (y == nullptr || u == nullptr || v == nullptr) {
    OS_LOG_E("y == NULL || u == NULL || v == NULL");
    return false;
  }
  // Multiples of 8 mean that no partial block arises at the right or bottom edge, and that each
  // block has a full 4x4 chroma area. Only the luma plane has a stride to check.
  if (width <= 0 || height <= 0 || width % 8 || height % 8 || width > 65535 || height > 65535 || stride < width) {
    OS_LOG_E("width %d height %d stride %d", width, height, stride);
    return false;
  }
  return true;
}

// The whole file into `out`; false when the output failed.
bool encode(const uint8_t *y, const uint8_t *u, const uint8_t *v, int width, int height, int quality, int stride,
            sink *out) {
  encoder enc(quality);
  enc.write_header(out, width, height);
  bit_writer bw{out};
  // The chroma planes are read as tightly packed, whatever the luma stride is.
  int cstride = width / 2;
  alignas(32) float ws[64];
  for (int by = 0; by < height; by += 8) {
    for (int bx = 0; bx < width; bx += 8) {
      const uint8_t *src = y + (size_t)by * stride + bx;
      // Refilled for every block because encode_block overwrites it. Subtracting 128 centres the
      // samples on zero.
      for (int r = 0; r < 8; ++r, src += stride)
        for (int c = 0; c < 8; ++c) ws[r * 8 + c] = (float)((int)src[c] - 128);
      enc.encode_block(ws, 0, &bw);
      const uint8_t *planes[2] = {u, v};
      for (int comp = 1; comp <= 2; ++comp) {
        // Each chroma sample covers 2x2 pixels of the full-size block.
        const uint8_t *cs = planes[comp - 1] + (size_t)(by / 2) * cstride + bx / 2;
        // Spreads a 4x4 chroma area over the 8x8 block by repeating each sample to the right and
        // below, which matches the 1x1 sampling declared in the header.
        for (int r = 0; r < 8; r += 2, cs += cstride)
          for (int c = 0; c < 8; c += 2) {
            float s = (float)((int)cs[c / 2] - 128);
            ws[r * 8 + c] = ws[r * 8 + c + 1] = ws[r * 8 + 8 + c] = ws[r * 8 + 8 + c + 1] = s;
          }
        enc.encode_block(ws, comp, &bw);
      }
      // Stops early once the output has failed, instead of coding the rest of the picture for
      // nothing.
      if (out->failed) return false;
    }
  }
  // Must run before the end marker, which goes straight to the sink and would otherwise overtake
  // the bits still pending.
  bw.finish();
  static const uint8_t eoi[] = {0xFF, 0xD9};
  out->put(eoi, 2);
  return !out->failed;
}

}  // namespace

// Percentage applied to the base tables, falling as quality rises: 10 gives 500, 50 gives 100, 75
// gives 50 and 100 gives 0. Raising values below 1 to 1 also avoids dividing by zero.
int jpeg_quality_scaling(int quality) {
  if (quality <= 0) quality = 1;
  if (quality > 100) quality = 100;
  return quality < 50 ? 5000 / quality : 200 - quality * 2;
}

// On entry *out_len is the capacity of out, on success the size of the picture. On failure it
// keeps its value, though out may already hold part of the picture.
int jpeg_encode_buffer(const uint8_t *y, const uint8_t *u, const uint8_t *v, int width, int height, int quality,
                       int stride, uint8_t *out, int *out_len) {
  if (out == nullptr || out_len == nullptr || *out_len < 0) {
    OS_LOG_E("out == NULL || out_len == NULL");
    return -1;
  }
  if (!args_ok(y, u, v, width, height, stride)) return -1;
  sink s{out, (size_t)*out_len};
  if (!encode(y, u, v, width, height, quality, stride, &s)) {
    OS_LOG_E("the picture does not fit %d bytes", *out_len);
    return -1;
  }
  *out_len = (int)s.pos;
  return 0;
}

int jpeg_encode_to_file(const uint8_t *y, const uint8_t *u, const uint8_t *v, int width, int height, int quality,
                        int stride, const char *path) {
  if (path == nullptr) {
    OS_LOG_E("path == NULL");
    return -1;
  }
  // Checked before the file is opened, so a bad call does not truncate an existing file.
  if (!args_ok(y, u, v, width, height, stride)) return -1;
  const size_t chunk = 1 << 16;
  uint8_t *buf = (uint8_t *)malloc(chunk);
  if (buf == nullptr) {
    OS_LOG_E("buf == NULL");
    return -1;
  }
  FILE *fp = os_own_file_fopen(path, "wb");
  if (fp == nullptr) {
    OS_LOG_E("fopen(%s) failed: %d", path, errno);
    free(buf);
    return -1;
  }
  sink s{buf, chunk};
  s.fp = fp;
  bool ok = encode(y, u, v, width, height, quality, stride, &s);
  // The sink flushes only when a chunk cannot take more, so the tail is still in buf and must be
  // written here.
  ok = ok && fwrite(buf, 1, s.pos, fp) == s.pos;
  // fclose comes first in the expression so that it runs even after a failure. Its result counts
  // because buffered data may only reach the disk at this point.
  ok = (fclose(fp) == 0) && ok;
  free(buf);
  if (!ok) {
    OS_LOG_E("writing %s failed", path);
    // Removes the incomplete file, so a failed call leaves no truncated picture behind.
    unlink(path);
    return -1;
  }
  return 0;
}

// Fixed quality 75, with width passed as the stride, so the luma rows must be packed without
// padding.
int jpeg_write_yuv420_file(const uint8_t *y, const uint8_t *u, const uint8_t *v, int width, int height,
                           const char *path) {
  return jpeg_encode_to_file(y, u, v, width, height, 75, width, path);
}
