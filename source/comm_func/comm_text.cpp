// Identifier and name texts: GUIDs, the system name, device-id/file-name
// pairs.
#include <sys/random.h>

#include <cstdio>
#include <cstring>

#include "comm_func.h"

extern "C" {

// Makes and checks identifier texts: random GUIDs, a fixed system name, device ids joined to file
// names and split again, and a UTF-8 test. The functions share no state and do not call one
// another. Those that fill a buffer check pointers and sizes first, log what failed and return 0.
ZOV_API int create_guid_string(char *guid, int len) {
  if (guid == nullptr || len < 32) {
    OS_LOG_E("guid == NULL || len < 32");
    return 0;
  }
  unsigned char b[16];
  if (getrandom(b, sizeof(b), 0) != static_cast<ssize_t>(sizeof(b))) {
    OS_LOG_E("CoCreateGuid(&uuid)");
    return 0;
  }
  // A version 4 GUID, as the system generator makes them.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, so this byte lies in 0x80..0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  unsigned data1 = (unsigned{b[0]} << 24) | (unsigned{b[1]} << 16) | (unsigned{b[2]} << 8) | b[3];
  unsigned data2 = (unsigned{b[4]} << 8) | b[5];
  unsigned data3 = (unsigned{b[6]} << 8) | b[7];
  // Formatted here first because snprintf always spends a byte on the zero and would put only 31
  // digits into a 32-byte buffer.
  char text[33];
  snprintf(text, sizeof(text), "%08X%04X%04x%02X%02X%02X%02X%02X%02X%02X%02X", data1, data2, data3, b[8], b[9], b[10],
           b[11], b[12], b[13], b[14], b[15]);
  // With len exactly 32 the caller gets the digits without a terminating zero.
  memcpy(guid, text, len > 32 ? 33 : 32);
  return 1;
}

ZOV_API int get_system_type(char *system_type, int len) {
  static const char unknown[] = "未知操作系统";
  // sizeof counts bytes including the zero, not characters.
  if (system_type == nullptr || len < static_cast<int>(sizeof(unknown))) {
    OS_LOG_E("system_type == NULL");
    return 0;
  }
  // The names describe Windows releases; no Linux version maps onto them.
  memcpy(system_type, unknown, sizeof(unknown));
  return 1;
}

ZOV_API int make_id_filename(const char *dev_id, const char *filename, char *id_filename, int len) {
  if (dev_id == nullptr) {
    OS_LOG_E("dev_id == NULL");
    return 0;
  }
  if (filename == nullptr) {
    OS_LOG_E("filename == NULL");
    return 0;
  }
  if (id_filename == nullptr || len <= 0) {
    OS_LOG_E("id_filename == NULL");
    return 0;
  }
  int n = snprintf(id_filename, static_cast<size_t>(len), "%s--%s", dev_id, filename);
  // snprintf returns the length the whole text needs, so n >= len means it was cut. "A1" and
  // "b.jpg" give 9 characters and need len 10.
  if (n < 0 || n >= len) {
    id_filename[0] = '\0';
    OS_LOG_E("id_filename is too small");
    return 0;
  }
  return 1;
}

ZOV_API int split_id_filename(const char *filename, char *dev_id, int dev_id_len, char *real_filename,
                              int real_filename_len) {
  if (filename == nullptr) {
    OS_LOG_E("filename == NULL");
    return 0;
  }
  if (dev_id == nullptr || dev_id_len <= 0) {
    OS_LOG_E("dev_id == NULL");
    return 0;
  }
  if (real_filename == nullptr || real_filename_len <= 0) {
    OS_LOG_E("real_filename == NULL");
    return 0;
  }
  // The first "--" decides: "cam--a--b" splits into "cam" and "a--b", so an id must not hold "--"
  // itself to come back whole.
  const char *sep = strstr(filename, "--");
  if (sep == nullptr) return 1;
  size_t id_len = static_cast<size_t>(sep - filename);
  size_t name_len = strlen(sep + 2);
  // Both parts are measured before either is copied, so a failure leaves both outputs untouched.
  // Equality fails too, as the zero needs its byte.
  if (id_len >= static_cast<size_t>(dev_id_len) || name_len >= static_cast<size_t>(real_filename_len)) {
    OS_LOG_E("dev_id or real_filename is too small");
    return 0;
  }
  memcpy(dev_id, filename, id_len);
  dev_id[id_len] = '\0';
  memcpy(real_filename, sep + 2, name_len + 1);
  return 1;
}

ZOV_API int check_cmd(intptr_t cmd) {
  if (cmd == 0) OS_LOG_E("cmd == NULL");
  return 0;
}

ZOV_API int text_is_utf8(const char *text, size_t len) {
  if (len > 0 && !text) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  size_t i = 0;
  while (i < len) {
    unsigned char c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    // The range allowed to the second byte rules out overlong forms,
    // surrogates and code points past U+10FFFF; later bytes are plain
    // continuation bytes.
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the refusal below.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      // E0 A0 80 is U+0800, the first code point that needs three bytes.
      if (c == 0xE0) lo = 0xA0;
      // ED 9F BF is U+D7FF, the last code point before the surrogates.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      // F0 90 80 80 is U+10000, the first code point that needs four bytes.
      if (c == 0xF0) lo = 0x90;
      // F4 8F BF BF is U+10FFFF.
      if (c == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    // The length is tested first, so a sequence cut short is refused before its missing bytes are
    // read.
    if (len - i < n || p[i + 1] < lo || p[i + 1] > hi) return 0;
    for (size_t k = 2; k < n; k++)
      if ((p[i + k] & 0xC0) != 0x80) return 0;
    i += n;
  }
  return 1;
}

}  // extern "C"
