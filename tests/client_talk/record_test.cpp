// Talk records, the save file's head, frame headers and the mix, pinned to
// their bytes.
#include <gtest/gtest.h>
#include <string.h>

#include "client_talk.h"

namespace {

// Builds an expected record: zeros throughout, with each text copied in at its offset without an
// end mark. Bytes nobody lists must therefore be zero in the real record too. Nothing checks
// bounds, so offset plus length has to stay within size.
std::vector<uint8_t> bytes(std::initializer_list<std::pair<size_t, std::string>> at, size_t size) {
  std::vector<uint8_t> v(size, 0);
  for (auto &[off, s] : at) memcpy(v.data() + off, s.data(), s.size());
  return v;
}

TEST(TalkRecord, ControlRequestAndAudioRecordsHaveTheirBytes) {
  // 1919 = 0x077F
  EXPECT_EQ(client_talk_control_record(1919, "me", "5"),
            bytes({{0, std::string("\x7f\x07\0\0", 4)}, {4, "me"}, {64, "5"}}, 124));
  // The length 4 keeps the zeros of the little-endian type, which a plain literal would lose at
  // its first one. 0x0777 is 1911, and an empty second text leaves bytes 64 to 123 zero.
  EXPECT_EQ(client_talk_request_record("me", "", "Desk", "127.0.0.9"),
            bytes({{0, std::string("\x77\x07\0\0", 4)}, {4, "me"}, {124, "Desk"}, {184, "127.0.0.9"}}, 200));
  EXPECT_EQ(
      client_talk_request_record("me", "Desk", "Desk", "1.2.3.4"),
      bytes({{0, std::string("\x77\x07\0\0", 4)}, {4, "me"}, {64, "Desk"}, {124, "Desk"}, {184, "1.2.3.4"}}, 200));
  // Audio follows the 124 fixed bytes with no end mark or padding: 124 + 3 = 127.
  EXPECT_EQ(client_talk_audio_record("me", "\x01\x02\x03", 3),
            bytes({{0, std::string("\x7c\x07\0\0", 4)}, {4, "me"}, {124, "\x01\x02\x03"}}, 127));
}

TEST(TalkRecord, OverlongTextsAreCutInsideTheirFields) {
  std::string longer(80, 'x');
  auto r = client_talk_request_record(longer.c_str(), longer.c_str(), longer.c_str(), longer.c_str());
  ASSERT_EQ(r.size(), 200u);
  EXPECT_EQ(r[4 + 59], 0);
  EXPECT_EQ(r[64 + 59], 0);
  EXPECT_EQ(r[124 + 59], 0);
  EXPECT_EQ(r[184 + 15], 0);
  // The last field has 16 bytes, so 15 characters stay and the cut is no shorter than needed.
  EXPECT_EQ(r[184 + 14], 'x');
}

TEST(TalkRecord, ParsingTakesTypeTextsAndAudioAndRefusesShortRecords) {
  std::vector<uint8_t> r(130, 'y');  // texts without their end
  r[0] = 0x7c;
  r[1] = 0x07;
  r[2] = r[3] = 0;
  client_talk_record_view v;
  ASSERT_TRUE(client_talk_parse_record(r.data(), int(r.size()), &v));
  EXPECT_EQ(v.type, 1916u);
  EXPECT_EQ(strlen(v.local_client_id), 59u);
  EXPECT_EQ(strlen(v.param), 59u);
  EXPECT_EQ(v.audio_len, 6);
  // The audio is not copied: the view points into the record and is good only as long as that
  // buffer lives.
  EXPECT_EQ(v.audio, r.data() + 124);
  // 123 is one byte short of the fixed part.
  for (int n : {0, 4, 123}) EXPECT_FALSE(client_talk_parse_record(r.data(), n, &v)) << n;
  EXPECT_FALSE(client_talk_parse_record(nullptr, 200, &v));
}

TEST(TalkSaveFile, HeadBytes) {
  uint8_t h[88];
  client_talk_file_head(h);
  // Bytes the head does not set are expected as 0xFF, not zero.
  std::vector<uint8_t> want(88, 0xFF);
  const uint8_t words[] = {25, 0, 0xC0, 0x02, 0x40, 0x02, 21, 0, 1, 0};
  memcpy(want.data(), words, sizeof words);
  const char name[] = "S MULTI-MEDIA STREAM (H.264)";
  // sizeof takes the text's ending zero along, so byte 52 is 0 and the 0xFF filling starts after
  // it.
  memcpy(want.data() + 24, name, sizeof name);
  want[74] = 1;
  want[75] = 16;
  const uint8_t rate[] = {0x40, 0x1F, 0, 0};
  memcpy(want.data() + 76, rate, 4);
  EXPECT_EQ(std::vector<uint8_t>(h, h + 88), want);
}

TEST(TalkSaveFile, FrameHeaderBytes) {
  uint8_t h[32];
  client_talk_frame_header(h, 101, 4040, 2, 24, 32 + 24 + 24);
  const uint8_t want[32] = {0,    0,    0, 2, 80, 0, 0, 0, 0, 0, 0,  0, 101, 0, 0, 0,
                            0xC8, 0x0F, 0, 0, 0,  0, 0, 0, 2, 0, 24, 0, 1,   0, 0, 0};
  EXPECT_EQ(memcmp(h, want, 32), 0);
  // Byte 8 is 0 for frame 101, as (101 - 1) % 100 is 0, and 5 for frame 102.
  client_talk_frame_header(h, 102, 4080, 1, 24, 56);
  EXPECT_EQ(h[8], 5);
}

// The factor closes a sixteenth of its gap to 1 per sample: 0.53125 becomes about 0.5605, so the
// third pair gives 2000 * 0.5605 = 1121. Fractions drop towards zero, hence -1062 from -1062.5.
// Past the shorter input's end the longer one passes unchanged.
TEST(TalkMix, Table) {
  struct Case {
    const char *name;
    std::vector<int16_t> a, b, want;
  };
  // 32767 + 32767 = 65534 clips; f = 32767/65534 = 0.5, then 0.5 + 0.5/16.
  // Next pair 1000 + 1000 = 2000 * 0.53125 = 1062.
  std::vector<Case> cases = {
      {"plain sum", {100, -200}, {5, 7}, {105, -193}},
      {"full scale clips and the factor recovers", {32767, 1000, 1000}, {32767, 1000, 1000}, {32767, 1062, 1121}},
      {"negative clip", {-32768, -1000}, {-32768, -1000}, {-32768, -1062}},
      {"longer second", {10}, {1, 2, 3}, {11, 2, 3}},
      {"longer first", {1, 2, 3}, {10}, {11, 2, 3}},
      {"one empty", {}, {4, 5}, {4, 5}},
  };
  for (auto &c : cases) {
    auto got = client_talk_mix(c.a.data(), c.a.size(), c.b.data(), c.b.size());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
