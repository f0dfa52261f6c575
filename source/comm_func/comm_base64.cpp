// Base64 in the standard alphabet and the URL-safe one, both padded.
#include <cstring>

#include "comm_func.h"

namespace {

// Turns bytes into Base64 text and back for two alphabets. The exported functions check their
// arguments and hand over to the shared encode or decode with the alphabet to use; the encoders of
// texts go through encode_text, which measures the input first. Encoding checks the whole space
// before it writes, while decoding checks group by group, so a decode that fails may already have
// filled part of the output.
const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Output length without the zero.
long long encoded_len(long long len) {
  // Each started group of three bytes costs four characters: 4 bytes give (4 + 2) / 3 * 4 = 8. The
  // wide type keeps the sum from overflowing.
  return (len + 2) / 3 * 4;
}

char *encode(const unsigned char *src, int len, char *out, int size, const char *alphabet) {
  // The one extra is the terminating zero. A zero or negative size fails here too, as the left
  // side is at least 1.
  if (encoded_len(len) + 1 > size) {
    OS_LOG_E("base64 buffer is too small");
    return nullptr;
  }
  char *p = out;
  int i = 0;
  for (; i + 2 < len; i += 3) {
    // Three bytes make 24 bits, cut into four indexes of six: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46 and so "TWFu".
    unsigned v = (unsigned{src[i]} << 16) | (unsigned{src[i + 1]} << 8) | src[i + 2];
    *p++ = alphabet[(v >> 18) & 63];
    *p++ = alphabet[(v >> 12) & 63];
    *p++ = alphabet[(v >> 6) & 63];
    *p++ = alphabet[v & 63];
  }
  // One or two bytes are left over; the bits they lack stay zero and '=' fills the group, so "M"
  // gives "TQ==".
  if (i < len) {
    unsigned v = unsigned{src[i]} << 16;
    if (i + 1 < len) v |= unsigned{src[i + 1]} << 8;
    *p++ = alphabet[(v >> 18) & 63];
    *p++ = alphabet[(v >> 12) & 63];
    *p++ = i + 1 < len ? alphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
  *p = '\0';
  return out;
}

unsigned char lookup(char c, const char *alphabet) {
  // strchr also finds the terminating zero of the alphabet, which would give index 64.
  if (c == '\0') return 0xFF;
  const char *hit = strchr(alphabet, c);
  return hit == nullptr ? 0xFF : static_cast<unsigned char>(hit - alphabet);
}

// Bytes written, or -1 when they do not fit.
int decode(const char *in, unsigned char *out, int size, const char *alphabet) {
  size_t remaining = strlen(in);
  int n = 0;
  // A single character left at the end holds six bits, less than a byte, and is dropped.
  while (remaining >= 2) {
    size_t take = remaining < 4 ? remaining : 4;
    // Filled with '=' beforehand, so a short last group reads as padded: "TQ" decodes like "TQ==".
    char g[4] = {'=', '=', '=', '='};
    memcpy(g, in, take);
    in += take;
    remaining -= take;
    unsigned char c0 = lookup(g[0], alphabet), c1 = lookup(g[1], alphabet);
    unsigned char c2 = lookup(g[2], alphabet), c3 = lookup(g[3], alphabet);
    // A padding '=' looks up as 0xFF, but its bits reach only the bytes that count leaves out
    // below.
    unsigned char bytes[3] = {static_cast<unsigned char>((c0 << 2) | (c1 >> 4)),
                              static_cast<unsigned char>((c1 << 4) | (c2 >> 2)),
                              static_cast<unsigned char>((c2 << 6) | c3)};
    int count = g[2] == '=' ? 1 : g[3] == '=' ? 2 : 3;
    if (n + count > size) {
      OS_LOG_E("decoded data is too long for its buffer");
      return -1;
    }
    memcpy(out + n, bytes, static_cast<size_t>(count));
    n += count;
    if (count < 3) break;
  }
  return n;
}

char *encode_text(const char *srcdata, char *base64, int size, const char *alphabet) {
  if (base64 == nullptr || srcdata == nullptr) {
    OS_LOG_E("base64 == NULL || srcdata == NULL");
    return nullptr;
  }
  size_t len = strlen(srcdata);
  // The upper limit lets the length fit an int before the cast in the call below.
  if (len == 0 || len > 0x3FFFFFFF) {
    OS_LOG_E("len <= 0");
    return nullptr;
  }
  return encode(reinterpret_cast<const unsigned char *>(srcdata), static_cast<int>(len), base64, size, alphabet);
}

}  // namespace

extern "C" {

ZOV_API char *base64_encode_string(const char *srcdata, char *base64, int size) {
  return encode_text(srcdata, base64, size, kStd);
}

ZOV_API char *base64url_encode_string(const char *srcdata, char *base64, int size) {
  return encode_text(srcdata, base64, size, kUrl);
}

ZOV_API char *base64_encode_data(const void *bindata, int len, char *base64, int size) {
  // Unlike the text encoders, a length of 0 is accepted and gives an empty text.
  if (bindata == nullptr || base64 == nullptr || len < 0 || len >= 0x3FFFFFFF) {
    OS_LOG_E("bindata == NULL || base64 == NULL");
    return nullptr;
  }
  return encode(static_cast<const unsigned char *>(bindata), len, base64, size, kStd);
}

ZOV_API char *base64url_encode(const void *src, int len, char *dst_buf, int size) {
  if (src == nullptr || dst_buf == nullptr || len < 0) {
    OS_LOG_E("src == NULL || dst_buf == NULL");
    return nullptr;
  }
  // Asks for more than encode needs: 3 bytes require 16 here, though 5 would hold the text. The
  // product is taken in long long so that it cannot overflow.
  if (len >= 0x3FFFFFFF || static_cast<long long>(size) < static_cast<long long>(len) * 4 / 3 + 12) {
    OS_LOG_E("len >= 0x3FFFFFFF || dst_len < len * 4 / 3 + 12");
    return nullptr;
  }
  return encode(static_cast<const unsigned char *>(src), len, dst_buf, size, kUrl);
}

ZOV_API int base64_decode_string(const char *base64, char *outdata, int size) {
  if (base64 == nullptr || outdata == nullptr) {
    OS_LOG_E("base64 == NULL || outdata == NULL");
    return -1;
  }
  // No terminating zero is added to outdata; the result is the only mark of where the bytes end.
  return decode(base64, reinterpret_cast<unsigned char *>(outdata), size, kStd);
}

ZOV_API int base64url_decode_string(const char *base64, char *outdata, int size) {
  if (base64 == nullptr || outdata == nullptr) {
    OS_LOG_E("base64 == NULL || outdata == NULL");
    return -1;
  }
  return decode(base64, reinterpret_cast<unsigned char *>(outdata), size, kUrl);
}

ZOV_API int base64_decode_data(const char *base64, void *bindata, int size) {
  if (base64 == nullptr || bindata == nullptr) {
    OS_LOG_E("base64 == NULL || bindata == NULL");
    return 0;
  }
  int n = decode(base64, static_cast<unsigned char *>(bindata), size, kStd);
  return n < 0 ? 0 : n;
}

}  // extern "C"
