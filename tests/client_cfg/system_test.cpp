// The system service and host commands: each export's text and service,
// what it takes from replies, and the texts it refuses.
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cfg_fixture.h"

namespace {

// One row of the table below. The call returns 1 on success, and module decides where the sent
// text is looked for: 0 or more means the last transfer, -1 means the newest command of the login.
struct Golden {
  const char *what;
  std::function<int(handle_qk)> call;
  int module;  // the service a transfer names; -1: a plain command
  std::string text;
};

TEST_F(CfgPlatform, SystemCommandsSendTheirTexts) {
  // The records are static because the row lambdas capture nothing and could not name ordinary
  // locals. The quote inside the adapter name must arrive escaped, as eth\"0.
  static net_info_modify ni = {"10.0.0.2", "255.0.0.0", "10.0.0.1", "00:11", "eth\"0", 2, "10.0.0.9"};
  static cms_info cms{};
  strcpy(cms.driver, "drv");
  strcpy(cms.username, "u");
  // The C literal holds p\w, with one backslash. The expected JSON text doubles it, so this row
  // fails if the writer stops escaping backslashes.
  strcpy(cms.password, "p\\w");
  strcpy(cms.testTable, "t");
  strcpy(cms.url, "jdbc:x");
  static gps_info gps = {"http://g", 30};
  // The leading 0 has no counterpart in the expected text, which starts with enabled, here 1.
  static dsm_info dsm = {0, 1, "du", "dp", "10.1.1.1", 9000};
  // The GPS and DSM texts are each shared by two rows. The plain export and its _ex partner must
  // send the same bytes and differ only in the service they name, 135 against 2 for GPS and 135
  // against 1 for DSM.
  const std::string gps_text = "{\"cmd\":\"gps_info\",\"param\":{\"url\":\"http://g\",\"interval\":30}}";
  const std::string dsm_text =
      "{\"cmd\":\"dsm_info\",\"param\":{\"enabled\":1,\"username\":\"du\",\"password\":\"dp\",\"ip\":\"10.1.1.1\","
      "\"port\":9000}}";
  // Texts are compared exactly, spacing included: link_info, router_info and the queue settings
  // are printed with spaces after the colons, the others compactly. Router text also has its slash
  // escaped, so /> is sent as \/>. The angles argument is pasted in as it stands, keeping its
  // outer blanks. The row with no links shows that a null array is accepted when the count is 0.
  Golden rows[] = {
      {"stop app", client_sdk_cfg_stop_app, 135, "{\"cmd\":\"stop_app\",\"param\":{}}"},
      {"stop dev", client_sdk_cfg_stop_dev, 135, "{\"cmd\":\"stop_dev\",\"param\":{}}"},
      {"time", [](handle_qk l) { return client_sdk_cfg_change_sys_time(l, "2026-12-13", "10:00:\"00"); }, 135,
       "{\"cmd\":\"sys_time\",\"param\":{\"date\":\"2026-12-13\",\"time\":\"10:00:\\\"00\"}}"},
      {"user", [](handle_qk l) { return client_sdk_cfg_set_user_info(l, "admin", "o\"ld", "new"); }, 135,
       "{\"cmd\":\"user_info\",\"param\":{\"username\":\"admin\",\"old_password\":\"o\\\"ld\",\"new_password\":\"new\"}"
       "}"},
      {"net", [](handle_qk l) { return client_sdk_cfg_set_net_info(l, &ni); }, 135,
       "{\"cmd\":\"net_info\",\"param\":{\"ip\":\"10.0.0.2\",\"mask\":\"255.0.0.0\",\"gateway\":\"10.0.0.1\","
       "\"mac\":\"00:11\",\"adapter_name\":\"eth\\\"0\",\"operate_type\":2,\"ip_need_to_be_modified\":\"10.0.0.9\"}}"},
      {"ms", [](handle_qk l) { return client_sdk_cfg_set_ms_info(l, "ms1", 5000); }, 135,
       "{\"cmd\":\"ms_info\",\"param\":{\"id\":\"ms1\",\"port\":5000}}"},
      {"links, none", [](handle_qk l) { return client_sdk_cfg_set_link_info(l, nullptr, 0); }, 135,
       "{ \"cmd\": \"link_info\", \"param\": { \"links\": [ ], \"Count\": 0 } }"},
      {"router", [](handle_qk l) { return client_sdk_cfg_set_router_info(l, "<r a=\"1\"/>"); }, 135,
       "{ \"cmd\": \"router_info\", \"param\": { \"xml_string\": \"<r a=\\\"1\\\"\\/>\" } }"},
      {"cms", [](handle_qk l) { return client_sdk_cfg_set_cms_info(l, &cms); }, 135,
       "{\"cmd\":\"cms_info\",\"param\":{\"driver\":\"drv\",\"username\":\"u\",\"password\":\"p\\\\w\","
       "\"testTable\":\"t\",\"url\":\"jdbc:x\"}}"},
      {"gps", [](handle_qk l) { return client_sdk_cfg_set_gps_info(l, &gps); }, 135, gps_text},
      {"gps to the GPS service", [](handle_qk l) { return client_sdk_cfg_set_gps_info_ex(l, &gps); }, 2, gps_text},
      {"dsm", [](handle_qk l) { return client_sdk_cfg_set_dsm_info(l, &dsm); }, 135, dsm_text},
      {"dsm to the video server", [](handle_qk l) { return client_sdk_cfg_set_dsm_info_ex(l, &dsm); }, 1, dsm_text},
      {"oracle", [](handle_qk l) { return client_sdk_cfg_operate_oracle(l, 2); }, 135,
       "{\"cmd\":\"operate_oracle\",\"param\":{\"operate_type\":2}}"},
      {"tomcat", [](handle_qk l) { return client_sdk_cfg_operate_tomcat(l, 0); }, 135,
       "{\"cmd\":\"operate_tomcat\",\"param\":{\"operate_type\":0}}"},
      {"restart app", client_sdk_cfg_restart_app, -1, "{\"cmd\":\"restart_app\",\"param\":{}}"},
      {"restart dev", client_sdk_cfg_restart_dev, -1, "{\"cmd\":\"restart_dev\",\"param\":{}}"},
      {"restart network", client_sdk_cfg_restart_network, -1, "{\"cmd\":\"restart_network\",\"param\":{}}"},
      {"scan start", client_sdk_cfg_get_all_dev_info, -1, "{\"cmd\":\"req_all_dev_info\",\"param\":{}}"},
      {"scan stop", client_sdk_cfg_stop_get_all_dev_info, -1, "{\"cmd\":\"stop_req_all_dev_info\",\"param\":{}}"},
      {"reload router", [](handle_qk l) { return client_sdk_cfg_reload_router(l, "r\".xml"); }, -1,
       "{\"cmd\":\"reload_router\",\"param\":{\"filename\":\"r\\\".xml\"}}"},
      {"queue settings", [](handle_qk l) { return client_sdk_update_msg_proxy_mq_config(l, "{\"a\":1}"); }, -1,
       "{ \"cmd\": \"update_msg_proxy_mq_config\", \"param\": { \"content\": \"{\\\"a\\\":1}\" } }"},
      {"angles", [](handle_qk l) { return client_sdk_cfg_get_channels_angle(l, " [1, \"c2\"] "); }, -1,
       "{\"cmd\":\"get_channels_angle\",\"param\": [1, \"c2\"] }"},
  };
  for (const Golden &row : rows) {
    SCOPED_TRACE(row.what);
    // Both counts are taken anew for each row, because the fixture keeps what earlier rows sent.
    // Comparing against them proves that this call sent exactly one text.
    size_t transfers = cfg.transfers().size();
    size_t before = login_commands().size();
    EXPECT_EQ(row.call(login), 1);
    if (row.module >= 0) {
      // This has to be an ASSERT: if nothing was sent, the lines below would read the previous
      // row's transfer, or none at all.
      ASSERT_EQ(cfg.transfers().size(), transfers + 1);
      EXPECT_EQ(last_transfer().module, row.module);
      EXPECT_EQ(last_transfer().body, z(row.text));
      EXPECT_EQ(last_transfer().ret_size, 64512);
    } else {
      auto cmds = login_commands();
      // Stops the test before back() is used on a list that gained no command.
      ASSERT_EQ(cmds.size(), before + 1);
      EXPECT_EQ(cmds.back().text, z(row.text));
    }
  }
}

// The gets ask with a fixed text each; a reply without "ret" 0 fills nothing.
TEST_F(CfgPlatform, SystemGetsAskWithTheirTexts) {
  // These buffers are reused by several rows: a takes a user name, a time text, an id and the
  // router text in turn, so it has the router text's size.
  char a[MP_MAX_DATA_LEN], b[MAX_DATE_TIME_LEN];
  int port;
  net_adapter_info adapters[1];
  link_info links[1];
  static sys_info si;
  static cms_info cms;
  gps_info gps;
  dsm_info dsm;
  // The command name does double duty: it selects which request the prepared reply answers, and
  // the expected request text is built from it.
  struct Row {
    const char *cmd;
    std::function<int()> call;
  } rows[] = {
      {"req_user_info", [&] { return client_sdk_cfg_get_user_info(login, a, b); }},
      {"req_net_info", [&] { return client_sdk_cfg_get_net_info(login, adapters, 1); }},
      {"req_sys_info", [&] { return client_sdk_cfg_get_sys_info(login, &si); }},
      {"req_time_info", [&] { return client_sdk_cfg_get_time_info(login, a, b); }},
      {"req_ms_info", [&] { return client_sdk_cfg_get_ms_info(login, a, &port); }},
      {"req_link_info", [&] { return client_sdk_cfg_get_link_info(login, links, 1); }},
      {"req_router_info", [&] { return client_sdk_cfg_get_router_info(login, a); }},
      {"req_cms_info", [&] { return client_sdk_cfg_get_cms_info(login, &cms); }},
      {"req_gps_info", [&] { return client_sdk_cfg_get_gps_info(login, &gps); }},
      {"req_dsm_info", [&] { return client_sdk_cfg_get_dsm_info(login, &dsm); }},
      {"req_oracle_status", [&] { return client_sdk_cfg_get_oracle_status(login); }},
      {"req_tomcat_status", [&] { return client_sdk_cfg_get_tomcat_status(login); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.cmd);
    cfg.set_reply(135, row.cmd, "{\"ret\":9}");
    // Clearing the code first means that a 9 seen afterwards can only come from this row's reply.
    client_set_error(0);
    int r = row.call();
    // The gets do not share one failure value: the oracle, tomcat and DSM gets report -1 elsewhere
    // in these tests, the user get 0. Either passes here.
    EXPECT_TRUE(r == 0 || r == -1) << r;
    // The DSM get reads any "ret" but -1 and 1 as a record.
    EXPECT_EQ(client_sdk_get_last_error(), strcmp(row.cmd, "req_dsm_info") == 0 ? 0 : 9);
    EXPECT_EQ(last_transfer().module, 135);
    EXPECT_EQ(last_transfer().body, z(std::string("{\"cmd\":\"") + row.cmd + "\",\"param\":{}}"));
  }
  // This get goes out as a plain command rather than a transfer, so its reply is set without a
  // service number. A "ret" of 0 alone is not enough: with the device fields missing the result is
  // still 0.
  cfg.set_command_reply("req_next_dev_info", "{\"ret\":0}");
  dev_info d;
  EXPECT_EQ(client_sdk_cfg_get_next_dev_info(login, &d), 0);
  EXPECT_EQ(login_texts().back(), "{\"cmd\":\"req_next_dev_info\",\"param\":{}}");
}

// Each row hands over one bad argument and names both the return value and the error code left
// behind. The exports differ here: some set QK_ERROR_PARAM, others return without touching the
// code, and the DSM get returns -1 instead of 0.
TEST_F(CfgPlatform, SystemArgumentsAreRefusedBeforeSending) {
  // The two lengths sit on either side of the limit: 59 characters plus the terminator make 60
  // bytes and are accepted further down, 60 characters are refused.
  std::string n59(59, 'n'), n60(60, 'n');
  // The row with two angle values guards the pasting of raw text. Put after "param": the text [1]}
  // ,{"x":[2] would close the object early and leave two objects, each well formed, so the
  // argument has to be checked by itself before it is pasted.
  struct Row {
    const char *what;
    std::function<int()> call;
    int result;
    // The last error expected after the call; k_untouched means the call must leave the code as it
    // was.
    int code;
  } rows[] = {
      {"username of 60", [&] { return client_sdk_cfg_set_user_info(login, n60.c_str(), "a", "b"); }, 0, k_untouched},
      {"old password of 60", [&] { return client_sdk_cfg_set_user_info(login, "u", n60.c_str(), "b"); }, 0,
       k_untouched},
      {"new password of 60", [&] { return client_sdk_cfg_set_user_info(login, "u", "a", n60.c_str()); }, 0,
       k_untouched},
      {"no new password", [&] { return client_sdk_cfg_set_user_info(login, "u", "a", nullptr); }, 0, k_untouched},
      {"tomcat 3", [&] { return client_sdk_cfg_operate_tomcat(login, 3); }, 0, k_untouched},
      {"oracle -1", [&] { return client_sdk_cfg_operate_oracle(login, -1); }, 0, k_untouched},
      {"no date", [&] { return client_sdk_cfg_change_sys_time(login, nullptr, "10:00"); }, 0, QK_ERROR_PARAM},
      {"no time", [&] { return client_sdk_cfg_change_sys_time(login, "2026", nullptr); }, 0, QK_ERROR_PARAM},
      {"negative link count", [&] { return client_sdk_cfg_set_link_info(login, nullptr, -1); }, 0, k_untouched},
      {"links missing", [&] { return client_sdk_cfg_set_link_info(login, nullptr, 1); }, 0, k_untouched},
      {"gps ex without login", [&] { return client_sdk_cfg_set_gps_info_ex(-1, nullptr); }, 0, k_untouched},
      {"no queue content", [&] { return client_sdk_update_msg_proxy_mq_config(login, nullptr); }, 0, QK_ERROR_PARAM},
      {"angles not JSON", [&] { return client_sdk_cfg_get_channels_angle(login, "[1,"); }, 0, QK_ERROR_PARAM},
      {"angles two values", [&] { return client_sdk_cfg_get_channels_angle(login, "[1]} ,{\"x\":[2]"); }, 0,
       QK_ERROR_PARAM},
      {"no angles", [&] { return client_sdk_cfg_get_channels_angle(login, nullptr); }, 0, k_untouched},
      {"router text", [&] { return client_sdk_cfg_set_router_info(login, nullptr); }, 0, k_untouched},
      {"alarm control without file name", [&] { return client_sdk_cfg_set_alarm_control(login, nullptr, "x", 1); }, 0,
       k_untouched},
      {"load without outputs",
       [&] {
         // Every output pointer is null, so there is nothing the call could fill and it must not
         // ask the server.
         return client_sdk_get_sys_use_percent(login, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       0, k_untouched},
      {"vod without output", [&] { return client_sdk_get_vod_link_num(login, 1, nullptr); }, 0, k_untouched},
      {"dsm without record", [&] { return client_sdk_cfg_get_dsm_info(login, nullptr); }, -1, k_untouched},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Seeding a marker value, rather than 0, lets the test tell a call that sets no code from one
    // that clears it.
    client_set_error(k_untouched);
    EXPECT_EQ(row.call(), row.result);
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
  }
  // One check after the loop covers every row. It has to stay above the next call, which does
  // send.
  EXPECT_TRUE(sim.commands().empty());
  // The longest accepted length, tried in the three fields at once. This is the single transfer
  // counted at the end of the test.
  EXPECT_EQ(client_sdk_cfg_set_user_info(login, n59.c_str(), n59.c_str(), n59.c_str()), 1);
  // A printed text too long for one command is refused before sending.
  static cms_info cms{};
  // Only size - 1 bytes are filled, and the static record starts zeroed, so the text is properly
  // terminated. The refusal therefore comes from the printed length, which is why the code is
  // QK_ERROR_MEM_OUT and not QK_ERROR_PARAM.
  memset(cms.url, 'u', sizeof cms.url - 1);
  client_set_error(0);
  EXPECT_EQ(client_sdk_cfg_set_cms_info(login, &cms), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
  // Still 1, from the account call above: the oversized CMS text added no transfer.
  EXPECT_EQ(cfg.transfers().size(), 1u);
}

// A text that fills its whole field has no terminator: each writer refuses
// it before anything goes out, whichever field it is and whichever service
// the record is meant for; the same text one shorter goes.
TEST_F(CfgPlatform, SystemTextsThatFillTheirFieldsAreRefused) {
  // Static storage lets the captureless reset lambda reach the records. It assigns them in place,
  // so the field pointers kept in the rows stay valid.
  static net_info_modify ni;
  static cms_info cms;
  static gps_info gps;
  static dsm_info dsm;
  // Restores valid records before each row, so that exactly one field is at fault at a time.
  // Without it the 7s written by an earlier row would remain in the record.
  auto reset = [] {
    ni = {"10.0.0.2", "255.0.0.0", "10.0.0.1", "00:11", "eth0", 1, "10.0.0.9"};
    cms = {};
    strcpy(cms.driver, "drv");
    strcpy(cms.url, "jdbc:x");
    gps = {"http://g", 30};
    dsm = {0, 1, "du", "dp", "10.1.1.1", 9000};
  };
  struct Row {
    const char *what;
    // Points into the same record that call passes on. Pointer, size and call must be kept in step
    // when a row is added, or the wrong field is tested.
    char *field;
    size_t size;
    std::function<int()> call;
  };
  const Row rows[] = {
      {"net ip", ni.ip, sizeof ni.ip, [&] { return client_sdk_cfg_set_net_info(login, &ni); }},
      {"net mask", ni.mask, sizeof ni.mask, [&] { return client_sdk_cfg_set_net_info(login, &ni); }},
      {"net gateway", ni.gateway, sizeof ni.gateway, [&] { return client_sdk_cfg_set_net_info(login, &ni); }},
      {"net mac", ni.mac, sizeof ni.mac, [&] { return client_sdk_cfg_set_net_info(login, &ni); }},
      {"net adapter", ni.adapter_name, sizeof ni.adapter_name, [&] { return client_sdk_cfg_set_net_info(login, &ni); }},
      {"net address to change", ni.ip_need_to_be_modified, sizeof ni.ip_need_to_be_modified,
       [&] { return client_sdk_cfg_set_net_info(login, &ni); }},
      {"cms driver", cms.driver, sizeof cms.driver, [&] { return client_sdk_cfg_set_cms_info(login, &cms); }},
      {"cms username", cms.username, sizeof cms.username, [&] { return client_sdk_cfg_set_cms_info(login, &cms); }},
      {"cms password", cms.password, sizeof cms.password, [&] { return client_sdk_cfg_set_cms_info(login, &cms); }},
      {"cms test table", cms.testTable, sizeof cms.testTable, [&] { return client_sdk_cfg_set_cms_info(login, &cms); }},
      {"gps url", gps.url, sizeof gps.url, [&] { return client_sdk_cfg_set_gps_info(login, &gps); }},
      {"gps url to the GPS service", gps.url, sizeof gps.url,
       [&] { return client_sdk_cfg_set_gps_info_ex(login, &gps); }},
      {"dsm username", dsm.username, sizeof dsm.username, [&] { return client_sdk_cfg_set_dsm_info(login, &dsm); }},
      {"dsm password", dsm.password, sizeof dsm.password, [&] { return client_sdk_cfg_set_dsm_info(login, &dsm); }},
      {"dsm ip", dsm.ip, sizeof dsm.ip, [&] { return client_sdk_cfg_set_dsm_info(login, &dsm); }},
      {"dsm ip to the video server", dsm.ip, sizeof dsm.ip,
       [&] { return client_sdk_cfg_set_dsm_info_ex(login, &dsm); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    reset();
    // Overwrites the last byte too, which leaves no terminator anywhere in the field.
    memset(row.field, '7', row.size);
    size_t transfers = cfg.transfers().size();
    client_set_error(k_untouched);
    EXPECT_EQ(row.call(), 0);
    EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
    EXPECT_EQ(cfg.transfers().size(), transfers);
    // Only the last byte changes, leaving size - 1 characters and a terminator. That the same call
    // now succeeds shows the missing terminator was the sole reason for the refusal.
    row.field[row.size - 1] = '\0';
    EXPECT_EQ(row.call(), 1);
    ASSERT_EQ(cfg.transfers().size(), transfers + 1);
    // Looks for the full run of size - 1 sevens, so a writer that silently cut the text short
    // would fail.
    EXPECT_NE(last_transfer().body.find(std::string(row.size - 1, '7')), std::string::npos);
  }
}

// Replies: reply texts reach caller buffers only when they fit, non-zero
// "ret" becomes the code, and the DSM and status gets have their own results.
TEST_F(CfgPlatform, SystemRepliesFillTheCallersRecords) {
  char user[MAX_USERNAME_LEN], pass[MAX_PASSWORD_LEN];
  std::string n59(59, 'u'), n60(60, 'u');
  // 59 characters is the longest name that still fits with its terminator; the loop below tries
  // one more.
  cfg.set_reply(135, "req_user_info", "{\"ret\":0,\"username\":\"" + n59 + "\",\"password\":\"pw\"}");
  ASSERT_EQ(client_sdk_cfg_get_user_info(login, user, pass), 1);
  EXPECT_EQ(std::string(user), n59);
  EXPECT_STREQ(pass, "pw");
  // Marker texts that show whether a refused reply wrote anything.
  strcpy(user, "old");
  strcpy(pass, "old");
  // In the last three replies the user name "a" is fine and only the password is too long, missing
  // or a number. The user buffer must still hold "old", so both texts have to be judged before
  // either is copied.
  for (std::string reply :
       {"{\"ret\":0,\"username\":\"" + n60 + "\",\"password\":\"pw\"}",
        "{\"ret\":0,\"username\":\"a\",\"password\":\"" + n60 + "\"}", std::string("{\"ret\":0,\"username\":\"a\"}"),
        std::string("{\"ret\":0,\"username\":\"a\",\"password\":5}")}) {
    SCOPED_TRACE(reply);
    cfg.set_reply(135, "req_user_info", reply);
    EXPECT_EQ(client_sdk_cfg_get_user_info(login, user, pass), 0);
    EXPECT_STREQ(user, "old");
    EXPECT_STREQ(pass, "old");
  }
  cfg.set_reply(135, "req_user_info", "{\"ret\":12}");
  client_set_error(0);
  EXPECT_EQ(client_sdk_cfg_get_user_info(login, user, pass), 0);
  EXPECT_EQ(client_sdk_get_last_error(), 12);

  std::vector<char> xml(MP_MAX_DATA_LEN);
  // The reply carries the slash escaped, the form in which the router text is also sent. The
  // caller must get it back unescaped, as <r/>.
  cfg.set_reply(135, "req_router_info", "{\"ret\":0,\"xml_string\":\"<r\\/>\"}");
  ASSERT_EQ(client_sdk_cfg_get_router_info(login, xml.data()), 1);
  EXPECT_STREQ(xml.data(), "<r/>");

  // Two marker values are used for enabled: 77 means the call must not have written the field, -2
  // means the row makes no claim about it.
  struct Dsm {
    std::string reply;
    int result;
    int enabled;
  } dsms[] = {
      {"{\"ret\":0,\"enabled\":1,\"username\":\"a\",\"password\":\"b\",\"ip\":\"1.2.3.4\",\"port\":5}", 0, 1},
      {"{\"ret\":2,\"enabled\":3,\"username\":\"a\",\"password\":\"b\",\"ip\":\"1.2.3.4\",\"port\":5}", 0, 3},
      {"{\"ret\":1,\"enabled\":4}", 1, 77},
      {"{\"ret\":-1}", -1, 77},
      {"{\"ret\":0,\"enabled\":1}", -1, -2},
  };
  // Only -1 and 1 are handed back as they are, without reading the record: the third reply says
  // enabled 4, yet 77 stays. With "ret" 2 the record is read and the result is 0. With "ret" 0 but
  // most fields missing the result is -1.
  for (const Dsm &row : dsms) {
    SCOPED_TRACE(row.reply);
    dsm_info d{};
    d.enabled = 77;
    cfg.set_reply(135, "req_dsm_info", row.reply);
    EXPECT_EQ(client_sdk_cfg_get_dsm_info(login, &d), row.result);
    if (row.enabled != -2) {
      EXPECT_EQ(d.enabled, row.enabled);
    }
  }

  // A "ret" of 0 without a status gives -1, so callers can tell it from a real status of 0.
  cfg.set_reply(135, "req_oracle_status", "{\"ret\":0}");
  EXPECT_EQ(client_sdk_cfg_get_oracle_status(login), -1);
  cfg.set_reply(135, "req_tomcat_status", "{\"ret\":0,\"status\":2}");
  EXPECT_EQ(client_sdk_cfg_get_tomcat_status(login), 2);
  // A non-zero "ret" wins over the status beside it: -1, not 2.
  cfg.set_reply(135, "req_tomcat_status", "{\"ret\":3,\"status\":2}");
  EXPECT_EQ(client_sdk_cfg_get_tomcat_status(login), -1);

  cfg.set_reply(135, "req_ms_info", "{\"ret\":0,\"id\":\"ms9\",\"port\":7000}");
  char ms[MP_MAX_DEVID_LEN];
  int port = 0;
  ASSERT_EQ(client_sdk_cfg_get_ms_info(login, ms, &port), 1);
  EXPECT_STREQ(ms, "ms9");
  EXPECT_EQ(port, 7000);

  cfg.set_reply(135, "req_link_info",
                "{\"ret\":0,\"Count\":2,\"links\":[{\"id\":\"a\",\"ip\":\"1.1.1.1\",\"port\":1},"
                "{\"id\":\"b\",\"ip\":\"2.2.2.2\",\"port\":2}]}");
  link_info links[2] = {};
  // The result is the number of links filled in, not a plain 1.
  EXPECT_EQ(client_sdk_cfg_get_link_info(login, links, 2), 2);
  EXPECT_STREQ(links[1].ip, "2.2.2.2");
  // The same reply holds two links, but the caller now offers room for one. The call fails as a
  // whole instead of returning the first link.
  EXPECT_EQ(client_sdk_cfg_get_link_info(login, links, 1), -1);
}

TEST_F(CfgPlatform, LoadFiguresAreReadAsTheirWidths) {
  int cpu = 0, mem = 0, handles = 0;
  int64_t total = 0, disk = 0, free_size = 0;
  char type[CFG_SYSTEM_TYPE_LEN] = "old";
  // The "ret" of 3 is deliberate: this call succeeds on the strength of "param" and does not judge
  // "ret". The memory and disk sizes exceed 32 bits (17179869184 is 2 to the power 34), so reading
  // them as int would lose them.
  cfg.set_command_reply("get_sys_per_ex",
                        "{\"ret\":3,\"param\":{\"cpu_use\":12,\"mem_use\":40,\"mem_total_size\":17179869184,"
                        "\"disk_total_size\":4000000000000,\"handle_count\":900,\"system_type\":\"Linux\"}}");
  ASSERT_EQ(client_sdk_get_sys_use_percent(login, &cpu, &mem, &total, &disk, &free_size, &handles, type), 1);
  EXPECT_EQ(cpu, 12);
  EXPECT_EQ(mem, 40);
  EXPECT_EQ(total, 17179869184LL);
  EXPECT_EQ(disk, 4000000000000LL);
  // The reply has no free size. A missing figure is reported as -1, replacing the 0 set above.
  EXPECT_EQ(free_size, -1);
  EXPECT_EQ(handles, 900);
  EXPECT_STREQ(type, "Linux");
  EXPECT_EQ(login_texts().back(), "{\"cmd\":\"get_sys_per_ex\",\"param\":{}}");

  // As many characters as the buffer has bytes, which leaves no room for the terminator.
  std::string long_type(CFG_SYSTEM_TYPE_LEN, 't');
  for (std::string reply : {"{\"ret\":0,\"param\":{\"cpu_use\":1,\"system_type\":\"" + long_type + "\"}}",
                            std::string("{\"ret\":0}"), std::string("{\"ret\":0,\"param\":[1]}")}) {
    SCOPED_TRACE(reply.substr(0, 60));
    cfg.set_command_reply("get_sys_per_ex", reply);
    // In the first reply cpu_use is valid and only the system type is too long. That 55 survives
    // shows that no figure is handed out until the whole reply has been accepted.
    cpu = 55;
    EXPECT_EQ(client_sdk_get_sys_use_percent(login, &cpu, &mem, &total, &disk, &free_size, &handles, type), 0);
    EXPECT_EQ(cpu, 55);
    EXPECT_STREQ(type, "Linux");
  }
}

// Unlike the transferred gets, a plain host command reports refusal only by its result: even a
// "ret" of 4 leaves the last error alone. A reply with no "ret" or with no JSON counts as refused.
TEST_F(CfgPlatform, HostCommandsJudgeTheirReplies) {
  struct Row {
    const char *what;
    std::string reply;
    int result;
  } rows[] = {
      {"accepted", "{\"ret\":0}", 1},
      {"refused", "{\"ret\":4}", 0},
      {"without ret", "{}", 0},
      {"not JSON", "fine", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    cfg.set_command_reply("restart_dev", row.reply);
    client_set_error(k_untouched);
    EXPECT_EQ(client_sdk_cfg_restart_dev(login), row.result);
    EXPECT_EQ(client_sdk_get_last_error(), k_untouched);
  }
  cfg.set_command_reply("req_next_dev_info",
                        "{\"ret\":0,\"ip\":\"1.1.1.1\",\"mask\":\"m\",\"gateway\":\"g\",\"dns\":\"d\",\"mac\":\"mac\","
                        "\"id\":\"dev\",\"type_used_by_client\":1,\"type\":2,\"port\":3,\"channel_num\":4}");
  dev_info d{};
  ASSERT_EQ(client_sdk_cfg_get_next_dev_info(login, &d), 1);
  EXPECT_STREQ(d.id, "dev");
  EXPECT_EQ(d.channel_num, 4);
  cfg.set_command_reply("req_next_dev_info", "{\"ret\":1}");
  EXPECT_EQ(client_sdk_cfg_get_next_dev_info(login, &d), 0);
}

TEST_F(CfgPlatform, AlarmControlSendsTheFileThenReloads) {
  std::string file = pattern(70000);
  // The file is large enough to need several commands: four go out for it and the reload is the
  // fifth.
  ASSERT_EQ(client_sdk_cfg_set_alarm_control(login, "alarm.json", file.data(), int(file.size())), 1);
  auto texts = login_texts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts.back(), "{\"cmd\":\"send_alarm_control_reload\",\"param\":{}}");
  EXPECT_EQ(cfg.files().back().bytes, file);
  // Queues a refusal for the next command, which is the first one of the second file. Sending
  // stops there, so the count rises by one, from 5 to 6.
  cfg.push_raw(z("{\"ret\":1}"));
  EXPECT_EQ(client_sdk_cfg_set_alarm_control(login, "alarm.json", file.data(), int(file.size())), 0);
  EXPECT_EQ(login_texts().size(), 6u);  // no reload after a refused file
  // Here the one-byte file is accepted and the reload is refused. The call reports 0, so success
  // needs both steps.
  cfg.set_command_reply("send_alarm_control_reload", "{\"ret\":2}");
  EXPECT_EQ(client_sdk_cfg_set_alarm_control(login, "alarm.json", "x", 1), 0);
}

TEST_F(CfgPlatform, VodLinkCountIsAnXmlCommand) {
  // The odd start value shows whether the call wrote the count. With no reply prepared, the
  // fixture answers 3.
  int n = -5;
  ASSERT_EQ(client_sdk_get_vod_link_num(login, 7, &n), 1);
  EXPECT_EQ(n, 3);
  // Keeps only the commands meant for service 131, so that anything else the fixture recorded does
  // not disturb the count.
  std::vector<zovsim::SimCommand> vod;
  for (auto &c : sim.commands())
    if (c.module_d == 131) vod.push_back(c);
  ASSERT_EQ(vod.size(), 1u);
  EXPECT_EQ(vod[0].text, z("\t<?xml version=\"1.0\"?>\n\t<command name=\"get_vod_link_num\">\n\t<type>7</type>\n"
                           "\t</command>"));
  // A reply is first matched by its command name: the wrong name is a parse error even with result
  // "ok" and a count inside. A numeric result becomes the last error. An "ok" without a count
  // still returns 1 and leaves the output unwritten, so callers should set it beforehand.
  struct Row {
    const char *what;
    std::string xml;
    int result;
    int value;
    int code;
  } rows[] = {
      {"ok without a count", "<command_return name=\"get_vod_link_num\" result=\"ok\"/>", 1, -5, k_untouched},
      {"refused with 12", "<command_return name=\"get_vod_link_num\" result=\"12\"/>", 0, -5, 12},
      {"another command", "<command_return name=\"x\" result=\"ok\"><link_num>1</link_num></command_return>", 0, -5,
       QK_ERROR_PARSE},
      {"not XML", "link_num=4", 0, -5, QK_ERROR_PARSE},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    cfg.set_vod_reply(row.xml);
    n = -5;
    client_set_error(k_untouched);
    EXPECT_EQ(client_sdk_get_vod_link_num(login, 1, &n), row.result);
    EXPECT_EQ(n, row.value);
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
  }
  client_set_error(0);
  // A handle that belongs to no login is refused with its own code.
  EXPECT_EQ(client_sdk_get_vod_link_num(login + 77, 1, &n), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
}

// Refused account, CMS and DSM commands write their failures to the log,
// never the passwords they carried or received.
TEST_F(CfgPlatform, PasswordsNeverReachTheLog) {
  // The process id keeps test runs that share the temporary directory from writing to one log.
  auto dir = std::filesystem::temp_directory_path() / ("client-cfg-log-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  log_set_path(dir.c_str());
  log_start("cfg", 1);
  const char secret[] = "S3cr3t-pw";
  cfg.set_reply(135, "user_info", "{\"ret\":5}");
  // The secret goes in as both the old and the new password, so logging either would be caught.
  EXPECT_EQ(client_sdk_cfg_set_user_info(login, "admin", secret, secret), 0);
  cms_info cms{};
  strcpy(cms.password, secret);
  cfg.set_reply(135, "cms_info", "{\"ret\":5}");
  EXPECT_EQ(client_sdk_cfg_set_cms_info(login, &cms), 0);
  dsm_info dsm{};
  strcpy(dsm.password, secret);
  // The _ex form names service 1, so the refusal has to be set there; under 135 it would not be
  // met.
  cfg.set_reply(1, "dsm_info", "{\"ret\":5}");
  EXPECT_EQ(client_sdk_cfg_set_dsm_info_ex(login, &dsm), 0);
  // The password itself would fit; the 70-character name makes the reply fail. This covers a
  // secret that arrives in a reply rather than one being sent.
  cfg.set_reply(135, "req_user_info",
                "{\"ret\":0,\"username\":\"" + std::string(70, 'u') + "\",\"password\":\"" + secret + "\"}");
  char user[MAX_USERNAME_LEN], pass[MAX_PASSWORD_LEN];
  EXPECT_EQ(client_sdk_cfg_get_user_info(login, user, pass), 0);
  // Most record fields are missing, so the get fails while holding a received password.
  cfg.set_reply(135, "req_dsm_info", std::string("{\"ret\":0,\"enabled\":1,\"password\":\"") + secret + "\"}");
  EXPECT_EQ(client_sdk_cfg_get_dsm_info(login, &dsm), -1);
  std::ifstream f(dir / "cfg.log");
  std::stringstream ss;
  ss << f.rdbuf();
  // The log is copied into memory, so the directory can be removed before the text is examined.
  std::string log = ss.str();
  std::filesystem::remove_all(dir);
  // Proves that failures really reached the log. Without this the next check would also pass on an
  // empty or absent file.
  EXPECT_NE(log.find("ret != 0"), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos);
}

}  // namespace
