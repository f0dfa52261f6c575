// TV outputs: what they show, the links that move between them, their
// switch schedules.
#include <string.h>

#include "cfgtv_fixture.h"

namespace {

// The wall shared by four tests. Output 2 of m1 is in use three times: by the second camera row,
// by d1's input 0 and by TV output 1. Output 0 of d1 feeds m1's input 4 and, with its region 1, TV
// output 2. TV output 3 has no link, so it is free to be linked. Changing a row here changes the
// texts those tests expect.
const char kWall[] = R"({"matrixs":[{"id":"m1","ip":"a","port":1,"local_port":2}],)"
                     R"("decoders":[{"id":"d1","ip":"b","port":3,"type":1}],)"
                     R"("matrix_out_to_camera":[{"matrix_id":"m1","out_num":1,"host_id":"h","sup_id":"s","ch":0},)"
                     R"({"matrix_id":"m1","out_num":2,"host_id":"h","sup_id":"s","ch":1}],)"
                     R"("matrix_out_to_decoder_in":[{"matrix_id":"m1","out_num":2,"decoder_id":"d1","in_num":0}],)"
                     R"("decoder_out_to_matrix_in":[{"decoder_id":"d1","out_num":0,"matrix_id":"m1","in_num":4}],)"
                     R"("tv_outs":[{"ch":1,"link_matrix_out":{"matrix_id":"m1","out_num":2}},)"
                     R"({"ch":2,"link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":1}},{"ch":3}]})";

TEST(TvOutTest, AddListDeleteByCh) {
  Doc tv(cfgtv_create());
  // Zero is a valid ch. The second add of the same ch is refused as a duplicate.
  EXPECT_EQ(cfgtv_add_tv_out(tv, 0), 1);
  EXPECT_EQ(cfgtv_add_tv_out(tv, 0), 0);
  EXPECT_EQ(cfgtv_add_tv_out(tv, -10), 0) << "would read back as missing";
  EXPECT_EQ(cfgtv_add_tv_out(tv, 5), 1);
  // The whole list is compared, so the two refused adds must have left no entry behind.
  EXPECT_EQ(part(tv, "tv_outs"), R"([{"ch":0},{"ch":5}])");
  int chs[2];
  EXPECT_EQ(cfgtv_get_all_tv_outs(tv, chs, 2), 2);
  EXPECT_EQ(chs[1], 5);
  // The argument is the ch itself, not a place in the list: deleting 0 leaves ch 5, and a second
  // delete of 0 finds nothing.
  EXPECT_EQ(cfgtv_del_tv_out(tv, 0), 1);
  EXPECT_EQ(cfgtv_del_tv_out(tv, 0), 0);
  EXPECT_EQ(part(tv, "tv_outs"), R"([{"ch":5}])");
}

TEST(TvOutTest, WhatEachTvOutShows) {
  Doc tv(fixture(kWall));
  // The value -7 marks a field the call must leave alone. For ch 3, which exists but shows
  // nothing, the call succeeds and sets just link_type. A matrix link leaves region_num at -7,
  // since it has no region. For ch 9, which does not exist, the result is 0 and the struct stays
  // as it was.
  struct Case {
    int ch;
    int result, kind, out_num, region_num;
    const char *id;
  } cases[] = {
      {1, 1, CFGTV_LINK_MATRIX_OUT, 2, -7, "m1"},
      {2, 1, CFGTV_LINK_DECODER_REGION, 0, 1, "d1"},
      {3, 1, CFGTV_LINK_NONE, -7, -7, ""},
      {9, 0, -7, -7, -7, ""},
  };
  for (const Case &c : cases) {
    cfgtv_tv_out_link_out link{-7, -7, "", -7, -7};
    EXPECT_EQ(cfgtv_tv_out_get_link_out(tv, c.ch, &link), c.result) << c.ch;
    EXPECT_EQ(link.link_type, c.kind) << c.ch;
    EXPECT_EQ(link.out_num, c.out_num) << c.ch;
    EXPECT_EQ(link.region_num, c.region_num) << c.ch;
    EXPECT_STREQ(link.id, c.id) << c.ch;
  }
  // Each document spoils one thing in the link: no matrix_id, out_num as a text, no region_num, a
  // decoder_id of 60 digits, and a number where the link object belongs. A spoiled link is
  // reported as a failure with 0, unlike a TV output without a link, which gives 1 and
  // CFGTV_LINK_NONE.
  const char *hostile[] = {
      R"({"tv_outs":[{"ch":1,"link_matrix_out":{"out_num":2}}]})",
      R"({"tv_outs":[{"ch":1,"link_matrix_out":{"matrix_id":"m1","out_num":"2"}}]})",
      R"({"tv_outs":[{"ch":1,"link_decoder_region":{"decoder_id":"d1","out_num":0}}]})",
      R"({"tv_outs":[{"ch":1,"link_decoder_region":{"decoder_id":")"
      "123456789012345678901234567890123456789012345678901234567890"
      R"(","out_num":0,"region_num":1}}]})",
      R"({"tv_outs":[{"ch":1,"link_decoder_region":7}]})",
  };
  for (const char *doc : hostile) {
    Doc h(fixture(doc));
    cfgtv_tv_out_link_out link{};
    EXPECT_EQ(cfgtv_tv_out_get_link_out(h, 1, &link), 0) << doc;
  }
}

