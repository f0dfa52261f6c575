// 4:2:0 to 24-bit RGB by the integer BT.601 studio-range equations, all
// through lookup tables: a chroma pair is read once per 2x2 pixels, and each
// output byte is one table read of the scaled sum.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "picture.h"

namespace {

// A sum lies in -57904..124656; its value >> 8 indexes the clip table.
constexpr int k_clip_min = -57904 >> 8;
constexpr int k_clip_max = 124656 >> 8;

struct yuv_tables {
  int luma[256], cr_r[256], cr_g[256], cb_g[256], cb_b[256];
  uint8_t clip_store[k_clip_max - k_clip_min + 1];
  const uint8_t *clip;  // indexed by sum >> 8

  yuv_tables() {
    for (int v = 0; v < 256; ++v) {
      int c = v < 16 ? 16 : v > 240 ? 240 : v;
      luma[v] = 298 * (c - 16);
      cr_r[v] = 408 * (c - 128);
      cr_g[v] = -208 * (c - 128);
      cb_g[v] = -100 * (c - 128);
      cb_b[v] = 517 * (c - 128);
    }
    // A negative sum gives 0, a sum of 65536 or more 255, else sum / 256.
    for (int i = k_clip_min; i <= k_clip_max; ++i)
      clip_store[i - k_clip_min] = (uint8_t)(i < 0 ? 0 : i > 255 ? 255 : i);
    clip = clip_store - k_clip_min;
  }
};

const yuv_tables &tables() {
  static const yuv_tables t;
  return t;
}

}  // namespace

void ReverseRGB(uint8_t *rgb, int width, int height) {
  if (rgb == NULL) {
    printf("ReverseRGB failed\n");
    return;
  }
  if (width <= 0 || height <= 1) return;
  size_t row = (size_t)width * 3;
  uint8_t *tmp = (uint8_t *)malloc(row);
  if (tmp == NULL) return;
  for (int k = 0; k < height / 2; ++k) {
    uint8_t *a = rgb + (size_t)k * row;
    uint8_t *b = rgb + (size_t)(height - 1 - k) * row;
    memcpy(tmp, a, row);
    memcpy(a, b, row);
    memcpy(b, tmp, row);
  }
  free(tmp);
}

int yuv420_to_rgb24(int width, int height, const uint8_t *yuv, int yuv_len, uint8_t *rgb, uint32_t *len) {
  (void)yuv_len;  // callers pass it; the picture's size is what counts
  if (rgb == NULL || yuv == NULL || len == NULL) return 0;
  if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) return 0;
  uint64_t need = (uint64_t)width * (uint64_t)height * 3;
  if (*len < need) return 0;

  // Locals, not the table record: a byte store could alias the record, and
  // the compiler would then reload every table address per pixel.
  const yuv_tables &t = tables();
  const int *luma = t.luma, *cr_r = t.cr_r, *cr_g = t.cr_g, *cb_g = t.cb_g, *cb_b = t.cb_b;
  const uint8_t *clip = t.clip;
  const size_t w = (size_t)width, h = (size_t)height, cw = w / 2;
  const uint8_t *ys = yuv;
  const uint8_t *cr = yuv + w * h;
  const uint8_t *cb = cr + w * h / 4;
  const size_t out_row = w * 3;
  // Rows are written bottom-up straight away, which is what the flip of a
  // top-down result would give.
  for (size_t i = 0; i < h; i += 2) {
    const uint8_t *y0 = ys + i * w;
    const uint8_t *y1 = y0 + w;
    const uint8_t *crr = cr + (i / 2) * cw;
    const uint8_t *cbr = cb + (i / 2) * cw;
    uint8_t *o0 = rgb + (h - 1 - i) * out_row;
    uint8_t *o1 = o0 - out_row;
    for (size_t j = 0; j < w; j += 2) {
      int vr = crr[j / 2], ub = cbr[j / 2];
      int rp = cr_r[vr], gp = cr_g[vr] + cb_g[ub], bp = cb_b[ub];
      int l0 = luma[y0[j]], l1 = luma[y0[j + 1]], l2 = luma[y1[j]], l3 = luma[y1[j + 1]];
      o0[0] = clip[(l0 + rp) >> 8];
      o0[1] = clip[(l0 + gp) >> 8];
      o0[2] = clip[(l0 + bp) >> 8];
      o0[3] = clip[(l1 + rp) >> 8];
      o0[4] = clip[(l1 + gp) >> 8];
      o0[5] = clip[(l1 + bp) >> 8];
      o1[0] = clip[(l2 + rp) >> 8];
      o1[1] = clip[(l2 + gp) >> 8];
      o1[2] = clip[(l2 + bp) >> 8];
      o1[3] = clip[(l3 + rp) >> 8];
      o1[4] = clip[(l3 + gp) >> 8];
      o1[5] = clip[(l3 + bp) >> 8];
      o0 += 6;
      o1 += 6;
    }
  }
  *len = (uint32_t)need;
  return 1;
}
