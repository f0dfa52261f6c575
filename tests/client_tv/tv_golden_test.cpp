// TV-wall command texts byte for byte: every export's text, destination
// module, session and reply flag. Printed texts are compared whole; texts
// built with json-c are compared parsed, in the order of their keys.
#include <string.h>

#include <functional>

#include "tv_fixture.h"

namespace {

// Tells how a command must look on arrival. A told row expects session 0 and no reply flag; a
// waited row expects a nonzero session with the reply flag set. EveryExportSendsItsText branches
// on this value, so a row marked wrongly fails on both checks.
enum Way { told, waited };

// One call and all that is expected of it: the return value, the destination module, the way it is
// sent and the text. Rows are brace-initialised by position, so a new field belongs at the end
// with a default, or the rows of golden_rows() shift.
struct GoldenRow {
  const char *what;
  // Takes the login as an argument because the table is built by a free function, which cannot see
  // the fixture's login member.
  std::function<int(handle_qk)> call;
  // Compared exactly, and it is not a success flag common to all rows: start_video expects 1,
  // close_region 0 and get_current_layout -1. A row expecting -1 must still put its command on the
  // wire.
  int result;
  int module;
  Way way;
  // A std::string, not a char pointer, because a printed row counts its terminating zero as a byte
  // to compare. Rows with json_c set leave the zero out, since plain() never returns one.
  std::string wire;  // printed: the bytes; json-c: the plain form
  // Stays false for rows that stop after the text, so those are compared byte for byte. Set it
  // only for a text whose spacing may vary.
  bool json_c = false;
};

// Fills the host block whose printed form is k_host_fields; change a value here and the same one
// must change there. The start_nettalk and start_direct_video rows both rest on the pair.
decoder_host_info host_info() {
  decoder_host_info h{};
  strcpy(h.ser_name, "rtsp://cam/1");
  strcpy(h.ser_ip, "10.0.0.9");
  strcpy(h.proxy, "px");
  // Large enough to show a sign mistake: read as a signed 8-bit number, 200 would print as -56,
  // and 255 below as -1. The port does the same for 16 bits, where 65000 would turn into -536.
  h.ch = 200;
  h.data_type = 255;
  h.net_mode = 1;
  h.use_dns = 0;
  h.port = 65000;
  // Negative on purpose of the check: the text must carry -2, where a 32-bit unsigned print would
  // give 4294967294.
  h.is_view = -2;
  strcpy(h.username, "u");
  // The quote inside the password must reach the wire with a backslash before it, which is why
  // k_host_fields spells it with an escaped backslash and an escaped quote.
  strcpy(h.password, "p\"w");
  h.hold_time = 30;
  strcpy(h.device_type, "dt");
  h.address = 250;
  return h;
}

// A bare run of members with no braces and no comma at either end, so each row adds its own around
// it. The order of the keys counts, because both rows using it are compared as bytes.
const char k_host_fields[] =
    "\"ser_name\":\"rtsp://cam/1\",\"ser_ip\":\"10.0.0.9\",\"proxy\":\"px\",\"ch\":200,\"data_type\":255,"
    "\"net_mode\":1,\"use_dns\":0,\"port\":65000,\"is_view\":-2,\"username\":\"u\",\"password\":\"p\\\"w\","
    "\"hold_time\":30,\"device_type\":\"dt\",\"address\":250";

// Builds the table afresh on each call, while the arguments its lambdas point to are statics
// shared between calls. The lambdas capture nothing and run after this function has returned, so
// whatever they name besides their parameter must have static storage; an automatic local would
// not compile there without a capture.
std::vector<GoldenRow> golden_rows() {
  static tv_ptz_cmd ptz = {4, 5, 1};
  static decoder_host_info host = host_info();
  // The 77 has no place in the expected text, while "enc" and 3 come out as the last two members.
  // The rtsp_url member carries the same string as ser_name.
  static decoder_view_info view = {77, host_info(), "enc", 3};
  static tv_cam_info cams[2];
  // Matches the length of cams and is passed by address along with it; keep the two equal when
  // resizing. The same holds for list with list_size and layout with layout_size.
  static int cam_count = 2;
  static decoder_version_info version;
  // The quote in the first string makes the save_screen_to_template row check escaping too.
  static tv_template_info tmpl = {"Cap\"1", "Desc"};
  static tv_template_info list[4];
  static int list_size = 4;
  // Used by both get_template_layout and get_current_layout. Nothing sets the array or layout_size
  // back between rows, so a change made by one call is what the next one starts from.
  static tvlayout_info layout[4];
  static int layout_size = 4;
  static char decoder[TV_REGION_DECODER_ID_LEN];
  static int out_no, region_no;
  // Some rows pin a conversion. The volume is cut to 16 bits: 65537 - 65536 leaves 1, and -1
  // becomes 65535. set_background prints its fractions with six decimals, 0.5 as 0.500000.
  // start_video_ex is passed a 99 that must not appear in its text. Module 134 is expected for
  // snapshot, remote_record and get_templates, and 128 for the rest.
  return {
      {"start_video_ex", [](handle_qk l) { return client_sdk_tv_start_video_ex(l, "H\"1", "S1", 2, 1, 5, 99, 3); }, 1,
       128, told,
       WIRE("{\"cmd\":\"start_video\",\"param\":{\"host_id\":\"H\\\"1\",\"sup_id\":\"S1\",\"ch\":2,\"data_type\":1,"
            "\"tv_ch\":5,\"play_type\":3}}")},
      {"start_video", [](handle_qk l) { return client_sdk_tv_start_video(l, "H", "S", 1, 0, 4, 0); }, 1, 128, told,
       WIRE("{\"cmd\":\"start_video\",\"param\":{\"host_id\":\"H\",\"sup_id\":\"S\",\"ch\":1,\"data_type\":0,"
            "\"tv_ch\":4,\"play_type\":0}}")},
      {"stop_video", [](handle_qk l) { return client_sdk_tv_stop_video(l, 7, 0); }, 1, 128, told,
       WIRE("{\"cmd\":\"stop_video\",\"param\":{\"tv_ch\":7}}")},
      {"start_switch", [](handle_qk l) { return client_sdk_tv_start_switch(l, "T1", 3, 0); }, 1, 128, told,
       WIRE("{\"cmd\":\"start_switch\",\"param\":{\"tv_ch\":3,\"template_id\":\"T1\"}}")},
      {"stop_switch", [](handle_qk l) { return client_sdk_tv_stop_switch(l, 3, 0); }, 1, 128, told,
       WIRE("{\"cmd\":\"stop_switch\",\"param\":{\"tv_ch\":3}}")},
      {"pause_switch", [](handle_qk l) { return client_sdk_tv_pause_switch(l, 3, 1, 0); }, 1, 128, told,
       WIRE("{\"cmd\":\"pause_switch\",\"param\":{\"tv_ch\":3,\"pause\":1}}")},
      {"ptz_control", [](handle_qk l) { return client_sdk_tv_ptz_control(l, "H", "S", 1, 2, &ptz); }, 1, 128, told,
       WIRE("{\"cmd\":\"ptz_control\",\"param\":{\"host_id\":\"H\",\"sup_id\":\"S\",\"ch\":1,\"out\":2,\"cmd\":4,"
            "\"param\":5,\"start\":1}}")},
      {"ptz_control_ex", [](handle_qk l) { return client_sdk_tv_ptz_control_ex(l, "H", "S", 1, 2, &ptz, 9); }, 1, 128,
       told,
       WIRE("{\"cmd\":\"ptz_control\",\"param\":{\"host_id\":\"H\",\"sup_id\":\"S\",\"ch\":1,\"out\":2,\"cmd\":4,"
            "\"param\":5,\"start\":1,\"right\":9}}")},
      {"display_style", [](handle_qk l) { return client_sdk_tv_display_style(l, "D1", 1, 2, 3); }, 1, 128, told,
       WIRE("{\"cmd\":\"display_style\",\"param\":{\"decoder_id\":\"D1\",\"out\":1,\"region\":2,\"style\":3}}")},
      {"restart_decoder_app", [](handle_qk l) { return client_sdk_tv_restart_decoder_app(l, 4); }, 1, 128, told,
       WIRE("{\"cmd\":\"decoderapp_restart\",\"param\":{\"tv_ch\":4}}")},
      {"restart_decoder_dev", [](handle_qk l) { return client_sdk_tv_restart_decoder_dev(l, 4); }, 1, 128, told,
       WIRE("{\"cmd\":\"decoderdev_restart\",\"param\":{\"tv_ch\":4}}")},
      {"open_sound", [](handle_qk l) { return client_sdk_tv_open_sound_decoder_dev(l, 4); }, 1, 128, told,
       WIRE("{\"cmd\":\"decoderdev_open_sound\",\"param\":{\"tv_ch\":4}}")},
      {"close_sound", [](handle_qk l) { return client_sdk_tv_close_sound_decoder_dev(l, 4); }, 1, 128, told,
       WIRE("{\"cmd\":\"decoderdev_close_sound\",\"param\":{\"tv_ch\":4}}")},
      {"volume 65537", [](handle_qk l) { return client_sdk_tv_volume(l, 1, 65537); }, 1, 128, told,
       WIRE("{\"cmd\":\"decoderdev_volume\",\"param\":{\"tv_ch\":1,\"volume\":1}}")},
      {"volume -1", [](handle_qk l) { return client_sdk_tv_volume(l, 1, -1); }, 1, 128, told,
       WIRE("{\"cmd\":\"decoderdev_volume\",\"param\":{\"tv_ch\":1,\"volume\":65535}}")},
      {"start_nettalk", [](handle_qk l) { return client_sdk_tv_start_nettalk(l, 2, &host); }, 1, 128, told,
       "{\"cmd\":\"decoderdev_start_nettalk\",\"param\":{\"tv_ch\":2," + std::string(k_host_fields) + "}}" + '\0'},
      {"stop_nettalk", [](handle_qk l) { return client_sdk_tv_stop_nettalk(l, 2); }, 1, 128, told,
       WIRE("{\"cmd\":\"decoderdev_stop_nettalk\",\"param\":{\"tv_ch\":2}}")},
      {"macro_control", [](handle_qk l) { return client_sdk_tv_macro_control(l, "H", 1, 2, 3, 4); }, 1, 128, told,
       WIRE("{\"cmd\":\"macro_control\",\"param\":{\"host_id\":\"H\",\"macro\":1,\"monitor\":2,\"camera\":3,"
            "\"cmd\":4}}")},
      {"start_direct_video", [](handle_qk l) { return client_sdk_tv_start_direct_video(l, 6, &view); }, 1, 128, told,
       "{\"cmd\":\"decoderdev_start_view\",\"param\":{\"rtsp_url\":\"rtsp://cam/1\",\"tv_ch\":6," +
           std::string(k_host_fields) + ",\"encypt_pwd\":\"enc\",\"dev_plat_type\":3}}" + '\0'},
      {"stop_direct_video", [](handle_qk l) { return client_sdk_tv_stop_direct_video(l, 6); }, 1, 128, told,
       WIRE("{\"cmd\":\"decoderdev_stop_view\",\"param\":{\"tv_ch\":6}}")},
      {"decoder_restart_app", [](handle_qk l) { return client_sdk_decoder_restart_app(l); }, 1, 128, told,
       WIRE("{\"cmd\":\"decoderapp_restart\",\"param\":{}}")},
      {"decoder_restart_dev", [](handle_qk l) { return client_sdk_decoder_restart_dev(l); }, 1, 128, told,
       WIRE("{\"cmd\":\"decoderdev_restart\",\"param\":{}}")},
      {"decoder_shutdown_dev", [](handle_qk l) { return client_sdk_decoder_shutdown_dev(l, "D<1>"); }, 1, 128, told,
       WIRE("{\"cmd\":\"decoderdev_shutdown\",\"param\":{\"decoder_id\":\"D<1>\"}}")},
      // Waited on the TV service; note the snapshot's sup_id comes first
      // among its arguments and second in its text.
      {"snapshot", [](handle_qk l) { return client_sdk_tv_snapshot(l, "S", "H", 1, 50); }, 1, 134, waited,
       WIRE("{\"cmd\":\"snapshot\",\"param\":{\"host_id\":\"H\",\"sup_id\":\"S\",\"ch\":1,\"quality\":50}}")},
      {"remote_record", [](handle_qk l) { return client_sdk_tv_start_remote_record(l, "H", "S", 1, 2, 0); }, 1, 134,
       waited,
       WIRE("{\"cmd\":\"remote_record\",\"param\":{\"host_id\":\"H\",\"sup_id\":\"S\",\"ch\":1,\"type\":2,"
            "\"action\":0}}")},
      {"display_style_ex2", [](handle_qk l) { return client_sdk_tv_display_style_ex2(l, 3, 1, 1); }, 1, 128, waited,
       WIRE("{\"cmd\":\"display_style_ex\",\"param\":{\"mon_num\":\"3\",\"style\":1,\"is_amplify\":1}}")},
      {"display_style_ex", [](handle_qk l) { return client_sdk_tv_display_style_ex(l, 3, 1); }, 1, 128, waited,
       WIRE("{\"cmd\":\"display_style_ex\",\"param\":{\"mon_num\":\"3\",\"style\":1,\"is_amplify\":0}}")},
      {"get_tv_cam", [](handle_qk l) { return client_sdk_get_tv_cam(l, cams, &cam_count); }, 0, 128, waited,
       WIRE("{\"cmd\":\"get_all_tv_cam\",\"param\":{}}")},
      {"set_background", [](handle_qk l) { return client_sdk_decoder_set_background(l, 1, "a.jpg", 0.5, 1, 2.25, -3); },
       1, 128, waited,
       WIRE("{\"cmd\":\"set_background\",\"param\":{\"decoder_out\":1,\"file_name\":\"a.jpg\",\"top\":0.500000,"
            "\"left\":1.000000,\"width\":2.250000,\"height\":-3.000000,}}")},
      {"get_decoder_version", [](handle_qk l) { return client_sdk_tv_get_decoder_version(l, "D1", &version); }, -1, 128,
       waited, "{\"cmd\":\"get_decoder_version\",\"param\":{\"decoder_id\":\"D1\"}}", true},
      // Playback on a TV channel: the login's own module, nothing awaited.
      {"playback_control", [](handle_qk l) { return client_sdk_tv_playback_control(l, 2, 3, 4); }, 1, 128, told,
       WIRE("{\"cmd\":\"control_hardplay\",\"param\":{\"tv_ch\":2,\"control_code\":3,\"param\":4}}")},
      // Templates, regions and layouts.
      {"get_templates", [](handle_qk l) { return client_sdk_tv_get_templates(l, "D", 1, list, &list_size); }, 0, 134,
       waited, WIRE("{\"cmd\":\"get_templates\",\"param\":{\"decoder_id\":\"D\",\"decoder_out\":1}}")},
      {"save_screen_to_template", [](handle_qk l) { return client_sdk_tv_save_screen_to_template(l, "D", 2, &tmpl); },
       0, 128, waited,
       WIRE("{\"cmd\":\"save_screen_to_template\",\"param\":{\"decoder_id\":\"D\",\"decoder_out\":2,\"caption\":"
            "\"Cap\\\"1\",\"description\":\"Desc\"}}")},
      {"apply_template", [](handle_qk l) { return client_sdk_tv_apply_template(l, "D", 2, "C"); }, 0, 128, waited,
       WIRE("{\"cmd\":\"apply_template\",\"param\":{\"decoder_id\":\"D\",\"decoder_out\":2,\"caption\":\"C\"}}")},
      {"delete_template", [](handle_qk l) { return client_sdk_tv_delete_template(l, "D", 2, "C"); }, 0, 128, waited,
       WIRE("{\"cmd\":\"delete_template\",\"param\":{\"decoder_id\":\"D\",\"decoder_out\":2,\"caption\":\"C\"}}")},
      {"get_template_layout",
       [](handle_qk l) { return client_sdk_tv_get_template_layout(l, "D", 2, "C", layout, &layout_size); }, -1, 128,
       waited,
       "{\"cmd\":\"get_template_layout\",\"param\":{\"decoder_id\":\"D\",\"decoder_out_num\":2,\"caption\":\"C\"}}",
       true},
      {"get_template_region_size", [](handle_qk l) { return client_sdk_tv_get_template_region_size(l, "D", 2, "C"); },
       0, 128, waited,
       "{\"cmd\":\"get_template_region_size\",\"param\":{\"decoder_id\":\"D\",\"decoder_out_num\":2,\"caption\":"
       "\"C\"}}",
       true},
      {"request_region_ex",
       [](handle_qk l) { return client_sdk_tv_request_region_ex(l, "D", 1, 0.5, 0.25, 0.5, 0.75, 1); }, 0, 128, waited,
       "{\"cmd\":\"request_region\",\"param\":{\"decoder_id\":\"D\",\"decoder_out_num\":1,\"left\":0.5,\"top\":0.25,"
       "\"width\":0.5,\"height\":0.75,\"front\":1}}",
       true},
      {"request_region", [](handle_qk l) { return client_sdk_tv_request_region(l, "D", 1, 0, 0, 1, 1); }, 0, 128,
       waited,
       "{\"cmd\":\"request_region\",\"param\":{\"decoder_id\":\"D\",\"decoder_out_num\":1,\"left\":0.0,\"top\":0.0,"
       "\"width\":1.0,\"height\":1.0,\"front\":0}}",
       true},
      {"close_region", [](handle_qk l) { return client_sdk_tv_close_region(l, "D", 9); }, 0, 128, waited,
       "{\"cmd\":\"close_region\",\"param\":{\"decoder_id\":\"D\",\"tv_ch\":9}}", true},
      {"move_region", [](handle_qk l) { return client_sdk_tv_move_region(l, "D", 9, 0.125, 0.5, 0.25, 0.5); }, 0, 128,
       waited,
       "{\"cmd\":\"move_region\",\"param\":{\"decoder_id\":\"D\",\"tv_ch\":9,\"left\":0.125,\"top\":0.5,"
       "\"width\":0.25,\"height\":0.5}}",
       true},
      {"region_send2back", [](handle_qk l) { return client_sdk_tv_region_send2back(l, "D", 9); }, 0, 128, waited,
       "{\"cmd\":\"region_send_back\",\"param\":{\"decoder_id\":\"D\",\"tv_ch\":9}}", true},
      {"region_bring2front", [](handle_qk l) { return client_sdk_tv_region_bring2front(l, "D", 9); }, 0, 128, waited,
       "{\"cmd\":\"region_bring_front\",\"param\":{\"decoder_id\":\"D\",\"tv_ch\":9}}", true},
      {"get_current_region_size", [](handle_qk l) { return client_sdk_tv_get_current_region_size(l, "D", 1); }, 0, 128,
       waited, "{\"cmd\":\"get_region_size\",\"param\":{\"decoder_id\":\"D\",\"decoder_out_num\":1}}", true},
      {"get_current_layout",
       [](handle_qk l) { return client_sdk_tv_get_current_layout(l, "D", 1, layout, &layout_size); }, -1, 128, waited,
       "{\"cmd\":\"get_current_layout\",\"param\":{\"decoder_id\":\"D\",\"decoder_out_num\":1}}", true},
      {"get_tvch_by_region", [](handle_qk l) { return client_sdk_tv_get_tvch_by_region(l, "D", 1, 2); }, 0, 128, waited,
       WIRE("{\"cmd\":\"get_tvch\",\"param\":{\"decoder_id\":\"D\",\"decoder_out\":1,\"region\":\"2\"}}")},
      {"get_region_by_tvch",
       [](handle_qk l) { return client_sdk_tv_get_region_by_tvch(l, 5, decoder, &out_no, &region_no); }, 0, 128, waited,
       WIRE("{\"cmd\":\"get_region\",\"param\":{\"tvch\":\"5\"}}")},
  };
}

// Runs all rows in table order on one login, so state left by a row carries over to those after
// it. Each row must add exactly one command to the simulator's list, which is how the command is
// matched to its call.
TEST_F(TvWall, EveryExportSendsItsText) {
  for (const GoldenRow &row : golden_rows()) {
    SCOPED_TRACE(row.what);
    // Taken before the call, since a waited command has already reached the simulator by the time
    // its export returns.
    size_t before = sim.commands().size();
    EXPECT_EQ(row.call(login), row.result);
    // A told export does not wait for the service, so its command may arrive after the call
    // returns. A miss ends the whole test, as cmds.back() would otherwise be the previous row's
    // command.
    ASSERT_TRUE(wait_commands(before + 1));
    // Held in a local because c below is a reference into it and has to stay valid to the end of
    // the row.
    auto cmds = sim.commands();
    // wait_commands() is satisfied by more than one new command, so this is the check that catches
    // an extra one.
    ASSERT_EQ(cmds.size(), before + 1);
    const zovsim::SimCommand &c = cmds.back();
    EXPECT_EQ(c.module_d, row.module);
    if (row.way == told) {
      EXPECT_EQ(c.session, 0u);
      EXPECT_FALSE(c.need_return);
    } else {
      // Only nonzero is asked for; the number itself is not part of the row.
      EXPECT_NE(c.session, 0u);
      EXPECT_TRUE(c.need_return);
    }
    // Parsing evens out spacing but keeps the order of the keys, so a reordered text still fails.
    // The emptiness check has to stop the test, because back() on an empty string is undefined.
    if (row.json_c) {
      ASSERT_FALSE(c.text.empty());
      EXPECT_EQ(c.text.back(), '\0');
      // plain() reads up to the first zero and so cannot tell whether the terminator was sent,
      // hence the separate check above. A text that is not JSON comes back as "" and fails here,
      // as no row expects that.
      EXPECT_EQ(plain(c.text), row.wire);
    } else {
      // Compares lengths as well as bytes, so a missing or doubled terminating zero fails too.
      EXPECT_EQ(c.text, row.wire);
    }
  }
}

// Gives the record whose text hardplay_plain() spells out, with only the start year left to the
// caller. Similar fields hold different values, such as tv_ch 3 and file.ch 4, or dev_id and
// file.devid, so two swapped members show up in the text.
tv_hardplay_info hardplay(uint16_t start_year) {
  tv_hardplay_info h{};
  h.tv_ch = 3;
  strcpy(h.dev_id, "dev\"1");
  strcpy(h.username, "user");
  strcpy(h.password, "secret");
  strcpy(h.client_sup_id, "csup");
  strcpy(h.dev_sup_id, "dsup");
  strcpy(h.client_sup_ip, "127.0.0.1");
  h.client_sup_port = 6000;
  strcpy(h.caption, "cap");
  h.play_type = 2;
  strcpy(h.hostcaption, "hcap");
  h.file.ch = 4;
  // The slash is here for its escaped form: json-c's plain output writes it with a backslash
  // before it, and hardplay_plain() has to do the same.
  strcpy(h.file.filename, "rec/0001.mp4");
  h.file.size = 123456;
  // Single-digit parts check the zero padding, as in 2026-01-02 03:04:30. The second is 30 so that
  // it can be recognised in the live edge text, where it is the only part of the time left.
  h.file.start_time = {start_year, 1, 2, 3, 4, 30};
  h.file.end_time = {2026, 12, 31, 23, 59, 58};
  h.file.driveno = 1;
  h.file.startcluster = 77;
  h.file.filetype = 5;
  strcpy(h.file.pbtData, "pbt");
  strcpy(h.file.devid, "devid-9");
  return h;
}

// Expected text in the form plain() returns, so it has escaped slashes and no terminating zero.
// The start time and data_type are the two parts that vary; the rest must follow hardplay() value
// by value.
std::string hardplay_plain(const char *starttime, int data_type) {
  return std::string(
             "{\"cmd\":\"start_hardplay\",\"param\":{\"tv_ch\":3,\"dev_id\":\"dev\\\"1\",\"username\":\"user\","
             "\"password\":\"secret\",\"client_sup_id\":\"csup\",\"dev_sup_id\":\"dsup\",\"client_sup_ip\":"
             "\"127.0.0.1\",\"client_sup_port\":6000,\"filetype\":5,\"caption\":\"cap\",\"hostcaption\":\"hcap\","
             "\"ch\":4,\"filename\":\"rec\\/0001.mp4\",\"size\":123456,\"starttime\":\"") +
         starttime +
         "\",\"endtime\":\"2026-12-31 23:59:58\",\"driveno\":1,\"startcluster\":77,\"pbtData\":\"pbt\","
         "\"play_type\":2,\"devid\":\"devid-9\",\"data_type\":" +
         std::to_string(data_type) + "}}";
}

// Sends the same record through both playback exports and checks two rules: how the start year
// shapes the start time, and which data types pass through to the text.
TEST_F(TvWall, HardplayKeysInOrderWithTheLiveEdgeAndDataType) {
  struct Row {
    const char *what;
    // A start year of 0xFFFF (65535) selects the live edge: the start time is then sent as "now:"
    // and the seconds, here "now:30", in place of a full date.
    uint16_t year;
    // The -1 is never sent; it only picks the export that takes no data type.
    int data_type;  // -1: playback2
    const char *starttime;
    // Differs from data_type where the value is not passed on: 1 goes out as 1, while 2 goes out
    // as 0. playback2 has no such argument and its text still carries 0.
    int sent_type;
  } rows[] = {
      {"playback2", 2026, -1, "2026-01-02 03:04:30", 0},
      {"data_type 1", 2026, 1, "2026-01-02 03:04:30", 1},
      {"data_type 2", 2026, 2, "2026-01-02 03:04:30", 0},
      {"live edge", 0xFFFF, 0, "now:30", 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    // Built anew for each row, so nothing an export might write into it reaches the next.
    tv_hardplay_info h = hardplay(r.year);
    size_t before = sim.commands().size();
    EXPECT_EQ(r.data_type < 0 ? client_sdk_tv_playback2_by_file_ex(login, &h)
                              : client_sdk_tv_playback3_by_file_ex(login, &h, r.data_type),
              1);
    ASSERT_TRUE(wait_commands(before + 1));
    // Copied out of the list, so it does not depend on how long the result of commands() lives.
    zovsim::SimCommand c = sim.commands().back();
    EXPECT_EQ(c.module_d, 128);
    EXPECT_EQ(c.session, 0u);
    EXPECT_FALSE(c.need_return);
    EXPECT_EQ(c.text.back(), '\0');
    // The order of the keys counts here too: filetype comes before caption, although it is read
    // from the nested file record like the later filename and size.
    EXPECT_EQ(plain(c.text), hardplay_plain(r.starttime, r.sent_type));
  }
}

}  // namespace