TEST(TvOutTest, LinkingAMatrixOutputTakesItFromEverywhereElse) {
  Doc tv(fixture(kWall));
  tv_matrix_out m{"m1", 2};
  // Linking m1's output 2 to ch 3 has to clear its three earlier uses: ch 1 loses its link, the
  // camera row with out_num 2 goes, and so does the row to the decoder input.
  ASSERT_EQ(cfgtv_tv_out_link_matrix_out(tv, 3, &m), 1);
  EXPECT_EQ(part(tv, "tv_outs"), R"([{"ch":1},)"
                                 R"({"ch":2,"link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":1}},)"
                                 R"({"ch":3,"link_matrix_out":{"matrix_id":"m1","out_num":2}}])");
  // The camera row for out_num 1 stays, so rows are matched on the output number as well as on the
  // matrix id.
  EXPECT_EQ(part(tv, "matrix_out_to_camera"), R"([{"matrix_id":"m1","out_num":1,"host_id":"h","sup_id":"s","ch":0}])");
  EXPECT_EQ(part(tv, "matrix_out_to_decoder_in"), "[]");

  // A TV output showing a region switches to the matrix output.
  ASSERT_EQ(cfgtv_tv_out_link_matrix_out(tv, 2, &m), 1);
  // A TV output has one link at a time: the region link of ch 2 is replaced rather than kept
  // beside the new one, and ch 3 gives the matrix output up again.
  EXPECT_EQ(part(tv, "tv_outs"), R"([{"ch":1},{"ch":2,"link_matrix_out":{"matrix_id":"m1","out_num":2}},{"ch":3}])");
  // A null target means unlink. It succeeds even when there is nothing to remove, but still needs
  // an existing TV output, so ch 9 below gives 0.
  EXPECT_EQ(cfgtv_tv_out_link_matrix_out(tv, 2, nullptr), 1);
  EXPECT_EQ(cfgtv_tv_out_link_matrix_out(tv, 2, nullptr), 1) << "unlinking what shows nothing";
  EXPECT_EQ(part(tv, "tv_outs"), R"([{"ch":1},{"ch":2},{"ch":3}])");
  EXPECT_EQ(cfgtv_tv_out_link_matrix_out(tv, 9, nullptr), 0);
}

TEST(TvOutTest, RefusedLinksLeaveTheDocumentAsItWas) {
  // The first three rows name a matrix, a decoder or a TV output that does not exist. The next two
  // name a target that another TV output already shows but that no matrix or decoder list
  // declares. In the last three the target is declared, but a list that would have to be searched
  // holds a bad row: one without out_num, a null, or an out_num given as a text.
  struct Case {
    const char *doc;
    int ch;
    bool matrix;  // else a decoder region
    const char *target;
  } cases[] = {
      {kWall, 3, true, "mx"},
      {kWall, 3, false, "dx"},
      {kWall, 9, true, "m1"},
      {R"({"tv_outs":[{"ch":1,"link_matrix_out":{"matrix_id":"m1","out_num":2}},{"ch":3}]})", 3, true, "m1"},
      {R"({"tv_outs":[{"ch":1,"link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":1}},{"ch":3}]})", 3,
       false, "d1"},
      {R"({"matrixs":[{"id":"m1","ip":"a","port":1,"local_port":2}],)"
       R"("matrix_out_to_camera":[{"matrix_id":"m1","host_id":"h"},{"matrix_id":"m1","out_num":2}],)"
       R"("tv_outs":[{"ch":1,"link_matrix_out":{"matrix_id":"m1","out_num":2}},{"ch":3}]})",
       3, true, "m1"},
      {R"({"matrixs":[{"id":"m1","ip":"a","port":1,"local_port":2}],)"
       R"("matrix_out_to_decoder_in":[null],)"
       R"("tv_outs":[{"ch":1,"link_matrix_out":{"matrix_id":"m1","out_num":2}},{"ch":3}]})",
       3, true, "m1"},
      {R"({"decoders":[{"id":"d1","ip":"b","port":3,"type":1}],)"
       R"("decoder_out_to_matrix_in":[{"decoder_id":"d1","out_num":"0"}],)"
       R"("tv_outs":[{"ch":2,"link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":1}},{"ch":3}]})",
       3, false, "d1"},
  };
  for (const Case &c : cases) {
    Doc tv(fixture(c.doc));
    // The text of the whole document is kept because a link touches several lists. A refusal found
    // halfway, say after ch 1 had already lost its link, would show up as a difference here.
    std::string before = whole(tv);
    if (c.matrix) {
      tv_matrix_out m{};
      strcpy(m.matrix_id, c.target);
      // The output numbers are fixed at 2 for a matrix and 0 for a decoder, matching the links
      // written in the rows above. The region is 1 throughout.
      m.out_num = 2;
      EXPECT_EQ(cfgtv_tv_out_link_matrix_out(tv, c.ch, &m), 0) << c.doc;
    } else {
      tv_decoder_out d{};
      strcpy(d.decoder_id, c.target);
      d.out_num = 0;
      EXPECT_EQ(cfgtv_tv_out_link_decoder_region(tv, c.ch, &d, 1), 0) << c.doc;
    }
    EXPECT_EQ(whole(tv), before) << c.doc;
  }
}

