// Hex texts, the request record of a recording and its bytes, times and
// 64-bit file positions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media_frames.h"
#include "media_info.h"

namespace {

// Each byte takes two digits and the text ends with a NUL, so 4 bytes need 2 * 4 + 1 = 9 chars.
// That is why a size of 9 passes and 8 is refused.
TEST(Hex, UpperCaseForDeviceData) {
  const uint8_t b[] = {0x00, 0x0A, 0xFF, 0x7f};
  char out[9];
  memset(out, 'x', sizeof out);
  ASSERT_EQ(buf_to_string(b, 4, out, 9), 1);
  EXPECT_STREQ(out, "000AFF7F");
  memset(out, 'x', sizeof out);
  EXPECT_EQ(buf_to_string(b, 4, out, 8), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BUF_SMALL);
  // The 'x' fill makes an early write visible: a refused call must leave the start of the buffer
  // as it was.
  EXPECT_EQ(out[0], 'x');
  // Zero bytes is valid input, not an error. It still needs one char, for the terminator.
  char empty[1] = {'x'};
  EXPECT_EQ(buf_to_string(b, 0, empty, 1), 1);
  EXPECT_EQ(empty[0], '\0');
  EXPECT_EQ(buf_to_string(nullptr, 1, out, 9), 0);
  EXPECT_EQ(buf_to_string(b, 1, nullptr, 9), 0);
}

TEST(Hex, LowerCaseRoundTripAndItsLimits) {
  const uint8_t b[] = {0xAB, 0x01, 0xF0};
  char text[7];
  int n = 0;
  ASSERT_EQ(serialize_data(b, 3, text, 7, &n), 1);
  EXPECT_STREQ(text, "ab01f0");
  // The reported length counts the terminator: 3 * 2 digits + 1 = 7, one more than strlen gives.
  EXPECT_EQ(n, 7);
  EXPECT_EQ(serialize_data(b, 3, text, 6, &n), 0);
  // Output over its own input must be refused. The size passed is large enough, so the shared
  // pointer is the only reason left to fail, and b is const, so a write here would be undefined
  // behaviour.
  EXPECT_EQ(serialize_data(b, 3, (char *)b, 7, &n), 0);
  EXPECT_EQ(serialize_data(nullptr, 3, text, 7, &n), 0);

  // len counts digits while out_max counts bytes. In the "0aF" row the 3 digits hold one full
  // pair, so room for one byte is enough.
  struct {
    const char *text;
    int len, out_max, result;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0aFF", 4, 2, 1, {0x0A, 0xFF}},
      {"ab01f0", 6, 3, 1, {0xAB, 0x01, 0xF0}},
      {"0aF", 3, 1, 1, {0x0A}},  // an odd last digit is ignored
      {"", 0, 0, 1, {}},
      {"0aFF", 4, 1, 0, {}},  // no room
      {"0g", 2, 1, 0, {}},    // not a digit
      {"-1", 2, 1, 0, {}},
      {" 1", 2, 1, 0, {}},
  };
  for (const auto &c : cases) {
    uint8_t out[8] = {};
    // No successful call can leave -5, so the empty text row shows that a length of 0 is really
    // written.
    int len = -5;
    EXPECT_EQ(unserialize_data(c.text, c.len, out, c.out_max, &len), c.result) << c.text;
    if (c.result) {
      EXPECT_EQ(len, (int)c.bytes.size()) << c.text;
      EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes) << c.text;
    }
  }
  // Decoding in place is refused too, although 2 digits give one byte and there is room for 4.
  char same[4] = "0a0";
  int len = 0;
  EXPECT_EQ(unserialize_data(same, 2, (uint8_t *)same, 4, &len), 0);
}

// The casts are needed because brace initialisation does not accept an int variable narrowed to
// uint16_t.
vod_time vt(int y, int mo, int d, int h, int mi, int s) {
  return vod_time{(uint16_t)y, (uint16_t)mo, (uint16_t)d, (uint16_t)h, (uint16_t)mi, (uint16_t)s};
}

