// Hex texts of records that devices exchange whole: upper case for
// serial-port data, lower case for configuration items.
#include "client_internal.h"
#include "media_frames.h"

// Turns bytes into hex text, two digits a byte with the high half first, and back again. Both
// encoders check arguments and room, then share one loop that differs only in its digit table,
// while the decoder takes digits of either case. Failures in buf_to_string also set the library's
// error code; the other two functions only log.
static const char k_upper[] = "0123456789ABCDEF";
static const char k_lower[] = "0123456789abcdef";

static void to_hex(const uint8_t *src, int n, char *out, const char *digits) {
  for (int i = 0; i < n; ++i) {
    out[2 * i] = digits[src[i] >> 4];
    out[2 * i + 1] = digits[src[i] & 15];
  }
  out[2 * n] = '\0';
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int buf_to_string(const uint8_t *buf, int n, char *out, int out_size) {
  if (buf == NULL || out == NULL || n < 0) {
    OS_LOG_E("buf == NULL || str == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  // Widened before doubling, as n * 2 + 1 can overflow an int. Three bytes need an out_size of at
  // least 7.
  if ((int64_t)n * 2 + 1 > out_size) {
    OS_LOG_E("buf_size * 2 + 1 > str_size");
    client_set_error(QK_ERROR_BUF_SMALL);
    return 0;
  }
  to_hex(buf, n, out, k_upper);
  return 1;
}

int serialize_data(const uint8_t *src, int n, char *out, int out_max, int *out_len) {
  // In-place work is refused: the first digit written would replace the byte whose low half is
  // still to be read.
  if (src == NULL || out == NULL || (const void *)src == (const void *)out || out_len == NULL || n < 0) {
    OS_LOG_E("source == NULL || dest == NULL || source == dest");
    return 0;
  }
  if ((int64_t)n * 2 + 1 > out_max) {
    OS_LOG_E("not enough space!\n");
    return 0;
  }
  to_hex(src, n, out, k_lower);
  *out_len = 2 * n + 1;
  return 1;
}

int unserialize_data(const char *src, int len, uint8_t *out, int out_max, int *out_len) {
  if (src == NULL || out == NULL || (const void *)src == (const void *)out || out_len == NULL || len < 0) {
    OS_LOG_E("source == NULL || dest == NULL || source == dest");
    return 0;
  }
  int n = len / 2;
  if (out_max < n) {
    OS_LOG_E("not enough space!\n");
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    int hi = hex_digit(src[2 * i]);
    int lo = hex_digit(src[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      OS_LOG_E("not a hex digit at %d", 2 * i);
      // Bytes decoded before the bad pair stay in out, but *out_len is not set.
      return 0;
    }
    // The pair '3', 'f' gives 3 << 4 | 15 = 63.
    out[i] = (uint8_t)(hi << 4 | lo);
  }
  *out_len = n;
  return 1;
}
