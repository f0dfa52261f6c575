// The picture size of an H.264 stream, read from its sequence parameter set,
// so that the AVI headers name it (readers size their windows from them).
#include <stdint.h>

#include "avi_internal.h"

namespace {

// Exp-Golomb bit reader over an RBSP (emulation prevention already removed).
// Reading past the end sets `bad` and yields zeros, so a cut SPS fails once at
// the end instead of at every read.
struct bit_reader {
  const uint8_t *p;
  uint32_t n_bits;
  uint32_t at = 0;
  bool bad = false;

  uint32_t bit() {
    if (at >= n_bits) {
      bad = true;
      return 0;
    }
    uint32_t b = (p[at >> 3] >> (7 - (at & 7))) & 1;
    ++at;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (bad || ++zeros > 31) {
        bad = true;
        return 0;
      }
    }
    return (uint32_t)((1ull << zeros) - 1 + bits(zeros));
  }
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
  }
};

void skip_scaling_list(bit_reader &r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !r.bad; ++j) {
    if (next != 0) next = (last + r.se() + 256) % 256;
    if (next != 0) last = next;
  }
}

bool parse_sps(const uint8_t *rbsp, uint32_t len, int *width, int *height) {
  bit_reader r{rbsp, len * 8};
  uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // sps id
  uint32_t chroma = 1;
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      chroma = r.ue();
      if (chroma == 3) r.bit();
      r.ue();
      r.ue();
      r.bit();
      if (r.bit()) {
        for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i)
          if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
      }
      break;
    default:
      break;
  }
  r.ue();  // log2 max frame num
  uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();
  } else if (poc_type == 1) {
    r.bit();
    r.se();
    r.se();
    uint32_t n = r.ue();
    for (uint32_t i = 0; i < n && i < 256 && !r.bad; ++i) r.se();
  }
  r.ue();  // reference frames
  r.bit();
  uint32_t w_mbs = r.ue() + 1, h_units = r.ue() + 1;
  uint32_t frame_mbs_only = r.bit();
  if (!frame_mbs_only) r.bit();
  r.bit();
  uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
  if (r.bit()) {
    cl = r.ue();
    cr = r.ue();
    ct = r.ue();
    cb = r.ue();
  }
  if (r.bad || chroma > 3 || w_mbs > 4096 || h_units > 4096) return false;
  uint32_t sub_w = (chroma == 1 || chroma == 2) ? 2 : 1, sub_h = chroma == 1 ? 2 : 1;
  uint32_t unit_x = chroma == 0 ? 1 : sub_w, unit_y = (chroma == 0 ? 1 : sub_h) * (2 - frame_mbs_only);
  int64_t w = (int64_t)w_mbs * 16 - (int64_t)unit_x * (cl + cr);
  int64_t h = (int64_t)(2 - frame_mbs_only) * h_units * 16 - (int64_t)unit_y * (ct + cb);
  if (w <= 0 || h <= 0 || w > 65535 || h > 65535) return false;
  *width = (int)w;
  *height = (int)h;
  return true;
}

}  // namespace

bool avi_h264_picture_size(const uint8_t *data, uint32_t len, int *width, int *height) {
  for (uint32_t i = 0; data != nullptr && i + 3 < len; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    uint32_t nal = i + 3;
    if ((data[nal] & 0x1F) != 7) continue;
    // The RBSP up to the next start code, without emulation prevention bytes;
    // an SPS is a few dozen bytes.
    uint8_t rbsp[256];
    uint32_t n = 0, zeros = 0;
    for (uint32_t k = nal + 1; k < len && n < sizeof rbsp; ++k) {
      uint8_t b = data[k];
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      if (zeros >= 2 && b <= 1) break;  // next start code
      zeros = b == 0 ? zeros + 1 : 0;
      rbsp[n++] = b;
    }
    return parse_sps(rbsp, n, width, height);
  }
  return false;
}