TEST(TvOutTest, LinkingARegionAndFindingWhoShowsIt) {
  Doc tv(fixture(kWall));
  tv_decoder_out d{"d1", 0};
  // Region 1 of d1's output 0 moves from ch 2 to ch 1. There it replaces the matrix link, and the
  // row that fed the same decoder output into m1 is removed.
  ASSERT_EQ(cfgtv_tv_out_link_decoder_region(tv, 1, &d, 1), 1);
  EXPECT_EQ(part(tv, "tv_outs"),
            R"([{"ch":1,"link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":1}},{"ch":2},{"ch":3}])");
  EXPECT_EQ(part(tv, "decoder_out_to_matrix_in"), "[]");
  // Region 2 does not take region 1 away from ch 1: two TV outputs may show different regions of
  // one decoder output.
  ASSERT_EQ(cfgtv_tv_out_link_decoder_region(tv, 3, &d, 2), 1) << "another region of the same output";
  EXPECT_EQ(part(tv, "tv_outs"),
            R"([{"ch":1,"link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":1}},{"ch":2},)"
            R"({"ch":3,"link_decoder_region":{"decoder_id":"d1","out_num":0,"region_num":2}}])");

  // The lookup needs decoder, output and region to match together. A region that is not shown, a
  // negative region and an unknown decoder give 0, and tv_ch keeps its planted -7.
  struct Case {
    const char *id;
    int out_num, region_num, result, ch;
  } cases[] = {
      {"d1", 0, 2, 1, 3}, {"d1", 0, 1, 1, 1}, {"d1", 0, 5, 0, -7}, {"d1", 0, -1, 0, -7}, {"d2", 0, 1, 0, -7},
  };
  for (const Case &c : cases) {
    cfgtv_tv_out_link_out link{-7, -7, "", -7, -7};
    EXPECT_EQ(cfgtv_get_link_tv_out(tv, c.id, c.out_num, c.region_num, &link), c.result) << c.region_num;
    EXPECT_EQ(link.tv_ch, c.ch) << c.region_num;
  }
  cfgtv_tv_out_link_out link{};
  EXPECT_EQ(cfgtv_get_link_tv_out(tv, "d1", 0, 1, nullptr), 0);
  // The search has to get past a null entry, a ch given as a text and an entry without a link, and
  // then report that nothing was found.
  Doc bad(fixture(R"({"tv_outs":[null,{"ch":"1"},{"ch":2}]})"));
  EXPECT_EQ(cfgtv_get_link_tv_out(bad, "d1", 0, 1, &link), 0);
}

