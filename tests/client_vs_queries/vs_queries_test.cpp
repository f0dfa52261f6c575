// The JSON device queries and alarm control: the tab-led texts byte for
// byte, the reply tables, and the argument checks.
#include <string.h>

#include <functional>

#include "client_internal.h"
#include "vs_queries_fixture.h"

namespace {

// Each query has its own lead-in of tabs and spaces, and the texts are compared byte for byte.
// T10S2 and T10S3 differ by a single space, so they cannot stand in for one another.
const std::string T10S2 = std::string(10, '\t') + "  ";
const std::string T9 = std::string(9, '\t');
const std::string T8S3 = std::string(8, '\t') + "   ";
const std::string T10S3 = std::string(10, '\t') + "   ";
const std::string T11S1 = std::string(11, '\t') + " ";

// Only what is sent matters here, so the results of the calls are ignored. Numbers such as channel
// 2 travel as quoted strings, and a quote inside a host id is escaped: h"2 goes out as h\"2.
TEST_F(VsQueries, TabLedTextsGoToTheLoginsModule) {
  struct Row {
    const char *what;
    std::function<void(handle_qk)> call;
    std::string wire;
  } rows[] = {
      {"alarm_host_control", [](handle_qk l) { client_sdk_alarm_host_control(l, "H1", 2, 0, 1); },
       led(T10S3, {"{", "\"cmd\":\"send_return\",", "\"param\":{", "\"sub_type\":\"defence_area_ctrl\",",
                   "\"host_id\":\"H1\",", "\"ch\":\"2\",", "\"ch_type\":\"0\",", "\"cmd\":\"1\"", "}", "}"})},
      {"get_online_list",
       [](handle_qk l) {
         char name[CLIENT_VS_ONLINE_LIST_NAME_LEN];
         client_sdk_get_online_list(l, name);
       },
       led(T10S2, {"{", "\"cmd\":\"get_online_list\",", "\"param\":{", "}", "}"})},
      {"dev_is_online2", [](handle_qk l) { client_sdk_dev_is_online2(l, "h\"2"); },
       led(T9, {"{", "\"cmd\":\"send_return\",", "\"param\":{", "\"sub_type\":\"get_is_online\",",
                "\"host_id\":\"h\\\"2\"", "}", "}"})},
      {"get_dev_time_dis",
       [](handle_qk l) {
         int dis;
         client_sdk_get_dev_time_dis(l, "h3", &dis);
       },
       led(T8S3, {"{", "\"cmd\":\"send_return\",", "\"param\":{", "\"sub_type\":\"get_dev_time_dis\",",
                  "\"host_id\":\"h3\"", "}", "}"})},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    size_t before = command_count();
    r.call(login);
    // Exactly one command per call, which also makes sure that last() returns this call's text and
    // not an earlier one.
    ASSERT_EQ(command_count(), before + 1);
    zovsim::SimCommand c = last();
    EXPECT_EQ(c.module_d, MODULE_VS);
    EXPECT_NE(c.session, 0u);
    EXPECT_EQ(c.text, r.wire);
  }
  // Behind the buffer transfer, addressed to the video-server service.
  client_sdk_alarm_control(login, 4, "H1", 2, 1, 0);
  alarm_control_info info[1];
  int count = 1;
  client_sdk_get_alarm_control_info(login, "H2", info, &count);
  // The two alarm calls are read from the transfers the simulator recorded, in the order they were
  // made. The size is asserted first because both entries are indexed below.
  auto t = dev.transfers();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].module, MODULE_VS);
  EXPECT_EQ(t[0].body,
            led(T9, {"{", "\"cmd\":\"alarm_control\",", "\"param\":{", "\"alarm_type\":\"4\",", "\"host_id\":\"H1\",",
                     "\"ch\":\"2\",", "\"ch_type\":\"1\",", "\"cmd\":\"0\"", "}", "}"}));
  EXPECT_EQ(t[1].module, MODULE_VS);
  EXPECT_EQ(t[1].body,
            led(T11S1, {"{", "\"cmd\":\"get_alarm_control_info\",", "\"param\":{", "\"host_id\":\"H2\",", "}", "}"}));
}

