// NVR recording commands against the platform simulator: every export's
// text byte for byte, the reply rules, the server-type paths and the status
// queries through the chunked transfer.
#include <string.h>

#include <functional>

#include "client_nvr.h"
#include "nvr_fixture.h"
#include "nvr_internal.h"
#include "sim_records.h"

namespace {

const vod_time k_start = {2026, 1, 2, 3, 4, 5};
const vod_time k_stop = {2026, 12, 31, 23, 59, 58};
const vod_time k_lock = {2027, 6, 7, 8, 9, 10};

file_info sample_file() {
  file_info f = {};
  f.ch = 3;
  strcpy(f.filename, "rec/a.mp4");
  f.start_time = {999, 1, 2, 3, 4, 5};
  f.end_time = {2026, 11, 12, 13, 14, 15};
  f.filetype = 2;
  strcpy(f.devid, "dev-9");
  return f;
}

struct Golden {
  const char *what;
  std::function<int(handle_qk)> call;
  int result;
  std::string wire;  // as sent, with its zero
};

std::vector<Golden> golden_rows() {
  static char name[MAX_PATH];
  static char path[MAX_PATH];
  static cfg_channel_rec_status status;
  static uint8_t templ[NVR_TEMPLATE_LEN];
  return {
      {"start_record",
       [](handle_qk l) {
         return client_sdk_nvr_start_record(l, "dev-1", "sup-1", "csup-1", "10.1.2.3", 5060, 2, 0, 1, 600, name);
       },
       1,
       WIRE("{\"cmd\":\"start_record\",\"param\":{\"devid\":\"dev-1\",\"dev_sup_id\":\"sup-1\",\"client_sup_id\":"
            "\"csup-1\",\"client_sup_ip\":\"10.1.2.3\",\"client_sup_port\":5060,\"ch\":2,\"data_type\":0,\"file_"
            "type\":1,\"time\":600,\"package_time\":16777215,\"user_data\":\"\"}}")},
      {"start_record_ex2 escapes",
       [](handle_qk l) {
         return client_sdk_nvr_start_record_ex2(l, "dev\"1", "sup-1", "csup-1", nullptr, 1, -1, 2, 3, 4, name, 30,
                                                "a\\b\n");
       },
       1,
       WIRE("{\"cmd\":\"start_record\",\"param\":{\"devid\":\"dev\\\"1\",\"dev_sup_id\":\"sup-1\",\"client_sup_id\":"
            "\"csup-1\",\"client_sup_ip\":\"\",\"client_sup_port\":1,\"ch\":-1,\"data_type\":2,\"file_type\":3,"
            "\"time\":4,\"package_time\":30,\"user_data\":\"a\\\\b\\u000a\"}}")},
      {"stop_record", [](handle_qk l) { return client_sdk_nvr_stop_record(l, "a/b.mp4"); }, 1,
       WIRE("{ \"cmd\": \"stop_record\", \"param\": { \"filename\": \"a\\/b.mp4\" } }")},
      {"stop_record_ex", [](handle_qk l) { return client_sdk_nvr_stop_record_ex(l, "u\"d"); }, 1,
       WIRE("{ \"cmd\": \"stop_record_ex\", \"param\": { \"user_data\": \"u\\\"d\" } }")},
      {"start_back_record",
       [](handle_qk l) {
         return client_sdk_start_back_record(l, "uu-1", "dev-1", 3, 1, "2026-01-02 03:04:05", "2026-01-02 04:00:00",
                                             "sup-1", "csup-1", nullptr, 5060, "rtsp://h/x");
       },
       0,
       WIRE("{ \"cmd\": \"start_back_record\", \"param\": { \"uuid\": \"uu-1\", \"dev_id\": \"dev-1\", "
            "\"dev_sup_id\": \"sup-1\", \"client_sup_id\": \"csup-1\", \"client_sup_ip\": \"\", \"client_sup_port\": "
            "5060, \"ch\": 3, \"file_type\": 1, \"start_time\": \"2026-01-02 03:04:05\", \"stop_time\": \"2026-01-02 "
            "04:00:00\", \"url\": \"rtsp:\\/\\/h\\/x\" } }")},
      {"stop_back_record", [](handle_qk l) { return client_sdk_stop_back_record(l, "uu-1"); }, 0,
       WIRE("{ \"cmd\": \"stop_back_record\", \"param\": { \"uuid\": \"uu-1\" } }")},
      {"lock_file", [](handle_qk l) { return client_sdk_nvr_lock_file(l, "a.mp4", &k_lock, 3); }, 0,
       WIRE("{ \"cmd\": \"lock_record\", \"param\": { \"filename\": \"a.mp4\", \"lock_year\": 2027, \"lock_month\": "
            "6, \"lock_day\": 7, \"lock_hour\": 8, \"lock_minute\": 9, \"lock_second\": 10, \"user_level\": 3 } }")},
      {"lock_file_batch",
       [](handle_qk l) { return client_sdk_nvr_lock_file_batch(l, 4, 1, &k_start, &k_stop, "h-1", &k_lock, 2); }, 0,
       WIRE("{ \"cmd\": \"lock_record_batch\", \"param\": { \"ch\": 4, \"filetype\": 1, \"host_id\": \"h-1\", "
            "\"start_time_year\": 2026, \"start_time_month\": 1, \"start_time_day\": 2, \"start_time_hour\": 3, "
            "\"start_time_minute\": 4, \"start_time_second\": 5, \"stop_time_year\": 2026, \"stop_time_month\": 12, "
            "\"stop_time_day\": 31, \"stop_time_hour\": 23, \"stop_time_minute\": 59, \"stop_time_second\": 58, "
            "\"lock_year\": 2027, \"lock_month\": 6, \"lock_day\": 7, \"lock_hour\": 8, \"lock_minute\": 9, "
            "\"lock_second\": 10, \"user_level\": 2 } }")},
      {"unlock_file_batch",
       [](handle_qk l) { return client_sdk_nvr_unlock_file_batch(l, 4, 1, &k_start, &k_stop, "h-1", 0); }, 0,
       WIRE("{ \"cmd\": \"unlock_record_batch\", \"param\": { \"ch\": 4, \"filetype\": 1, \"host_id\": \"h-1\", "
            "\"start_time_year\": 2026, \"start_time_month\": 1, \"start_time_day\": 2, \"start_time_hour\": 3, "
            "\"start_time_minute\": 4, \"start_time_second\": 5, \"stop_time_year\": 2026, \"stop_time_month\": 12, "
            "\"stop_time_day\": 31, \"stop_time_hour\": 23, \"stop_time_minute\": 59, \"stop_time_second\": 58, "
            "\"user_level\": 0 } }")},
      {"unlock_file", [](handle_qk l) { return client_sdk_nvr_unlock_file(l, "a.mp4", 5); }, 0,
       WIRE("{ \"cmd\": \"unlock_record\", \"param\": { \"filename\": \"a.mp4\", \"user_level\": 5 } }")},
      {"delete_rec_by_time",
       [](handle_qk l) { return client_sdk_nvr_delete_rec_by_time(l, 4, 1, &k_start, &k_stop, "h-1", 1); }, 0,
       WIRE("{ \"cmd\": \"delete_rec_by_time\", \"param\": { \"ch\": 4, \"filetype\": 1, \"host_id\": \"h-1\", "
            "\"start_time_year\": 2026, \"start_time_month\": 1, \"start_time_day\": 2, \"start_time_hour\": 3, "
            "\"start_time_minute\": 4, \"start_time_second\": 5, \"stop_time_year\": 2026, \"stop_time_month\": 12, "
            "\"stop_time_day\": 31, \"stop_time_hour\": 23, \"stop_time_minute\": 59, \"stop_time_second\": 58, "
            "\"delete_lock_file\": 1 } }")},
      {"delete_rec_by_file", [](handle_qk l) { return client_sdk_nvr_delete_rec_by_file(l, "a.mp4"); }, 0,
       WIRE("{ \"cmd\": \"delete_rec_by_file\", \"param\": { \"filename\": \"a.mp4\" } }")},
      {"get_rec_file_path",
       [](handle_qk l) {
         file_info f = sample_file();
         return client_sdk_nvr_get_rec_file_path(l, &f, path);
       },
       1,
       WIRE("{\"cmd\":\"nvr_get_rec_path\",\"param\":{\"devid\":\"dev-9\",\"ch\":3,\"file_type\":2,\"start_year\":999,"
            "\"start_month\":1,\"start_day\":2,\"start_hour\":3,\"start_minute\":4,\"start_second\":5,\"stop_year\":"
            "2026,\"stop_month\":11,\"stop_day\":12,\"stop_hour\":13,\"stop_minute\":14,\"stop_second\":15}}")},
      {"extract_frame_by_file",
       [](handle_qk l) {
         nvr_set_frame_session(41);
         file_info f = sample_file();
         return client_sdk_extract_frame_by_file(l, &f, 4);
       },
       42,
       WIRE("{\"cmd\":\"extract_frame_by_file\",\"param\":{\"session_id\":42,\"filename\":\"rec/a.mp4\","
            "\"begin_time\":\" 999-01-02 03:04:05\",\"end_time\":\"2026-11-12 13:14:15\",\"reserved_ratio\":4,"
            "\"dev_id\":\"dev-9\",\"ch\":3}}")},
      {"get_rec_channel_status_by_chid (NVR)",
       [](handle_qk l) { return client_sdk_get_rec_channel_status_by_chid(l, "h-1", 4, 136, &status); }, 1,
       WIRE("{\"cmd\":\"get_rec_channel_record_by_chid\",\"param\":{\"host_id\":\"h-1\",\"ch\":\"4\"}}")},
      {"get_rec_templates (NVR)",
       [](handle_qk l) { return client_sdk_get_rec_templates(l, "h-1", 4, 0x10003, 136, templ); }, 1,
       WIRE("{\"cmd\":\"get_record_template\",\"param\":{\"host_id\":\"h-1\",\"ch\":4,\"weekday\":3}}")},
  };
}

TEST_F(NvrService, EveryCommandWithReplyGoesOutByteForByteToTheLoginsModule) {
  handle_qk l = log_in_to(MODULE_NVR);
  for (const Golden &row : golden_rows()) {
    SCOPED_TRACE(row.what);
    size_t before = sim.commands().size();
    EXPECT_EQ(row.call(l), row.result);
    auto cmds = sim.commands();
    ASSERT_EQ(cmds.size(), before + 1);
    EXPECT_EQ(cmds.back().text, row.wire);
    EXPECT_EQ(cmds.back().module_d, MODULE_NVR);
    EXPECT_NE(cmds.back().session, 0u);
  }
}

struct TransferRow {
  const char *what;
  std::function<int(handle_qk)> call;
  int result;
  std::string request;  // the transferred request, without its zero
};

TEST_F(NvrService, StatusQueriesTravelThroughTheTransferToTheNvrService) {
  static nvr_rec_channel_status recs[4];
  static nvr_disk_status disks[4];
  const std::vector<TransferRow> rows = {
      {"by_chid", [](handle_qk l) { return client_sdk_nvr_get_rec_channel_status_by_chid(l, "h\"1", 7, recs, 4); }, 1,
       "{\"cmd\":\"get_rec_channel_record_by_chid\",\"param\":{\"host_id\":\"h\\\"1\",\"ch\":\"7\"}}"},
      {"by_devid", [](handle_qk l) { return client_sdk_nvr_get_rec_channel_status_by_devid(l, "h-1", recs, 4); }, 2,
       "{\"cmd\":\"get_rec_channel_record_by_devid\",\"param\":{\"host_id\":\"h-1\",}}"},
      {"all", [](handle_qk l) { return client_sdk_nvr_get_all_rec_channel_status(l, recs, 4); }, 2,
       "{\"cmd\":\"get_all_rec_channel_status\",\"param\":{}}"},
      {"disks", [](handle_qk l) { return client_sdk_nvr_get_disk_status(l, disks, 4); }, 2,
       "{\"cmd\":\"get_disk_status\",\"param\":{}}"},
      {"remain", [](handle_qk l) { return client_sdk_nvr_get_disk_remain_time(l); }, 3600,
       "{\"cmd\":\"get_disk_remain_time\",\"param\":{}}"},
  };
  // A login of another module: the transfer names the NVR service itself.
  handle_qk l = log_in_to(128);
  for (const TransferRow &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.call(l), row.result);
    auto cmds = svc.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_TRUE(cmds.back().transferred);
    EXPECT_EQ(cmds.back().module_d, MODULE_NVR);
    EXPECT_EQ(cmds.back().text, row.request);
  }
  EXPECT_EQ(recs[0].ch, 1);
  EXPECT_STREQ(recs[1].host_id, "host-1");
  EXPECT_STREQ(disks[1].free_driver, "/data2");
  EXPECT_EQ(disks[1].free_space, 1500);
}

