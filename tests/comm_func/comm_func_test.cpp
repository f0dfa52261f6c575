/*
 * Checks helpers that convert times between seconds, text, records and XML, join and split file
 * names, make GUIDs, code Base64, compute a CRC and read lists of time ranges. The tests share a
 * fixture that sets the time zone first, because the expected seconds hold for that zone alone.
 * Failure looks different from helper to helper: 0, -1, -2 or a null pointer, so each test spells
 * out the value it expects. Many buffer checks use a size one byte too small, which pins whether
 * the terminating zero is counted.
 */
#include "comm_func.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

class CommFunc : public ::testing::Test {
 protected:
  // Local times in these tests are China Standard Time, without daylight
  // saving, whatever the machine is set to.
  void SetUp() override {
    // In a POSIX zone text the sign is reversed: CST-8 is eight hours ahead of UTC. tzset makes
    // the C library take it over, and the setting stays for the rest of the process.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

// The casts only narrow to the 16-bit fields and check nothing, so callers must pass values from 0
// to 65535.
vod_time vt(int y, int mo, int d, int h, int mi, int s) {
  vod_time t;
  t.year = static_cast<uint16_t>(y);
  t.month = static_cast<uint16_t>(mo);
  t.day = static_cast<uint16_t>(d);
  t.hour = static_cast<uint16_t>(h);
  t.minute = static_cast<uint16_t>(mi);
  t.second = static_cast<uint16_t>(s);
  return t;
}

TEST_F(CommFunc, LocalTimeConvertsToSecondsAndBack) {
  // 03:04:05 local time is 19:04:05 UTC on the day before: 1704067200 for the start of 2024 in UTC
  // plus 68645 seconds gives 1704135845.
  vod_time t = vt(2024, 1, 2, 3, 4, 5);
  EXPECT_EQ(dvr_time_to_time_t(&t), 1704135845);
  vod_time back{};
  ASSERT_EQ(time_t_to_dvr_time(1704135845, &back), 1);
  EXPECT_EQ(vod_time_compare(&back, &t), 0);

  EXPECT_EQ(dvr_time_to_time_t(nullptr), -1);
  EXPECT_EQ(time_t_to_dvr_time(0, nullptr), 0);
}

TEST_F(CommFunc, SecondsToTextNeedsRoomForTheWholeText) {
  char buf[32];
  memset(buf, 'x', sizeof(buf));
  // The text has 19 characters, so 20 bytes with its zero is the smallest size accepted.
  EXPECT_EQ(time_t_to_string(1704135845, buf, 19), 0);
  EXPECT_EQ(time_t_to_string(1704135845, nullptr, 20), 0);
  ASSERT_EQ(time_t_to_string(1704135845, buf, 20), 1);
  EXPECT_STREQ(buf, "2024-01-02 03:04:05");
  ASSERT_EQ(time_t_to_compact_string(1704135845, buf, 20), 1);
  EXPECT_STREQ(buf, "20240102030405");
  // Negative 32-bit values are times before 1970, not huge ones.
  ASSERT_EQ(time_t_to_string(-1, buf, 20), 1);
  // One second before the epoch is 23:59:59 UTC on the last day of 1969, which is 07:59:59 on the
  // next day in the test's zone.
  EXPECT_STREQ(buf, "1970-01-01 07:59:59");
}

TEST_F(CommFunc, TextToSeconds) {
  struct Case {
    const char *text;
    bool compact;
    int64_t want;
  } cases[] = {
      {"2024-01-02 03:04:05", false, 1704135845},
      {"20240102030405", true, 1704135845},
      {"2024-01-02", false, -1},
      {"garbage", true, -1},
      {nullptr, false, -1},
      {nullptr, true, -1},
  };
  for (const Case &c : cases) {
    int64_t got = c.compact ? compact_string_to_time_t(c.text) : string_to_time_t(c.text);
    EXPECT_EQ(got, c.want) << (c.text ? c.text : "(null)");
  }
}

TEST_F(CommFunc, TextToRecordReadsFieldsByPosition) {
  vod_time t{};
  ASSERT_EQ(string_to_vod_time("2020-01-02 03:04:05", &t), 1);
  vod_time want = vt(2020, 1, 2, 3, 4, 5);
  EXPECT_EQ(vod_time_compare(&t, &want), 0);

  // A date without a time is refused, not filled up with zeros.
  EXPECT_EQ(string_to_vod_time("2020-01-02", &t), 0);
  EXPECT_EQ(string_to_vod_time(nullptr, &t), 0);
  EXPECT_EQ(string_to_vod_time("2020-01-02 03:04:05", nullptr), 0);
}

TEST_F(CommFunc, RecordToTextReportsItsLength) {
  vod_time t = vt(2020, 1, 2, 3, 4, 5);
  char buf[32];
  // len carries the buffer size in and the text length out, without the zero. It has to be set
  // again before each call, or the 19 from the first one would be taken as the size.
  int len = sizeof(buf);
  ASSERT_EQ(vod_time_to_string(&t, buf, &len), 1);
  EXPECT_STREQ(buf, "2020-01-02 03:04:05");
  EXPECT_EQ(len, 19);
  len = 19;
  EXPECT_EQ(vod_time_to_string(&t, buf, &len), 0);
  len = sizeof(buf);
  EXPECT_EQ(vod_time_to_string(nullptr, buf, &len), 0);
  EXPECT_EQ(vod_time_to_string(&t, nullptr, &len), 0);
}

// The first field that differs decides, so the first moment of 2021 is later than the last of 2020
// although its other fields are smaller. A null argument gives -2, which no ordering result uses.
TEST_F(CommFunc, CompareOrdersFieldByField) {
  struct Case {
    vod_time a, b;
    int want;
  } cases[] = {
      {vt(2020, 1, 2, 3, 4, 5), vt(2020, 1, 2, 3, 4, 5), 0},
      {vt(2021, 1, 1, 0, 0, 0), vt(2020, 12, 31, 23, 59, 59), 1},
      {vt(2020, 12, 31, 23, 59, 59), vt(2021, 1, 1, 0, 0, 0), -1},
      {vt(2020, 1, 2, 3, 4, 5), vt(2020, 1, 2, 3, 4, 6), -1},
      {vt(2020, 1, 2, 4, 0, 0), vt(2020, 1, 2, 3, 59, 59), 1},
  };
  for (const Case &c : cases) EXPECT_EQ(vod_time_compare(&c.a, &c.b), c.want);
  vod_time t = vt(2020, 1, 1, 0, 0, 0);
  EXPECT_EQ(vod_time_compare(nullptr, &t), -2);
  EXPECT_EQ(vod_time_compare(&t, nullptr), -2);
}

// The children may come in any order, but all six must be there and hold a number that fits 16
// bits. Cut to 16 bits, 70000 would become 4464 and -1 would become 65535, so both are refused
// instead.
TEST_F(CommFunc, XmlElementToRecord) {
  struct Case {
    const char *xml;
    int want;
  } cases[] = {
      {"<t><year>2020</year><month>1</month><day>2</day><hour>3</hour><minute>4</minute><second>5</second></t>", 1},
      {"<t><second>5</second><minute>4</minute><hour>3</hour><day>2</day><month>1</month><year>2020</year></t>", 1},
      {"<t><year>2020</year><month>1</month><day>2</day><hour>3</hour><minute>4</minute></t>", 0},
      {"<t><year>70000</year><month>1</month><day>2</day><hour>3</hour><minute>4</minute><second>5</second></t>", 0},
      {"<t><year>-1</year><month>1</month><day>2</day><hour>3</hour><minute>4</minute><second>5</second></t>", 0},
      {"<t><year></year><month>1</month><day>2</day><hour>3</hour><minute>4</minute><second>5</second></t>", 0},
  };
  for (const Case &c : cases) {
    xmlDocPtr doc = xmlReadMemory(c.xml, static_cast<int>(strlen(c.xml)), "t.xml", nullptr, 0);
    ASSERT_NE(doc, nullptr);
    vod_time t{};
    EXPECT_EQ(xml_to_vod_time(xmlDocGetRootElement(doc), &t), c.want) << c.xml;
    if (c.want == 1) {
      vod_time want = vt(2020, 1, 2, 3, 4, 5);
      EXPECT_EQ(vod_time_compare(&t, &want), 0);
    }
    // Freed only here because the root element handed to the parser is part of this document.
    xmlFreeDoc(doc);
  }
  vod_time t{};
  EXPECT_EQ(xml_to_vod_time(nullptr, &t), 0);
}

TEST_F(CommFunc, GuidIsThirtyTwoHexDigitsWithALowerCaseThirdGroup) {
  char a[40], b[40];
  ASSERT_EQ(create_guid_string(a, sizeof(a)), 1);
  ASSERT_EQ(create_guid_string(b, sizeof(b)), 1);
  ASSERT_EQ(strlen(a), 32u);
  EXPECT_STRNE(a, b);
  for (int i = 0; i < 32; ++i) {
    char c = a[i];
    // The digits stand for groups of 8, 4, 4, 4 and 12 without dashes, so the third group is
    // digits 12 to 15.
    bool third = i >= 12 && i < 16;
    bool ok = (c >= '0' && c <= '9') || (third ? (c >= 'a' && c <= 'f') : (c >= 'A' && c <= 'F'));
    EXPECT_TRUE(ok) << "digit " << i << " of " << a;
  }
  // Exactly 32 bytes: no room, so no terminating zero is written.
  char exact[33];
  // The mark lies just behind the 32 digits and would be overwritten by a zero. A caller that
  // passes a size of 32 must therefore not treat the result as a terminated string.
  exact[32] = '#';
  ASSERT_EQ(create_guid_string(exact, 32), 1);
  EXPECT_EQ(exact[32], '#');
  EXPECT_EQ(create_guid_string(exact, 31), 0);
  EXPECT_EQ(create_guid_string(nullptr, 40), 0);
}

TEST_F(CommFunc, SystemTypeOnLinuxIsUnknown) {
  char buf[64];
  ASSERT_EQ(get_system_type(buf, sizeof(buf)), 1);
  EXPECT_STREQ(buf, "未知操作系统");
  EXPECT_EQ(get_system_type(buf, 4), 0);
  EXPECT_EQ(get_system_type(nullptr, 64), 0);
}

TEST_F(CommFunc, IdAndFileNameJoinAndSplitAtTheFirstSeparator) {
  char joined[32];
  ASSERT_EQ(make_id_filename("dev1", "a.jpg", joined, sizeof(joined)), 1);
  EXPECT_STREQ(joined, "dev1--a.jpg");
  // 4 + 2 + 5 characters make 11, and the zero needs a twelfth byte.
  EXPECT_EQ(make_id_filename("dev1", "a.jpg", joined, 11), 0);
  EXPECT_EQ(make_id_filename(nullptr, "a.jpg", joined, sizeof(joined)), 0);

  // Text without a separator counts as success but leaves both outputs as they were, so a caller
  // has to fill them beforehand to notice. When the id is too long for its buffer, the name is not
  // written either, although it would fit. Single dashes do not separate.
  struct Case {
    const char *text;
    int want;
    const char *id;
    const char *name;
  } cases[] = {
      {"dev1--a.jpg", 1, "dev1", "a.jpg"},
      {"dev1--a--b.jpg", 1, "dev1", "a--b.jpg"},
      {"--a.jpg", 1, "", "a.jpg"},
      {"plain.jpg", 1, "untouched", "untouched"},
      {"a-very-long-device-id--x", 0, "untouched", "untouched"},
  };
  for (const Case &c : cases) {
    // Filled anew for each case, so that text left by the case before cannot pass for a result.
    char id[12] = "untouched", name[12] = "untouched";
    EXPECT_EQ(split_id_filename(c.text, id, sizeof(id), name, sizeof(name)), c.want) << c.text;
    EXPECT_STREQ(id, c.id) << c.text;
    EXPECT_STREQ(name, c.name) << c.text;
  }
}

// Lengths 1 to 6 go twice through the three endings: two padding signs, one and none. The encoders
// return the output buffer itself on success.
TEST_F(CommFunc, Base64StandardVectors) {
  struct Case {
    const char *plain, *encoded;
  } cases[] = {
      {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const Case &c : cases) {
    char out[32];
    ASSERT_EQ(base64_encode_string(c.plain, out, sizeof(out)), out);
    EXPECT_STREQ(out, c.encoded);
    ASSERT_EQ(base64_encode_data(c.plain, static_cast<int>(strlen(c.plain)), out, sizeof(out)), out);
    EXPECT_STREQ(out, c.encoded);
    char back[32] = {0};
    EXPECT_EQ(base64_decode_string(c.encoded, back, sizeof(back)), static_cast<int>(strlen(c.plain)));
    EXPECT_STREQ(back, c.plain);
    unsigned char bin[32];
    ASSERT_EQ(base64_decode_data(c.encoded, bin, sizeof(bin)), static_cast<int>(strlen(c.plain)));
    // The data form is compared by its length and bytes, with no terminating zero expected.
    EXPECT_EQ(memcmp(bin, c.plain, strlen(c.plain)), 0);
  }
}

TEST_F(CommFunc, Base64UrlAlphabetAndPadding) {
  // Split into groups of six bits, these bytes are 62, 63, 62, 63, the two values for which the
  // alphabets differ. The first two bytes alone give 62, 63, 60 and one padding sign, which the
  // URL form keeps.
  const unsigned char bytes[] = {0xFB, 0xFF, 0xBF};
  char out[32];
  ASSERT_EQ(base64url_encode(bytes, 3, out, sizeof(out)), out);
  EXPECT_STREQ(out, "-_-_");
  ASSERT_EQ(base64url_encode(bytes, 2, out, sizeof(out)), out);
  EXPECT_STREQ(out, "-_8=");
  ASSERT_EQ(base64_encode_data(bytes, 3, out, sizeof(out)), out);
  EXPECT_STREQ(out, "+/+/");

  char back[8];
  ASSERT_EQ(base64url_decode_string("-_8=", back, sizeof(back)), 2);
  EXPECT_EQ(static_cast<unsigned char>(back[0]), 0xFB);
  EXPECT_EQ(static_cast<unsigned char>(back[1]), 0xFF);
  ASSERT_EQ(base64url_encode_string("foo", out, sizeof(out)), out);
  EXPECT_STREQ(out, "Zm9v");
}

TEST_F(CommFunc, Base64RefusesMissingArgumentsAndSmallBuffers) {
  char out[8];
  EXPECT_EQ(base64_encode_string("", out, sizeof(out)), nullptr);
  EXPECT_EQ(base64_encode_string(nullptr, out, sizeof(out)), nullptr);
  EXPECT_EQ(base64_encode_string("foobar", out, sizeof(out)), nullptr);  // 8 characters and the zero
  // For 3 bytes the bound is 3 * 4 / 3 + 12 = 16, so 15 is refused although the encoded text has
  // only 4 characters.
  EXPECT_EQ(base64url_encode("abc", 3, out, 15), nullptr);               // below len * 4 / 3 + 12
  EXPECT_EQ(base64_decode_string("Zm9vYmFy", out, 5), -1);
  EXPECT_EQ(base64_decode_string(nullptr, out, 8), -1);
  EXPECT_EQ(base64url_decode_string("Zm9v", nullptr, 8), -1);
  // The data decoder reports failure as 0 where the string decoders give -1. In the next line
  // foobar needs 6 bytes and only 5 are offered.
  EXPECT_EQ(base64_decode_data(nullptr, out, 8), 0);
  EXPECT_EQ(base64_decode_data("Zm9vYmFy", out, 5), 0);
}

TEST_F(CommFunc, Base64DecodeStopsAfterAPaddedGroupAndReadsAShortLastGroup) {
  char out[16];
  // Decoding ends at the padding, so the second group is ignored and only one byte comes out.
  EXPECT_EQ(base64_decode_string("Zg==Zm9v", out, sizeof(out)), 1);
  EXPECT_EQ(out[0], 'f');
  // The last group has two characters and no padding. It still gives one byte, after three from
  // the full group.
  EXPECT_EQ(base64url_decode_string("Zm9vYg", out, sizeof(out)), 4);
  EXPECT_EQ(memcmp(out, "foob", 4), 0);
  // Empty text decodes to nothing and is no error, whereas encoding an empty string is refused.
  EXPECT_EQ(base64_decode_string("", out, sizeof(out)), 0);
}

TEST_F(CommFunc, Crc32) {
  // This is the well-known check value of the common CRC-32, the one zlib computes, for the digits
  // 1 to 9.
  EXPECT_EQ(comm_crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(comm_crc32("", 0), 0u);
  EXPECT_EQ(comm_crc32("a", 1), 0xE8B7BE43u);
}

TEST_F(CommFunc, TimeRangesAreReadAndOrderedByStart) {
  // The list stores pointers, not records, so the element size is that of a pointer, and reading a
  // node below yields the address of one.
  adt_dlist_t *list = adt_dlist_create(sizeof(time_dev_map *));
  ASSERT_NE(list, nullptr);
  const char *json =
      "{\"param\": ["
      "[\"2024-03-01 10:00:00\", \"2024-03-01 11:00:00\"],"
      "[\"2024-01-01 08:00:00\", \"2024-01-01 09:00:00\"],"
      "[\"2024-03-01 10:00:00\", \"2024-03-01 12:00:00\"],"
      "[\"2024-02-01 00:00:00\"]"
      "]}";
  // The fourth range has no end and is left out without failing the call, so three records remain.
  // The 7 is handed on to each of them.
  ASSERT_EQ(parse_time_dev_map(json, list, 7), 1);
  ASSERT_EQ(adt_dlist_size(list), 3);
  // Two ranges share a start. They must come out with the earlier end first, which is also their
  // order in the input.
  ASSERT_EQ(sort_time_dev_map(list), 1);

  std::vector<std::string> got;
  for (adt_dlist_node_t *n = adt_dlist_head(list); n != nullptr; n = adt_dlist_next(n)) {
    time_dev_map *m = *static_cast<time_dev_map **>(adt_dlist_getdata(n));
    EXPECT_EQ(m->data, 7);
    EXPECT_EQ(m->status, -1);
    char start[32], end[32];
    int l1 = sizeof(start), l2 = sizeof(end);
    vod_time_to_string(&m->start_time, start, &l1);
    vod_time_to_string(&m->end_time, end, &l2);
    got.push_back(std::string(start) + "/" + end);
    // The records are separate allocations that the list's user frees. After this the node still
    // holds the old pointer, so it must not be followed again.
    free(m);
  }
  std::vector<std::string> want = {"2024-01-01 08:00:00/2024-01-01 09:00:00", "2024-03-01 10:00:00/2024-03-01 11:00:00",
                                   "2024-03-01 10:00:00/2024-03-01 12:00:00"};
  EXPECT_EQ(got, want);
  adt_dlist_destroy(list);
}

TEST_F(CommFunc, TimeRangesRefuseBadInput) {
  adt_dlist_t *list = adt_dlist_create(sizeof(time_dev_map *));
  struct Case {
    const char *json;
    intptr_t data;
  } cases[] = {
      {"not json", 1}, {"{\"other\": []}", 1}, {"{\"param\": {}}", 1}, {nullptr, 1}, {"{\"param\": []}", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(parse_time_dev_map(c.json, list, c.data), 0) << (c.json ? c.json : "(null)");
  EXPECT_EQ(parse_time_dev_map("{\"param\": []}", nullptr, 1), 0);
  // The refused calls added nothing, so there are no records to free before the list is destroyed.
  EXPECT_EQ(adt_dlist_size(list), 0);
  EXPECT_EQ(sort_time_dev_map(nullptr), 0);
  adt_dlist_destroy(list);
}

}  // namespace
