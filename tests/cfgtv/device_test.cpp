// Matrices, decoders and decoder layouts: results and the document after.
#include <string.h>

#include "cfgtv_fixture.h"

namespace {

// The tests run the calls for matrices, decoders, outputs, regions, screen units and decoder units
// on small documents and compare the JSON left behind. Adds and deletes answer 1 or 0; list calls
// answer a count, or -1 when an element does not read or the caller's array is too short. The data
// nests: a decoder has an entry in the TV part and a layout, the layout holds outputs, and an
// output holds regions and screen units, so the records name the path from the decoder id down. A
// refused call has to leave the document as it was.
TEST(DeviceTest, MatricesAreUniqueByIdAndListedInOrder) {
  Doc tv(cfgtv_create());
  tv_matrix a{"m1", "10.0.0.1", 5000, 6000}, b{"m2", "10.0.0.2", 5001, 6001};
  EXPECT_EQ(cfgtv_add_matrix(tv, &a), 1);
  EXPECT_EQ(cfgtv_add_matrix(tv, &a), 0);
  EXPECT_EQ(cfgtv_add_matrix(tv, &b), 1);
  EXPECT_EQ(part(tv, "matrixs"), R"([{"id":"m1","ip":"10.0.0.1","port":5000,"local_port":6000},)"
                                 R"({"id":"m2","ip":"10.0.0.2","port":5001,"local_port":6001}])");
  tv_matrix got[2]{};
  EXPECT_EQ(cfgtv_get_all_matrixs(tv, got, 1), -1) << "a list longer than max";
  EXPECT_STREQ(got[0].id, "") << "refused before any copy";
  EXPECT_EQ(cfgtv_get_all_matrixs(tv, got, 2), 2);
  EXPECT_STREQ(got[1].id, "m2");
  EXPECT_EQ(cfgtv_del_matrix(tv, "m1"), 1);
  EXPECT_EQ(cfgtv_del_matrix(tv, "m1"), 0);
  EXPECT_EQ(cfgtv_del_matrix(tv, nullptr), 0);
  EXPECT_EQ(part(tv, "matrixs"), R"([{"id":"m2","ip":"10.0.0.2","port":5001,"local_port":6001}])");

  tv_matrix unterminated;
  // With every byte set there is no NUL inside id or ip, so the add has to limit its search for
  // the end to the size of the field.
  memset(&unterminated, 'x', sizeof unterminated);
  EXPECT_EQ(cfgtv_add_matrix(tv, &unterminated), 0) << "a record text without its end";
  EXPECT_EQ(cfgtv_add_matrix(tv, nullptr), 0);
}

// One bad element spoils the whole list, even after a good one: the first row does not answer 1
// for the matrix that reads. The other faults are a number given as text, an ip of 16 characters,
// which needs 17 bytes with its NUL, and an element that is no object.
TEST(DeviceTest, GetAllRefusesAnyUnreadableElement) {
  const char *hostile[] = {
      R"({"matrixs":[{"id":"m1","ip":"a","port":1,"local_port":2},null]})",
      R"({"matrixs":[{"id":"m1","ip":"a","port":1,"local_port":"2"}]})",
      R"({"matrixs":[{"id":"m1","ip":"1234567890123456","port":1,"local_port":2}]})",
      R"({"matrixs":[7]})",
  };
  for (const char *doc : hostile) {
    Doc tv(fixture(doc));
    // Four places are more than any row needs, so -1 can only come from the element and not from
    // the capacity.
    tv_matrix got[4]{};
    EXPECT_EQ(cfgtv_get_all_matrixs(tv, got, 4), -1) << doc;
  }
}

// The fixture has d0 in the layouts but not in the decoders array. Both adding and deleting d0 are
// refused, so neither call completes or clears up a half-present decoder.
TEST(DeviceTest, DecoderStandsInBothPartsOrNotAtAll) {
  Doc tv(fixture("{}", R"([{"id":"d0","port":1,"max_client_num":1024,"out":[]}])"));
  tv_decoder d0{"d0", "10.0.0.9", 9000, 1}, d1{"d1", "10.0.0.1", 9001, 2};
  std::string before = whole(tv);
  EXPECT_EQ(cfgtv_add_decoder(tv, &d0), 0) << "the id exists in the layouts only";
  EXPECT_EQ(whole(tv), before);
  EXPECT_EQ(cfgtv_del_decoder(tv, "d0"), 0) << "present in one part only";
  EXPECT_EQ(whole(tv), before);

  EXPECT_EQ(cfgtv_add_decoder(tv, &d1), 1);
  EXPECT_EQ(part(tv, "decoders"), R"([{"id":"d1","ip":"10.0.0.1","port":9001,"type":2}])");
  // The new layout takes id and port from the record, starts with max_client_num 1024 and no
  // outputs, and leaves ip and type to the entry in the TV part.
  EXPECT_EQ(plain(tv->jso_dec_decoders), R"([{"id":"d0","port":1,"max_client_num":1024,"out":[]},)"
                                         R"({"id":"d1","port":9001,"max_client_num":1024,"out":[]}])");
  tv_decoder got[1]{};
  EXPECT_EQ(cfgtv_get_all_decoders(tv, got, 1), 1);
  EXPECT_EQ(got[0].type, 2);
  EXPECT_EQ(cfgtv_del_decoder(tv, "d1"), 1);
  // Deleting d1 removes it from both parts, which brings the document back to its first text, d0
  // included.
  EXPECT_EQ(whole(tv), before);
}

// Written exactly as the serializer prints it, with no spaces and with 0.0 for zero, because the
// outputs test compares the final document with this text directly.
const char kLayout[] =
    R"([{"id":"d1","port":9000,"max_client_num":1024,"out":[{"num":0,"region":[)"
    R"({"num":0,"left":0.0,"top":0.0,"width":0.5,"height":0.5,"osd":"a","osd_x":1.0,"osd_y":2.0}]}]}])";
const char kDecoder[] = R"({"decoders":[{"id":"d1","ip":"10.0.0.1","port":9000,"type":1}]})";

TEST(DeviceTest, OutputsRegionsAndScreenUnits) {
  Doc tv(fixture(kDecoder, kLayout));
  tv_decoder_out out1{"d1", 1}, out0{"d1", 0}, other{"dx", 1};
  EXPECT_EQ(cfgtv_add_decoder_out(tv, &out0), 0) << "output 0 exists";
  EXPECT_EQ(cfgtv_add_decoder_out(tv, &other), 0) << "no such layout";
  EXPECT_EQ(cfgtv_add_decoder_out(tv, &out1), 1);

  // The record holds height before width, while the JSON has width first: 0.125 comes out as
  // height and 0.75 as width. The screen unit below has the same order, so its 1.0 is the height.
  // Swapping the two in an initializer would still compile.
  tv_decoder_out_region r{"d1", 1, 3, 0.25, 0.5, 0.125, 0.75, "cam 3", 4.0, 5.0};
  EXPECT_EQ(cfgtv_add_decoder_out_region(tv, &r), 1);
  EXPECT_EQ(cfgtv_add_decoder_out_region(tv, &r), 0) << "region 3 exists";
  tv_screen_unit su{"d1", 1, "u1", "s1", 2, 7, 0.5, 0.25, 1.0, 0.75};
  EXPECT_EQ(cfgtv_add_screen_unit(tv, &su), 1);
  EXPECT_EQ(cfgtv_add_screen_unit(tv, &su), 0) << "unit 7 exists";
  json_object *layout = json_object_array_get_idx(tv->jso_dec_decoders, 0);
  EXPECT_EQ(plain(json_object_array_get_idx(json_object_object_get(layout, "out"), 1)),
            R"({"num":1,"region":[{"num":3,"left":0.25,"top":0.5,"width":0.75,"height":0.125,"osd":"cam 3",)"
            R"("osd_x":4.0,"osd_y":5.0}],"screen_units":[{"decoder_unit_id":"u1","unit_id":"s1",)"
            R"("decoder_unit_out":2,"num":7,"left":0.5,"top":0.25,"width":0.75,"height":1.0}]})");

  int outs[2];
  EXPECT_EQ(cfgtv_get_all_decoder_outs(tv, "d1", outs, 2), 2);
  EXPECT_EQ(outs[1], 1);
  EXPECT_EQ(cfgtv_get_all_decoder_outs(tv, "d1", outs, 1), -1);

  tv_decoder_out_region got[2]{};
  ASSERT_EQ(cfgtv_get_all_decoder_out_regions(tv, "d1", 1, got, 2), 1);
  EXPECT_STREQ(got[0].decoder_id, "d1");
  EXPECT_EQ(got[0].region_num, 3);
  EXPECT_EQ(got[0].height, 0.125);
  EXPECT_EQ(got[0].width, 0.75);
  EXPECT_STREQ(got[0].osd, "cam 3");

  // Output 1 exists and has region 3, so the delete of region 4 fails on the region number alone.
  tv_decoder_out_region gone{"d1", 1, 4, 0, 0, 0, 0, "", 0, 0};
  EXPECT_EQ(cfgtv_del_decoder_out_region(tv, &gone), 0);
  EXPECT_EQ(cfgtv_del_decoder_out_region(tv, &r), 1);
  // Region 3 is already gone, but the output still holds screen unit 7. Deleting the output takes
  // the unit with it, as the comparison with the starting layout shows.
  EXPECT_EQ(cfgtv_del_decoder_out(tv, &out1), 1);
  EXPECT_EQ(cfgtv_del_decoder_out(tv, &out1), 0);
  EXPECT_EQ(plain(tv->jso_dec_decoders), kLayout);
}

TEST(DeviceTest, RegionListRefusesIncompleteOrOverlongRegions) {
  // Each text has one fault: no num, left as a text, no osd, osd as a number, an osd of 64
  // characters, which needs 65 bytes with its NUL, and null in place of an object.
  const char *regions[] = {
      R"({"left":0.0,"top":0.0,"width":0.5,"height":0.5,"osd":"a","osd_x":1.0,"osd_y":2.0})",
      R"({"num":0,"left":"0","top":0.0,"width":0.5,"height":0.5,"osd":"a","osd_x":1.0,"osd_y":2.0})",
      R"({"num":0,"left":0.0,"top":0.0,"width":0.5,"height":0.5,"osd_x":1.0,"osd_y":2.0})",
      R"({"num":0,"left":0.0,"top":0.0,"width":0.5,"height":0.5,"osd":7,"osd_x":1.0,"osd_y":2.0})",
      R"({"num":0,"left":0.0,"top":0.0,"width":0.5,"height":0.5,"osd":")"
      "1234567890123456789012345678901234567890123456789012345678901234"
      R"(","osd_x":1.0,"osd_y":2.0})",
      "null",
  };
  for (const char *region : regions) {
    std::string layout =
        std::string(R"([{"id":"d1","port":9000,"max_client_num":1024,"out":[{"num":0,"region":[)") + region + "]}]}]";
    Doc tv(fixture(kDecoder, layout.c_str()));
    tv_decoder_out_region got[2]{};
    EXPECT_EQ(cfgtv_get_all_decoder_out_regions(tv, "d1", 0, got, 2), -1) << region;
    tv_decoder_out_region add{"d1", 0, 9, 0, 0, 1, 1, "x", 0, 0};
    std::string before = whole(tv);
    // An add has to read the num of the regions it passes to know whether 9 is taken. Only the
    // first text and null have no num, so the refusal is expected for these two; for the others
    // nothing is claimed here.
    if (strstr(region, "\"num\":0") == nullptr) {
      EXPECT_EQ(cfgtv_add_decoder_out_region(tv, &add), 0) << "a region without num met first: " << region;
      EXPECT_EQ(whole(tv), before);
    }
  }
  Doc tv(fixture(kDecoder, kLayout));
  tv_decoder_out_region got[1]{};
  std::string long_id(60, 'd');
  // No layout has this id, and the answer is -1, not 0, so an unknown decoder differs from an
  // output without regions.
  EXPECT_EQ(cfgtv_get_all_decoder_out_regions(tv, long_id.c_str(), 0, got, 1), -1);
}

