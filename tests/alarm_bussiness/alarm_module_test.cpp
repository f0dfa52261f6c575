/*
 * Drives the alarm module as its callers do: panel commands and status queries go in over HTTP,
 * alarms come in from a simulated panel library, and the texts the module broadcasts are caught by
 * a recorder callback. The module is started once for the whole suite, so its table of open alarms
 * and its re-send timer carry over from one test to the next. The timer calls the recorder from a
 * thread of its own, which is why the recorded texts sit behind a mutex. A test that opens alarms
 * has to end or confirm them, and one that swaps the callback has to put `record` back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm_bussiness.h"
#include "http_server.h"
#include "json.h"
#include "support/http_client.h"
#include "support/service_folder.h"
#include "support/wrong_values.h"

namespace {

// T has to be the exact function pointer type of the exported symbol: the cast checks nothing, and
// a wrong signature would show only when the pointer is called.
template <class T>
T sym(void *lib, const char *name) {
  return reinterpret_cast<T>(os_lib_symbol(lib, name));
}

// Controls of the simulated panel library. SetUpTestSuite fills the struct by position, so a
// pointer added or moved here has to be added or moved in that list too.
struct Sim {
  void (*last_op)(char *, int);
  void (*reset)(void);
  void (*set_result)(int);
  void (*fail_login)(const char *);
  void (*set_online)(const char *, int);
  void (*set_partition_status)(const char *, int, const char *);
  void (*set_zone_status)(const char *, int, const char *);
  // Arguments are host, event code, idx, type, time and an optional place for the code the module
  // writes back. The tests expect 0 for an accepted event and -1 for a refused one.
  int (*emit)(const char *, int, int, int, int, int *);
  void (*private_param)(const char *, char *, int);
  int (*uninit_calls)(void);
  // Text of the last command that reached the panel, empty if none came since the last reset.
  std::string last() const {
    char b[256];
    last_op(b, sizeof b);
    return b;
  }
};

// Entry points of the module under test, filled by position like Sim.
struct Module {
  int32_t (*startup)(void);
  int32_t (*cleanup)(void);
  // Gives 0 for a null callback and 1 once a callback is set. The second argument comes back as
  // `user` in each call of the recorder.
  int32_t (*set_broadcast)(broadcast_cb_func, intptr_t);
  // 0 means the text was a well-formed confirmation, not that an alarm matched it; -1 means it was
  // refused. Whether an alarm really went shows in its re-sends stopping.
  int32_t (*confirm)(int32_t, const char *, int32_t);
  int32_t (*set_period)(int32_t);
};

// Guards g_sent and g_lens, which the test's thread and the module's timer thread both use. The
// two vectors run in parallel: g_lens[i] is the length reported for g_sent[i].
std::mutex g_mx;
std::vector<std::string> g_sent;
std::vector<int32_t> g_lens;

// The expected `user` of 2 is the value handed to set_broadcast, so every registration of this
// callback has to pass 2 as well.
int32_t record(int32_t type, const char *text, int32_t len, intptr_t user) {
  std::lock_guard<std::mutex> g(g_mx);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(user, 2);
  g_sent.push_back(text);
  g_lens.push_back(len);
  return 1;
}

// Returns a copy, so a test can search it without the lock while the timer goes on recording.
std::vector<std::string> sent() {
  std::lock_guard<std::mutex> g(g_mx);
  return g_sent;
}

// Waits (at most 20 s) until `text` was sent at least `n` times.
bool sent_times(const std::string &text, int n) {
  for (int i = 0; i < 2000; i++) {
    // A fresh copy in each round keeps the mutex free during the sleep; holding it there would
    // block the very sends being waited for.
    auto s = sent();
    if (std::count(s.begin(), s.end(), text) >= n) return true;
    os_sleep(10);
  }
  return false;
}

// Lines of the module's log that hold `text`.
int log_count(const std::string &text);

// Both vectors are emptied under one lock, otherwise a send in between would leave texts and
// lengths out of step.
void clear_sent() {
  std::lock_guard<std::mutex> g(g_mx);
  g_sent.clear();
  g_lens.clear();
}

// Only h1 and h13 are expected to survive loading; the other hosts each carry one defect, such as
// a missing password, a refused login, an unlisted type or a port of 65536, whose low 16 bits are
// zero. Within h1, zone 5 stands in partitions 0 and 1 to test which one wins, and zone 2001 lies
// just above the range accepted in zone reports.
const char *kAlarmConfig = R"({"alarm_queue":{},"hosts":[
 {"id":"h1","type":4,"ip":"10.0.0.1","port":4000,"username":"u","password":"p","mac":"00:11","private_param":"pp=1",
  "partiton_area":[
   {"num":0,"id":"p0","arm_type":1,"defense_area":[{"num":3,"id":"z3"},{"num":5,"id":"z5"},{"num":7,"id":"z7"}]},
   {"num":1,"id":"p1","defense_area":[{"num":5,"id":"z5b"},{"num":2001,"id":"zbig"},{"num":-3,"id":"neg"},{"id":"nonum"}]},
   {"num":2,"id":"p2-no-zones"},
   {"num":-1,"id":"skipped"},
   {"num":3}
  ]},
 {"id":"h13","type":13,"ip":"10.0.0.2","port":4001,"username":"u","password":"p",
  "partiton_area":[{"num":0,"id":"ignored","defense_area":[]}]},
 {"id":"nopw","type":4,"ip":"10.0.0.3","port":1,"username":"u"},
 {"id":"nologin","type":4,"ip":"10.0.0.3","port":1,"username":"u","password":"p"},
 {"id":"badtype","type":9,"ip":"10.0.0.3","port":1,"username":"u","password":"p"},
 {"id":"port0","type":4,"ip":"10.0.0.3","port":65536,"username":"u","password":"p"},
 {"id":"longmac","type":4,"ip":"10.0.0.3","port":1,"username":"u","password":"p",
  "mac":"012345678901234567890123456789012345678901234567890123456789"},
 3
]})";

zovtest::ServiceFolder *g_svc;
Sim g_sim;
Module g_mod;
std::string g_base;

// The module is shared by all tests of the suite. SetUp resets just the simulator and the
// recordings, so an alarm left open by one test would still be re-sent during the next.
class AlarmModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_svc = new zovtest::ServiceFolder;
    http_server_startup();
    intptr_t srv = http_server_svr_create(0, 5, 4);
    // The port is read back from the running server and written to the configuration, so both the
    // module and g_base use the real one. All the configuration files are in place before startup
    // is called.
    int port = http_server_svr_get_port(srv);
    g_base = "http://127.0.0.1:" + std::to_string(port);
    g_svc->write("http_svr_config.json", "{\"port\":" + std::to_string(port) + "}");
    // Both names lead to the same simulator library, once with and once without the suffix. The
    // teardown therefore expects two uninit calls from one library.
    g_svc->write("libs_config.json",
                 R"({"alarm_libs":[{"type":4,"name":"simalarm"},{"type":13,"name":"simalarm.dll"}]})");
    g_svc->write("alarm_config.json", kAlarmConfig);
    log_set_path(g_svc->path("log/").c_str());
    // The log name decides the file name: log_count reads alarm.log in this folder.
    log_start("alarm", 1);
    void *sim = g_svc->load("simalarm");
    // The symbols have to stand in the order of Sim's fields. Several fields share a signature, so
    // a swap among those would still compile.
    g_sim = Sim{sym<void (*)(char *, int)>(sim, "simalarm_last_op"),
                sym<void (*)(void)>(sim, "simalarm_reset"),
                sym<void (*)(int)>(sim, "simalarm_set_command_result"),
                sym<void (*)(const char *)>(sim, "simalarm_fail_login"),
                sym<void (*)(const char *, int)>(sim, "simalarm_set_online"),
                sym<void (*)(const char *, int, const char *)>(sim, "simalarm_set_partition_status"),
                sym<void (*)(const char *, int, const char *)>(sim, "simalarm_set_zone_status"),
                sym<int (*)(const char *, int, int, int, int, int *)>(sim, "simalarm_emit"),
                sym<void (*)(const char *, char *, int)>(sim, "simalarm_private_param"),
                sym<int (*)(void)>(sim, "simalarm_uninit_calls")};
    // Has to come before startup, where the hosts are logged in; set later, the host "nologin"
    // would already have been accepted.
    g_sim.fail_login("nologin");
    void *lib = g_svc->load("zovalarm");
    g_mod = Module{sym<int32_t (*)(void)>(lib, "alarm_bussiness_startup"),
                   sym<int32_t (*)(void)>(lib, "alarm_bussiness_cleanup"),
                   sym<int32_t (*)(broadcast_cb_func, intptr_t)>(lib, "alarm_bussiness_set_broadcast_callback"),
                   sym<int32_t (*)(int32_t, const char *, int32_t)>(lib, "alarm_bussiness_alarm_confirm"),
                   sym<int32_t (*)(int32_t)>(lib, "alarm_bussiness_set_check_period")};
    // Tests the pointer, not a call: a symbol that was not found stops the suite here instead of
    // crashing at the first use.
    ASSERT_TRUE(g_mod.startup);
    EXPECT_EQ(g_mod.set_broadcast(nullptr, 5), 0);
    EXPECT_EQ(g_mod.set_broadcast(record, 2), 1);
    // The re-send period in milliseconds. The sleeps of 150, 250 and 350 in the tests are chosen
    // against this value and have to grow with it.
    g_mod.set_period(100);
    ASSERT_EQ(g_mod.startup(), 1);
    // A second startup reports success as well.
    EXPECT_EQ(g_mod.startup(), 1);
  }
  static void TearDownTestSuite() {
    // The module's end stops its re-send timer and lets the recorder go
    // before this file's recorders are torn down at exit.
    int before = g_sim.uninit_calls();
    EXPECT_EQ(g_mod.cleanup(), 1);
    EXPECT_EQ(g_sim.uninit_calls(), before + 2);  // once per slot: one library serves two types
    // Drops what was sent up to the end of cleanup, so that the check below sees later sends
    // alone.
    clear_sent();
    os_sleep(250);  // more than two re-send periods
    // front() is safe on an empty list because gtest evaluates the streamed message only when the
    // check fails.
    EXPECT_TRUE(sent().empty()) << "sent after the module's end: " << sent().front();
  }
  // Re-sends recorded between two tests are dropped here, along with the last command the
  // simulator saw.
  void SetUp() override {
    g_sim.reset();
    clear_sent();
  }
};

int log_count(const std::string &text) {
  std::ifstream f(g_svc->path("log/alarm.log"));
  int n = 0;
  // Adds one per matching line, however often the text occurs in it. A log file that does not
  // exist yet counts as 0.
  for (std::string line; std::getline(f, line);) n += line.find(text) != std::string::npos;
  return n;
}

// The replies are compared byte for byte, so the blank after the comma belongs to the expected
// format.
std::string command_reply(int ret) {
  return "{\"ret\":" + std::to_string(ret) + ", \"content\":{}}";
}

}  // namespace

// Checks the way from route to panel call. The last number of an expected operation is the
// command: 0 arm, 1 disarm, 2 clear, 3 bypass, 4 unbypass. For a zone command the module has to
// find the partition itself: zone 2001 is listed in partition 1 alone, so disarming it gives "zone
// h1 1 2001 1".
TEST_F(AlarmModule, CommandsReachPartitionsAndZones) {
  struct {
    const char *route;
    const char *body;
    int ret;
    // What the simulator should have recorded; empty means the command was refused before it
    // reached the panel.
    const char *op;
  } cases[] = {
      {"arm", R"({"host_id":"h1","ch":0})", 0, "partition h1 0 0"},
      {"disarm", R"({"host_id":"h1","ch":1})", 0, "partition h1 1 1"},
      {"alarmclear", R"({"host_id":"h1","ch":0})", 0, "partition h1 0 2"},
      {"arm", R"({"host_id":"h1","ch":2})", 0, "partition h1 2 0"},  // unlisted partition: still reachable
      {"bypass", R"({"host_id":"h1","ch":5})", 0, "zone h1 0 5 3"},  // first listed partition wins
      {"unbypass", R"({"host_id":"h1","ch":3})", 0, "zone h1 0 3 4"},
      {"defence_arm", R"({"host_id":"h1","ch":7})", 0, "zone h1 0 7 0"},
      {"defence_disarm", R"({"host_id":"h1","ch":2001})", 0, "zone h1 1 2001 1"},
      {"arm", R"({"host_id":"h1"})", -1, ""},
      {"arm", R"({"host_id":"h1","ch":-1})", -1, ""},
      {"arm", R"({"host_id":"h1","ch":-2})", -1, ""},
      {"arm", R"({"host_id":"h1","ch":9})", -1, ""},  // no such partition
      {"arm", R"({"ch":0})", -1, ""},
      {"arm", R"({"host_id":"nobody","ch":0})", -1, ""},
      {"arm", R"({"host_id":"h13","ch":0})", -1, ""},  // type 13 has no partitions
      {"bypass", R"({"host_id":"h1","ch":99})", -1, ""},
      {"bypass", "garbage", -1, ""},
      {"bypass", "", -1, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    // Without this a refused command would still show the operation of the case before it.
    g_sim.reset();
    auto r = zovtest::http_request("POST", g_base + "/alarmserver/" + c.route, c.body);
    // The HTTP status is 200 for refused commands too; the outcome is carried by `ret` in the
    // body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, command_reply(c.ret));
    EXPECT_EQ(g_sim.last(), c.op);
  }
  // The panel now reports failure, so the request that answered 0 in the first case has to answer
  // -1.
  g_sim.set_result(0);
  EXPECT_EQ(zovtest::http_request("POST", g_base + "/alarmserver/arm", R"({"host_id":"h1","ch":0})").body,
            command_reply(-1));
  g_sim.reset();
  // A GET has no body to name a host, so it is refused and nothing reaches the panel.
  EXPECT_EQ(zovtest::http_request("GET", g_base + "/alarmserver/arm").body, command_reply(-1));
  EXPECT_EQ(g_sim.last(), "");
  for (const char *r : {"find_notes", "find_next", "find_close"})
    EXPECT_EQ(zovtest::http_request("GET", g_base + "/alarmserver/" + r).status, 200) << r;
}

TEST_F(AlarmModule, WronglyTypedFieldsAnswerMinusOneAndNothingReachesThePanel) {
  const char *routes[] = {"arm", "disarm", "alarmclear", "bypass", "unbypass", "defence_arm", "defence_disarm"};
  for (const char *route : routes) {
    for (const std::string &value : zovtest::wrong_integers()) {
      // The value goes in as raw JSON text. The host is valid, so a refusal can come from `ch`
      // alone.
      std::string body = zovtest::json_body({{"host_id", "\"h1\""}, {"ch", value}});
      g_sim.reset();
      auto r = zovtest::http_request("POST", g_base + "/alarmserver/" + route, body);
      EXPECT_EQ(r.body, command_reply(-1)) << route << " " << body;
      EXPECT_EQ(g_sim.last(), "") << route << " " << body;
    }
    const std::string good = R"({"host_id":"h1","ch":0})";
    // An escaped zero inside the host id would look like plain "h1" to code that compares C
    // strings, and trailing bytes would pass a parser that stops after the first value. The single
    // zero byte is built with a count because a "\0" literal would append nothing.
    for (const std::string &body : {std::string(R"({"host_id":"h1\u0000x","ch":0})"), good + " garbage", good + "{}",
                                    good + std::string(1, '\0')}) {
      g_sim.reset();
      auto r = zovtest::http_request("POST", g_base + "/alarmserver/" + route, body);
      EXPECT_EQ(r.body, command_reply(-1)) << route << " " << body;
      EXPECT_EQ(g_sim.last(), "") << route << " " << body;
    }
  }
}

TEST_F(AlarmModule, OnlineAndPartitionStates) {
  g_sim.set_online("h1", 1);
  g_sim.set_online("h13", 0);
  EXPECT_EQ(
      zovtest::http_request("GET", g_base + "/alarmserver/onlinestatus").body,
      "{ \"content\": { \"hosts\": [ { \"host_id\": \"h1\", \"status\": 1 }, { \"host_id\": \"h13\", \"status\": 0 "
      "} ] }, \"ret\": 0 }");
  EXPECT_EQ(zovtest::http_request("POST", g_base + "/alarmserver/onlinestatus", "x").status, 200);

  // Partition 0 gets usable JSON and partition 1 a text that does not parse. A query for all
  // partitions leaves the bad one out and still succeeds.
  g_sim.set_partition_status("h1", 0, R"({"state":"armed"})");
  g_sim.set_partition_status("h1", 1, "not json");
  // An empty host id asks for all hosts and -1 for all partitions. h13 has no partitions and is
  // listed with an empty array.
  auto r = zovtest::http_request("GET", g_base + "/alarmserver/partition_status?host_id=&partion_ch=-1");
  EXPECT_EQ(r.body,
            "{ \"content\": [ { \"host_id\": \"h1\", \"partions\": [ { \"state\": \"armed\" } ] }, { \"host_id\": "
            "\"h13\", \"partions\": [ ] } ], \"ret\": 0 }");
  r = zovtest::http_request("GET", g_base + "/alarmserver/partition_status?host_id=h1&partion_ch=0");
  EXPECT_EQ(r.body,
            "{ \"content\": [ { \"host_id\": \"h1\", \"partions\": [ { \"state\": \"armed\" } ] } ], \"ret\": 0 }");
  // A query that yields nothing answers -1, and the partition number has to be a clean decimal.
  // "%2B0" decodes to "+0", and 4294967296 is 2^32, which would wrap to 0 in 32 bits and wrongly
  // hit partition 0.
  for (const char *q : {"host_id=h1&partion_ch=1", "host_id=nobody&partion_ch=-1", "host_id=h1", "partion_ch=0",
                        "host_id=h1&partion_ch=0abc", "host_id=h1&partion_ch=", "host_id=h1&partion_ch=x",
                        "host_id=h1&partion_ch=%2B0", "host_id=h1&partion_ch=4294967296"}) {
    SCOPED_TRACE(q);
    r = zovtest::http_request("GET", g_base + "/alarmserver/partition_status?" + q);
    EXPECT_EQ(r.body, "{ \"content\": [ ], \"ret\": -1 }");
  }
}

// A zone report is a JSON array of the active zones. Configured zones missing from it get status
// 0: with [3,5] reported, zone 7 of partition 0 shows 0.
TEST_F(AlarmModule, ZoneStatesMarkExactlyTheReportedZones) {
  g_sim.set_zone_status("h1", 0, "[3,5]");
  g_sim.set_zone_status("h1", 1, "[2001]");  // out of range: the partition fails
  auto r = zovtest::http_request("GET", g_base + "/alarmserver/defence_status?host_id=h1&partion_ch=-1&defence_type=2");
  EXPECT_EQ(
      r.body,
      "{ \"content\": [ { \"host_id\": \"h1\", \"partions\": [ { \"ch\": 0, \"zones\": [ { \"ch\": 3, \"status\": 1 "
      "}, { \"ch\": 5, \"status\": 1 }, { \"ch\": 7, \"status\": 0 } ] } ] } ], \"ret\": 0 }");
  // Pins the accepted zone range to 1 through 2000. [1,2000] passes although h1 has neither zone
  // configured, so the range is judged apart from the configuration.
  struct {
    const char *zones;
    bool ok;
  } texts[] = {{"[]", true},  {"[1,2000]", true}, {"[0]", false},    {"[-4]", false},
               {"{}", false}, {"[\"x\"]", false}, {"garbage", false}};
  for (auto &t : texts) {
    SCOPED_TRACE(t.zones);
    g_sim.set_zone_status("h1", 0, t.zones);
    r = zovtest::http_request("GET", g_base + "/alarmserver/defence_status?host_id=h1&partion_ch=0&defence_type=1");
    EXPECT_EQ(r.body.find("\"ret\": 0") != std::string::npos, t.ok) << r.body;
  }
  r = zovtest::http_request("GET", g_base + "/alarmserver/defence_status?host_id=h1&partion_ch=0");
  EXPECT_EQ(r.body, "{ \"content\": [ ], \"ret\": -1 }");  // defence_type missing
  // The last table entry left "garbage" as the status, which fails on its own. With a valid report
  // in place, the -1 below can come from the malformed query alone.
  g_sim.set_zone_status("h1", 0, "[3]");
  for (const char *q : {"partion_ch=0&defence_type=1x", "partion_ch=0&defence_type=", "partion_ch=0x&defence_type=1"}) {
    r = zovtest::http_request("GET", g_base + "/alarmserver/defence_status?host_id=h1&" + q);
    EXPECT_EQ(r.body, "{ \"content\": [ ], \"ret\": -1 }") << q;
  }
}

// The module maps panel codes to the codes it sends: 330 and 332 both become 57, and their ends
// 331 and 333 become 10057. An end is the start code plus 10000. The mapped codes 57 and 10057 are
// themselves refused as input.
TEST_F(AlarmModule, EventCodesOpenAndCloseAlarms) {
  struct {
    int in;
    int ret;
    int code;  // sent code; 0: nothing sent
  } cases[] = {
      {330, 0, 57},      {332, 0, 57},      {231, 0, 231}, {232, 0, 232},  {331, 0, 10057}, {333, 0, 10057},
      {10231, 0, 10231}, {10232, 0, 10232}, {57, -1, 0},   {10057, -1, 0}, {10230, -1, 0},  {0, -1, 0},
  };
  // Each case has an idx of its own: the re-send timer runs meanwhile and may
  // repeat earlier cases' open alarms, never this one's before it is sent.
  int idx = 100;
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    idx++;
    int code = 0;
    EXPECT_EQ(g_sim.emit("h1", c.in, idx, 6, 1000, &code), c.ret);
    // The commas on both sides keep idx 101 from matching inside a longer number such as 1010.
    const std::string mine = ",\"idx\":" + std::to_string(idx) + ",";
    std::vector<std::string> texts;
    std::vector<int32_t> lens;
    {
      // Held across the whole loop, so that each text is read with its own length.
      std::lock_guard<std::mutex> g(g_mx);
      for (size_t i = 0; i < g_sent.size(); i++)
        if (g_sent[i].find(mine) != std::string::npos) {
          texts.push_back(g_sent[i]);
          lens.push_back(g_lens[i]);
        }
    }
    if (c.code) {
      // At least one, not exactly one: a re-send may already have followed the first send.
      ASSERT_GE(texts.size(), 1u);
      EXPECT_EQ(code, c.code);  // written back into the record
      EXPECT_EQ(texts[0], "{\"event\":" + std::to_string(c.code) + ",\"time\":1000,\"obj\":{\"type\":6,\"idx\":" +
                              std::to_string(idx) + ",\"parent\":{\"id\":\"h1\"}}}");
      // The reported length counts the terminating zero, hence one more than the characters of the
      // text.
      EXPECT_EQ(lens[0], static_cast<int32_t>(texts[0].size() + 1));
    } else {
      EXPECT_TRUE(texts.empty());
    }
  }
  // The alarms it opened end, so that no re-send of them outlives the test.
  const int ends[][2] = {{331, 101}, {331, 102}, {10231, 103}, {10232, 104}};
  for (const auto &e : ends) EXPECT_EQ(g_sim.emit("h1", e[0], e[1], 6, 1001, nullptr), 0);
}

// An open alarm is known by host, sent code and idx. Type and time are not part of that key, so
// starting idx 11 again with type 9 and time 150 replaces the earlier values instead of opening a
// second alarm.
TEST_F(AlarmModule, OpenAlarmsAreResentUntilEndedOrConfirmed) {
  const char *h = "h1";
  g_sim.emit(h, 330, 11, 6, 100, nullptr);  // opens (h1, 57, 11)
  g_sim.emit(h, 231, 12, 7, 200, nullptr);  // opens (h1, 231, 12)
  g_sim.emit(h, 330, 11, 9, 150, nullptr);  // started again with another type: the re-sends say what it said
  g_sim.emit(h, 10232, 13, 1, 1, nullptr);  // end without an open alarm: still sent
  const std::string a = R"({"event":57,"time":150,"obj":{"type":9,"idx":11,"parent":{"id":"h1"}}})";
  const std::string b = R"({"event":231,"time":200,"obj":{"type":7,"idx":12,"parent":{"id":"h1"}}})";
  const std::string old_type = R"({"event":57,"time":150,"obj":{"type":6,"idx":11,"parent":{"id":"h1"}}})";
  EXPECT_TRUE(sent_times(a, 2));  // sent at the start and by re-sends
  EXPECT_TRUE(sent_times(b, 2));
  auto s = sent();
  EXPECT_EQ(std::count(s.begin(), s.end(), old_type), 0) << "re-sent with the type it had before";

  // A confirmation with the old time or the old type leaves the alarm; with
  // the new ones it goes.
  std::string old_time = R"({"event":57,"time":100,"obj":{"type":6,"idx":11,"parent":{"id":"h1"}}})";
  // Answers 0 because the text is well formed, although its time matches no open alarm. That the
  // alarm stayed is shown by the further re-send awaited below.
  EXPECT_EQ(g_mod.confirm(0, old_time.data(), static_cast<int32_t>(old_time.size())), 0);
  EXPECT_EQ(g_mod.confirm(0, old_type.data(), static_cast<int32_t>(old_type.size())), 0);
  EXPECT_TRUE(sent_times(a, static_cast<int>(std::count(s.begin(), s.end(), a)) + 1)) << "confirmed by a stale text";
  EXPECT_EQ(g_mod.confirm(0, a.data(), static_cast<int32_t>(a.size())), 0);
  // Time 300 differs from the start's 200: an end closes the alarm whatever its time.
  g_sim.emit(h, 10231, 12, 7, 300, nullptr);  // ends b
  // Lets a pass already under way finish before the recordings are cleared. The 350 ms after that
  // span at least three periods, in which neither alarm may appear.
  os_sleep(150);
  clear_sent();
  os_sleep(350);
  s = sent();
  EXPECT_EQ(std::count(s.begin(), s.end(), a), 0);
  EXPECT_EQ(std::count(s.begin(), s.end(), b), 0);
}

namespace {

// g_hold_pass is armed by the test and used up by the first send it catches; g_pass_held tells the
// test that a pass is now stopped.
std::atomic<bool> g_hold_pass{false}, g_pass_held{false};
std::thread::id g_emitting;
// Not atomic itself: it is written before g_pass_held is set and read after that flag was seen,
// which orders the two accesses.
std::string g_held_text;

// Records as `record` does; the first start a re-send pass sends (a thread
// other than the test's) is held a while first, with the pass in the middle.
int32_t record_holding_the_pass(int32_t type, const char *text, int32_t len, intptr_t user) {
  // The thread is compared first, so a send from the test's own emit does not use up the flag.
  // exchange then lets one call alone do the holding.
  if (std::this_thread::get_id() != g_emitting && g_hold_pass.exchange(false)) {
    g_held_text = text;
    g_pass_held = true;
    os_sleep(300);
  }
  return record(type, text, len, user);
}

}  // namespace

// An alarm ended while a re-send pass is under way (its copy taken, another
// alarm's text being sent): its end goes out after the pass's copy of its
// start, never before, so that the alarm does not look open again.
TEST_F(AlarmModule, AnAlarmEndedDuringAReSendPassEndsAfterIt) {
  const char *h = "h1";
  auto start_text = [](int idx) {
    return R"({"event":57,"time":400,"obj":{"type":6,"idx":)" + std::to_string(idx) + R"(,"parent":{"id":"h1"}}})";
  };
  auto end_text = [](int idx) {
    return R"({"event":10057,"time":401,"obj":{"type":6,"idx":)" + std::to_string(idx) + R"(,"parent":{"id":"h1"}}})";
  };
  // Set before the callback is installed, since the timer thread may read it from then on.
  g_emitting = std::this_thread::get_id();
  ASSERT_EQ(g_mod.set_broadcast(record_holding_the_pass, 2), 1);
  g_sim.emit(h, 330, 21, 6, 400, nullptr);
  g_sim.emit(h, 330, 22, 6, 400, nullptr);
  // Cleared before the hold is armed; the other way round, a pass caught in between would have its
  // signal wiped out.
  g_pass_held = false;
  g_hold_pass = true;
  bool held = false;
  // Waits up to 5 s for a pass to be caught. The assignment inside the condition keeps the last
  // value for the check below.
  for (int i = 0; i < 500 && !(held = g_pass_held.load()); i++) os_sleep(10);
  ASSERT_TRUE(held) << "no re-send pass came";
  // The other alarm of the two ends while the pass holds.
  const int ended = g_held_text == start_text(21) ? 22 : 21;
  ASSERT_TRUE(g_held_text == start_text(21) || g_held_text == start_text(22)) << g_held_text;
  g_sim.emit(h, 331, ended, 6, 401, nullptr);
  EXPECT_TRUE(sent_times(end_text(ended), 1));
  os_sleep(350);  // the next passes
  auto s = sent();
  auto end_at = std::find(s.begin(), s.end(), end_text(ended));
  ASSERT_NE(end_at, s.end());
  // The search begins at the end text, so starts sent before it are fine and one after it fails.
  EXPECT_EQ(std::find(end_at, s.end(), start_text(ended)), s.end()) << "started again after its end";
  ASSERT_EQ(g_mod.set_broadcast(record, 2), 1);
  // Ends the alarm that was held, so nothing of this test stays open.
  g_sim.emit(h, 331, ended == 21 ? 22 : 21, 6, 401, nullptr);
}

TEST_F(AlarmModule, ConfirmationsAreCheckedAndReadWithinTheirLength) {
  // Opens the one alarm that the cases below try to confirm. None of them may remove it, as the
  // valid text is used last.
  g_sim.emit("h1", 232, 21, 3, 500, nullptr);
  const std::string good = R"({"event":232,"time":500,"obj":{"type":3,"idx":21,"parent":{"id":"h1"}}})";
  struct {
    std::string text;
    int ret;
  } cases[] = {
      {R"({"event":232,"time":500,"obj":{"type":3,"idx":22,"parent":{"id":"h1"}}})", 0},  // wrong idx: kept
      {R"({"event":232,"time":500,"obj":{"type":3,"idx":21}})", -1},
      {R"({"time":500,"obj":{"type":3,"idx":21,"parent":{"id":"h1"}}})", -1},
      {R"({"event":232,"obj":{"type":3,"idx":21,"parent":{"id":"h1"}}})", -1},
      {R"({"event":232,"time":500,"obj":{"idx":21,"parent":{"id":"h1"}}})", -1},
      {R"({"event":232,"time":500,"obj":{"type":3,"parent":{"id":"h1"}}})", -1},
      {R"({"event":232,"time":500,"obj":{"type":3,"idx":21,"parent":{}}})", -1},
      {R"({"event":232,"time":500})", -1},
      {"not json", -1},
      // Bytes after the value, and fields of the wrong type.
      {good + " garbage", -1},
      {good + "{}", -1},
      {R"({"event":232,"time":500,"obj":{"type":3,"idx":"21","parent":{"id":"h1"}}})", -1},
      {R"({"event":232,"time":500.0,"obj":{"type":3,"idx":21,"parent":{"id":"h1"}}})", -1},
      {R"({"event":true,"time":500,"obj":{"type":3,"idx":21,"parent":{"id":"h1"}}})", -1},
      {R"({"event":232,"time":500,"obj":{"type":[3],"idx":21,"parent":{"id":"h1"}}})", -1},
      {R"({"event":232,"time":500,"obj":{"type":3,"idx":21,"parent":{"id":"h1\u0000"}}})", -1},
      // One zero after the value is how texts are sent; nothing else may follow.
      {std::string(1, '\0'), -1},
      {good + std::string(2, '\0'), -1},
      {good + std::string(1, '\0') + " ", -1},
      {good + "x" + std::string(1, '\0'), -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(g_mod.confirm(0, c.text.data(), static_cast<int32_t>(c.text.size())), c.ret);
  }
  EXPECT_EQ(g_mod.confirm(0, nullptr, 5), -1);
  EXPECT_EQ(g_mod.confirm(0, good.data(), 0), -1);
  // Only `size` bytes count: a text cut short is no confirmation, even when
  // the bytes after it would complete it.
  EXPECT_EQ(g_mod.confirm(0, good.data(), static_cast<int32_t>(good.size() - 3)), -1);
  // A buffer without a terminating zero is never read past its length.
  std::vector<char> exact(good.begin(), good.end());
  // A text with a wrong idx also answers 0, so the proof that this alarm went is the silence
  // checked after it.
  EXPECT_EQ(g_mod.confirm(0, exact.data(), static_cast<int32_t>(exact.size())), 0);
  os_sleep(150);
  clear_sent();
  os_sleep(250);
  auto s = sent();
  EXPECT_EQ(std::count(s.begin(), s.end(), good), 0);
}

// A receiver confirms by sending back exactly the bytes it got, terminating
// zero included, whatever numbers the alarm carries.
TEST_F(AlarmModule, EveryAlarmSentIsConfirmedByItsOwnBytes) {
  struct {
    const char *host;
    int code, idx, type, time;
  } cases[] = {
      {"h1", 330, -1, 6, 1000},
      {"h1", 231, 31, -1, 1000},
      {"h1", 232, 32, 6, -1},
      {"h13", 332, -1, -1, -1},
      {"h1", 330, INT32_MIN, INT32_MAX, INT32_MIN},
      {"h1", 231, 0, 0, 0},
  };
  std::vector<std::string> echoes;
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.idx) + " " + std::to_string(c.type) + " " + std::to_string(c.time));
    clear_sent();
    ASSERT_EQ(g_sim.emit(c.host, c.code, c.idx, c.type, c.time, nullptr), 0);
    std::string bytes;
    {
      std::lock_guard<std::mutex> g(g_mx);
      ASSERT_FALSE(g_sent.empty());
      // The recorded string was stored without its zero; c_str() supplies it again, so copying the
      // reported length restores the exact bytes the receiver got.
      bytes.assign(g_sent[0].c_str(), static_cast<size_t>(g_lens[0]));
    }
    ASSERT_EQ(bytes.size(), strlen(bytes.c_str()) + 1) << "sent with its zero";
    // Two sends are the first one and at least one re-send. c_str() drops the zero again, because
    // the recorded texts do not hold it.
    EXPECT_TRUE(sent_times(bytes.c_str(), 2)) << "open until confirmed";
    echoes.push_back(bytes);
  }
  for (const std::string &bytes : echoes)
    EXPECT_EQ(g_mod.confirm(0, bytes.data(), static_cast<int32_t>(bytes.size())), 0) << bytes.c_str();
  os_sleep(150);  // a re-send already copied may still go out
  clear_sent();
  os_sleep(350);
  auto s = sent();
  for (const std::string &bytes : echoes) EXPECT_EQ(std::count(s.begin(), s.end(), bytes.c_str()), 0) << bytes.c_str();
}

// Returns 1 for the skipped alarms too, as `record` does, so the module sees the same answer for
// all of them.
int32_t record_marked(int32_t, const char *text, int32_t len, intptr_t) {
  // Only the marked alarms: the filled table re-sends thousands per period.
  if (!strstr(text, "\"type\":77,")) return 1;
  std::lock_guard<std::mutex> g(g_mx);
  g_sent.push_back(text);
  g_lens.push_back(len);
  return 1;
}

// A plugin reporting ever new alarms fills the table to its bound: a new
// alarm is still sent once but not kept, the log says so once, and an alarm
// after the table has room again is kept and re-sent.
TEST_F(AlarmModule, OpenAlarmTableIsBounded) {
  // Has to equal the module's own limit: with a smaller number here the table would not be full
  // and the extra alarms would be kept.
  constexpr int kBound = 20000;
  ASSERT_EQ(g_mod.set_broadcast(record_marked, 2), 1);
  // Type 76 keeps these out of the recordings, and idx from 100000 upward keeps them apart from
  // idx 1 and 2 below.
  for (int i = 0; i < kBound; i++) ASSERT_EQ(g_sim.emit("h13", 330, 100000 + i, 76, 5, nullptr), 0);
  const std::string over = R"({"event":57,"time":5,"obj":{"type":77,"idx":1,"parent":{"id":"h13"}}})";
  ASSERT_EQ(g_sim.emit("h13", 330, 1, 77, 5, nullptr), 0);
  ASSERT_EQ(g_sim.emit("h13", 330, 2, 77, 5, nullptr), 0);
  EXPECT_EQ(sent().size(), 2u) << "sent once each";
  os_sleep(350);
  EXPECT_EQ(sent().size(), 2u) << "not kept, so not sent again";
  // Two alarms found the table full, yet one line is expected.
  EXPECT_EQ(log_count("open-alarm table full"), 1);

  for (int i = 0; i < kBound; i++) g_sim.emit("h13", 331, 100000 + i, 76, 5, nullptr);
  ASSERT_EQ(g_sim.emit("h13", 330, 1, 77, 5, nullptr), 0);
  // The text was sent once when the table was full and once more on the new start, so a third time
  // can only be a re-send.
  EXPECT_TRUE(sent_times(over, 3)) << "kept and re-sent once there is room";
  g_sim.emit("h13", 331, 1, 77, 5, nullptr);
  ASSERT_EQ(g_mod.set_broadcast(record, 2), 1);
}

TEST_F(AlarmModule, ConfigurationDetails) {
  char pp[64];
  // The private_param of the configuration has to arrive at the panel library unchanged.
  g_sim.private_param("h1", pp, sizeof pp);
  EXPECT_STREQ(pp, "pp=1");
  // Every host of the configuration that could be made, in order.
  auto r = zovtest::http_request("GET", g_base + "/alarmserver/onlinestatus");
  EXPECT_NE(r.body.find("\"h1\""), std::string::npos);
  // Each of these hosts has a defect in kAlarmConfig. The search covers the whole reply, so the id
  // may not turn up anywhere in it.
  for (const char *skipped : {"nopw", "nologin", "badtype", "port0", "longmac"})
    EXPECT_EQ(r.body.find(skipped), std::string::npos) << skipped;
}
