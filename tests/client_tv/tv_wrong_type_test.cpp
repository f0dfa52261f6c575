// Replies whose members have another type than their fields: each is a
// failed reply with the call's usual result, never a value read from the
// member's JSON text ("sequence":[1,2] as region 0, a dev_id object as the
// text "{ "x": 1 }", "ret":"0" as 0). Each reader has a row that passes, so
// that the failing rows fail for their type alone.
#include <string.h>

#include <functional>

#include "client_internal.h"
#include "tv_fixture.h"

namespace {

// The arguments are raw JSON, so the caller decides the type: 1 gives a number, "\"1\"" a text and
// {} an object. Other test files have a helper of this name that takes an int; the unnamed
// namespaces keep them apart.
std::string region(const std::string &no, const std::string &left = "0.1") {
  return "{\"region_no\":" + no + ",\"left\":" + left + ",\"top\":0.2,\"width\":0.3,\"height\":0.4}";
}

// Unlike layout_reply, this adds no quotes around the sequence. A row that wants a valid one has
// to pass them along, as in "\"2,1\"".
std::string layout(const std::string &ret, const std::string &regions, const std::string &sequence) {
  return "{\"ret\":" + ret + ",\"layout\":[" + regions + "],\"sequence\":" + sequence + "}";
}

// The defaults have the right types, so a row replaces just the member it is about and can fail
// for nothing else.
std::string cam(const std::string &dev_id, const std::string &dev_ch = "2", const std::string &tv_ch = "11") {
  return "{\"dev_id\":" + dev_id + ",\"dev_sup_id\":\"sup\",\"dev_ch\":" + dev_ch + ",\"tv_ch\":" + tv_ch + "}";
}

// Ties a command to a probe that calls the matching export, so one loop can run rows for exports
// with different arguments and different success values.
struct Reader {
  const char *own_cmd;  // the command the login's own module answers
  // Calls the export; true when it reported success. Outputs the caller
  // gave stay as they were on failure.
  std::function<bool(handle_qk)> call;
};

// On failure the array must be untouched. Filling it with 0x11 bytes makes region_no read
// 0x11111111, which no reply here contains, so even a written 0 would show.
bool current_layout(handle_qk login) {
  tvlayout_info infos[4];
  memset(infos, 0x11, sizeof infos);
  int size = 4;
  bool ok = client_sdk_tv_get_current_layout(login, "D", 1, infos, &size) == 0;
  if (!ok) {
    EXPECT_EQ(size, 4);
    EXPECT_EQ(infos[0].region_no, 0x11111111);
  }
  return ok;
}

// Success is 1 here, not 0. The failing rows hold a single camera, so the broken one is the first,
// and nothing of it may reach entry 0.
bool cameras(handle_qk login) {
  tv_cam_info infos[2];
  memset(infos, 0, sizeof infos);
  int count = 2;
  bool ok = client_sdk_get_tv_cam(login, infos, &count) == 1;
  if (!ok) {
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(infos[0].dev_id, "");
  }
  return ok;
}

// The id must still be "keep" when only decoder_out has the wrong type. A good docoder_id may
// therefore not be copied before the other members have been checked.
bool region_by_tvch(handle_qk login) {
  char decoder[TV_REGION_DECODER_ID_LEN] = "keep";
  int out = 99, reg = 99;
  bool ok = client_sdk_tv_get_region_by_tvch(login, 5, decoder, &out, &reg) == 0;
  if (!ok) {
    EXPECT_STREQ(decoder, "keep");
    EXPECT_EQ(out, 99);
  }
  return ok;
}

// Only the return value counts here, since this export fills in decoder_id even when the reply
// fails.
bool decoder_version(handle_qk login) {
  decoder_version_info v;
  memset(&v, 0, sizeof v);
  return client_sdk_tv_get_decoder_version(login, "dec-1", &v) == 0;
}

// Any ret other than 0 gives false as well, so the rows use values that a loose conversion would
// turn into 0, such as "0", [] and null.
bool close_region(handle_qk login) {
  return client_sdk_tv_close_region(login, "D", 1) == 0;
}

// The wrong values are chosen so that a careless reading would succeed. 4294967297 is 2^32 + 1 and
// would become region 1 if cut to 32 bits; 4294967307 would become 11, the usual tv_ch. "1a"
// starts with a valid number, and 0.0 equals 0. An element that is no object fails the layout even
// with a good region 1 behind it, whereas an incomplete object is merely passed over.
TEST_F(TvWall, WrongTypedMembersFailTheReply) {
  // The readers are named objects because the rows keep references to them, so they have to
  // outlive the table.
  const Reader layout_reader{"get_current_layout", current_layout};
  const Reader camera_reader{"get_all_tv_cam", cameras};
  const Reader region_reader{"get_region", region_by_tvch};
  const Reader version_reader{"get_decoder_version", decoder_version};
  const Reader ret_reader{"close_region", close_region};
  struct Row {
    const char *what;
    const Reader &reader;
    std::string reply;
    // Whether the probe should report success, not the raw return value, which differs between the
    // exports.
    bool ok;
  } rows[] = {
      {"layout", layout_reader, layout("0", region("1") + "," + region("2"), "\"2,1\""), true},
      {"layout: sequence an array", layout_reader, layout("0", region("1") + "," + region("2"), "[1,2]"), false},
      {"layout: sequence a number", layout_reader, layout("0", region("1"), "1"), false},
      {"layout: sequence piece not a number", layout_reader, layout("0", region("1"), "\"1,x\""), false},
      {"layout: sequence piece partly a number", layout_reader, layout("0", region("1"), "\"1a\""), false},
      {"layout: sequence piece beyond int", layout_reader, layout("0", region("1"), "\"4294967297\""), false},
      {"layout: ret a text", layout_reader, layout("\"0\"", region("1"), "\"1\""), false},
      {"layout: ret an array", layout_reader, layout("[0]", region("1"), "\"1\""), false},
      {"layout: ret a boolean", layout_reader, layout("false", region("1"), "\"1\""), false},
      {"layout: ret a fraction", layout_reader, layout("0.0", region("1"), "\"1\""), false},
      {"layout: region_no a text", layout_reader, layout("0", region("\"1\""), "\"1\""), false},
      {"layout: region_no an object", layout_reader, layout("0", region("{}"), "\"1\""), false},
      {"layout: a coordinate a text", layout_reader, layout("0", region("1", "\"0.1\""), "\"1\""), false},
      {"layout: a coordinate an array", layout_reader, layout("0", region("1", "[0.1]"), "\"1\""), false},
      {"layout: an element a number", layout_reader, layout("0", "7," + region("1"), "\"1\""), false},
      {"cameras", camera_reader, "{\"ret\":0,\"param\":[" + cam("\"c0\"") + "]}", true},
      {"cameras: dev_id an object", camera_reader, "{\"ret\":0,\"param\":[" + cam("{\"x\":1}") + "]}", false},
      {"cameras: dev_id an array", camera_reader, "{\"ret\":0,\"param\":[" + cam("[\"c0\"]") + "]}", false},
      {"cameras: dev_id a number", camera_reader, "{\"ret\":0,\"param\":[" + cam("5") + "]}", false},
      {"cameras: dev_id a boolean", camera_reader, "{\"ret\":0,\"param\":[" + cam("true") + "]}", false},
      {"cameras: dev_ch a text", camera_reader, "{\"ret\":0,\"param\":[" + cam("\"c0\"", "\"2\"") + "]}", false},
      {"cameras: tv_ch a fraction", camera_reader, "{\"ret\":0,\"param\":[" + cam("\"c0\"", "2", "1.5") + "]}", false},
      {"cameras: tv_ch beyond int", camera_reader, "{\"ret\":0,\"param\":[" + cam("\"c0\"", "2", "4294967307") + "]}",
       false},
      {"cameras: ret a text", camera_reader, "{\"ret\":\"0\",\"param\":[" + cam("\"c0\"") + "]}", false},
      {"cameras: an element a text", camera_reader, "{\"ret\":0,\"param\":[\"c0\"]}", false},
      {"region", region_reader, "{\"ret\":2,\"docoder_id\":\"dec-7\",\"decoder_out\":1}", true},
      {"region: docoder_id an array", region_reader, "{\"ret\":2,\"docoder_id\":[\"dec-7\"],\"decoder_out\":1}", false},
      {"region: decoder_out a text", region_reader, "{\"ret\":2,\"docoder_id\":\"dec-7\",\"decoder_out\":\"1\"}",
       false},
      {"region: ret a text", region_reader, "{\"ret\":\"2\",\"docoder_id\":\"dec-7\",\"decoder_out\":1}", false},
      {"version", version_reader, "{\"ret\":0,\"version\":\"v1\"}", true},
      {"version: an object", version_reader, "{\"ret\":0,\"version\":{\"v\":1}}", false},
      {"version: ret a text", version_reader, "{\"ret\":\"0\",\"version\":\"v1\"}", false},
      {"ret", ret_reader, "{\"ret\":0}", true},
      {"ret: a text", ret_reader, "{\"ret\":\"0\"}", false},
      {"ret: an empty array", ret_reader, "{\"ret\":[]}", false},
      {"ret: null", ret_reader, "{\"ret\":null}", false},
  };
  for (const Row &r : rows) {
    // Includes the reply, because many rows differ only in a pair of quotes or brackets.
    SCOPED_TRACE(std::string(r.what) + ": " + r.reply);
    tv.on_own(r.reader.own_cmd, r.reply);
    // On a failed reply the probe also runs its own checks on the outputs, so a row can fail here
    // even when the result matches.
    EXPECT_EQ(r.reader.call(login), r.ok);
  }
}

// The template list skips a template whose texts do not fit, but a text of
// another type fails the list.
TEST_F(TvWall, TemplateListFailsOnAWrongTypedText) {
  // Each template has one wrong text and one good one. Both members are present, since a missing
  // one would only get the template skipped.
  for (const char *t : {"{\"caption\":5,\"description\":\"d\"}", "{\"caption\":\"c\",\"description\":[\"d\"]}",
                        "{\"caption\":{},\"description\":\"d\"}"}) {
    SCOPED_TRACE(t);
    tv.on_tv("get_templates", std::string("{\"ret\":0,\"templates\":[") + t + "]}");
    tv_template_info list[2];
    // There is room for two and the reply holds one, so the capacity cannot be what makes the call
    // return -1.
    int size = 2;
    EXPECT_EQ(client_sdk_tv_get_templates(login, "D", 0, list, &size), -1);
  }
}

}  // namespace