TEST_F(NvrService, StatusQueryRefusalsAndBadPayloads) {
  handle_qk l = log_in_to(MODULE_NVR);
  nvr_rec_channel_status recs[2];
  nvr_disk_status disks[2];
  // More disks than the caller has room for.
  EXPECT_EQ(client_sdk_nvr_get_disk_status(l, disks, 2), 2);
  svc.set_reply("get_disk_status",
                "[{\"free_driver\":\"a\",\"all_space\":1,\"free_space\":1},{\"free_driver\":\"b\",\"all_space\":1,"
                "\"free_space\":1},{\"free_driver\":\"c\",\"all_space\":1,\"free_space\":1}]");
  EXPECT_EQ(client_sdk_nvr_get_disk_status(l, disks, 2), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  // An object where an array belongs, and no JSON at all.
  svc.set_reply("get_rec_channel_record_by_devid", "{\"ret\":0}");
  EXPECT_EQ(client_sdk_nvr_get_rec_channel_status_by_devid(l, "h", recs, 2), -1);
  svc.set_reply("get_all_rec_channel_status", "[{\"host_id\":");
  EXPECT_EQ(client_sdk_nvr_get_all_rec_channel_status(l, recs, 2), -1);
  svc.set_reply("get_disk_remain_time", "{\"remain_time\":-1}");
  EXPECT_EQ(client_sdk_nvr_get_disk_remain_time(l), -1);
  svc.set_reply("get_disk_remain_time", "{\"remain_time\":0}");
  EXPECT_EQ(client_sdk_nvr_get_disk_remain_time(l), 0);

  size_t before = sim.commands().size();
  EXPECT_EQ(client_sdk_nvr_get_rec_channel_status_by_chid(l, nullptr, 1, recs, 2), -1);
  EXPECT_EQ(client_sdk_nvr_get_rec_channel_status_by_chid(l, "h", -1, recs, 2), -1);
  EXPECT_EQ(client_sdk_nvr_get_rec_channel_status_by_chid(l, "h", 1, nullptr, 2), -1);
  EXPECT_EQ(client_sdk_nvr_get_rec_channel_status_by_devid(l, nullptr, recs, 2), -1);
  EXPECT_EQ(client_sdk_nvr_get_disk_status(l, nullptr, 2), -1);
  EXPECT_EQ(client_sdk_nvr_get_disk_remain_time(-1), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(client_sdk_nvr_get_disk_remain_time(l + 1000), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_EQ(sim.commands().size(), before);
}

TEST_F(NvrService, AllChannelStatusGathersAReplyOfManyPieces) {
  handle_qk l = log_in_to(MODULE_NVR);
  const int n = 600;
  std::string arr = "[";
  for (int i = 0; i < n; i++) {
    arr += std::string(i ? "," : "") + "{\"host_id\":\"host-" + std::to_string(i) + "\",\"ch\":" + std::to_string(i) +
           ",\"data_type\":0,\"vs_id\":\"v\",\"ms_id\":\"m\",\"ms_ip\":\"127.0.0.1\",\"ms_port\":1,\"file_type\":1,"
           "\"is_rec\":1,\"rec_error_type\":0,\"pad\":\"" +
           std::string(100, 'x') + "\"}";
  }
  arr += "]";
  ASSERT_GT(arr.size(), 64512u);
  svc.set_reply("get_all_rec_channel_status", arr);
  std::vector<nvr_rec_channel_status> recs(n);
  EXPECT_EQ(client_sdk_nvr_get_all_rec_channel_status(l, recs.data(), n), n);
  EXPECT_STREQ(recs[n - 1].host_id, "host-599");
  EXPECT_EQ(recs[n - 1].ch, n - 1);
}

TEST_F(NvrService, StartRecordReplyRules) {
  handle_qk l = log_in_to(MODULE_NVR);
  struct Row {
    std::string reply;
    int result;
  } rows[] = {
      {"{\"ret\":0,\"filename\":\"" + std::string(259, 'f') + "\"}", 1},
      {"{\"ret\":0,\"filename\":\"" + std::string(260, 'f') + "\"}", 0},
      {"{\"ret\":1,\"filename\":\"x\"}", 0},
      {"{\"ret\":0}", 0},
      {"{\"filename\":\"x\"}", 0},
      {"not json", 0},
      {"{\"ret\":0,\"filename\":\"x\"} trailing", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.reply);
    svc.set_reply("start_record", row.reply);
    char name[MAX_PATH];
    memset(name, 'Z', sizeof name);
    EXPECT_EQ(client_sdk_nvr_start_record(l, "d", "s", "c", "", 1, 1, 1, 1, 1, name), row.result);
    if (row.result == 1)
      EXPECT_EQ(std::string(name), std::string(259, 'f'));
    else
      EXPECT_EQ(name[0], 'Z');
  }
}

TEST_F(NvrService, RetExportsPassTheReplysRetThrough) {
  handle_qk l = log_in_to(MODULE_NVR);
  struct Row {
    const char *reply;
    int ret;
    int flag;  // stop_record's verdict
  } rows[] = {{"{\"ret\":0}", 0, 1}, {"{\"ret\":7}", 7, 0}, {"{\"ret\":-3}", -3, 0}, {"{}", -1, 0}, {"[1", -1, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.reply);
    for (const char *c : {"delete_rec_by_file", "stop_back_record", "stop_record"}) svc.set_reply(c, row.reply);
    EXPECT_EQ(client_sdk_nvr_delete_rec_by_file(l, "a"), row.ret);
    EXPECT_EQ(client_sdk_stop_back_record(l, "u"), row.ret);
    EXPECT_EQ(client_sdk_nvr_stop_record(l, "a"), row.flag);
  }
  // A silent service: the wait ends with the channel's code.
  client_sdk_set_conn_time(200);
  svc.set_silent("unlock_record");
  EXPECT_EQ(client_sdk_nvr_unlock_file(l, "a", 1), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_RECV_CMD_TIMEOUT);
}

TEST_F(NvrService, ArgumentRefusalsSendNothing) {
  handle_qk l = log_in_to(MODULE_NVR);
  char name[MAX_PATH];
  file_info f = sample_file();
  std::string long60(60, 'h');
  struct Row {
    const char *what;
    std::function<int()> call;
    int result;
    int code;
  } rows[] = {
      {"stop_record NULL", [&] { return client_sdk_nvr_stop_record(l, nullptr); }, 0, QK_ERROR_PARAM},
      {"stop_record_ex NULL", [&] { return client_sdk_nvr_stop_record_ex(l, nullptr); }, 0, QK_ERROR_PARAM},
      {"start_record NULL devid",
       [&] { return client_sdk_nvr_start_record(l, nullptr, "s", "c", "", 1, 1, 1, 1, 1, name); }, 0, QK_ERROR_PARAM},
      {"start_record NULL filename",
       [&] { return client_sdk_nvr_start_record(l, "d", "s", "c", "", 1, 1, 1, 1, 1, nullptr); }, 0, QK_ERROR_PARAM},
      {"start_record too long",
       [&] {
         std::string big(70000, 'u');
         return client_sdk_nvr_start_record_ex2(l, "d", "s", "c", "", 1, 1, 1, 1, 1, name, 1, big.c_str());
       },
       0, QK_ERROR_MEM_OUT},
      {"back_record bad login",
       [&] { return client_sdk_start_back_record(-1, "u", "d", 1, 1, "a", "b", "s", "c", "", 1, "url"); }, -1,
       QK_ERROR_BAD_HANDLE},
      {"back_record ip 16",
       [&] {
         return client_sdk_start_back_record(l, "u", "d", 1, 1, "a", "b", "s", "c", "255.255.255.2555", 1, "url");
       },
       -1, QK_ERROR_PARAM},
      {"back_record dev_id 60",
       [&] { return client_sdk_start_back_record(l, "u", long60.c_str(), 1, 1, "a", "b", "s", "c", "", 1, "url"); }, -1,
       QK_ERROR_PARAM},
      {"back_record ch -1",
       [&] { return client_sdk_start_back_record(l, "u", "d", -1, 1, "a", "b", "s", "c", "", 1, "u"); }, -1,
       QK_ERROR_PARAM},
      {"back_record port -1",
       [&] { return client_sdk_start_back_record(l, "u", "d", 1, 1, "a", "b", "s", "c", "", -1, "u"); }, -1,
       QK_ERROR_PARAM},
      {"back_record url 260",
       [&] {
         std::string url(260, 'u');
         return client_sdk_start_back_record(l, "u", "d", 1, 1, "a", "b", "s", "c", "", 1, url.c_str());
       },
       -1, QK_ERROR_PARAM},
      {"stop_back_record bad login", [&] { return client_sdk_stop_back_record(l + 1000, "u"); }, -1,
       QK_ERROR_BAD_HANDLE},
      {"stop_back_record NULL", [&] { return client_sdk_stop_back_record(l, nullptr); }, -1, QK_ERROR_PARAM},
      {"lock NULL time", [&] { return client_sdk_nvr_lock_file(l, "a", nullptr, 1); }, -1, QK_ERROR_PARAM},
      {"lock batch level -1",
       [&] { return client_sdk_nvr_lock_file_batch(l, 1, 1, &k_start, &k_stop, "h", &k_lock, -1); }, -1,
       QK_ERROR_PARAM},
      {"unlock batch NULL host",
       [&] { return client_sdk_nvr_unlock_file_batch(l, 1, 1, &k_start, &k_stop, nullptr, 1); }, -1, QK_ERROR_PARAM},
      {"delete by time NULL stop",
       [&] { return client_sdk_nvr_delete_rec_by_time(l, 1, 1, &k_start, nullptr, "h", 0); }, -1, QK_ERROR_PARAM},
      {"unlock NULL", [&] { return client_sdk_nvr_unlock_file(l, nullptr, 1); }, -1, QK_ERROR_PARAM},
      {"delete NULL", [&] { return client_sdk_nvr_delete_rec_by_file(l, nullptr); }, -1, QK_ERROR_PARAM},
      {"file path NULL", [&] { return client_sdk_nvr_get_rec_file_path(l, &f, nullptr); }, 0, QK_ERROR_PARAM},
      {"frame bad login", [&] { return client_sdk_extract_frame_by_file(-1, &f, 1); }, -1, QK_ERROR_BAD_HANDLE},
      {"frame NULL file", [&] { return client_sdk_extract_frame_by_file(l, nullptr, 1); }, -1, QK_ERROR_PARAM},
      {"frame ratio 5", [&] { return client_sdk_extract_frame_by_file(l, &f, 5); }, -1, QK_ERROR_PARAM},
      {"frame ratio -1", [&] { return client_sdk_extract_frame_by_file(l, &f, -1); }, -1, QK_ERROR_PARAM},
      {"frame text too long",
       [&] {
         file_info g = sample_file();
         memset(g.filename, '\x01', sizeof g.filename - 1);
         return client_sdk_extract_frame_by_file(l, &g, 1);
       },
       -1, QK_ERROR_MEM_OUT},
      {"chid status host 60",
       [&] {
         cfg_channel_rec_status st;
         return client_sdk_get_rec_channel_status_by_chid(l, long60.c_str(), 1, 136, &st);
       },
       0, QK_ERROR_PARAM},
  };
  size_t before = sim.commands().size();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.call(), row.result);
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
  }
  EXPECT_EQ(sim.commands().size(), before);
  // A NULL client_sup_ip passes the checks.
  EXPECT_EQ(client_sdk_start_back_record(l, "u", "d", 1, 1, "a", "b", "s", "c", nullptr, 1, "url"), 0);
}

TEST_F(NvrService, FilePathWantsRet52AndAPathThatFits) {
  handle_qk l = log_in_to(MODULE_NVR);
  file_info f = sample_file();
  struct Row {
    std::string reply;
    int result;
    std::string path;  // after the call; "keep" when untouched
  } rows[] = {
      {"{\"ret\":52,\"file_path\":\"/d/x.mp4\"}", 1, "/d/x.mp4"},
      {"{\"ret\":52}", 1, "keep"},
      {"{\"ret\":0,\"file_path\":\"/d/x.mp4\"}", 0, "keep"},
      {"{\"file_path\":\"/d/x.mp4\"}", 0, "keep"},
      {"{\"ret\":52,\"file_path\":\"" + std::string(260, 'p') + "\"}", 0, "keep"},
      {"{\"ret\":52,\"file_path\":\"" + std::string(259, 'p') + "\"}", 1, std::string(259, 'p')},
      {"<xml/>", 0, "keep"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.reply);
    svc.set_reply("nvr_get_rec_path", row.reply);
    char path[MAX_PATH];
    strcpy(path, "keep");
    EXPECT_EQ(client_sdk_nvr_get_rec_file_path(l, &f, path), row.result);
    EXPECT_EQ(std::string(path), row.path);
  }
}

TEST_F(NvrService, ExtractFrameSessionsAndReplyRules) {
  handle_qk l = log_in_to(MODULE_NVR);
  file_info f = sample_file();
  // Unterminated fixed fields are read only within their size.
  memset(f.filename, 'n', sizeof f.filename);
  memset(f.devid, 'd', sizeof f.devid);
  nvr_set_frame_session(INT32_MAX - 1);
  EXPECT_EQ(client_sdk_extract_frame_by_file(l, &f, 0), INT32_MAX);
  EXPECT_EQ(client_sdk_extract_frame_by_file(l, &f, 0), 0);
  EXPECT_EQ(client_sdk_extract_frame_by_file(l, &f, 0), 1);
  std::string wire = last_wire();
  EXPECT_NE(wire.find("\"filename\":\"" + std::string(260, 'n') + "\""), std::string::npos);
  EXPECT_NE(wire.find("\"dev_id\":\"" + std::string(60, 'd') + "\""), std::string::npos);

  struct Row {
    const char *reply;
  } bad[] = {{"{\"ret\":0,\"session_id\":99}"}, {"{\"ret\":1,\"session_id\":2}"}, {"{\"session_id\":2}"}, {"x"}};
  for (const Row &row : bad) {
    SCOPED_TRACE(row.reply);
    svc.set_reply("extract_frame_by_file", row.reply);
    nvr_set_frame_session(1);
    EXPECT_EQ(client_sdk_extract_frame_by_file(l, &f, 1), -1);
  }
  // A reply longer than the 1,024-byte buffer fails in the transport.
  svc.set_reply("extract_frame_by_file", "{\"ret\":0,\"session_id\":2,\"x\":\"" + std::string(1100, 'x') + "\"}");
  nvr_set_frame_session(1);
  EXPECT_EQ(client_sdk_extract_frame_by_file(l, &f, 1), -1);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BUF_SMALL);
}