TEST(MediaRecord, RequestRecordTakesTheSearchResult) {
  file_info f;
  // Both records start from different non-zero fills, so a field the copy leaves out shows up as
  // 0xEE or 0x77 bytes. This is how the later check of mode against 0 proves that the copy sets
  // it.
  memset(&f, 0xEE, sizeof f);
  f.ch = 3;
  snprintf(f.filename, sizeof f.filename, "%s", "rec/0001.264");
  f.size = 0x01020304;
  f.start_time = vt(2024, 5, 6, 7, 8, 9);
  f.end_time = vt(2024, 5, 6, 8, 0, 0);
  f.driveno = 2;
  f.startcluster = 0xABCDEF01;
  f.filetype = 0x12345678;
  mp_info m;
  memset(&m, 0x77, sizeof m);
  ASSERT_EQ(copy_media_info(&m, &f), 1);
  EXPECT_EQ(m.size, f.size);
  EXPECT_EQ(m.driveno, 2u);
  EXPECT_EQ(m.startcluster, 0xABCDEF01u);
  // The search result holds 32 bits here and the request record 16, so only the low half survives:
  // 0x12345678 becomes 0x5678.
  EXPECT_EQ(m.filetype, 0x5678);
  EXPECT_EQ(m.mode, 0);
  EXPECT_STREQ(m.filename, "rec/0001.264");
  EXPECT_EQ(0, memcmp(&m.start_time, &f.start_time, sizeof(vod_time)));
  EXPECT_EQ(0, memcmp(&m.end_time, &f.end_time, sizeof(vod_time)));

  // A device's name that fills the field still ends inside the record.
  memset(f.filename, 'n', sizeof f.filename);
  ASSERT_EQ(copy_media_info(&m, &f), 1);
  EXPECT_EQ(strlen(m.filename), sizeof m.filename - 1);

  EXPECT_EQ(copy_media_info(nullptr, &f), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(copy_media_info(&m, nullptr), 0);
}

TEST(MediaRecord, RequestRecordBytes) {
  mp_info m{};
  m.start_time = vt(2024, 12, 31, 23, 59, 58);
  // Not a real date: every byte differs, so swapped bytes or fields cannot go unnoticed.
  m.end_time = vt(0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C);
  m.size = 0x11223344;
  m.driveno = 5;
  m.startcluster = 0xA0B0C0D0;
  m.filetype = 0x0201;
  m.mode = 0x8001;
  strcpy(m.filename, "ab");
  uint8_t out[MP_INFO_LEN];
  mp_info_serialize(&m, out);
  // Two times of six 16-bit fields fill bytes 0 to 23, then come three 32-bit and two 16-bit
  // values, which puts the filename at offset 40. All are little-endian: the year 2024 is 0x07E8
  // and goes out as E8 07.
  const uint8_t want[40] = {0xE8, 0x07, 0x0C, 0x00, 0x1F, 0x00, 0x17, 0x00, 0x3B, 0x00, 0x3A, 0x00, 0x02, 0x01,
                            0x04, 0x03, 0x06, 0x05, 0x08, 0x07, 0x0A, 0x09, 0x0C, 0x0B, 0x44, 0x33, 0x22, 0x11,
                            0x05, 0x00, 0x00, 0x00, 0xD0, 0xC0, 0xB0, 0xA0, 0x01, 0x02, 0x01, 0x80};
  EXPECT_EQ(0, memcmp(out, want, sizeof want));
  EXPECT_EQ(out[40], 'a');
  EXPECT_EQ(out[41], 'b');
  EXPECT_EQ(out[42], 0);
  mp_info back;
  mp_info_parse(out, &back);
  // The whole struct is compared, so the unused tail of the filename must come back as zeros as
  // well.
  EXPECT_EQ(0, memcmp(&back, &m, sizeof m));
}

TEST(MediaRecord, SearchResultBytesInItsThreeLengths) {
  file_info_ex3 f{};
  f.base.ch = 0x01020304;
  strcpy(f.base.filename, "x");
  f.base.size = 7;
  f.base.start_time = vt(1, 2, 3, 4, 5, 6);
  f.base.end_time = vt(7, 8, 9, 10, 11, 12);
  f.base.driveno = 0xAABBCCDD;
  f.base.startcluster = 9;
  f.base.filetype = 0x10;
  strcpy(f.base.pbtData, "pbt");
  strcpy(f.base.devid, "dev");
  f.base.lock_time = vt(13, 14, 15, 16, 17, 18);
  f.level = -2;
  f.operate = 0x0A0B0C0D;
  f.operate_time = vt(19, 20, 21, 22, 23, 24);

  // Only chosen offsets are checked. The base record ends at 404 + 12 = 416, where the longer
  // forms add level, then operate at 420 and operate_time at 424. Offset 434 is the last field of
  // that time, 424 + 5 * 2.
  struct {
    int len;
    std::vector<std::pair<int, std::vector<uint8_t>>> at;  // offset, bytes
  } cases[] = {
      {FILE_INFO_LEN,
       {{0, {0x04, 0x03, 0x02, 0x01, 'x', 0}},
        {264, {7, 0, 0, 0, 1, 0, 2, 0}},
        {292, {0xDD, 0xCC, 0xBB, 0xAA, 9, 0, 0, 0, 0x10, 0, 0, 0, 'p', 'b', 't', 0}},
        {344, {'d', 'e', 'v', 0}},
        {404, {13, 0, 14, 0, 15, 0, 16, 0, 17, 0, 18, 0}}}},
      {FILE_INFO_EX2_LEN, {{416, {0xFE, 0xFF, 0xFF, 0xFF}}}},
      {FILE_INFO_EX3_LEN, {{416, {0xFE, 0xFF, 0xFF, 0xFF, 0x0D, 0x0C, 0x0B, 0x0A, 19, 0}}, {434, {24, 0}}}},
  };
  for (const auto &c : cases) {
    // The 8 spare bytes keep a small overrun inside the vector, where the check of the marker can
    // see it.
    std::vector<uint8_t> out(c.len + 8, 0x5A);
    ASSERT_EQ(file_info_serialize(&f, c.len, out.data()), c.len);
    for (const auto &[off, bytes] : c.at)
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + off, out.begin() + off + bytes.size()), bytes)
          << c.len << " at " << off;
    EXPECT_EQ(out[c.len], 0x5A) << c.len;  // nothing past the record
    file_info_ex3 back;
    ASSERT_EQ(file_info_parse(out.data(), c.len, &back), c.len);
    EXPECT_EQ(0, memcmp(&back.base, &f.base, sizeof f.base));
    // back is not initialised, so for the shorter lengths the parser itself must set the fields
    // the record does not carry to 0.
    EXPECT_EQ(back.level, c.len >= FILE_INFO_EX2_LEN ? -2 : 0);
    EXPECT_EQ(back.operate, c.len >= FILE_INFO_EX3_LEN ? 0x0A0B0C0D : 0);
  }
  uint8_t out[FILE_INFO_EX3_LEN];
  // A length other than the three known ones is refused, not rounded to the nearest.
  EXPECT_EQ(file_info_serialize(&f, 415, out), 0);
  EXPECT_EQ(file_info_parse(out, 437, &f), 0);
}

