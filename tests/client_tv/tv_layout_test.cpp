// Templates, regions and layouts: the layout reading by "sequence", template
// lists against the caller's capacity, region lookups, and the longer wait
// of apply_template.
#include <string.h>

#include "client_internal.h"
#include "tv_fixture.h"

namespace {

// By default a region has all four coordinates, so it counts as complete. Passing a shorter rest,
// such as only left and top, is how a test makes an incomplete one.
std::string region(int no, const char *rest = "\"left\":0.1,\"top\":0.2,\"width\":0.3,\"height\":0.4") {
  return "{\"region_no\":" + std::to_string(no) + "," + rest + "}";
}

// The sequence is put between quotes here, so it goes out as a JSON text, while regions is spliced
// in raw and must bring its own commas between elements.
std::string layout_reply(const std::string &sequence, const std::string &regions) {
  return "{\"ret\":0,\"layout\":[" + regions + "],\"sequence\":\"" + sequence + "\"}";
}

struct LayoutRow {
  const char *what;
  std::string reply;
  // Goes in through *size as the number of entries the call may fill.
  int capacity;
  int result;
  // Read only for rows with result 0. A failing row must leave *size at the capacity, whatever
  // stands here.
  int size;                    // *size afterwards
  std::vector<int> region_no;  // entries 0.. as written; 0 = not written
};

// The first capacity numbers of the sequence are kept and then written in reverse. "3,1,2" gives
// 2, 1, 3 with room for 5, but 1, 3 with room for 2. A number without a region still takes its
// slot, so "3,9" leaves entry 0 blank and puts 3 in entry 1. A -1 takes no slot but is still
// counted: "3,-1,2" writes two entries and reports 3.
TEST_F(TvWall, LayoutIsReadBySequenceFromTheLast) {
  std::string three = region(1) + "," + region(2) + "," + region(3);
  LayoutRow rows[] = {
      {"3,1,2 capacity 5", layout_reply("3,1,2", three), 5, 0, 3, {2, 1, 3, 0}},
      {"3,1,2 capacity 2", layout_reply("3,1,2", three), 2, 0, 2, {1, 3, 0, 0}},
      {"a number without a region", layout_reply("3,9", three), 5, 0, 2, {0, 3, 0, 0}},
      {"middle -1", layout_reply("3,-1,2", three), 5, 0, 3, {2, 3, 0, 0}},
      {"empty sequence", layout_reply("", three), 5, 0, 0, {0, 0, 0, 0}},
      {"capacity 0", layout_reply("3", three), 0, -1, 0, {0, 0, 0, 0}},
      {"ret 1", "{\"ret\":1,\"layout\":[],\"sequence\":\"1\"}", 5, -1, 5, {0, 0, 0, 0}},
      {"no sequence", "{\"ret\":0,\"layout\":[]}", 5, -1, 5, {0, 0, 0, 0}},
      {"layout not an array", "{\"ret\":0,\"layout\":{},\"sequence\":\"1\"}", 5, -1, 5, {0, 0, 0, 0}},
      {"not JSON", "{", 5, -1, 5, {0, 0, 0, 0}},
  };
  for (const LayoutRow &r : rows) {
    SCOPED_TRACE(r.what);
    // Both exports must read the same reply in the same way, so each row runs once per export
    // against one set of expectations.
    for (int template_layout = 0; template_layout < 2; template_layout++) {
      tv.on_own("", r.reply);
      // One entry more than the largest capacity in the table, so that the entry just past the
      // capacity exists and can be checked.
      tvlayout_info infos[6];
      memset(infos, 0, sizeof infos);
      int size = r.capacity;
      int got = template_layout ? client_sdk_tv_get_template_layout(login, "D", 1, "C", infos, &size)
                                : client_sdk_tv_get_current_layout(login, "D", 1, infos, &size);
      EXPECT_EQ(got, r.result);
      // *size is both input and output: a success overwrites it with the count, a failure leaves
      // the caller's value.
      EXPECT_EQ(size, r.result == 0 ? r.size : r.capacity);
      for (size_t i = 0; i < r.region_no.size(); i++) EXPECT_EQ(infos[i].region_no, r.region_no[i]) << i;
      EXPECT_EQ(infos[r.capacity > 5 ? 5 : r.capacity].region_no, 0);  // never past the capacity
    }
  }
}

TEST_F(TvWall, LayoutTakesTheFirstCompleteRegionOfItsNumber) {
  // Number 4 occurs three times here: incomplete, complete, complete again. The elements without a
  // region_no in front must not stop the search.
  tv.on_own("get_current_layout",
            layout_reply("4", "{},{\"left\":1}," + region(4, "\"left\":0.5,\"top\":0.25") + "," +
                                  region(4, "\"left\":0.6,\"top\":0.7,\"width\":0.8,\"height\":0.9") + "," +
                                  region(4, "\"left\":9,\"top\":9,\"width\":9,\"height\":9")));
  tvlayout_info info = {};
  int size = 1;
  ASSERT_EQ(client_sdk_tv_get_current_layout(login, "D", 1, &info, &size), 0);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(info.region_no, 4);
  // 0.6 comes from the second region 4. A 0.5 would mean the incomplete one was accepted, a 9 that
  // the search ran on past the first complete one.
  EXPECT_DOUBLE_EQ(info.left, 0.6);
  EXPECT_DOUBLE_EQ(info.top, 0.7);
  EXPECT_DOUBLE_EQ(info.width, 0.8);
  EXPECT_DOUBLE_EQ(info.height, 0.9);
  // Only incomplete elements: what they gave stays written.
  tv.on_own("get_current_layout", layout_reply("4", region(4, "\"left\":0.5,\"top\":0.25")));
  // Cleared because the width of 0 expected below has to come from here and not from the call
  // before.
  info = {};
  ASSERT_EQ(client_sdk_tv_get_current_layout(login, "D", 1, &info, &size), 0);
  EXPECT_EQ(info.region_no, 4);
  EXPECT_DOUBLE_EQ(info.left, 0.5);
  EXPECT_DOUBLE_EQ(info.top, 0.25);
  EXPECT_DOUBLE_EQ(info.width, 0);
  // The array is checked only once the reply is there.
  size_t before = sim.commands().size();
  EXPECT_EQ(client_sdk_tv_get_current_layout(login, "D", 1, nullptr, &size), -1);
  EXPECT_EQ(sim.commands().size(), before + 1);
}

// The texts go in without escaping, so they must not contain quotes or backslashes.
std::string templ(const std::string &caption, const std::string &description) {
  return "{\"caption\":\"" + caption + "\",\"description\":\"" + description + "\"}";
}

// A template that is skipped takes neither a slot nor a place in the count, so a too long caption
// followed by "b" still fits a capacity of 1. Three templates that do fit, against a capacity of
// 2, fail the call with QK_ERROR_PARAM.
TEST_F(TvWall, TemplateListSkipsTextsThatDoNotFitAndKeepsToTheCapacity) {
  // Each is one character over the limit: the row with 59 and 119 characters is accepted.
  std::string c60(60, 'c'), d120(120, 'd');
  struct Row {
    const char *what;
    std::string list;
    int capacity;
    int result;
    int size;
    // 0x5A5A is the marker set before the call, so finding it again means that the call left the
    // error code alone.
    int code;
  } rows[] = {
      {"caption of 60 skipped", templ(c60, "x") + "," + templ("ok", "fine"), 4, 0, 1, 0x5A5A},
      {"description of 120 skipped", templ("a", d120) + "," + templ("ok", "fine"), 4, 0, 1, 0x5A5A},
      {"missing description skipped", "{\"caption\":\"a\"}," + templ("ok", "fine"), 4, 0, 1, 0x5A5A},
      {"longest that fit", templ(std::string(59, 'c'), std::string(119, 'd')), 1, 0, 1, 0x5A5A},
      {"more than the capacity", templ("a", "1") + "," + templ("b", "2") + "," + templ("c", "3"), 2, -1, 2,
       QK_ERROR_PARAM},
      {"skipped ones do not count", templ(c60, "1") + "," + templ("b", "2"), 1, 0, 1, 0x5A5A},
      {"empty list", "", 0, 0, 0, 0x5A5A},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    tv.on_tv("get_templates", "{\"ret\":0,\"templates\":[" + r.list + "]}");
    // The largest capacity is 4, so list[r.capacity] is inside the array for each row.
    tv_template_info list[5];
    memset(list, 0, sizeof list);
    int size = r.capacity;
    client_set_error(0x5A5A);
    EXPECT_EQ(client_sdk_tv_get_templates(login, "D", 0, list, &size), r.result);
    EXPECT_EQ(size, r.size);
    EXPECT_EQ(client_sdk_get_last_error(), r.code);
    EXPECT_STREQ(list[r.capacity].caption, "");  // nothing past the capacity
    // Picks the three rows where a skipped template stands before "ok". Finding "ok" in entry 0
    // shows that skipping leaves no gap.
    if (r.result == 0 && r.size == 1 && r.capacity > 1) {
      EXPECT_STREQ(list[0].caption, "ok");
      EXPECT_STREQ(list[0].description, "fine");
    }
  }
  for (const char *reply : {"{\"ret\":1,\"templates\":[]}", "{\"ret\":0,\"templates\":{}}", "x"}) {
    SCOPED_TRACE(reply);
    tv.on_tv("get_templates", reply);
    tv_template_info list[1];
    int size = 1;
    EXPECT_EQ(client_sdk_tv_get_templates(login, "D", 0, list, &size), -1);
    EXPECT_EQ(size, 1);
  }
  tv_template_info one[1];
  int negative = -1;
  size_t before = sim.commands().size();
  // The count of commands is compared after both calls, so a negative capacity must be refused
  // before anything is sent in either.
  EXPECT_EQ(client_sdk_tv_get_templates(login, "D", 0, one, &negative), -1);
  EXPECT_EQ(client_sdk_tv_get_templates(login, "D", -1, one, &negative), -1);
  EXPECT_EQ(sim.commands().size(), before);
}

// A ret of 0 or more is the region number itself, and a negative one is a failure. A missing
// docoder_id leaves the caller's text alone, while a missing decoder_out sets out to -1. When the
// call fails, as with the overlong id, none of the three outputs changes.
TEST_F(TvWall, RegionLookups) {
  struct Row {
    const char *reply;
    int result;
    const char *decoder;  // after the call
    int out;
    int region;
  } rows[] = {
      {"{\"ret\":2,\"decoder_out\":1}", 0, "keep", 1, 2},
      {"{\"ret\":0,\"docoder_id\":\"dec-7\"}", 0, "dec-7", -1, 0},
      {"{\"ret\":-3,\"docoder_id\":\"dec-7\",\"decoder_out\":1}", -1, "keep", 99, 99},
      {"{\"ret\":1,\"docoder_id\":\"0123456789012345678901234567890123456789012345678901234567890\"}", -1, "keep", 99,
       99},
      {"[", -1, "keep", 99, 99},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.reply);
    tv.on_own("get_region", r.reply);
    // "keep" and 99 occur in no reply, so they show which outputs the call wrote.
    char decoder[TV_REGION_DECODER_ID_LEN] = "keep";
    int out = 99, reg = 99;
    EXPECT_EQ(client_sdk_tv_get_region_by_tvch(login, 5, decoder, &out, &reg), r.result);
    EXPECT_STREQ(decoder, r.decoder);
    EXPECT_EQ(out, r.out);
    EXPECT_EQ(reg, r.region);
  }
  char decoder[TV_REGION_DECODER_ID_LEN];
  int out, reg;
  EXPECT_EQ(client_sdk_tv_get_region_by_tvch(login, -1, decoder, &out, &reg), -1);
  tv.on_own("get_tvch", "{\"ret\":12}");
  // The reply's ret is handed back as the channel, and a reply without ret gives -1.
  EXPECT_EQ(client_sdk_tv_get_tvch_by_region(login, "D", 1, 2), 12);
  tv.on_own("get_tvch", "{}");
  EXPECT_EQ(client_sdk_tv_get_tvch_by_region(login, "D", 1, 2), -1);
  EXPECT_EQ(client_sdk_tv_get_tvch_by_region(login, nullptr, 1, 2), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  tv.on_own("close_region", "{\"ret\":4}");
  EXPECT_EQ(client_sdk_tv_close_region(login, "D", 1), 4);
  EXPECT_EQ(client_sdk_tv_close_region(login, nullptr, 1), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
}

TEST_F(TvWall, ApplyTemplateWaitsFourTimesForItselfOnly) {
  // A reply 2.5 waits late: margins of 1.5 waits on either side.
  client_sdk_set_conn_time(500);
  // Four waits of 500 make 2000, so a reply after 1250 is in time for apply_template, but too late
  // for delete_template with its single wait of 500.
  tv.on_own("apply_template", "{\"ret\":0}", 1250);
  tv.on_own("delete_template", "{\"ret\":0}", 1250);
  EXPECT_EQ(client_sdk_tv_apply_template(login, "D", 1, "C"), 0);
  // The longer wait must not leak into the shared setting, either after a success or after the
  // timeout further down.
  EXPECT_EQ(client_wait_time(), 500);
  EXPECT_EQ(client_sdk_tv_delete_template(login, "D", 1, "C"), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  // With a delay of -1 no reply comes, so this call runs into its own timeout.
  tv.on_own("apply_template", "", -1);
  EXPECT_EQ(client_sdk_tv_apply_template(login, "D", 1, "C"), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
  EXPECT_EQ(client_wait_time(), 500);
  tv.on_own("apply_template", "{\"ret\":3}");
  EXPECT_EQ(client_sdk_tv_apply_template(login, "D", 1, "C"), 3);
  EXPECT_EQ(client_sdk_tv_apply_template(login, "D", 1, nullptr), -1);
}

}  // namespace
