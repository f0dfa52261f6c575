// Code-page conversion over iconv.
#include <iconv.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "zovos.h"

namespace {

// The peers that say "gb2312" really send GBK, so it is converted as CP936.
const char *iconv_name(const char *name) {
  if (!strcasecmp(name, "gb2312")) return "CP936";
  if (!strcasecmp(name, "utf-8") || !strcasecmp(name, "utf8")) return "UTF-8";
  return name;
}

}  // namespace

extern "C" {

ZOV_API int os_code_convert(const char *from, const char *to, char *out, int out_size, const char *in, int in_len) {
  if (!from || !to || !out || out_size <= 0 || in_len < 0 || (in_len > 0 && !in)) return -1;
  if (in_len == 0) {
    out[0] = '\0';
    return 0;
  }
  iconv_t cd = iconv_open(iconv_name(to), iconv_name(from));
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  char *src = const_cast<char *>(in);
  size_t src_left = static_cast<size_t>(in_len);
  char *dst = out;
  size_t dst_left = static_cast<size_t>(out_size) - 1;  // room for the zero
  size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
  if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &dst, &dst_left);  // flush shift state
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || src_left != 0) {
    out[0] = '\0';
    return -1;
  }
  *dst = '\0';
  return static_cast<int>(dst - out);
}

}  // extern "C"
