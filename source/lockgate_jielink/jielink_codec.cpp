// MD5 for the request signature, URL-safe Base64 for pictures, and GUIDs
// for picture keys.
#include <sys/random.h>

#include <cstdio>
#include <cstring>

#include "jielink_internal.h"

namespace {

// Computes MD5 digests, Base64 text and random GUIDs, taking nothing but random bytes from the
// system. An Md5 object serves one message: update may be called repeatedly, then finish once,
// which pads through update and so uses the object up; build_md5 wraps that sequence. Base64 rests
// on a routine for a single group of up to three bytes, shared by base64_encode and the picture
// download, which encodes as data arrives. No state is kept between calls.
struct Md5 {
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
  uint64_t bits = 0;
  unsigned char block[64];
  // Bytes waiting in block; below 64 between calls, since update processes a full block at once.
  size_t used = 0;

  // s must lie between 1 and 31, as a shift by 32 is undefined; the table r holds 4 to 23.
  static uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

  void transform(const unsigned char *p) {
    static const uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const int r[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                              14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                              4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};
    uint32_t m[16];
    // Words are put together byte by byte, lowest first, so the host's byte order and the
    // alignment of p do not matter.
    for (int i = 0; i < 16; i++)
      m[i] = uint32_t(p[i * 4]) | uint32_t(p[i * 4 + 1]) << 8 | uint32_t(p[i * 4 + 2]) << 16 |
             uint32_t(p[i * 4 + 3]) << 24;
    uint32_t A = a, B = b, C = c, D = d;
    for (int i = 0; i < 64; i++) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (B & C) | (~B & D);
        g = i;
      } else if (i < 32) {
        f = (D & B) | (~D & C);
        // Visits the sixteen words in a different order: i = 16, 17, 18 pick words 1, 6, 11.
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = B ^ C ^ D;
        g = (3 * i + 5) % 16;
      } else {
        f = C ^ (B | ~D);
        g = (7 * i) % 16;
      }
      uint32_t t = D;
      D = C;
      C = B;
      B = B + rotl(A + f + k[i] + m[g], r[i]);
      A = t;
    }
    a += A;
    b += B;
    c += C;
    d += D;
  }

  void update(const unsigned char *p, size_t n) {
    bits += uint64_t(n) * 8;
    while (n > 0) {
      // Fills the block before taking more: with 60 bytes waiting and 10 new ones, 4 complete the
      // block and 6 start the next.
      size_t take = 64 - used < n ? 64 - used : n;
      memcpy(block + used, p, take);
      used += take;
      p += take;
      n -= take;
      if (used == 64) {
        transform(block);
        used = 0;
      }
    }
  }

  void finish(unsigned char out[16]) {
    // Saved first, because the updates below add the padding to bits as well, and the length must
    // cover the message alone.
    uint64_t total = bits;
    static const unsigned char pad[64] = {0x80};
    // Pads until 8 bytes are left for the length. With 10 bytes used, 46 are added; with 60 used,
    // the length no longer fits, so 60 are added and a further block is filled. At least one byte,
    // the 0x80, is added.
    size_t padlen = used < 56 ? 56 - used : 120 - used;
    update(pad, padlen);
    unsigned char len[8];
    for (int i = 0; i < 8; i++) len[i] = static_cast<unsigned char>(total >> (8 * i));
    update(len, 8);
    uint32_t v[4] = {a, b, c, d};
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) out[i * 4 + j] = static_cast<unsigned char>(v[i] >> (8 * j));
  }
};

}  // namespace

// Writes lower-case hex digits, either the full 32 or the middle 16, which come from digest bytes
// 4 to 11. out needs md5_len + 1 bytes, because the last snprintf also writes a terminator.
int build_md5(const unsigned char *data, size_t len, char *out, int md5_len) {
  if (!data || !out) {
    OS_LOG_E("data == NULL || out == NULL");
    return 0;
  }
  if (md5_len != 16 && md5_len != 32) {
    OS_LOG_E("unkounw md5_len = %d", md5_len);
    return 0;
  }
  Md5 md5;
  md5.update(data, len);
  unsigned char digest[16];
  md5.finish(digest);
  int first = md5_len == 32 ? 0 : 4;
  int last = md5_len == 32 ? 16 : 12;
  char *p = out;
  for (int i = first; i < last; i++, p += 2) snprintf(p, 3, "%02x", digest[i]);
  return 1;
}

// Encodes n bytes, 1 to 3, into exactly four characters without a terminator. Missing bytes are
// not read and show as '=': the single byte "M" gives "TQ==", while "Man" gives "TWFu".
void jielink_base64_quad(const unsigned char *in, int n, char *out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint32_t v = uint32_t(in[0]) << 16;
  if (n > 1) v |= uint32_t(in[1]) << 8;
  if (n > 2) v |= in[2];
  out[0] = alphabet[(v >> 18) & 63];
  out[1] = alphabet[(v >> 12) & 63];
  out[2] = n > 1 ? alphabet[(v >> 6) & 63] : '=';
  out[3] = n > 2 ? alphabet[v & 63] : '=';
}

extern "C" {

// Returns the number of characters written, 36 when size is at least 37. A smaller buffer gets a
// shortened, terminated text; size 1 yields an empty text and 0, the same value as a failure.
JIELINK_API int creat_new_guid(char *buf, int size) {
  if (!buf || size < 1) {
    OS_LOG_E("err creat_new_guid param err len:%d", size);
    return 0;
  }
  unsigned char g[16];
  if (getrandom(g, sizeof g, 0) != static_cast<ssize_t>(sizeof g)) {
    OS_LOG_E("getrandom failed");
    return 0;
  }
  g[6] = static_cast<unsigned char>((g[6] & 0x0f) | 0x40);  // version 4
  g[8] = static_cast<unsigned char>((g[8] & 0x3f) | 0x80);  // variant 1
  char text[40];
  snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[0], g[1], g[2],
           g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  size_t n = strlen(text);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  memcpy(buf, text, n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

JIELINK_API char *base64_encode(const unsigned char *data, int len, char *out, int out_size) {
  if (len < 0 || len >= 1073741823 || !out || (len > 0 && !data)) return nullptr;
  // Asks for somewhat more than the text takes: 3 bytes need out_size 16 though 5 are written. The
  // 64-bit arithmetic keeps len * 4 from overflowing.
  if (static_cast<int64_t>(len) * 4 / 3 + 12 > out_size) return nullptr;
  char *p = out;
  for (int i = 0; i < len; i += 3, p += 4) jielink_base64_quad(data + i, len - i < 3 ? len - i : 3, p);
  *p = '\0';
  return out;
}

}  // extern "C"
