// Replies and refusals of the TV-wall commands: range checks before any
// send, the reply tables of snapshots, cameras, versions and styles, and
// the commands that go through the buffer transfer.
#include <string.h>

#include <functional>

#include "cfgsdk.h"
#include "client_internal.h"
#include "tv_fixture.h"

namespace {

// Set before a call and compared afterwards. It only works as long as no call in these tables
// reports this value itself.
const int k_untouched = 0x5A5A;

struct CheckRow {
  const char *what;
  // The login is handed in by run_checks, but a row may ignore it and use a handle of its own,
  // such as -1 or 0x7777.
  std::function<int(handle_qk)> call;
  int result;
  int code;  // k_untouched: the error code is left alone
  bool sent;
};

// Each row is measured against its own starting count and its own fresh marker, so the rows do not
// depend on each other's order. The login is passed separately because this is a free function
// outside the fixture.
void run_checks(TvWall *t, handle_qk login, const std::vector<CheckRow> &rows) {
  for (const CheckRow &r : rows) {
    SCOPED_TRACE(r.what);
    size_t before = t->command_count();
    client_set_error(k_untouched);
    EXPECT_EQ(r.call(login), r.result);
    EXPECT_EQ(client_sdk_get_last_error(), r.code);
    if (r.sent) {
      // Waits for the count to reach one more than before, instead of reading it once right after
      // the call.
      EXPECT_TRUE(t->wait_commands(before + 1));
    } else {
      EXPECT_EQ(t->command_count(), before);
    }
  }
}

// The refusals come in two kinds, and callers can tell them apart only by the error code: some set
// QK_ERROR_PARAM or QK_ERROR_BAD_HANDLE, others return 0 or -1 and leave the old code standing.
// The quality rows fix both ends of the range, with 1 and 100 sent and 0 and 101 refused.
TEST_F(TvWall, RangesAndMissingArgumentsAreRefusedBeforeAnySend) {
  static tv_ptz_cmd ptz{};
  static decoder_version_info v;
  // Static so that the lambdas in the table can name it without a capture. The same goes for zero,
  // which is the count passed in.
  static tv_cam_info cams[1];
  static int zero = 0;
  std::string id64(64, 'd');
  run_checks(
      this, login,
      {
          {"snapshot ch -1 before quality", [](handle_qk l) { return client_sdk_tv_snapshot(l, "S", "H", -1, 0); }, 0,
           QK_ERROR_PARAM, false},
          {"snapshot quality 0", [](handle_qk l) { return client_sdk_tv_snapshot(l, "S", "H", 0, 0); }, 0,
           QK_ERROR_PARAM, false},
          {"snapshot quality 101", [](handle_qk l) { return client_sdk_tv_snapshot(l, "S", "H", 0, 101); }, 0,
           QK_ERROR_PARAM, false},
          {"snapshot quality 1", [](handle_qk l) { return client_sdk_tv_snapshot(l, "S", "H", 0, 1); }, 1, k_untouched,
           true},
          {"snapshot quality 100", [](handle_qk l) { return client_sdk_tv_snapshot(l, "S", "H", 0, 100); }, 1,
           k_untouched, true},
          {"record type 0", [](handle_qk l) { return client_sdk_tv_start_remote_record(l, "H", "S", 0, 0, 0); }, 0,
           QK_ERROR_PARAM, false},
          {"record type 4", [](handle_qk l) { return client_sdk_tv_start_remote_record(l, "H", "S", 0, 4, 0); }, 0,
           QK_ERROR_PARAM, false},
          {"record action -1", [](handle_qk l) { return client_sdk_tv_start_remote_record(l, "H", "S", 0, 1, -1); }, 0,
           QK_ERROR_PARAM, false},
          {"record action 3", [](handle_qk l) { return client_sdk_tv_start_remote_record(l, "H", "S", 0, 3, 3); }, 0,
           QK_ERROR_PARAM, false},
          {"snapshot login -1", [](handle_qk) { return client_sdk_tv_snapshot(-1, "S", "H", 0, 50); }, 0,
           QK_ERROR_BAD_HANDLE, false},
          {"start_video host NULL", [](handle_qk l) { return client_sdk_tv_start_video(l, nullptr, "S", 0, 0, 0, 0); },
           0, k_untouched, false},
          {"start_switch NULL", [](handle_qk l) { return client_sdk_tv_start_switch(l, nullptr, 0, 0); }, 0,
           k_untouched, false},
          {"ptz cmd NULL", [](handle_qk l) { return client_sdk_tv_ptz_control(l, "H", "S", 0, 0, nullptr); }, 0,
           QK_ERROR_PARAM, false},
          {"ptz_ex cmd NULL", [](handle_qk l) { return client_sdk_tv_ptz_control_ex(l, "H", "S", 0, 0, nullptr, 1); },
           0, QK_ERROR_PARAM, false},
          {"nettalk NULL", [](handle_qk l) { return client_sdk_tv_start_nettalk(l, 0, nullptr); }, 0, k_untouched,
           false},
          {"direct view NULL", [](handle_qk l) { return client_sdk_tv_start_direct_video(l, 0, nullptr); }, 0,
           k_untouched, false},
          {"macro NULL", [](handle_qk l) { return client_sdk_tv_macro_control(l, nullptr, 0, 0, 0, 0); }, 0,
           k_untouched, false},
          {"restart app -1", [](handle_qk) { return client_sdk_decoder_restart_app(-1); }, 0, k_untouched, false},
          {"shutdown NULL", [](handle_qk l) { return client_sdk_decoder_shutdown_dev(l, nullptr); }, 0, k_untouched,
           false},
          {"told on a guessed login", [](handle_qk) { return client_sdk_tv_stop_video(0x7777, 1, 0); }, 0, k_untouched,
           false},
          {"background NULL file",
           [](handle_qk l) { return client_sdk_decoder_set_background(l, 0, nullptr, 0, 0, 0, 0); }, 0, k_untouched,
           false},
          {"tv cam count 0", [](handle_qk l) { return client_sdk_get_tv_cam(l, cams, &zero); }, 0, QK_ERROR_PARAM,
           false},
          {"playback -1", [](handle_qk) { return client_sdk_tv_playback_control(-1, 0, 0, 0); }, 0, k_untouched, false},
          {"playback info NULL", [](handle_qk l) { return client_sdk_tv_playback3_by_file_ex(l, nullptr, 0); }, 0,
           k_untouched, false},
          {"version NULL", [](handle_qk l) { return client_sdk_tv_get_decoder_version(l, "D", nullptr); }, -1,
           k_untouched, false},
      });
  // A decoder id that does not fit the record is refused before anything
  // is written or sent.
  memset(&v, 0x41, sizeof v);
  // Taken once and compared again at the end of the test, so the two overlong texts further down
  // are covered by it as well.
  size_t before = sim.commands().size();
  EXPECT_EQ(client_sdk_tv_get_decoder_version(login, id64.c_str(), &v), -1);
  EXPECT_EQ(sim.commands().size(), before);
  // 'A' is the 0x41 the record was filled with, so the refused call has not touched the id field.
  EXPECT_EQ(v.decoder_id[0], 'A');
  // A text that does not fit a command.
  std::string huge(70000, 'x');
  client_set_error(k_untouched);
  // Both calls refuse the 70000 characters with 0, but only start_switch reports why, with
  // QK_ERROR_MEM_OUT. The background call leaves the marker in place.
  EXPECT_EQ(client_sdk_tv_start_switch(login, huge.c_str(), 1, 0), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
  client_set_error(k_untouched);
  EXPECT_EQ(client_sdk_decoder_set_background(login, 0, huge.c_str(), 0, 0, 0, 0), 0);
  EXPECT_EQ(client_sdk_get_last_error(), k_untouched);
  EXPECT_EQ(sim.commands().size(), before);
  (void)ptz;
}

// The result member has to be there and the whole reply has to parse: {} fails, and so does a
// valid object with text behind it. A result of 3 counts as success just like 0. The exports turn
// this into 1 or 0.
TEST_F(TvWall, SnapshotAndRecordSucceedOnAnyResultButMinusOne) {
  struct Row {
    const char *reply;
    int result;
  } rows[] = {
      {"{\"result\":0}", 1}, {"{\"result\":3}", 1},          {"{\"result\":-1}", 0}, {"{}", 0},
      {"not json", 0},       {"{\"result\":0} trailing", 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.reply);
    tv.on_tv("snapshot", r.reply);
    tv.on_tv("remote_record", r.reply);
    EXPECT_EQ(client_sdk_tv_snapshot(login, "S", "H", 1, 50), r.result);
    EXPECT_EQ(client_sdk_tv_start_remote_record(login, "H", "S", 1, 1, 1), r.result);
  }
  // Shortened because the next snapshot gets no reply and has to sit out the whole wait.
  client_sdk_set_conn_time(100);
  tv.on_tv("snapshot", "", -1);
  EXPECT_EQ(client_sdk_tv_snapshot(login, "S", "H", 1, 50), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
}

// The two exports judge the same ret differently. With 5 the display style succeeds, since only -1
// or a missing ret fails it, while the background accepts nothing but 0.
TEST_F(TvWall, StylesVersionsAndBackgrounds) {
  struct Row {
    const char *reply;
    int style;       // display_style_ex2
    int background;  // set_background
  } rows[] = {
      {"{\"ret\":0}", 1, 1}, {"{\"ret\":5}", 1, 0}, {"{\"ret\":-1}", 0, 0}, {"{}", 0, 0}, {"[", 0, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.reply);
    tv.on_own("", r.reply);
    EXPECT_EQ(client_sdk_tv_display_style_ex2(login, 1, 2, 0), r.style);
    EXPECT_EQ(client_sdk_decoder_set_background(login, 1, "f", 0, 0, 1, 1), r.background);
  }
  // 60 characters is the longest version that fits. The second row adds one more and turns the
  // reply into a failure, not into a shortened text.
  std::string v60(60, 'v');
  struct VersionRow {
    std::string reply;
    int result;
  } versions[] = {
      {"{\"ret\":0,\"version\":\"" + v60 + "\"}", 0},
      {"{\"ret\":0,\"version\":\"" + v60 + "v\"}", -1},
      {"{\"ret\":1,\"version\":\"1.0\"}", -1},
      {"{\"ret\":0}", -1},
  };
  for (const VersionRow &r : versions) {
    SCOPED_TRACE(r.reply);
    tv.on_own("get_decoder_version", r.reply);
    decoder_version_info v;
    // Zeroed so that the empty version expected after a failure proves that nothing was copied.
    memset(&v, 0, sizeof v);
    EXPECT_EQ(client_sdk_tv_get_decoder_version(login, "dec-1", &v), r.result);
    // The id is filled in for failed replies too, so a caller cannot take a set decoder_id as a
    // sign of success.
    EXPECT_STREQ(v.decoder_id, "dec-1");
    if (r.result == 0) {
      EXPECT_EQ(std::string(v.version), v60);
    } else {
      EXPECT_STREQ(v.version, "");
    }
  }
}

// A negative tv_ch leaves the member out altogether, which is how a row gets an incomplete camera.
std::string cam(const std::string &id, int tv_ch) {
  std::string s = "{\"dev_id\":\"" + id + "\",\"dev_sup_id\":\"sup\",\"dev_ch\":2";
  if (tv_ch >= 0) s += ",\"tv_ch\":" + std::to_string(tv_ch);
  return s + "}";
}

// More cameras than the capacity is a success here, unlike the template list, where it is an
// error. Five cameras with room for 2 give 1 and a count of 2.
TEST_F(TvWall, CamerasFillUpToTheCapacityAndFailOnAnIncompleteOne) {
  tv.on_own("get_all_tv_cam", "{\"ret\":0,\"param\":[" + cam("c0", 10) + "," + cam("c1", 11) + "," + cam("c2", 12) +
                                  "," + cam("c3", 13) + "," + cam("c4", 14) + "]}");
  tv_cam_info infos[5];
  memset(infos, 0, sizeof infos);
  int count = 2;
  ASSERT_EQ(client_sdk_get_tv_cam(login, infos, &count), 1);
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(infos[1].dev_id, "c1");
  EXPECT_STREQ(infos[1].dev_sup_id, "sup");
  EXPECT_EQ(infos[1].dev_ch, 2);
  EXPECT_EQ(infos[1].tv_ch, 11);
  // The reply has no such member, so the client has to add this value itself.
  EXPECT_STREQ(infos[1].login_dev_id, "svc-1");
  // The third entry would hold "c2" if the capacity of 2 were overrun.
  EXPECT_STREQ(infos[2].dev_id, "");

  // A bad third camera fails the call, but the two before it are already in the caller's array and
  // stay there. Only the return value tells, because count keeps the 5 passed in.
  struct Row {
    const char *what;
    std::string list;
  } rows[] = {
      {"third lacks tv_ch", cam("c0", 10) + "," + cam("c1", 11) + "," + cam("c2", -1)},
      {"third id of 60 characters", cam("c0", 10) + "," + cam("c1", 11) + "," + cam(std::string(60, 'x'), 12)},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    // Clears what the earlier calls wrote, otherwise an old "c1" could satisfy the check below.
    memset(infos, 0, sizeof infos);
    tv.on_own("get_all_tv_cam", "{\"ret\":0,\"param\":[" + r.list + "]}");
    // Set again before each call, because a success replaces the capacity with the number of
    // cameras.
    count = 5;
    EXPECT_EQ(client_sdk_get_tv_cam(login, infos, &count), 0);
    EXPECT_EQ(count, 5);
    EXPECT_STREQ(infos[1].dev_id, "c1");
    EXPECT_STREQ(infos[2].dev_id, "");
  }
  for (const char *reply : {"{\"ret\":1,\"param\":[]}", "{\"ret\":0,\"param\":{}}", "{\"ret\":0}"}) {
    SCOPED_TRACE(reply);
    tv.on_own("get_all_tv_cam", reply);
    count = 5;
    EXPECT_EQ(client_sdk_get_tv_cam(login, infos, &count), 0);
  }
  // A 59-character id is the longest that fits.
  tv.on_own("get_all_tv_cam", "{\"ret\":0,\"param\":[" + cam(std::string(59, 'y'), 1) + "]}");
  count = 5;
  EXPECT_EQ(client_sdk_get_tv_cam(login, infos, &count), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(std::string(infos[0].dev_id), std::string(59, 'y'));
}

// Through the buffer transfer to the TV service.
TEST_F(TvWall, ReloadConfigTakesTheServicesRetAsTheErrorCode) {
  // A ret of 7 gives result 0 with error code 7, and a missing ret counts as -1. A reply that does
  // not parse has no ret to pass on, so the marker stays.
  struct Row {
    const char *reply;
    int result;
    int code;
  } rows[] = {{"{\"ret\":0}", 1, k_untouched}, {"{\"ret\":7}", 0, 7}, {"{}", 0, -1}, {"nope", 0, k_untouched}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.reply);
    tv.on_transfer("reload_config", r.reply);
    client_set_error(k_untouched);
    EXPECT_EQ(client_sdk_cfg_tv_reload_config(login), r.result);
    EXPECT_EQ(client_sdk_get_last_error(), r.code);
  }
  auto t = tv.transfers();
  // back() on an empty vector is undefined, so the test has to stop here if nothing was
  // transferred.
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back().module, 134);
  EXPECT_EQ(t.back().body, WIRE("{\"cmd\":\"reload_config\",\"param\":{}}"));
}

TEST_F(TvWall, SaveTemplateSendsTheCodecsCommand) {
  tv_template_info tmpl = {"C1", "D1"};
  tvlayout_info regions[2] = {{1, 0, 0, 0.5, 0.5}, {2, 0.5, 0.5, 0.5, 0.5}};
  // A region count of 0 is refused with -1, and the check below shows that no transfer was
  // started.
  EXPECT_EQ(client_sdk_tv_save_template(login, "dec", 1, &tmpl, regions, 0), -1);
  EXPECT_TRUE(tv.transfers().empty());
  tv.on_transfer("save_template", "{\"ret\":0}");
  EXPECT_EQ(client_sdk_tv_save_template(login, "dec", 1, &tmpl, regions, 2), 0);
  auto t = tv.transfers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].module, 134);
  // Parsed and printed again so that spacing in the body does not matter. The order of the members
  // still does.
  json_object *sent = json_tokener_parse(t[0].body.c_str());
  ASSERT_NE(sent, nullptr);
  // The expected text comes from the codec itself, so this test covers the sending and not the
  // format the codec chooses.
  json_object *expect = json_create_save_template("dec", 1, &tmpl, regions, 2);
  EXPECT_STREQ(json_object_to_json_string_ext(sent, JSON_C_TO_STRING_PLAIN),
               json_object_to_json_string_ext(expect, JSON_C_TO_STRING_PLAIN));
  // Each object holds one reference owned by this test, the parsed one as well as the created one.
  json_object_put(sent);
  json_object_put(expect);
  tv.on_transfer("save_template", "{\"ret\":2}");
  // A nonzero ret becomes -1 here and is not handed through as close_region does.
  EXPECT_EQ(client_sdk_tv_save_template(login, "dec", 1, &tmpl, regions, 2), -1);
}

}  // namespace