TEST_F(NvrService, ChannelStatusChoosesItsPathByTheServerTypesLow16Bits) {
  handle_qk l = log_in_to(MODULE_NVR);
  cfg_channel_rec_status st;
  struct Row {
    const char *reply;
    int server_type;
    int result;
    int is_rec;
    int rec_error_type;
  } rows[] = {
      {"{\"ret\":3}", 136, 1, 0, -1},
      {"{\"ret\":0,\"is_rec\":1,\"rec_error_type\":4}", 65672, 1, 1, 4},
      {"{\"ret\":-1,\"is_rec\":1}", 136, 0, 0, 0},
      {"{\"is_rec\":1}", 136, 0, 0, 0},
      {"oops", 136, 0, 0, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.reply);
    svc.set_reply("get_rec_channel_record_by_chid", row.reply);
    memset(&st, 0x5A, sizeof st);
    EXPECT_EQ(client_sdk_get_rec_channel_status_by_chid(l, "h-7", 9, row.server_type, &st), row.result);
    if (row.result == 1) {
      EXPECT_EQ(st.is_rec, row.is_rec);
      EXPECT_EQ(st.rec_error_type, row.rec_error_type);
      EXPECT_EQ(st.ch, 9);
      EXPECT_STREQ(st.host_id, "h-7");
    }
  }
  size_t before = sim.commands().size();
  EXPECT_EQ(client_sdk_get_rec_channel_status_by_chid(l, "h-7", 9, 2, &st), 0);
  EXPECT_EQ(client_sdk_get_rec_channel_status_by_chid(l, "h-7", -1, 136, &st), 0);
  EXPECT_EQ(client_sdk_get_rec_channel_status_by_chid(-1, "h-7", 1, 136, &st), 0);
  EXPECT_EQ(sim.commands().size(), before);
}

