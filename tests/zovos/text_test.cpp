#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zovos.h"

namespace {

struct Case {
  const char *name;
  const char *from;
  const char *to;
  std::string in;
  int out_size;
  int expect;  // length, or -1 for failure
  std::string out;
};

// "门禁" (door access) in UTF-8, GB18030/GBK.
const std::string kUtf8 = "\xE9\x97\xA8\xE7\xA6\x81";
const std::string kGbk = "\xC3\xC5\xBD\xFB";
// "€" exists in CP936 as 0x80 but not in strict GB2312.
const std::string kEuroUtf8 = "\xE2\x82\xAC";

}  // namespace

TEST(CodeConvert, Table) {
  const Case cases[] = {
      {"ascii", "utf-8", "GB18030", "door-01", 64, 7, "door-01"},
      {"chinese to GB18030", "utf-8", "GB18030", kUtf8, 64, 4, kGbk},
      {"chinese from GB18030", "GB18030", "utf-8", kGbk, 64, 6, kUtf8},
      {"gb2312 lower", "gb2312", "utf-8", kGbk, 64, 6, kUtf8},
      {"GB2312 upper", "utf-8", "GB2312", kUtf8, 64, 4, kGbk},
      {"gb2312 is CP936", "utf-8", "gb2312", kEuroUtf8, 64, 1, "\x80"},
      {"exact fit with zero", "GB18030", "utf-8", kGbk, 7, 6, kUtf8},
      {"one byte short", "GB18030", "utf-8", kGbk, 6, -1, ""},
      {"tiny buffer", "utf-8", "GB18030", kUtf8, 1, -1, ""},
      {"invalid utf-8", "utf-8", "GB18030", "ab\xFF\xFE", 64, -1, ""},
      {"truncated utf-8", "utf-8", "GB18030", "\xE9\x97", 64, -1, ""},
      {"invalid gbk", "GB18030", "utf-8", "\x81", 64, -1, ""},
      {"unknown code page", "no-such-page", "utf-8", "abc", 64, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf(c.out_size + 8, '#');  // guard bytes after the buffer
    int r = os_code_convert(c.from, c.to, buf.data(), c.out_size, c.in.data(), static_cast<int>(c.in.size()));
    EXPECT_EQ(r, c.expect);
    if (c.expect > 0) {
      EXPECT_EQ(std::string(buf.data(), r), c.out);
      EXPECT_EQ(buf[r], '\0');
    }
    EXPECT_EQ(buf.substr(c.out_size), std::string(8, '#')) << "wrote past the buffer";
  }
}

TEST(CodeConvert, EmptyAndBadArguments) {
  char out[8] = "x";
  EXPECT_EQ(os_code_convert("utf-8", "GB18030", out, sizeof out, "", 0), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(os_code_convert("utf-8", "GB18030", nullptr, 8, "a", 1), -1);
  EXPECT_EQ(os_code_convert("utf-8", "GB18030", out, 0, "a", 1), -1);
  EXPECT_EQ(os_code_convert(nullptr, "GB18030", out, 8, "a", 1), -1);
}
