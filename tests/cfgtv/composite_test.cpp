// Removing a decoder with the TV outputs that show it, and moving decoders
// between documents.
#include <string>

#include "cfgtv_fixture.h"

namespace {

// The tests prepare one or two documents, often from JSON text, make a delete or move call, and
// compare the serialized arrays afterwards, so key order counts as well as content. A decoder has
// an entry in the decoders array of the TV part and a layout in the array behind jso_dec_decoders,
// and a TV output refers to it by the decoder_id in its link. Deleting takes the entry, the layout
// and the linked outputs away together, while moving carries them into a second document. Refusals
// are checked by comparing both return value and document text with the state before the call.
TEST(DelDecoderExTest, RemovesTheTvOutputsShowingTheDecoder) {
  Doc tv(fixture(R"({"decoders":[{"id":"D","ip":"a","port":1,"type":1}],)"
                 R"("camera_to_decoder_in":[{"host_id":"h","sup_id":"s","ch":1,"decoder_id":"D","in_num":0}],)"
                 R"("tv_outs":[{"ch":1,"link_decoder_region":{"decoder_id":"D","out_num":0,"region_num":0}},)"
                 R"({"ch":2,"link_matrix_out":{"matrix_id":"m","out_num":0}},)"
                 R"({"ch":3,"link_decoder_region":{"decoder_id":"D","out_num":1,"region_num":2}}]})",
                 R"([{"id":"D","port":1,"max_client_num":1024,"out":[]}])"));
  // No channel in the fixture is -7, so a slot the call did not write can be told from one it did.
  int chs[3] = {-7, -7, -7};
  int size = 3;
  // size goes in as the capacity of chs and comes back as the number of channels. The list names
  // the outputs as they stood before the delete, not just the removed ones: channel 2 is reported
  // although it shows a matrix and stays in tv_outs.
  ASSERT_EQ(cfgtv_del_decoder_ex(tv, "D", chs, &size), 1);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(chs[0], 1);
  EXPECT_EQ(chs[1], 2);
  EXPECT_EQ(chs[2], 3);
  EXPECT_EQ(part(tv, "tv_outs"), R"([{"ch":2,"link_matrix_out":{"matrix_id":"m","out_num":0}}])");
  EXPECT_EQ(part(tv, "decoders"), "[]");
  EXPECT_EQ(plain(tv->jso_dec_decoders), "[]");
  EXPECT_EQ(part(tv, "camera_to_decoder_in"), R"([{"host_id":"h","sup_id":"s","ch":1,"decoder_id":"D","in_num":0}])")
      << "routing entries stay";
}

TEST(DelDecoderExTest, CapacityTooSmallRefusesUnchangedAndTellsTheNeed) {
  // Four TV outputs, of which three have a ch that reads as a number: 1, 2 and 3. The one with ch
  // "x" does not count towards the needed capacity, and the link of channel 2 lacks out_num and
  // region_num.
  const char *tv_part = R"({"decoders":[{"id":"D","ip":"a","port":1,"type":1}],)"
                        R"("tv_outs":[{"ch":1,"link_decoder_region":{"decoder_id":"D","out_num":0,"region_num":0}},)"
                        R"({"ch":"x"},{"ch":2,"link_decoder_region":{"decoder_id":"D"}},)"
                        R"({"ch":3,"link_decoder_region":{"decoder_id":"D","out_num":1,"region_num":2}}]})";
  const char *layouts = R"([{"id":"D","port":1,"max_client_num":1024,"out":[]}])";
  Doc tv(fixture(tv_part, layouts));
  std::string before = whole(tv);
  int chs[3] = {-7, -7, -7};
  // One less than the three channels to report. The call then returns 0, writes the needed 3 into
  // size and leaves chs alone, so a caller can enlarge its array and try again.
  int size = 2;
  EXPECT_EQ(cfgtv_del_decoder_ex(tv, "D", chs, &size), 0);
  EXPECT_EQ(size, 3) << "the TV outputs whose ch reads";
  EXPECT_EQ(chs[0], -7);
  EXPECT_EQ(whole(tv), before);
  // size holds 3 since the refused call, so capacity is no longer a reason to refuse. Each of
  // these four calls fails for its own argument: no array, no size, no id, or an id that no
  // decoder has.
  EXPECT_EQ(cfgtv_del_decoder_ex(tv, "D", nullptr, &size), 0);
  EXPECT_EQ(cfgtv_del_decoder_ex(tv, "D", chs, nullptr), 0);
  EXPECT_EQ(cfgtv_del_decoder_ex(tv, nullptr, chs, &size), 0);
  EXPECT_EQ(cfgtv_del_decoder_ex(tv, "other", chs, &size), 0);
  EXPECT_EQ(whole(tv), before);

  // An unreadable ch is passed over uncounted; an unreadable link is counted
  // and kept.
  ASSERT_EQ(cfgtv_del_decoder_ex(tv, "D", chs, &size), 1);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(chs[1], 2);
  // Channel 2 still names D after a successful delete, because a link without out_num and
  // region_num is not matched. Code that reads tv_outs later can therefore meet the id of a
  // decoder that is gone.
  EXPECT_EQ(part(tv, "tv_outs"), R"([{"ch":"x"},{"ch":2,"link_decoder_region":{"decoder_id":"D"}}])");
}

// d1 is shown on channels 1 and 3 and d2 on channel 2, so a move of d1 has to pick from both ends
// of the list. Channel 1 carries two schedules, t1 and t2, and the second period of t2 has no
// camera_switch.
const char kSourceTv[] =
    R"({"camera_to_decoder_in":[{"host_id":"h","sup_id":"s","ch":1,"decoder_id":"d1","in_num":0}],)"
    R"("decoders":[{"id":"d1","ip":"10.0.0.1","port":9000,"type":1},{"id":"d2","ip":"10.0.0.2","port":9001,"type":1}],)"
    R"("tv_outs":[{"ch":1,"link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":0},"switchs":[)"
    R"({"template_id":"t1","switch_times":[{"start":"08:00:00","end":"09:00:00","camera_switch":[)"
    R"({"host_id":"h","sup_id":"s","ch":1,"data_type":0,"time":10}]}]},)"
    R"({"template_id":"t2","switch_times":[{"start":"10:00:00","end":"11:00:00","camera_switch":[)"
    R"({"host_id":"h2","sup_id":"s2","ch":2,"data_type":1,"time":20}]},{"start":"12:00:00","end":"13:00:00"}]}]},)"
    R"({"ch":2,"link_decoder_region":{"decoder_id":"d2","out_num":0,"region_num":0}},)"
    R"({"ch":3,"link_decoder_region":{"decoder_id":"d1","out_num":1,"region_num":0}}]})";
// The layout of d1 mixes complete and incomplete parts: a region with only num and left, an output
// without num, an output without a region array, and a unit u2 without a type. The move test shows
// which of them reach the destination.
const char kSourceLayouts[] =
    R"([{"id":"d1","port":9000,"max_client_num":16,"out":[{"num":0,"region":[)"
    R"({"num":0,"left":0.0,"top":0.0,"width":0.5,"height":0.5,"osd":"a","osd_x":1.0,"osd_y":2.0},)"
    R"({"num":1,"left":0.5}],"screen_units":[{"decoder_unit_id":"u1","unit_id":"s1","decoder_unit_out":3,"num":0,)"
    R"("left":0.0,"top":0.0,"width":1.0,"height":1.0}]},{"region":[]},{"num":1,"screen_units":[]}],)"
    R"("decoder_units":[{"id":"u1","ip":"10.0.0.9","port":7000,"type":5,"out":[{"num":0,"region":[]}]},)"
    R"({"id":"u2","ip":"x","port":-1,"out":[]}]},)"
    R"({"id":"d2","port":9001,"max_client_num":1024,"out":[]}])";
// The destination already has channel 1 with a schedule t1 whose times are empty, so the move must
// merge into an existing output and an existing schedule list instead of adding a second channel
// 1.
const char kDestTv[] = R"({"tv_outs":[{"ch":1,"switchs":[{"template_id":"t1","switch_times":[]}]}]})";

TEST(MoveDecoderTest, MovesLayoutTvOutputsAndNewSchedules) {
  Doc src(fixture(kSourceTv, kSourceLayouts));
  Doc dst(fixture(kDestTv));
  // A null id is passed over and does not end the list, so the count of 2 includes it and d1 is
  // still reached.
  const char *ids[] = {nullptr, "d1"};
  ASSERT_EQ(cfgtv_move_decoder(src, dst, ids, 2), 1);

  EXPECT_EQ(part(dst, "decoders"), R"([{"id":"d1","ip":"10.0.0.1","port":9000,"type":1}])");
  // The layout is rebuilt, not copied as it stands. max_client_num turns from 16 into 1024 and the
  // unit type from 5 into 0. Region 1, the output without num and unit u2 are left out, and output
  // 1 gets an empty region array in place of its empty screen_units.
  EXPECT_EQ(plain(dst->jso_dec_decoders),
            R"([{"id":"d1","port":9000,"max_client_num":1024,"out":[{"num":0,"region":[)"
            R"({"num":0,"left":0.0,"top":0.0,"width":0.5,"height":0.5,"osd":"a","osd_x":1.0,"osd_y":2.0}],)"
            R"("screen_units":[{"decoder_unit_id":"u1","unit_id":"s1","decoder_unit_out":3,"num":0,)"
            R"("left":0.0,"top":0.0,"width":1.0,"height":1.0}]},{"num":1,"region":[]}],)"
            R"("decoder_units":[{"id":"u1","ip":"10.0.0.9","port":7000,"type":0,"out":[{"num":0,"region":[]}]}]}])");
  // Outputs are merged by ch and schedules by template_id. Channel 1 keeps its own empty t1, gains
  // t2 and then the link, which stands last because it is added to an object that already had
  // switchs. The period without cameras gets an empty camera_switch. Channel 3 is new and gets no
  // switchs, as the source had none.
  EXPECT_EQ(part(dst, "tv_outs"),
            R"([{"ch":1,"switchs":[{"template_id":"t1","switch_times":[]},)"
            R"({"template_id":"t2","switch_times":[{"start":"10:00:00","end":"11:00:00","camera_switch":[)"
            R"({"host_id":"h2","sup_id":"s2","ch":2,"data_type":1,"time":20}]},)"
            R"({"start":"12:00:00","end":"13:00:00","camera_switch":[]}]}],)"
            R"("link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":0}},)"
            R"({"ch":3,"link_decoder_region":{"decoder_id":"d1","out_num":1,"region_num":0}}])")
      << "t1 is already there and is not copied";
  // Routing entries do not travel with the decoder: the destination gets none, and the source
  // keeps the one that names d1.
  EXPECT_EQ(part(dst, "camera_to_decoder_in"), "[]");

  EXPECT_EQ(part(src, "decoders"), R"([{"id":"d2","ip":"10.0.0.2","port":9001,"type":1}])");
  EXPECT_EQ(plain(src->jso_dec_decoders), R"([{"id":"d2","port":9001,"max_client_num":1024,"out":[]}])");
  EXPECT_EQ(part(src, "tv_outs"), R"([{"ch":2,"link_decoder_region":{"decoder_id":"d2","out_num":0,"region_num":0}}])");
  EXPECT_EQ(part(src, "camera_to_decoder_in"), R"([{"host_id":"h","sup_id":"s","ch":1,"decoder_id":"d1","in_num":0}])");

  // The handles still work on the committed documents.
  EXPECT_EQ(cfgtv_add_tv_out(dst, 9), 1);
  EXPECT_EQ(cfgtv_add_tv_out(src, 9), 1);
}

// The source layout has no decoder_units key, and the copy must not gain an empty one; the exact
// text comparison would show it.
TEST(MoveDecoderTest, LayoutWithoutDecoderUnitsMovesWithNone) {
  Doc src(fixture(R"({"decoders":[{"id":"d1","ip":"a","port":1,"type":1}]})",
                  R"([{"id":"d1","port":1,"max_client_num":1024,"out":[]}])"));
  Doc dst(cfgtv_create());
  const char *ids[] = {"d1"};
  ASSERT_EQ(cfgtv_move_decoder(src, dst, ids, 1), 1);
  EXPECT_EQ(plain(dst->jso_dec_decoders), R"([{"id":"d1","port":1,"max_client_num":1024,"out":[]}])");
  EXPECT_EQ(part(src, "decoders"), "[]");
  EXPECT_EQ(plain(src->jso_dec_decoders), "[]");
}

// With no layout in the source, d1 ends up in the decoders array of both documents, while its TV
// output leaves the source. A result of 1 is therefore no proof that the source has lost the
// decoder.
TEST(MoveDecoderTest, DecoderWithoutLayoutIsCopiedAndStays) {
  Doc src(fixture(R"({"decoders":[{"id":"d1","ip":"a","port":1,"type":1}],)"
                  R"("tv_outs":[{"ch":4,"link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":0}}]})"));
  Doc dst(cfgtv_create());
  const char *ids[] = {"d1"};
  ASSERT_EQ(cfgtv_move_decoder(src, dst, ids, 1), 1);
  EXPECT_EQ(part(src, "decoders"), R"([{"id":"d1","ip":"a","port":1,"type":1}])");
  EXPECT_EQ(part(dst, "decoders"), R"([{"id":"d1","ip":"a","port":1,"type":1}])");
  EXPECT_EQ(part(src, "tv_outs"), "[]");
  EXPECT_EQ(part(dst, "tv_outs"), R"([{"ch":4,"link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":0}}])");
}

// Gives n outputs with channels 0 to n - 1, all linked to the same region of d1, so that a move
// has to take every one of them.
std::string many_tv_outs(int n) {
  std::string s = R"({"decoders":[{"id":"d1","ip":"a","port":1,"type":1}],"tv_outs":[)";
  for (int i = 0; i < n; i++) {
    if (i) s += ",";
    s += R"({"ch":)" + std::to_string(i) + R"(,"link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":0}})";
  }
  return s + "]}";
}

// A move works on two documents, and a failure found late must not leave one of them changed.
// Every source gets the same valid layout, so a refusal comes from the fault in the row and not
// from a missing layout.
TEST(MoveDecoderTest, ARefusalLeavesBothDocumentsAsTheyWere) {
  // A text of exactly this many characters leaves no room for its NUL in a buffer of that length,
  // which makes it the shortest id that is too long.
  std::string long_id(CFGTV_TEMPLATE_ID_LEN, 't');
  const char *layout = R"([{"id":"d1","port":1,"max_client_num":1024,"out":[{"num":0,"region":[]}]}])";
  // The rows mark where a move is strict. A period without end is refused, though one without
  // camera_switch is accepted elsewhere. An output whose ch is the text "1" blocks the move even
  // though it has no link to d1, whereas cfgtv_del_decoder_ex passes over such an output.
  struct Case {
    const char *name;
    std::string src_tv;
    const char *dst_tv;
    const char *dst_layouts;
  } cases[] = {
      {"destination has the decoder", R"({"decoders":[{"id":"d1","ip":"a","port":1,"type":1}]})",
       R"({"decoders":[{"id":"d1","ip":"b","port":2,"type":1}]})", "[]"},
      {"destination has the layout only", R"({"decoders":[{"id":"d1","ip":"a","port":1,"type":1}]})", "{}",
       R"([{"id":"d1","port":1,"max_client_num":1024,"out":[]}])"},
      {"template id too long",
       R"({"decoders":[{"id":"d1","ip":"a","port":1,"type":1}],"tv_outs":[{"ch":1,)"
       R"("link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":0},"switchs":[{"template_id":")" +
           long_id + R"("}]}]})",
       "{}", "[]"},
      {"template without id",
       R"({"decoders":[{"id":"d1","ip":"a","port":1,"type":1}],"tv_outs":[{"ch":1,)"
       R"("link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":0},"switchs":[{"switch_times":[]}]}]})",
       "{}", "[]"},
      {"unreadable switch time",
       R"({"decoders":[{"id":"d1","ip":"a","port":1,"type":1}],"tv_outs":[{"ch":1,)"
       R"("link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":0},"switchs":[{"template_id":"t",)"
       R"("switch_times":[{"start":"08:00:00"}]}]}]})",
       "{}", "[]"},
      {"unreadable camera",
       R"({"decoders":[{"id":"d1","ip":"a","port":1,"type":1}],"tv_outs":[{"ch":1,)"
       R"("link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":0},"switchs":[{"template_id":"t",)"
       R"("switch_times":[{"start":"08:00:00","end":"09:00:00","camera_switch":[{"host_id":"h"}]}]}]}]})",
       "{}", "[]"},
      {"unreadable TV output", R"({"decoders":[{"id":"d1","ip":"a","port":1,"type":1}],"tv_outs":[{"ch":"1"}]})", "{}",
       "[]"},
      {"more than 1,024 TV outputs", many_tv_outs(1025), "{}", "[]"},
      {"the decoder twice in the source",
       R"({"decoders":[{"id":"d1","ip":"a","port":1,"type":1},{"id":"d1","ip":"b","port":2,"type":1}]})", "{}", "[]"},
  };
  for (const Case &c : cases) {
    Doc src(fixture(c.src_tv.c_str(), layout));
    Doc dst(fixture(c.dst_tv, c.dst_layouts));
    std::string src_before = whole(src), dst_before = whole(dst);
    // Equal text would not show that the tree had been replaced by an equal one, so the root
    // pointer is compared too.
    json_object *src_root = src->jso_file;
    const char *ids[] = {"d1"};
    EXPECT_EQ(cfgtv_move_decoder(src, dst, ids, 1), 0) << c.name;
    EXPECT_EQ(whole(src), src_before) << c.name;
    EXPECT_EQ(whole(dst), dst_before) << c.name;
    EXPECT_EQ(src->jso_file, src_root) << c.name;
  }
  // The limit is inclusive: 1,024 outputs move and leave the source list empty, while 1,025 are
  // refused in the table above.
  Doc src(fixture(many_tv_outs(1024).c_str(), layout));
  Doc dst(cfgtv_create());
  const char *ids[] = {"d1"};
  EXPECT_EQ(cfgtv_move_decoder(src, dst, ids, 1), 1) << "1,024 TV outputs still move";
  EXPECT_EQ(part(src, "tv_outs"), "[]");
}

TEST(MoveDecoderTest, ArgumentsRefused) {
  Doc a(cfgtv_create());
  Doc b(cfgtv_create());
  const char *ids[] = {"d1"};
  EXPECT_EQ(cfgtv_move_decoder(a, b, nullptr, 1), 0);
  EXPECT_EQ(cfgtv_move_decoder(a, b, ids, 0), 0);
  // The source and the destination must be two different documents.
  EXPECT_EQ(cfgtv_move_decoder(a, a, ids, 1), 0);
  EXPECT_EQ(cfgtv_move_decoder(nullptr, b, ids, 1), 0);
  // Null and unknown ids are skipped without an error, so 1 can also mean that nothing was moved.
  const char *none[] = {nullptr, "absent"};
  EXPECT_EQ(cfgtv_move_decoder(a, b, none, 2), 1) << "ids with nothing to move";
}

}  // namespace