TEST_F(NvrService, TemplatesOfOtherServersAreTheFirst140BytesOfAGoodReply) {
  handle_qk l = log_in_to(MODULE_NVR);
  uint8_t templ[NVR_TEMPLATE_LEN];
  std::string longer = "{\"ret\":0,\"template\":\"" + std::string(200, 't') + "\"}";
  memset(templ, 0x5A, sizeof templ);
  svc.set_reply("get_record_template", longer);
  EXPECT_EQ(client_sdk_get_rec_templates(l, "h", 1, 2, 136, templ), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(templ), sizeof templ), longer.substr(0, NVR_TEMPLATE_LEN));

  const std::string shorter = "{\"ret\":0}";
  memset(templ, 0x5A, sizeof templ);
  svc.set_reply("get_record_template", shorter);
  EXPECT_EQ(client_sdk_get_rec_templates(l, "h", 1, 2, 3, templ), 1);
  std::string want = shorter;
  want.resize(NVR_TEMPLATE_LEN, '\0');
  EXPECT_EQ(std::string(reinterpret_cast<char *>(templ), sizeof templ), want);

  for (const char *bad : {"{\"ret\":1}", "{}", "template"}) {
    SCOPED_TRACE(bad);
    svc.set_reply("get_record_template", bad);
    EXPECT_EQ(client_sdk_get_rec_templates(l, "h", 1, 2, 136, templ), 0);
  }
  EXPECT_EQ(client_sdk_get_rec_templates(l, nullptr, 1, 2, 136, templ), 0);
  EXPECT_EQ(client_sdk_get_rec_templates(l, "h", -1, 2, 136, templ), 0);
}