TEST(MediaRecord, VodTimeIsLocalTime) {
  const char *old = getenv("TZ");
  // The text is copied because setenv may invalidate the pointer getenv returned; afterwards old
  // only tells whether TZ was set.
  std::string saved = old ? old : "";
  // POSIX zone texts count hours west of UTC, so "CST-8" is 8 hours ahead. Midnight there comes
  // 28800 seconds before midnight UTC: 1704067200 - 28800 = 1704038400.
  struct {
    const char *tz;
    vod_time t;
    int64_t want;
  } cases[] = {
      {"CST-8", vt(2024, 1, 1, 0, 0, 0), 1704038400},
      {"UTC0", vt(2024, 1, 1, 0, 0, 0), 1704067200},
      {"UTC0", vt(1970, 1, 1, 0, 0, 0), 0},
      {"UTC0", vt(2038, 1, 19, 3, 14, 8), 2147483648LL},  // past 32 bits
      {"CST-8", vt(2024, 2, 29, 23, 59, 59), 1709222399},
  };
  for (const auto &c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(vod_time_to_time_t(&c.t), c.want) << c.tz << " " << c.t.year;
  }
  // The error value is -1 because 0 is a real result, the start of 1970 in UTC.
  EXPECT_EQ(vod_time_to_time_t(nullptr), -1);
  // TZ belongs to the whole process, so later tests must find it as it was, including not set at
  // all.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(MediaRecord, FilePositionsPast4GiB) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  // The position comes as a low and a high 32-bit half: 1 * 2^32 + 0x40000000 is 5 GiB. Seeking
  // past the end writes nothing, so the file stays empty.
  ASSERT_EQ(file_fseek(f, 0x40000000u, 1, SEEK_SET), 0);
  EXPECT_EQ(file_ftell(f), 0x140000000LL);
  // A low half of all ones with a high half of -1 is the 64-bit value -1, so this steps back one
  // byte. Losing the sign of the high half would move the position far forward instead.
  ASSERT_EQ(file_fseek(f, 0xFFFFFFFFu, -1, SEEK_CUR), 0);  // -1
  EXPECT_EQ(file_ftell(f), 0x13FFFFFFFLL);
  EXPECT_NE(file_fseek(f, 0xFFFFFFFFu, -1, SEEK_SET), 0);  // before the start
  fclose(f);
  EXPECT_EQ(file_ftell(nullptr), -1);
}

}  // namespace
