// picture - still pictures of decoded video: baseline JPEG (JFIF, 4:4:4,
// standard tables, float DCT) of a 4:2:0 picture, and 4:2:0 to bottom-up
// 24-bit RGB as a bitmap file stores it.
//
// Nothing here keeps state between calls except the colour tables, built once
// on first use; every function may run on any thread.
#ifndef ZOV_PICTURE_H
#define ZOV_PICTURE_H

#include <stdint.h>

// ---- JPEG -----------------------------------------------------------------
// y: width x height bytes (row length `stride` >= width); u (Cb) and v (Cr):
// (width/2) x (height/2) bytes each, row length width/2. Width and height are
// multiples of 8 up to 65535. Results: 0 written, -1 refused or failed.

// Quality 75, stride = width.
int jpeg_write_yuv420_file(const uint8_t *y, const uint8_t *u, const uint8_t *v, int width, int height,
                           const char *path);
// Creates (or truncates) `path`; a file that cannot be made or written whole
// gives -1 and is not left behind.
int jpeg_encode_to_file(const uint8_t *y, const uint8_t *u, const uint8_t *v, int width, int height, int quality,
                        int stride, const char *path);
// Encodes into out; *out_len holds its capacity on entry and the length of
// the picture on success. An output that does not fit gives -1 with nothing
// written past the capacity.
int jpeg_encode_buffer(const uint8_t *y, const uint8_t *u, const uint8_t *v, int width, int height, int quality,
                       int stride, uint8_t *out, int *out_len);
// Quality (clamped to 1..100) to the percentage scale of the standard tables.
int jpeg_quality_scaling(int quality);

// ---- YUV 4:2:0 to RGB ---------------------------------------------------------

// yuv: width x height luma, then Cr, then Cb, each (width/2) x (height/2);
// yuv_len is not read.
// rgb: width x height pixels of R, G, B, the bottom row first. *len: capacity
// on entry, width x height x 3 on success. 1 done; 0 for a missing buffer, a
// capacity too small, or a size that is not positive and even (nothing
// touched).
int yuv420_to_rgb24(int width, int height, const uint8_t *yuv, int yuv_len, uint8_t *rgb, uint32_t *len);
// Flips a 24-bit picture upside down in place.
void ReverseRGB(uint8_t *rgb, int width, int height);

#endif