TEST_F(VsQueries, OnlineListAndStateReplies) {
  // The longest name that is accepted and the first that is not. At 260 characters the call
  // returns -1 and leaves the caller's name alone instead of cutting it.
  std::string n259(259, 'f'), n260(260, 'f');
  struct ListRow {
    std::string reply;
    // The reply's ret is handed through when it is not negative, so 3 returns 3 and 0 is a
    // success. A negative ret, a missing filename or text after the object gives -1.
    int result;
    std::string name;
  } lists[] = {
      {"{\"ret\":3,\"filename\":\"online.txt\"}", 3, "online.txt"},
      {"{\"ret\":0,\"filename\":\"" + n259 + "\"}", 0, n259},
      {"{\"ret\":0,\"filename\":\"" + n260 + "\"}", -1, "keep"},
      {"{\"ret\":-1,\"filename\":\"x\"}", -1, "keep"},
      {"{\"ret\":0}", -1, "keep"},
      {"{\"ret\":0,\"filename\":\"x\"}junk", -1, "keep"},
  };
  for (const ListRow &r : lists) {
    SCOPED_TRACE(r.reply);
    dev.on_own("get_online_list", r.reply);
    // Refilled for each row, so a refused reply is seen to leave the name as it was.
    char name[CLIENT_VS_ONLINE_LIST_NAME_LEN] = "keep";
    EXPECT_EQ(client_sdk_get_online_list(login, name), r.result);
    EXPECT_EQ(std::string(name), r.name);
  }
  // One reply serves both queries, because both go out as send_return. A ret of 0 without the
  // wanted field still counts as an answer: is_online reads as 0, and the time difference is
  // stored as 0 with result 1.
  struct StateRow {
    const char *reply;
    int online;
    int time_dis_result;
    int dis;
  } states[] = {
      {"{\"ret\":0,\"is_online\":1,\"dis_time\":5}", 1, 1, 5},
      {"{\"ret\":0,\"is_online\":0}", 0, 1, 0},
      {"{\"ret\":0}", 0, 1, 0},
      {"{\"ret\":1,\"is_online\":1,\"dis_time\":5}", 0, 0, 77},
      {"<xml/>", 0, 0, 77},
  };
  for (const StateRow &r : states) {
    SCOPED_TRACE(r.reply);
    dev.on_own("send_return", r.reply);
    EXPECT_EQ(client_sdk_dev_is_online2(login, "h"), r.online);
    // Differs from the 5 and 0 the good replies store, so the rows with a nonzero ret or
    // unreadable text show that nothing was written.
    int dis = 77;
    EXPECT_EQ(client_sdk_get_dev_time_dis(login, "h", &dis), r.time_dis_result);
    EXPECT_EQ(dis, r.dis);
  }
}

