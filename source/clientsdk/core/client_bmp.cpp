// A decoded 4:2:0 picture as a BMP file: 24-bit pixels stored B, G, R, the
// bottom row first, every row padded to a multiple of 4 bytes.
#include <string.h>

#include <vector>

#include "client_media_settings.h"
#include "media_info.h"
#include "picture.h"

uint32_t client_bmp_size(int width, int height) {
  if (width <= 0 || height <= 0 || width > 0x7FFF || height > 0x7FFF) return 0;
  uint32_t row = ((uint32_t)width * 3 + 3) & ~3u;
  return 54 + row * (uint32_t)height;
}

int client_bmp_from_yuv420(const uint8_t *y_cr_cb, int width, int height, uint8_t *out, uint32_t *len) {
  uint32_t total = client_bmp_size(width, height);
  if (y_cr_cb == nullptr || out == nullptr || len == nullptr || total == 0 || (width & 1) || (height & 1)) return 0;
  if (*len < total) return 0;
  // The converter gives R, G, B rows, bottom row first, without padding.
  uint32_t rgb_len = (uint32_t)width * (uint32_t)height * 3;
  std::vector<uint8_t> rgb(rgb_len);
  if (yuv420_to_rgb24(width, height, y_cr_cb, (int)((uint64_t)width * height * 3 / 2), rgb.data(), &rgb_len) != 1)
    return 0;

  uint32_t row = ((uint32_t)width * 3 + 3) & ~3u;
  uint8_t *p = out;
  *p++ = 'B';
  *p++ = 'M';
  p = media_put_u32(p, total);
  p = media_put_u32(p, 0);   // reserved
  p = media_put_u32(p, 54);  // pixels
  p = media_put_u32(p, 40);
  p = media_put_u32(p, (uint32_t)width);
  p = media_put_u32(p, (uint32_t)height);  // positive: bottom-up
  p = media_put_u16(p, 1);                 // planes
  p = media_put_u16(p, 24);
  p = media_put_u32(p, 0);  // no compression
  p = media_put_u32(p, row * (uint32_t)height);
  for (int i = 0; i < 4; ++i) p = media_put_u32(p, 0);
  for (int r = 0; r < height; ++r) {
    const uint8_t *src = rgb.data() + (size_t)r * width * 3;
    uint8_t *dst = out + 54 + (size_t)r * row;
    for (int x = 0; x < width; ++x) {
      dst[3 * x] = src[3 * x + 2];
      dst[3 * x + 1] = src[3 * x + 1];
      dst[3 * x + 2] = src[3 * x];
    }
    memset(dst + (size_t)width * 3, 0, row - (size_t)width * 3);
  }
  *len = total;
  return 1;
}
