// The video-server, NVR and TV service commands: the request each export
// sends to which service, and what it makes of the service's reply.
#include <string.h>

#include <functional>

#include "cfg_fixture.h"
#include "cfgsdk.h"

namespace {

// The request a service got, without the zero the library sends with it.
std::string request_text(const zovsim::CfgTransfer &t) {
  return zovsim::cfg_split(t.body).text;
}

// Returns the "cmd" of a request, or an empty text when the request is not JSON or has no such
// member. The name is copied into a std::string before the object is released, because json-c's
// text belongs to the object.
std::string command_of(const std::string &text) {
  json_object *jso = json_tokener_parse(text.c_str());
  json_object *v = nullptr;
  std::string name = jso && json_object_object_get_ex(jso, "cmd", &v) ? json_object_get_string(v) : "";
  if (jso) json_object_put(jso);
  return name;
}

// One export call with the module it must reach and the exact text it must send, written without
// the closing zero.
struct GoldenRow {
  const char *what;
  std::function<int(handle_qk)> call;
  int module;
  std::string text;
};

TEST_F(CfgPlatform, EachExportSendsItsTextToItsService) {
  // The second id holds a quote, so the row that sends both ids also shows that list entries are
  // escaped.
  const char *ids[] = {"a", "b\"q"};
  // The texts are compared byte for byte, spaces included. Printed requests have no spaces, while
  // those built as json-c objects carry its spacing, as in "{ \"cmd\": ...". The two
  // delete-all-hosts rows show the difference for the same command. In these rows, module 1 is the
  // video server, 136 the NVR service and 134 the TV service.
  GoldenRow rows[] = {
      {"vs all hosts",
       [](handle_qk l) {
         video_host h[1];
         return client_sdk_cfg_vs_get_all_video_host(l, h, 1);
       },
       1, "{\"cmd\":\"get_all_video_host\"}"},
      {"nvr all hosts",
       [](handle_qk l) {
         nvr_video_host h[1];
         return client_sdk_cfg_nvr_get_all_video_host(l, h, 1);
       },
       136, "{\"cmd\":\"get_all_video_host\"}"},
      {"vs host by id, escaped",
       [](handle_qk l) {
         video_host h;
         return client_sdk_cfg_vs_get_video_host_by_id(l, "h\"1\\", &h);
       },
       1, "{\"cmd\":\"get_video_host_by_id\",\"param\":{\"id\":\"h\\\"1\\\\\"}}"},
      {"nvr host by id",
       [](handle_qk l) {
         nvr_video_host h;
         return client_sdk_cfg_nvr_get_video_host_by_id(l, "n1", &h);
       },
       136, "{\"cmd\":\"get_video_host_by_id\",\"param\":{\"id\":\"n1\"}}"},
      {"vs delete all hosts (printed)", [](handle_qk l) { return client_sdk_cfg_vs_del_all_video_host(l); }, 1,
       "{\"cmd\":\"del_all_video_host\"}"},
      {"nvr delete all hosts (built)", [](handle_qk l) { return client_sdk_cfg_nvr_del_all_video_host(l); }, 136,
       "{ \"cmd\": \"del_all_video_host\" }"},
      {"vs delete hosts by id", [&](handle_qk l) { return client_sdk_cfg_vs_del_video_host_by_id(l, ids, 2); }, 1,
       "{ \"cmd\": \"del_video_host_by_id\", \"param\": { \"ids\": [ \"a\", \"b\\\"q\" ] } }"},
      {"nvr delete hosts by id", [&](handle_qk l) { return client_sdk_cfg_nvr_del_video_host_by_id(l, ids, 1); }, 136,
       "{ \"cmd\": \"del_video_host_by_id\", \"param\": { \"ids\": [ \"a\" ] } }"},
      {"vs delete channel", [](handle_qk l) { return client_sdk_cfg_vs_del_video_channel(l, "h", 2, 1); }, 1,
       "{ \"cmd\": \"del_video_channel\", \"param\": { \"host_id\": \"h\", \"num\": 2, \"data_type\": 1 } }"},
      {"nvr delete channel", [](handle_qk l) { return client_sdk_cfg_nvr_del_video_channel(l, "h", 3, 0); }, 136,
       "{ \"cmd\": \"del_video_channel\", \"param\": { \"host_id\": \"h\", \"num\": 3, \"data_type\": 0 } }"},
      {"vs delete all channels", [](handle_qk l) { return client_sdk_cfg_vs_del_all_video_channel(l, "h"); }, 1,
       "{ \"cmd\": \"del_all_video_channel\", \"param\": { \"host_id\": \"h\" } }"},
      {"nvr delete all channels", [](handle_qk l) { return client_sdk_cfg_nvr_del_all_video_channel(l, "h"); }, 136,
       "{ \"cmd\": \"del_all_video_channel\", \"param\": { \"host_id\": \"h\" } }"},
      {"all templates",
       [](handle_qk l) {
         nvr_rec_template t[1];
         return client_sdk_cfg_nvr_get_all_rec_template(l, t, 1);
       },
       136, "{\"cmd\":\"get_all_rec_template\"}"},
      {"template by id",
       [](handle_qk l) {
         nvr_rec_template t;
         return client_sdk_cfg_nvr_get_rec_template_by_id(l, "t1", &t);
       },
       136, "{\"cmd\":\"get_rec_template_by_id\",\"param\":{\"id\":\"t1\"}}"},
      {"delete templates by id", [&](handle_qk l) { return client_sdk_cfg_nvr_del_rec_template_by_id(l, ids, 1); }, 136,
       "{ \"cmd\": \"del_rec_template_by_id\", \"param\": { \"ids\": [ \"a\" ] } }"},
      {"delete all templates", [](handle_qk l) { return client_sdk_cfg_nvr_del_all_rec_template(l); }, 136,
       "{ \"cmd\": \"del_all_rec_template\" }"},
      {"set disk pre-alarm", [](handle_qk l) { return client_sdk_cfg_nvr_set_dsk_pre_alarm_data(l, 80); }, 136,
       "{ \"cmd\": \"set_dsk_pre_alarm_data\", \"param\": { \"dsk_pre_alarm\": 80 } }"},
      {"get disk pre-alarm",
       [](handle_qk l) {
         int v;
         return client_sdk_cfg_nvr_get_dsk_pre_alarm_data(l, &v);
       },
       136, "{ \"cmd\": \"get_dsk_pre_alarm_data\" }"},
      {"dsm registrations",
       [](handle_qk l) {
         dsm_register_info d[1];
         return client_sdk_cfg_get_all_dsm_register_infos(l, d, 1);
       },
       1, "{\"cmd\":\"get_all_dsm_register_infos\"}"},
      {"vs performance",
       [](handle_qk l) {
         vs_performance p[1];
         return client_sdk_cfg_get_vs_performance(l, p, 1);
       },
       1, "{\"cmd\":\"get_vs_performance\",\"param\":{}}"},
      {"nvr performance",
       [](handle_qk l) {
         nvr_performance p[1];
         return client_sdk_cfg_get_nvr_performance(l, p, 1);
       },
       136, "{\"cmd\":\"get_nvr_performance\",\"param\":{}}"},
      {"tv performance",
       [](handle_qk l) {
         tv_performance p[1];
         return client_sdk_cfg_get_tv_performance(l, p, 1);
       },
       134, "{\"cmd\":\"get_tv_performance\",\"param\":{}}"},
      {"nvr disk",
       [](handle_qk l) {
         nvr_disk_info d;
         return client_sdk_cfg_get_nvr_diskinfo(l, &d);
       },
       136, "{\"cmd\":\"get_nvr_disk_info\",\"param\":{}}"},
      {"channel states",
       [](handle_qk l) {
         char b[64];
         return client_sdk_vs_get_all_channel_status_from_json(l, b, 64);
       },
       1, "{\"cmd\":\"get_all_ch_online_status\"}"},
  };
  for (const GoldenRow &row : rows) {
    SCOPED_TRACE(row.what);
    size_t before = cfg.transfers().size();
    // The result is ignored on purpose: no replies are set up here, and the test is about the
    // request.
    row.call(login);
    auto all = cfg.transfers();
    // One call must make exactly one transfer. The assert also keeps all.back() below from reading
    // an earlier row's request.
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().module, row.module);
    EXPECT_EQ(all.back().body, z(row.text));
    // Gets take up to 5,242,880 reply bytes, sets 64,512.
    std::string cmd = command_of(row.text);
    // The disk pre-alarm query is named like a get but is sent with the smaller reply limit of the
    // sets, so it is excepted by name.
    bool get = cmd.rfind("get_", 0) == 0 && cmd != "get_dsk_pre_alarm_data";
    EXPECT_EQ(all.back().ret_size, get ? 5242880 : 64512);
  }
}