TEST(NvrRecords, SerializersPinTheItemBytes) {
  cfg_channel_rec_status st = {};
  strcpy(st.host_id, "AB");
  st.ch = 0x01020304;
  st.is_rec = 1;
  st.rec_error_type = -2;
  uint8_t out[CFG_CHANNEL_REC_STATUS_LEN];
  cfg_channel_rec_status_put(out, &st);
  std::vector<uint8_t> want(72, 0);
  want[0] = 'A';
  want[1] = 'B';
  const uint8_t tail[] = {4, 3, 2, 1, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
  memcpy(want.data() + 60, tail, sizeof tail);
  EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), want);
  cfg_channel_rec_status back;
  cfg_channel_rec_status_get(out, &back);
  EXPECT_EQ(back.ch, st.ch);
  EXPECT_EQ(back.rec_error_type, -2);

  record_template t = {};
  t.ch = 5;
  t.weekday = 0xFFFF;
  t.templ[0] = 0xAA;
  t.templ[139] = 0xBB;
  uint8_t tb[RECORD_TEMPLATE_LEN];
  record_template_put(tb, &t);
  const uint8_t head[] = {5, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xAA};
  EXPECT_EQ(memcmp(tb, head, sizeof head), 0);
  EXPECT_EQ(tb[147], 0xBB);
}

}  // namespace

