/*
 * Drives the door module's HTTP routes and event callbacks against a fixture plugin that records
 * the commands it gets and can raise events on demand. The suite writes the configuration, loads
 * the plugin and then the module, and starts the module once; the tests share that running
 * instance. Commands go in over HTTP and are checked both by the reply text and by what the plugin
 * saw last. Events go the other way: the fixture emits a record, and the texts handed to the
 * broadcast and queue callbacks are read back from a shared log under its mutex.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "door_test_env.h"
#include "json.h"

namespace {

zovtest::ServiceFolder *g_svc;
FixDoor g_fix;
std::string g_base;

// Good and bad entries are mixed so that one start-up covers both. Four hosts remain listed: c1,
// c10, the second c1 and quiet. Port 70000 is accepted while 65536 is not, which fits a port cut
// to 16 bits: 70000 becomes 4464, 65536 becomes 0. The address in longip has 16 characters, one
// more than the longest dotted IPv4 address. A bad entry must not stop the entries after it from
// loading, which is why quiet stands behind the duplicate id.
const char *kDoorConfig = R"({"door_ctrls":[
  {"ctrl_id":"c1","type":3,"ip":"127.0.0.1","port":5000,"username":"u","password":"p","is_rabbitmq":1},
  {"ctrl_id":"c10","type":10,"ip":"127.0.0.2","port":70000,"is_broadcast":1},
  {"ctrl_id":"c1","type":3,"ip":"127.0.0.3","port":5002},
  {"ctrl_id":"quiet","type":3,"ip":"127.0.0.4","port":5003,"is_broadcast":0,"is_rabbitmq":1},
  {"ctrl_id":"noip","type":3,"port":5000},
  {"ctrl_id":"noport","type":3,"ip":"127.0.0.5"},
  {"ctrl_id":"port0","type":3,"ip":"127.0.0.5","port":65536},
  {"ctrl_id":"notype","ip":"127.0.0.5","port":1},
  {"ctrl_id":"badtype","type":7,"ip":"127.0.0.5","port":1},
  {"ctrl_id":"longmac","type":3,"ip":"127.0.0.5","port":1,"mac":"012345678901234567890123456789012345678901234567890123456789"},
  {"ctrl_id":"longip","type":3,"ip":"127.000.000.001x","port":1},
  {"ctrl_id":"nologin","type":3,"ip":"127.0.0.5","port":1},
  "not an object",
  {"type":3,"ip":"127.0.0.5","port":1}
]})";

class DoorRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_svc = new zovtest::ServiceFolder;
    int port = start_http(*g_svc);
    g_base = "http://127.0.0.1:" + std::to_string(port);
    g_svc->write("libs_config.json",
                 R"({"door_libs":[{"type":3,"name":"fixdoor.dll"},{"type":10,"name":"libfixdoor.so"}]})");
    g_svc->write("door_config.json", kDoorConfig);
    g_fix = load_fixture(*g_svc);
    // Set before start-up, because the hosts are logged in there; nologin is then missing from the
    // host list and its commands answer -1.
    g_fix.fail_login("nologin");
    DoorModule m = load_door_module(*g_svc);
    ASSERT_TRUE(m.startup);
    // A null callback is refused with 0, and the registrations that follow must still work. The
    // numbers 2 and 7 are user values that come back with each text, so the event test can tell
    // that each callback got its own.
    EXPECT_EQ(m.set_broadcast(nullptr, 1), 0);
    EXPECT_EQ(m.set_broadcast(record_broadcast, 2), 1);
    EXPECT_EQ(m.set_mq(record_mq, 7), 1);
    ASSERT_EQ(m.startup(), 1);
    EXPECT_EQ(m.startup(), 1);  // a second start-up is a no-op
  }
  // The module keeps running between tests, so what an earlier test left in the logs has to go
  // before records are counted. The log is shared with the callbacks, hence the lock.
  void SetUp() override {
    g_fix.clear();
    std::lock_guard<std::mutex> g(callback_log().m);
    callback_log().broadcast.clear();
    callback_log().mq.clear();
  }
};

}  // namespace

// A refused request must fail before the plugin is called, which the empty op proves; the HTTP
// status stays 200 either way. A missing time reaches the plugin as 0, while a missing or negative
// door_no and a negative time are refused. With two hosts named c1, the command goes to the first
// one, at 127.0.0.1.
TEST_F(DoorRoutes, CommandsReachThePluginAndAnswerExactText) {
  struct {
    const char *route;
    const char *body;
    int ret;
    const char *op;  // what the plugin saw; "" for nothing
  } cases[] = {
      {"open", R"({"ctrl_id":"c1","door_no":0,"time":5})", 0, "open c1@127.0.0.1 0 5"},
      {"open", R"({"ctrl_id":"c1","door_no":1})", 0, "open c1@127.0.0.1 1 0"},
      {"close", R"({"ctrl_id":"c10","door_no":2})", 0, "close c10@127.0.0.2 2"},
      {"keepopen", R"({"ctrl_id":"c1","door_no":3})", 0, "keepopen c1@127.0.0.1 3"},
      {"stop", R"({"ctrl_id":"c1","door_no":0})", 0, "stop c1@127.0.0.1 0"},
      {"lock", R"({"ctrl_id":"c1","door_no":0})", 0, "lock c1@127.0.0.1 0"},
      {"unlock", R"({"ctrl_id":"c1","door_no":0})", 0, "unlock c1@127.0.0.1 0"},
      {"open", R"({"ctrl_id":"c1","door_no":-1})", -1, ""},
      {"open", R"({"ctrl_id":"c1","door_no":-2})", -1, ""},
      {"open", R"({"ctrl_id":"c1"})", -1, ""},
      {"open", R"({"ctrl_id":"c1","door_no":"abc"})", -1, ""},
      {"open", R"({"ctrl_id":"c1","door_no":0,"time":-5})", -1, ""},
      {"open", R"({"door_no":0})", -1, ""},
      {"open", R"({"ctrl_id":"nobody","door_no":0})", -1, ""},
      {"open", R"({"ctrl_id":"nologin","door_no":0})", -1, ""},
      {"close", "not json", -1, ""},
      {"close", "", -1, ""},
      {"close", "[1,2]", -1, ""},
      {"close", R"({"ctrl_id":5,"door_no":0})", -1, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    // Without this, a refused command could be judged by the op of the case before it.
    g_fix.clear();
    auto r = zovtest::http_request("POST", g_base + "/doorserver/" + c.route, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.ret == 0 ? "{\"ret\":0, \"content\":{}}" : "{\"ret\":-1, \"content\":{}}");
    EXPECT_EQ(g_fix.last(), c.op);
  }
}

// Tells two failures with the same reply apart: when the plugin returns 0 the op was still
// recorded, while a GET on a command route leaves no op at all. A state route called with POST
// fails too, but in the spacing of the state replies, not that of the command replies.
TEST_F(DoorRoutes, PluginFailureAndWrongMethodAnswerMinusOne) {
  g_fix.set_result(0);
  auto r = zovtest::http_request("POST", g_base + "/doorserver/open", R"({"ctrl_id":"c1","door_no":0})");
  EXPECT_EQ(r.body, "{\"ret\":-1, \"content\":{}}");
  EXPECT_EQ(g_fix.last(), "open c1@127.0.0.1 0 0");
  g_fix.clear();
  r = zovtest::http_request("GET", g_base + "/doorserver/open?ctrl_id=c1&door_no=0");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ret\":-1, \"content\":{}}");
  EXPECT_EQ(g_fix.last(), "");
  r = zovtest::http_request("POST", g_base + "/doorserver/doorstatus", "{}");
  EXPECT_EQ(r.body, "{ \"content\": { }, \"ret\": -1 }");
}

TEST_F(DoorRoutes, StateQueriesListHostsInConfigurationOrder) {
  // This is the plugin's own host record, and the routes read it live: the values written below
  // show up in the next replies without any event. The first c1 is the one found, so the second c1
  // stays at status 0.
  door_host *c1 = g_fix.find("c1");
  ASSERT_NE(c1, nullptr);
  c1->online = 1;
  // Limits the doors listed to 0 and 1. Door 0 is left as it was and shows the initial state:
  // door_status 0, lock_status 1, combined status 1. Door 1 gets 1 and 0, which combine to 2.
  c1->door_num = 2;
  c1->doors[1].door_status = 1;
  c1->doors[1].lock_status = 0;
  c1->doors[1].status = door_host_combined_status(1, 0);
  auto r = zovtest::http_request("GET", g_base + "/doorserver/onlinestatus");
  EXPECT_EQ(r.body,
            "{ \"content\": { \"doorctrls\": [ { \"ctrl_id\": \"c1\", \"status\": 1 }, { \"ctrl_id\": \"c10\", "
            "\"status\": 0 }, { \"ctrl_id\": \"c1\", \"status\": 0 }, { \"ctrl_id\": \"quiet\", \"status\": 0 } ] }, "
            "\"ret\": 0 }");
  r = zovtest::http_request("GET", g_base + "/doorserver/doorstatus");
  EXPECT_NE(r.body.find("{ \"ctrl_id\": \"c1\", \"doors\": [ { \"door_no\": 0, \"status\": 1 }, { \"door_no\": 1, "
                        "\"status\": 2 } ] }"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("\"ret\": 0 }"), std::string::npos);
  r = zovtest::http_request("GET", g_base + "/doorserver/all_doorstatus");
  EXPECT_NE(r.body.find("{ \"content\": { \"ctrls_status\": [ { \"ctrl_id\": \"c1\", \"doors\": [ { \"door_no\": 0, "
                        "\"door_status\": 0, \"lock_status\": 1 }, { \"door_no\": 1, \"door_status\": 1, "
                        "\"lock_status\": 0 } ] }"),
            std::string::npos)
      << r.body;
}

// The same record is sent under different ids, since the id inside the event picks the host and
// its settings. c10 is broadcast but not queued, c1 goes to both, and quiet is queued only. An
// entry without is_broadcast is broadcast, and one without is_rabbitmq is not queued.
TEST_F(DoorRoutes, EventsBecomeTextsForTheConfiguredCallbacks) {
  door_event ev{};
  snprintf(ev.id, sizeof ev.id, "c10");
  ev.event = DOOR_EVENT_SWIPE_CARD;
  ev.idx = 1;
  ev.time = 1700000000;
  snprintf(ev.card_no, sizeof ev.card_no, "12345678");
  ev.control_direction = 2;
  EXPECT_EQ(g_fix.emit("c10", &ev), 1);
  snprintf(ev.id, sizeof ev.id, "c1");
  EXPECT_EQ(g_fix.emit("c1", &ev), 1);
  snprintf(ev.id, sizeof ev.id, "quiet");
  EXPECT_EQ(g_fix.emit("quiet", &ev), 1);
  snprintf(ev.id, sizeof ev.id, "stranger");
  EXPECT_EQ(g_fix.emit("c1", &ev), -1);  // unknown id: dropped, nothing to send again
  // A text the queue did not keep is reported to the plugin, which leaves
  // the record with its device; a host without the queue has nothing to keep.
  mq_result() = 0;
  snprintf(ev.id, sizeof ev.id, "c1");
  EXPECT_EQ(g_fix.emit("c1", &ev), 0);
  snprintf(ev.id, sizeof ev.id, "c10");
  EXPECT_EQ(g_fix.emit("c10", &ev), 1);
  // SetUp does not restore this, so leaving it at 0 would make the queue refuse texts in later
  // tests as well.
  mq_result() = 1;
  // The controller sends the record again; once the queue keeps it, it is
  // broadcast, once.
  snprintf(ev.id, sizeof ev.id, "c1");
  EXPECT_EQ(g_fix.emit("c1", &ev), 1);

  // control_direction is 2 in every record sent, yet only the text of the type 10 host carries it;
  // the type 3 hosts leave it out.
  const std::string with_dir =
      R"({"event":10044,"time":1700000000,"obj":{"type":50,"idx":1,"control_direction":2,"param":{"card_no":"12345678"},"parent":{"id":"c10"}}})";
  const std::string c1_text =
      R"({"event":10044,"time":1700000000,"obj":{"type":50,"idx":1,"param":{"card_no":"12345678"},"parent":{"id":"c1"}}})";
  const std::string quiet_text =
      R"({"event":10044,"time":1700000000,"obj":{"type":50,"idx":1,"param":{"card_no":"12345678"},"parent":{"id":"quiet"}}})";
  std::lock_guard<std::mutex> g(callback_log().m);
  auto &b = callback_log().broadcast;
  auto &q = callback_log().mq;
  // Four broadcasts: c10, c1, c10 again while the queue refuses, and c1 once the queue keeps it.
  // The refused c1 record is absent, because the queue is asked first and a refusal holds the
  // broadcast back.
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].text, with_dir);
  EXPECT_EQ(b[0].len, static_cast<int32_t>(with_dir.size() + 1));  // with the terminating zero
  EXPECT_EQ(b[0].type, 1);
  EXPECT_EQ(b[0].user, 2);
  EXPECT_EQ(b[1].text, c1_text);
  EXPECT_EQ(b[2].text, with_dir);
  EXPECT_EQ(b[3].text, c1_text);
  // The queue callback was called four times, the refused attempt included: q[2] is the refused c1
  // text and q[3] the same record sent again.
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0].text, c1_text);
  EXPECT_EQ(q[0].len, static_cast<int32_t>(c1_text.size()));  // without it
  EXPECT_EQ(q[0].user, 7);
  EXPECT_EQ(q[1].text, quiet_text);
  EXPECT_EQ(q[2].text, c1_text);
  EXPECT_EQ(q[3].text, c1_text);
}

TEST_F(DoorRoutes, TextsFromDevicesCannotBreakTheEventJson) {
  door_event ev{};
  snprintf(ev.id, sizeof ev.id, "c1");
  ev.event = DOOR_EVENT_SWIPE_CARD;
  snprintf(ev.card_no, sizeof ev.card_no, "12\"}\\x");
  // The six characters written above end in a zero at index 6, which this overwrites. The field is
  // then full to its last byte, so the module has to stop at the field's size, not at a
  // terminator.
  memset(ev.card_no + 6, 'A', sizeof ev.card_no - 6);  // no terminating zero
  EXPECT_EQ(g_fix.emit("c1", &ev), 1);
  std::lock_guard<std::mutex> g(callback_log().m);
  ASSERT_EQ(callback_log().broadcast.size(), 1u);
  json_object *o = json_tokener_parse(callback_log().broadcast[0].text.c_str());
  ASSERT_NE(o, nullptr) << callback_log().broadcast[0].text;
  json_object *obj, *param, *card;
  ASSERT_TRUE(json_object_object_get_ex(o, "obj", &obj));
  ASSERT_TRUE(json_object_object_get_ex(obj, "param", &param));
  ASSERT_TRUE(json_object_object_get_ex(param, "card_no", &card));
  // 6 characters plus 54 times A make the 60 bytes of the field: nothing is cut off, nothing is
  // read past the end, and the quote, brace and backslash survive escaping and parsing.
  EXPECT_EQ(std::string(json_object_get_string(card)), "12\"}\\x" + std::string(54, 'A'));
  // Frees the whole tree; obj, param and card are borrowed from it and must not be used or
  // released after this.
  json_object_put(o);
}
