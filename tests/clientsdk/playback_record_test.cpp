// The bytes of the playback records, pinned.
#include <gtest/gtest.h>

#include <vector>

#include "playback_info.h"

namespace {

TEST(PlaybackRecord, RuleSendsOnlyTheDataItsKindUses) {
  // used is how many of the 116 data bytes go out for a kind: 60 for kind 0, all for kind 2, none
  // for kind 1 or for a kind such as 9.
  struct Case {
    uint32_t kind;
    size_t used;
  } cases[] = {{0, 60}, {1, 0}, {2, 116}, {9, 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.kind);
    analyze_rule r;
    r.type = 0x01020304;
    r.kind = c.kind;
    memset(r.data, 0xAB, sizeof r.data);
    // The 0xEE fill shows up any byte the serializer leaves unwritten, since the unused tail has
    // to come out as zeros.
    std::vector<uint8_t> out(ANALYZE_RULE_LEN, 0xEE);
    analyze_rule_serialize(&r, out.data());
    std::vector<uint8_t> want = {0x04, 0x03, 0x02, 0x01, uint8_t(c.kind), 0, 0, 0};
    want.insert(want.end(), c.used, 0xAB);
    want.resize(ANALYZE_RULE_LEN, 0);
    EXPECT_EQ(out, want);
  }
}

TEST(PlaybackRecord, HardplayFiguresAndAnalysisResult) {
  // Little-endian words: FA is 250, 0A is 10, and 00 F1 53 65 is 0x6553F100. The four 9s belong to
  // none of the checked fields.
  const uint8_t info[16] = {0xFA, 0, 0, 0, 0x0A, 0, 0, 0, 0x00, 0xF1, 0x53, 0x65, 9, 9, 9, 9};
  hardplay_info h;
  hardplay_info_parse(info, &h);
  EXPECT_EQ(h.total_frames, 250u);
  EXPECT_EQ(h.total_time, 10u);
  EXPECT_EQ(h.begin_time, 0x6553F100u);

  const std::vector<uint8_t> bytes = {1, 0, 0, 0, 2, 0, 0,    0, 3, 0, 0,    0, 4, 0,
                                      0, 0, 5, 0, 0, 0, 0x5F, 0, 0, 0, 0x0A, 0, 0, 0};
  rec_analyze_result r;
  rec_analyze_result_parse(bytes.data(), &r);
  EXPECT_EQ(r.a, 1u);
  EXPECT_EQ(r.c, 3u);
  EXPECT_EQ(r.d, 4);
  EXPECT_EQ(r.e, 5u);
  EXPECT_EQ(r.time, 95u);
  EXPECT_EQ(r.offset, 10u);
  // Writing the record back also covers the second word, which is not checked by field above.
  std::vector<uint8_t> back(REC_ANALYZE_RESULT_LEN);
  rec_analyze_result_serialize(&r, back.data());
  EXPECT_EQ(back, bytes);
}

TEST(PlaybackRecord, SliceInfoNameIsAlwaysTerminated) {
  // With no zero byte in the name, the parser has to place the terminator itself.
  std::vector<uint8_t> in(SLICE_INFO_LEN, 'n');
  in[0] = 7;
  in[1] = in[2] = in[3] = 0;
  slice_info s;
  slice_info_parse(in.data(), &s);
  EXPECT_EQ(s.number, 7u);
  EXPECT_EQ(strlen(s.name), sizeof s.name - 1);
  EXPECT_EQ(s.extra[11], 'n');
  std::vector<uint8_t> out(SLICE_INFO_LEN);
  slice_info_serialize(&s, out.data());
  // The name fills 260 bytes from offset 4, so its last byte gives way to the terminator.
  EXPECT_EQ(out[4 + 259], 0);
  EXPECT_EQ(out[4 + 258], 'n');
}

}  // namespace