TEST(TvOutTest, SchedulesOfATvOut) {
  Doc tv(fixture(R"({"tv_outs":[{"ch":1}]})"));
  char a[CFGTV_TEMPLATE_ID_LEN], b[CFGTV_TEMPLATE_ID_LEN];
  char *bufs[] = {a, b};
  // Reading the schedules of a TV output that has none returns 0 and also adds an empty "switchs"
  // list to the document, as the next line shows.
  EXPECT_EQ(cfgtv_get_all_switch_templates(tv, 1, bufs, 2), 0);
  EXPECT_EQ(part(tv, "tv_outs"), R"([{"ch":1,"switchs":[]}])");
  EXPECT_EQ(cfgtv_add_switch_template(tv, 1, "t1"), 1);
  // A template id may appear once per TV output. The next call fails because there is no TV output
  // 2.
  EXPECT_EQ(cfgtv_add_switch_template(tv, 1, "t1"), 0);
  EXPECT_EQ(cfgtv_add_switch_template(tv, 2, "t1"), 0);

  // A switch time is known by its start and end together: other starts at the same moment as tm
  // but counts as a different time, so adding a camera to it or deleting it fails.
  tv_switch_time tm{"08:00:00", "09:00:00"}, other{"08:00:00", "10:00:00"};
  EXPECT_EQ(cfgtv_add_switch_time(tv, 1, "t1", &tm), 1);
  EXPECT_EQ(cfgtv_add_switch_time(tv, 1, "t1", &tm), 0);
  EXPECT_EQ(cfgtv_add_switch_time(tv, 1, "t2", &tm), 0);
  tv_switch_camera cam{"h1", "s1", 4, 1, 30};
  EXPECT_EQ(cfgtv_add_switch_time_camera(tv, 1, "t1", &tm, &cam), 1);
  EXPECT_EQ(cfgtv_add_switch_time_camera(tv, 1, "t1", &tm, &cam), 1) << "no duplicate check";
  EXPECT_EQ(cfgtv_add_switch_time_camera(tv, 1, "t1", &other, &cam), 0);
  EXPECT_EQ(part(tv, "tv_outs"),
            R"([{"ch":1,"switchs":[{"template_id":"t1","switch_times":[{"start":"08:00:00","end":"09:00:00",)"
            R"("camera_switch":[{"host_id":"h1","sup_id":"s1","ch":4,"data_type":1,"time":30},)"
            R"({"host_id":"h1","sup_id":"s1","ch":4,"data_type":1,"time":30}]}]}]}])");

  EXPECT_EQ(cfgtv_get_all_switch_templates(tv, 1, bufs, 1), 1);
  EXPECT_STREQ(a, "t1");
  tv_switch_time tms[1];
  EXPECT_EQ(cfgtv_get_all_switch_times(tv, 1, "t1", tms, 1), 1);
  EXPECT_STREQ(tms[0].end, "09:00:00");
  tv_switch_camera cams[2];
  // Two cameras do not fit in room for one, so the call returns -1 instead of a shortened list.
  EXPECT_EQ(cfgtv_get_all_switch_time_cameras(tv, 1, "t1", &tm, cams, 1), -1);
  EXPECT_EQ(cfgtv_get_all_switch_time_cameras(tv, 1, "t1", &tm, cams, 2), 2);
  EXPECT_EQ(cams[1].time, 30);

  // Cameras are deleted by their place in the list. With two of them, 0 and 1 are valid, so 2 and
  // -1 are refused.
  for (int idx : {2, -1}) EXPECT_EQ(cfgtv_del_switch_time_camera(tv, 1, "t1", &tm, idx), 0) << idx;
  EXPECT_EQ(cfgtv_del_switch_time_camera(tv, 1, "t1", &tm, 1), 1);
  EXPECT_EQ(cfgtv_del_switch_time(tv, 1, "t1", &other), 0);
  // One camera is still in this switch time after the delete above, so a time can be removed
  // without emptying it first.
  EXPECT_EQ(cfgtv_del_switch_time(tv, 1, "t1", &tm), 1);
  EXPECT_EQ(cfgtv_del_switch_template(tv, 1, "t1"), 1);
  EXPECT_EQ(cfgtv_del_switch_template(tv, 1, "t1"), 0);
  EXPECT_EQ(part(tv, "tv_outs"), R"([{"ch":1,"switchs":[]}])");
}

TEST(TvOutTest, TemplateIdsThatDoNotFitAreRefusedBeforeAnyCopy) {
  // The buffer length includes the closing zero. An id of CFGTV_TEMPLATE_ID_LEN - 1 characters
  // therefore fits, and one of CFGTV_TEMPLATE_ID_LEN does not.
  std::string long_id(CFGTV_TEMPLATE_ID_LEN, 't');
  std::string fit(CFGTV_TEMPLATE_ID_LEN - 1, 'f');
  struct Case {
    std::string switchs;
    int result;
  } cases[] = {
      {R"([{"template_id":")" + fit + R"("}])", 1},
      {R"([{"template_id":"a"},{"template_id":")" + long_id + R"("}])", -1},
      {R"([{"template_id":"a"},null])", -1},
      {R"([{"template_id":"a"},{"template_id":5}])", -1},
      {R"({})", -1},
  };
  for (const Case &c : cases) {
    std::string doc = R"({"tv_outs":[{"ch":1,"switchs":)" + c.switchs + "}]}";
    Doc tv(fixture(doc.c_str()));
    char a[CFGTV_TEMPLATE_ID_LEN] = "untouched", b[CFGTV_TEMPLATE_ID_LEN] = "untouched";
    char *bufs[] = {a, b};
    EXPECT_EQ(cfgtv_get_all_switch_templates(tv, 1, bufs, 2), c.result) << c.switchs;
    if (c.result < 0) {
      // In the rows with a list, the first id is good and the second is not. The first buffer must
      // still be untouched, which shows that the whole list is checked before the first id is
      // copied.
      EXPECT_STREQ(a, "untouched") << c.switchs;
    }
  }
}

}  // namespace