// The output without num stands before output 2, so even deleting output 2, which exists, is
// refused. Adding 5 is refused as well, although no output has that number.
TEST(DeviceTest, OutputListWithAnUnnumberedOutputRefusesChanges) {
  Doc tv(fixture(kDecoder, R"([{"id":"d1","port":1,"max_client_num":1024,"out":[{"region":[]},{"num":2}]}])"));
  std::string before = whole(tv);
  tv_decoder_out out2{"d1", 2}, out5{"d1", 5};
  EXPECT_EQ(cfgtv_add_decoder_out(tv, &out5), 0);
  EXPECT_EQ(cfgtv_del_decoder_out(tv, &out2), 0);
  int outs[4];
  EXPECT_EQ(cfgtv_get_all_decoder_outs(tv, "d1", outs, 4), -1);
  EXPECT_EQ(whole(tv), before);
}

TEST(DeviceTest, DecoderUnitsTakeTheNumbersOfTheGivenOutputs) {
  Doc tv(fixture(kDecoder, R"([{"id":"d1","port":1,"max_client_num":1024,"out":[]}])"));
  tv_decoder unit{"u1", "10.0.0.5", 7000, 3};
  // Four elements give three outputs: 4 is taken over, null is skipped, and both the object
  // without num and the one with the text "5" become -1.
  json_object *outs = json_tokener_parse(R"([{"num":4},null,{"x":1},{"num":"5"}])");
  EXPECT_EQ(cfgtv_add_decoder_unit("d1", tv, &unit, outs), 1);
  EXPECT_EQ(cfgtv_add_decoder_unit("d1", tv, &unit, nullptr), 1) << "no duplicate check";
  EXPECT_EQ(plain(json_object_object_get(json_object_array_get_idx(tv->jso_dec_decoders, 0), "decoder_units")),
            R"([{"id":"u1","ip":"10.0.0.5","port":7000,"type":3,"out":[{"num":4,"region":[]},{"num":-1,"region":[]},)"
            R"({"num":-1,"region":[]}]},{"id":"u1","ip":"10.0.0.5","port":7000,"type":3,"out":[]}])");
  std::string before = whole(tv);
  json_object *not_array = json_tokener_parse(R"({"num":1})");
  EXPECT_EQ(cfgtv_add_decoder_unit("d1", tv, &unit, not_array), 0);
  EXPECT_EQ(cfgtv_add_decoder_unit("dx", tv, &unit, outs), 0);
  EXPECT_EQ(cfgtv_add_decoder_unit(nullptr, tv, &unit, outs), 0);
  EXPECT_EQ(cfgtv_add_decoder_unit("d1", tv, nullptr, outs), 0);
  EXPECT_EQ(whole(tv), before);
  // The unit took only the numbers, so outs still belongs to the caller, who releases it after its
  // last use.
  json_object_put(outs);
  json_object_put(not_array);

  // Here decoder_units is an object instead of an array. The call refuses and does not replace it.
  Doc bad(fixture(kDecoder, R"([{"id":"d1","port":1,"max_client_num":1024,"out":[],"decoder_units":{}}])"));
  before = whole(bad);
  EXPECT_EQ(cfgtv_add_decoder_unit("d1", bad, &unit, nullptr), 0);
  EXPECT_EQ(whole(bad), before);
}

}  // namespace