TEST_F(VsQueries, DefenceAreaChecksAndReplies) {
  // Rows that expect this value back are refusals, or a success, that set no error. Of the
  // refusals here, the bad channel, channel type and host of alarm_host_control do set one,
  // QK_ERROR_PARAM.
  const int untouched = 0x5A5A;
  struct Row {
    const char *what;
    std::function<int(handle_qk)> call;
    int result;
    int code;
    // Whether a command may reach the simulator. Channel -1 is sent with ch_type 1 but refused
    // with ch_type 0, and every refused row must stop before sending.
    bool sent;
  } rows[] = {
      {"ch_type 1 with ch -1", [](handle_qk l) { return client_sdk_alarm_host_control(l, "H", -1, 1, 1); }, 1,
       untouched, true},
      {"ch_type 0 with ch -1", [](handle_qk l) { return client_sdk_alarm_host_control(l, "H", -1, 0, 1); }, 0,
       QK_ERROR_PARAM, false},
      {"ch_type 2", [](handle_qk l) { return client_sdk_alarm_host_control(l, "H", 1, 2, 1); }, 0, QK_ERROR_PARAM,
       false},
      {"host NULL", [](handle_qk l) { return client_sdk_alarm_host_control(l, nullptr, 1, 0, 1); }, 0, QK_ERROR_PARAM,
       false},
      {"unknown login", [](handle_qk) { return client_sdk_alarm_host_control(0x4242, "H", 1, 0, 1); }, 0, untouched,
       false},
      {"is_online login -1", [](handle_qk) { return client_sdk_dev_is_online2(-1, "H"); }, 0, untouched, false},
      {"is_online host NULL", [](handle_qk l) { return client_sdk_dev_is_online2(l, nullptr); }, 0, untouched, false},
      {"time_dis out NULL", [](handle_qk l) { return client_sdk_get_dev_time_dis(l, "H", nullptr); }, 0, untouched,
       false},
      {"control info NULL",
       [](handle_qk l) {
         int n = 1;
         return client_sdk_get_alarm_control_info(l, "H", nullptr, &n);
       },
       0, untouched, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    size_t before = command_count();
    client_set_error(untouched);
    EXPECT_EQ(r.call(login), r.result);
    EXPECT_EQ(client_sdk_get_last_error(), r.code);
    EXPECT_EQ(command_count(), before + (r.sent ? 1 : 0));
  }
  // With good arguments, a nonzero ret from the device is still a failure.
  dev.on_own("send_return", "{\"ret\":2}");
  EXPECT_EQ(client_sdk_alarm_host_control(login, "H", 1, 0, 1), 0);
}

// The three video arrays have two entries each and alarm_in has three, so a parsed host must
// report channel_count 2 and alarm_in_count 3. The differing lengths would expose a mix-up of the
// two counts.
std::string host_info(const char *id) {
  return std::string("{\"host_id\":\"") + id +
         "\",\"video_channel_move\":[1,0],\"video_channel_lost\":[0,1],\"video_channel_vca\":[1,1],"
         "\"alarm_in\":[1,0,1]}";
}

TEST_F(VsQueries, AlarmControlBehindTheTransfer) {
  struct Row {
    const char *reply;
    int result;
  } controls[] = {{"{\"ret\":0}", 1}, {"{\"ret\":3}", 0}, {"{}", 0}, {"x", 0}};
  // Only a ret of 0 counts as done. An object without ret fails here, just like a nonzero one or
  // text that is no JSON.
  for (const Row &r : controls) {
    SCOPED_TRACE(r.reply);
    dev.on_transfer("alarm_control", r.reply);
    EXPECT_EQ(client_sdk_alarm_control(login, 1, "H", 1, 0, 1), r.result);
  }
  dev.on_transfer("get_alarm_control_info", "[" + host_info("a") + "," + host_info("b") + "," + host_info("c") + "]");
  alarm_control_info infos[3];
  memset(infos, 0, sizeof infos);
  // Room for two of the three hosts in the reply. The call fails with QK_ERROR_PARAM and leaves
  // count at 2; it does not report the three that would be needed.
  int count = 2;
  client_set_error(0);
  EXPECT_EQ(client_sdk_get_alarm_control_info(login, "H", infos, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  count = 3;
  // Asserted, since the last entry is read below and holds data only when all three hosts were
  // stored.
  ASSERT_EQ(client_sdk_get_alarm_control_info(login, "H", infos, &count), 1);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(infos[2].host_id, "c");
  EXPECT_EQ(infos[2].channel_count, 2);
  EXPECT_EQ(infos[2].alarm_in_count, 3);
  // An object where the list belongs, a host without its arrays, and text that is no JSON. Each
  // fails the whole call and leaves count at the 3 passed in, so callers must go by the result and
  // not by count.
  for (const char *reply : {"{\"ret\":0}", "[{\"host_id\":\"a\"}]", "nope"}) {
    SCOPED_TRACE(reply);
    dev.on_transfer("get_alarm_control_info", reply);
    count = 3;
    EXPECT_EQ(client_sdk_get_alarm_control_info(login, "H", infos, &count), 0);
    EXPECT_EQ(count, 3);
  }
}

}  // namespace