namespace {

TEST_F(NvrService, VideoServersAnswerThroughTheirConfigurationItems) {
  handle_qk l = log_in_to(MODULE_VS);
  cfg_channel_rec_status st;
  memset(&st, 0x5A, sizeof st);
  EXPECT_EQ(client_sdk_get_rec_channel_status_by_chid(l, "h-5", 5, 0x20001, &st), 1);
  EXPECT_EQ(st.is_rec, 1);
  EXPECT_EQ(st.rec_error_type, 7);
  EXPECT_EQ(st.ch, 5);
  EXPECT_STREQ(st.host_id, "h-5");
  auto asked = svc.commands("config");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].text.find("<command_type>20012</command_type>"), std::string::npos);
  EXPECT_NE(asked[0].text.find("<channel>5</channel>"), std::string::npos);

  uint8_t templ[NVR_TEMPLATE_LEN];
  EXPECT_EQ(client_sdk_get_rec_templates(l, "h-5", 6, 0x70002, 1, templ), 1);
  for (int i = 0; i < NVR_TEMPLATE_LEN; i++) ASSERT_EQ(templ[i], uint8_t(i + 1)) << i;
  asked = svc.commands("config");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[1].text.find("<command_type>20013</command_type>"), std::string::npos);
  EXPECT_NE(asked[1].text.find("<channel>6</channel>"), std::string::npos);
  EXPECT_NE(asked[1].text.find("<weekday>2</weekday>"), std::string::npos);

  // A device that refuses the item.
  svc.set_reply("config", zovsim::config_reply(20012, "", "error"));
  EXPECT_EQ(client_sdk_get_rec_channel_status_by_chid(l, "h-5", 5, 1, &st), 0);
  EXPECT_EQ(client_sdk_get_rec_templates(l, "h-5", 6, 2, 1, templ), 0);
}

}  // namespace