// The members of a built request's "param", in order.
std::vector<std::string> param_keys(const std::string &text) {
  // Lists the members as "name:type", for example "host_id:string". json-c keeps members in the
  // order they were added, so comparing the lists checks the order too. A text that does not
  // parse, or that has no "param" object, gives an empty list.
  std::vector<std::string> keys;
  json_object *jso = json_tokener_parse(text.c_str());
  json_object *param = nullptr;
  if (jso && json_object_object_get_ex(jso, "param", &param) && json_object_is_type(param, json_type_object)) {
    json_object_object_foreach(param, k, v) {
      keys.push_back(std::string(k) + ":" + json_type_to_name(json_object_get_type(v)));
    }
  }
  if (jso) json_object_put(jso);
  return keys;
}

// The video-server and NVR twins differ in name and shape.
TEST_F(CfgPlatform, RecordCommandsCarryTheirRecords) {
  video_channel vc[2] = {{1, 0, 0, 4, 2, 1, 1, 1, 9600}, {2, 0, 1, 4, 2, 1, 1, 1, 9600}};
  nvr_video_channel nc[2] = {{1, 0, "t"}, {2, 1, "t"}};
  // Static storage starts out zeroed, so the host rows send blank records. That is enough here,
  // because the rows check the names and types of the members and not their contents.
  static video_host vh;
  static nvr_video_host nh;
  nvr_rec_template rt{};
  nvr_rec_template_ex rte{};
  // The twins cannot share a row. The video server adds with "add_video_channels" and the NVR with
  // "add_video_channel". To modify, the video server takes a single "channel" object, while the
  // NVR takes a "channels" array even for one record.
  struct Row {
    const char *what;
    std::function<int(handle_qk)> call;
    int module;
    std::string cmd;
    std::vector<std::string> keys;
  } rows[] = {
      {"vs add channels",
       [&](handle_qk l) { return client_sdk_cfg_vs_add_video_channels(l, "h", vc, 2); },
       1,
       "add_video_channels",
       {"host_id:string", "channels:array"}},
      {"nvr add channel",
       [&](handle_qk l) { return client_sdk_cfg_nvr_add_video_channel(l, "h", nc, 2); },
       136,
       "add_video_channel",
       {"host_id:string", "channels:array"}},
      {"vs modify channel",
       [&](handle_qk l) { return client_sdk_cfg_vs_modify_video_channel(l, "h", &vc[0]); },
       1,
       "modify_video_channel",
       {"host_id:string", "channel:object"}},
      {"nvr modify channels",
       [&](handle_qk l) { return client_sdk_cfg_nvr_modify_video_channel(l, "h", nc, 1); },
       136,
       "modify_video_channel",
       {"host_id:string", "channels:array"}},
      {"vs add host",
       [&](handle_qk l) { return client_sdk_cfg_vs_add_video_host(l, &vh, 1); },
       1,
       "add_video_host",
       {"hosts:array"}},
      {"vs modify host",
       [&](handle_qk l) { return client_sdk_cfg_vs_modify_video_host(l, &vh, 1); },
       1,
       "modify_video_host",
       {"hosts:array"}},
      {"nvr add host",
       [&](handle_qk l) { return client_sdk_cfg_nvr_add_video_host(l, &nh, 1); },
       136,
       "add_video_host",
       {"hosts:array"}},
      {"nvr modify host",
       [&](handle_qk l) { return client_sdk_cfg_nvr_modify_video_host(l, &nh, 1); },
       136,
       "modify_video_host",
       {"hosts:array"}},
      {"add template",
       [&](handle_qk l) { return client_sdk_cfg_nvr_add_rec_template(l, &rt, 1); },
       136,
       "add_rec_template",
       {"templates:array"}},
      {"modify template",
       [&](handle_qk l) { return client_sdk_cfg_nvr_modify_rec_template(l, &rt, 1); },
       136,
       "modify_rec_template",
       {"templates:array"}},
      {"add template ex",
       [&](handle_qk l) { return client_sdk_cfg_nvr_add_rec_template_ex(l, &rte, 1); },
       136,
       "add_rec_template_ex",
       {"templates:array"}},
      {"modify template ex",
       [&](handle_qk l) { return client_sdk_cfg_nvr_modify_rec_template_ex(l, &rte, 1); },
       136,
       "modify_rec_template_ex",
       {"templates:array"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // No reply is set for these commands, so the result of 1 relies on the simulator accepting
    // them by default.
    EXPECT_EQ(row.call(login), 1);
    zovsim::CfgTransfer t = last_transfer();
    EXPECT_EQ(t.module, row.module);
    EXPECT_EQ(command_of(request_text(t)), row.cmd);
    EXPECT_EQ(param_keys(request_text(t)), row.keys);
    // Record commands are sets, so they use the smaller reply limit, including the "_ex" forms.
    EXPECT_EQ(t.ret_size, 64512);
  }
  // The channel records as the codec writes them.
  client_sdk_cfg_vs_add_video_channels(login, "h", vc, 2);
  // The expected text comes from the codec itself and is looked up inside the request, since the
  // array sits within "param". Both texts have json-c's spacing, so they can be compared directly.
  // The object belongs to the test and is released once the text has been searched.
  json_object *want = json_create_video_channels(vc, 2);
  EXPECT_NE(request_text(last_transfer()).find(json_object_to_json_string(want)), std::string::npos);
  json_object_put(want);
}

TEST_F(CfgPlatform, ServiceArgumentsAreRefusedBeforeSending) {
  video_host h;
  video_channel ch{};
  // The second id is null while the count says 2. The whole call must be refused, not shortened to
  // the one good id.
  const char *ids[] = {"a", nullptr};
  struct Row {
    const char *what;
    std::function<int()> call;
    // The failure value depends on the export: the array reads and the disk summary return -1,
    // while the other calls return 0. For the array reads, 0 already means an empty list.
    int result;
  } rows[] = {
      {"hosts", [&] { return client_sdk_cfg_vs_get_all_video_host(login, nullptr, 1); }, -1},
      {"id", [&] { return client_sdk_cfg_vs_get_video_host_by_id(login, nullptr, &h); }, 0},
      {"host", [&] { return client_sdk_cfg_vs_get_video_host_by_id(login, "x", nullptr); }, 0},
      {"add hosts", [&] { return client_sdk_cfg_vs_add_video_host(login, nullptr, 1); }, 0},
      {"negative count", [&] { return client_sdk_cfg_vs_add_video_host(login, &h, -1); }, 0},
      {"ids", [&] { return client_sdk_cfg_nvr_del_video_host_by_id(login, nullptr, 1); }, 0},
      {"an id missing", [&] { return client_sdk_cfg_nvr_del_video_host_by_id(login, ids, 2); }, 0},
      {"host_id", [&] { return client_sdk_cfg_vs_add_video_channels(login, nullptr, &ch, 1); }, 0},
      {"channels", [&] { return client_sdk_cfg_nvr_add_video_channel(login, "h", nullptr, 1); }, 0},
      {"channel", [&] { return client_sdk_cfg_vs_modify_video_channel(login, "h", nullptr); }, 0},
      {"templates", [&] { return client_sdk_cfg_nvr_add_rec_template_ex(login, nullptr, 1); }, 0},
      {"disk", [&] { return client_sdk_cfg_get_nvr_diskinfo(login, nullptr); }, -1},
      {"performance", [&] { return client_sdk_cfg_get_tv_performance(login, nullptr, 1); }, -1},
      {"status buffer", [&] { return client_sdk_get_all_status_from_json(login, nullptr, 1); }, 0},
      {"pre-alarm value", [&] { return client_sdk_cfg_nvr_get_dsk_pre_alarm_data(login, nullptr); }, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.call(), row.result);
  }
  // One check after the loop is enough: had a row sent anything, its transfer would still be in
  // the list.
  EXPECT_TRUE(cfg.transfers().empty());
  // The code is cleared first so that QK_ERROR_PARAM can only come from the missing host_id. A
  // login handle that is not in use gives QK_ERROR_BAD_HANDLE instead, again without a transfer.
  client_set_error(0);
  EXPECT_EQ(client_sdk_cfg_nvr_del_video_channel(login, nullptr, 1, 1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_cfg_nvr_del_video_channel(login + 999, "h", 1, 1), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_BAD_HANDLE);
  EXPECT_TRUE(cfg.transfers().empty());
}

// Builds a reply of n records named h0, h1 and so on, each with io_speed 7. For n = 0 it is "[]".
std::string perf_array(int n) {
  std::string s = "[";
  for (int i = 0; i < n; i++)
    s += std::string(i ? "," : "") + "{\"host_id\":\"h" + std::to_string(i) + "\",\"io_speed\":7}";
  return s + "]";
}

TEST_F(CfgPlatform, ListsFillTheCallersArrayUpToItsSize) {
  vs_performance p[3] = {};
  // The caller's array has room for 3. Four records give -1 with QK_ERROR_PARAM, while a reply
  // that is not a single JSON array gives -1 and leaves the error code alone. The code is thus
  // what tells a too small array from a bad reply. An empty list is a success with 0.
  struct Row {
    const char *what;
    std::string reply;
    int result;
    int code;
  } rows[] = {
      {"empty", "[]", 0, k_untouched},
      {"exactly max", perf_array(3), 3, k_untouched},
      {"one more than max", perf_array(4), -1, QK_ERROR_PARAM},
      {"not JSON", "host h0", -1, k_untouched},
      {"an object", "{\"ret\":0}", -1, k_untouched},
      {"value then rubbish", "[] []", -1, k_untouched},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    cfg.set_reply(1, "get_vs_performance", row.reply);
    client_set_error(k_untouched);
    EXPECT_EQ(client_sdk_cfg_get_vs_performance(login, p, 3), row.result);
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
  }
  // The loop ended on a bad reply, so a good one is set to check the contents. perf_array(2) holds
  // h0 and h1, which makes h1 the record at p[1].
  cfg.set_reply(1, "get_vs_performance", perf_array(2));
  ASSERT_EQ(client_sdk_cfg_get_vs_performance(login, p, 3), 2);
  EXPECT_STREQ(p[1].host_id, "h1");
  EXPECT_EQ(p[1].io_speed, 7);
  // The DSM list reads the first max entries of a longer one.
  cfg.set_reply(
      1, "get_all_dsm_register_infos",
      "[{\"host_id\":\"a\",\"factory_id\":\"f\",\"type\":1},{\"host_id\":\"b\",\"factory_id\":\"f\",\"type\":1}]");
  dsm_register_info d[1] = {};
  // Two registrations with room for one return 1, where the performance list above would have
  // returned -1.
  EXPECT_EQ(client_sdk_cfg_get_all_dsm_register_infos(login, d, 1), 1);
}

TEST_F(CfgPlatform, SetRepliesDecideTheFlagAndTheCode) {
  // The service's "ret" decides both values: 0 means accepted and leaves the error code alone, and
  // another number becomes the error code, so {"ret":7} gives 0 and code 7. A missing "ret", or
  // one that is a text, counts as -1. A reply that is not JSON fails without setting a code.
  struct Row {
    const char *what;
    std::string reply;
    int result;
    int code;
  } rows[] = {
      {"accepted", "{\"ret\":0}", 1, k_untouched},
      {"refused with a code", "{\"ret\":7}", 0, 7},
      {"without ret", "{}", 0, -1},
      {"ret as a text", "{\"ret\":\"0\"}", 0, -1},
      {"not JSON", "ok", 0, k_untouched},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    cfg.set_reply(1, "del_all_video_host", row.reply);
    client_set_error(k_untouched);
    EXPECT_EQ(client_sdk_cfg_vs_del_all_video_host(login), row.result);
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
  }
  // For this query "ret" is the answer itself rather than a status: 5 means success with the value
  // 5. Just -1 or a missing "ret" fails, and then the caller's variable keeps its planted 99.
  struct PreAlarm {
    std::string reply;
    int result;
    int value;
  } pre[] = {{"{\"ret\":0}", 1, 0}, {"{\"ret\":5}", 1, 5}, {"{\"ret\":-1}", 0, 99}, {"{}", 0, 99}};
  for (const PreAlarm &row : pre) {
    SCOPED_TRACE(row.reply);
    cfg.set_reply(136, "get_dsk_pre_alarm_data", row.reply);
    int v = 99;
    client_set_error(k_untouched);
    EXPECT_EQ(client_sdk_cfg_nvr_get_dsk_pre_alarm_data(login, &v), row.result);
    EXPECT_EQ(v, row.value);
    // The error code is checked for the failed rows alone, where both a "ret" of -1 and a missing
    // one must leave -1.
    if (row.result == 0) {
      EXPECT_EQ(client_sdk_get_last_error(), -1);
    }
  }
}

TEST_F(CfgPlatform, SingleRecordsAndTheDiskSummary) {
  // The size of 5,000,000,000 is above what 32 bits can hold (4,294,967,295 at most), so a field
  // or a conversion that narrows it would be caught.
  cfg.set_reply(136, "get_nvr_disk_info",
                "{\"is_free\":1,\"all_space\":5000000000,\"cfg_space\":1,\"free_space\":2,\"free_drive\":\"D:\"}");
  nvr_disk_info d{};
  // This export returns 0 for success and -1 for failure, unlike the single host and template
  // reads, which return 0 on failure.
  EXPECT_EQ(client_sdk_cfg_get_nvr_diskinfo(login, &d), 0);
  EXPECT_EQ(d.all_space, 5000000000LL);
  EXPECT_STREQ(d.free_drive, "D:");
  // A summary with members missing is refused rather than partly accepted, and so is a reply that
  // is an array instead of an object.
  cfg.set_reply(136, "get_nvr_disk_info", "{\"all_space\":1}");
  EXPECT_EQ(client_sdk_cfg_get_nvr_diskinfo(login, &d), -1);
  cfg.set_reply(136, "get_nvr_disk_info", "[1]");
  EXPECT_EQ(client_sdk_cfg_get_nvr_diskinfo(login, &d), -1);

  // A host record with nothing but its dev_id is incomplete, so the read fails.
  cfg.set_reply(136, "get_video_host_by_id", "{\"dev_id\":\"x\"}");
  nvr_video_host h{};
  EXPECT_EQ(client_sdk_cfg_nvr_get_video_host_by_id(login, "x", &h), 0);
}

TEST_F(CfgPlatform, ChannelStatesArePassedOnWhenTheyFit) {
  const std::string states = "{\"channels\":[{\"id\":\"c1\",\"online\":1}]}";
  cfg.set_reply(1, "get_all_ch_online_status", states);
  // The buffer is larger than the text and filled with 'x', so EXPECT_STREQ passes only if the
  // call writes the closing zero itself.
  std::vector<char> buf(states.size() + 8, 'x');
  // The zero needs room too: a size equal to the text's length is refused, and one byte more is
  // accepted.
  EXPECT_EQ(client_sdk_vs_get_all_channel_status_from_json(login, buf.data(), int(states.size())), 0);
  ASSERT_EQ(client_sdk_vs_get_all_channel_status_from_json(login, buf.data(), int(states.size()) + 1), 1);
  EXPECT_STREQ(buf.data(), states.c_str());
  // Passed on unparsed, up to its zero; a reply without one still ends.
  cfg.set_reply_bytes(1, "get_all_ch_online_status", "not json");
  ASSERT_EQ(client_sdk_vs_get_all_channel_status_from_json(login, buf.data(), int(buf.size())), 1);
  EXPECT_STREQ(buf.data(), "not json");
  // An empty reply counts as a failure, not as an empty text passed on with success.
  cfg.set_reply(1, "get_all_ch_online_status", "");
  EXPECT_EQ(client_sdk_vs_get_all_channel_status_from_json(login, buf.data(), int(buf.size())), 0);
}

TEST_F(CfgPlatform, MergedReportKeepsWhatItsServicesAnswered) {
  // The four parts come from three services. The NVR service is asked twice, and its two answers
  // are nested under "nvr" as "record" and "disk".
  cfg.set_reply(1, "get_all_ch_online_status", "[1]");
  cfg.set_reply(136, "get_all_rec_channel_status", "{\"r\":2}");
  cfg.set_reply(136, "get_disk_status", "[3]");
  cfg.set_reply(134, "get_all_decoder_online_status", "{\"t\":4}");
  const std::string all =
      "{ \"vs\": [ 1 ], \"nvr\": { \"record\": { \"r\": 2 }, \"disk\": [ 3 ] }, \"tv\": { \"t\": 4 } }";
  // The buffer has exactly the length of the merged text plus its zero. The same call with one
  // byte less must return 0.
  std::vector<char> buf(all.size() + 1, 'x');
  ASSERT_EQ(client_sdk_get_all_status_from_json(login, buf.data(), int(buf.size())), 1);
  EXPECT_EQ(std::string(buf.data()), all);
  EXPECT_EQ(client_sdk_get_all_status_from_json(login, buf.data(), int(all.size())), 0);
  // The requests are checked in the order they were made: video server, NVR recording, NVR disks,
  // TV. The count is a lower bound because the second call above may have added requests of its
  // own.
  auto t = cfg.transfers();
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(t[0].module, 1);
  EXPECT_EQ(t[1].body, z("{\"cmd\":\"get_all_rec_channel_status\",\"param\":{}}"));
  EXPECT_EQ(t[2].body, z("{\"cmd\":\"get_disk_status\",\"param\":{}}"));
  EXPECT_EQ(t[3].module, 134);
  EXPECT_EQ(t[3].body, z("{\"cmd\":\"get_all_decoder_online_status\",\"param\":{}}"));

  // A larger buffer filled with 'x' is used from here on, so that the check of its last byte can
  // tell whether the call cleared it.
  buf.assign(512, 'x');
  // The TV service now answers with nothing and the disk reply is cut off JSON. Both parts are
  // left out of the report, member name included, and the call still succeeds with the rest.
  cfg.set_reply(134, "get_all_decoder_online_status", "");
  cfg.set_reply(136, "get_disk_status", "[3");
  ASSERT_EQ(client_sdk_get_all_status_from_json(login, buf.data(), int(buf.size())), 1);
  EXPECT_EQ(std::string(buf.data()), "{ \"vs\": [ 1 ], \"nvr\": { \"record\": { \"r\": 2 } } }");
  EXPECT_EQ(buf[511], '\0');  // the whole buffer is cleared
  // The video server's part is not optional: without its answer the call returns 0, although the
  // recording reply set earlier is still in place.
  cfg.set_reply(1, "get_all_ch_online_status", "");
  EXPECT_EQ(client_sdk_get_all_status_from_json(login, buf.data(), int(buf.size())), 0);
}

}  // namespace
