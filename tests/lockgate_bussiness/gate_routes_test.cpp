#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gate_env.h"
#include "support/counted_log.h"
#include "support/counted_settle.h"
#include "support/wait.h"
#include "support/wrong_values.h"

using zovtest::http_request;

namespace {
// Replies are compared as whole strings, so spacing and key order count: a serializer that drops
// the space after the comma fails these tests.
const char FAIL[] = R"({"ret":-1, "content":{}})";
const char OK[] = R"({"ret":0, "content":{}})";
}  // namespace

TEST(GateRoutes, DeviceList) {
  auto &env = GateEnv::get();
  ASSERT_EQ(env.startup_result, 1);
  // "淺" has a backslash as its second byte in the national code page.
  env.east.set_devices(R"([{"deviceId":"d1","deviceName":"淺水灣入口","deviceType":22}])");
  // An empty device list is still a success: the second request below expects ret 0 with an empty
  // array, not FAIL.
  env.west.set_devices(R"([])");
  auto r = http_request("GET", env.url("/lockgate_server/devlist?server_id=gate-a"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({ "content": { "devlist": { "server_id": "gate-a", "devices": [ { "deviceId": "d1", "deviceName": "淺水灣入口", "deviceType": 22 } ] } }, "ret": 0 })");
  // A server id in Chinese, sent URL-encoded, comes back unchanged.
  r = http_request("GET", env.url("/lockgate_server/devlist?server_id=%E5%81%9C%E8%BD%A6%E5%9C%BA%E8%A5%BF"));
  EXPECT_EQ(r.body, R"({ "content": { "devlist": { "server_id": "停车场西", "devices": [ ] } }, "ret": 0 })");

  // Each row breaks one thing about a request that otherwise works. In the last row %FF decodes to
  // a byte that cannot occur in UTF-8.
  struct {
    const char *name;
    const char *method;
    const char *path;
  } failures[] = {
      {"POST", "POST", "/lockgate_server/devlist?server_id=gate-a"},
      {"no server_id", "GET", "/lockgate_server/devlist"},
      {"unknown server", "GET", "/lockgate_server/devlist?server_id=nobody"},
      {"server id not UTF-8", "GET", "/lockgate_server/devlist?server_id=gate-a%FF"},
  };
  for (auto &c : failures) EXPECT_EQ(http_request(c.method, env.url(c.path)).body, FAIL) << c.name;
  // A well-formed answer with an error code must turn into FAIL too, not into an empty list.
  env.east.set_devices_reply(R"({"code":"500","msg":"busy"})");
  EXPECT_EQ(http_request("GET", env.url("/lockgate_server/devlist?server_id=gate-a")).body, FAIL);
  env.east.set_devices_reply("");
}

TEST(GateRoutes, DeviceState) {
  auto &env = GateEnv::get();
  ASSERT_EQ(env.startup_result, 1);
  // The status is pushed as the string "03" and must come back as the number 3, while deviceType
  // and deviceIoType keep their values 22 and 1.
  env.east.push(env.listener, "/api/park/equipmentstatus",
                R"([{"deviceType":22,"deviceGuid":"g1","deviceStatus":"03","deviceIoType":1}])");
  auto r = http_request("GET", env.url("/lockgate_server/lockgatestatus?server_id=gate-a&guid=g1"));
  EXPECT_EQ(
      r.body,
      R"({ "content": { "server_id": "gate-a", "guid": "g1", "device_status": 3, "device_type": 22, "deviceio_type": 1 }, "ret": 0 })");
  for (const char *path :
       {"/lockgate_server/lockgatestatus?server_id=gate-a", "/lockgate_server/lockgatestatus?guid=g1",
        "/lockgate_server/lockgatestatus?server_id=nobody&guid=g1"})
    EXPECT_EQ(http_request("GET", env.url(path)).body, FAIL) << path;
  // Same query as the successful GET above, so only the method can cause the refusal.
  EXPECT_EQ(http_request("POST", env.url("/lockgate_server/lockgatestatus?server_id=gate-a&guid=g1")).body, FAIL);

  // The reply echoes the guid: one that is not UTF-8 is refused, never
  // echoed; a Chinese one comes back as sent.
  for (const char *guid : {"%FF", "g%C0%AF", "g%ED%A0%80", "g%F4%90%80%80", "g%E4%B8"})
    EXPECT_EQ(
        http_request("GET", env.url(std::string("/lockgate_server/lockgatestatus?server_id=gate-a&guid=") + guid)).body,
        FAIL)
        << guid;
  // The refused guids above are a stray byte, an overlong form, a surrogate, a code point past
  // U+10FFFF and a character cut short. This one is valid but had no state pushed here, and a
  // known server then answers ret 0 with zeros rather than FAIL.
  r = http_request("GET", env.url("/lockgate_server/lockgatestatus?server_id=gate-a&guid=%E9%97%B81"));
  EXPECT_EQ(
      r.body,
      R"({ "content": { "server_id": "gate-a", "guid": "闸1", "device_status": 0, "device_type": 0, "deviceio_type": 0 }, "ret": 0 })");
}

TEST(GateRoutes, OpenGateReachesThePlatformSigned) {
  auto &env = GateEnv::get();
  ASSERT_EQ(env.startup_result, 1);
  // The count and the index checked below hold only if requests left by earlier tests are gone.
  env.east.clear_requests();
  auto r = http_request("POST", env.url("/lockgate_server/controllockgate"),
                        R"({"server_id":"gate-a","deviceId":"gate-7","openModel":2})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, OK);
  auto reqs = env.east.requests();
  // One open makes two platform requests, and the opengate call must be the second. ASSERT is
  // needed here because reqs[1] is read next.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/api/park/opengate");
  EXPECT_TRUE(reqs[1].signed_ok);
  EXPECT_EQ(reqs[1].body, R"({ "deviceId": "gate-7", "openModel": 2 })");

  struct {
    const char *name;
    const char *method;
    std::string body;
  } failures[] = {
      {"GET", "GET", R"({"server_id":"gate-a","deviceId":"gate-7","openModel":2})"},
      {"openModel 0", "POST", R"({"server_id":"gate-a","deviceId":"gate-7","openModel":0})"},
      {"openModel negative", "POST", R"({"server_id":"gate-a","deviceId":"gate-7","openModel":-3})"},
      {"no openModel", "POST", R"({"server_id":"gate-a","deviceId":"gate-7"})"},
      {"no deviceId", "POST", R"({"server_id":"gate-a","openModel":2})"},
      {"no server_id", "POST", R"({"deviceId":"gate-7","openModel":2})"},
      {"unknown server", "POST", R"({"server_id":"nobody","deviceId":"gate-7","openModel":2})"},
      {"not JSON", "POST", "server_id=gate-a"},
      {"empty", "POST", ""},
  };
  // The successful open above left two requests behind; without this the emptiness check below
  // would fail.
  env.east.clear_requests();
  for (auto &c : failures)
    EXPECT_EQ(http_request(c.method, env.url("/lockgate_server/controllockgate"), c.body).body, FAIL) << c.name;
  // Refusal has to happen before the platform is contacted at all, so not even the first of the
  // two requests may appear.
  EXPECT_TRUE(env.east.requests().empty());

  // Here the request is valid and the platform itself declines: a code other than "0" must reach
  // the client as FAIL.
  env.east.set_opengate_reply("GATE_OFFLINE", "offline");
  EXPECT_EQ(http_request("POST", env.url("/lockgate_server/controllockgate"),
                         R"({"server_id":"gate-a","deviceId":"gate-7","openModel":2})")
                .body,
            FAIL);
  env.east.set_opengate_reply("0", "success");
}

TEST(GateRoutes, WronglyTypedFieldsAnswerMinusOneAndNothingReachesThePlatform) {
  auto &env = GateEnv::get();
  ASSERT_EQ(env.startup_result, 1);
  env.east.clear_requests();
  // Values are pasted in as raw JSON text, which is why the two strings carry their own quotes.
  // Only openModel is wrong in these bodies.
  for (const std::string &value : zovtest::wrong_integers()) {
    std::string body =
        zovtest::json_body({{"server_id", "\"gate-a\""}, {"deviceId", "\"gate-7\""}, {"openModel", value}});
    EXPECT_EQ(http_request("POST", env.url("/lockgate_server/controllockgate"), body).body, FAIL) << body;
  }
  const std::string good = R"({"server_id":"gate-a","deviceId":"gate-7","openModel":2})";
  for (const std::string &body : {std::string(R"({"server_id":"gate-a\u0000x","deviceId":"gate-7","openModel":2})"),
                                  good + " garbage", good + "{}", good + std::string(1, '\0')})
    EXPECT_EQ(http_request("POST", env.url("/lockgate_server/controllockgate"), body).body, FAIL) << body;
  EXPECT_TRUE(env.east.requests().empty());
  // The unaltered body is accepted, so the variants failed because of what was added. It must come
  // after the emptiness check, since it does reach the platform.
  EXPECT_EQ(http_request("POST", env.url("/lockgate_server/controllockgate"), good).body, OK);
}

TEST(GateRoutes, PlatformDownSlowOrGarbageAnswersFailureInBoundedTime) {
  auto &env = GateEnv::get();
  ASSERT_EQ(env.startup_result, 1);
  env.m.set_timeouts(300, 800);
  // Sends one open and one device list request; the 20 second bound covers both together.
  auto run = [&](const char *server_id) {
    auto start = std::chrono::steady_clock::now();
    auto r = http_request("POST", env.url("/lockgate_server/controllockgate"),
                          std::string(R"({"deviceId":"gate-7","openModel":2,"server_id":")") + server_id + "\"}");
    EXPECT_EQ(r.body, FAIL) << server_id;
    r = http_request("GET", env.url(std::string("/lockgate_server/devlist?server_id=") + server_id));
    EXPECT_EQ(r.body, FAIL) << server_id;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << server_id;
  };
  run("gate-down");
  env.east.set_delay_ms(3000);
  run("gate-a");
  // The delay has to go first, or a failure in the garbage case could still come from slowness.
  env.east.set_delay_ms(0);
  env.east.set_garbage("<html>502 Bad Gateway</html>");
  run("gate-a");
  env.east.set_garbage("");
  // Later tests share this env and would otherwise run under the short limits.
  env.m.set_timeouts(10000, 30000);
}

namespace {

// The lines of the service's log that hold `what`, from byte `from` on.
std::vector<std::string> log_lines(const GateEnv &env, const std::string &what, size_t from) {
  return zovtest::log_lines(env.svc.dir() + "log/zov.log", what, from);
}

using zovtest::counted;

}  // namespace

// A client may repeat a refused request at will: each route's refusals
// are counted into at most one line a second, every one counted, and the
// text a client sent is cut in them and kept on its line.
TEST(GateRoutes, RefusedRequestsAreCountedAndTheirTextsCut) {
  auto &env = GateEnv::get();
  ASSERT_EQ(env.startup_result, 1);
  // Decodes to "a", a line break and "[error] forged", then 3000 filler characters: written raw,
  // it would start a fake log line.
  const std::string id = "a%0A%5Berror%5D%20forged" + std::string(3000, 'x');
  struct {
    const char *method;
    std::string path;
    std::string body;
    const char *line;
  } rows[] = {
      {"GET", "/lockgate_server/devlist?server_id=" + id, "", "not found!!, request from 127.0.0.1"},
      {"GET", "/lockgate_server/lockgatestatus?server_id=" + id + "&guid=g1", "",
       "not found!!, request from 127.0.0.1"},
      {"POST", "/lockgate_server/controllockgate", R"({"server_id":"nobody","deviceId":"d1","openModel":0})",
       "control_type <= 0, request from 127.0.0.1"},
  };
  // 60 rounds over three rows make 180 refusals: 120 "not found!!" from the two GET routes and 60
  // "control_type <= 0". The POST row also names an unknown server, yet the line expected is the
  // one about openModel.
  const int n = 60;
  // Earlier tests' refusals are counted into lines of their own.
  const size_t from = zovtest::settle_counted_lines(env.svc.dir() + "log/zov.log");
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++)
    for (auto &r : rows) ASSERT_EQ(http_request(r.method, env.url(r.path), r.body).body, FAIL) << r.path.substr(0, 60);
  // Counts reach the log with a delay, so wait for at least the total; the exact comparison
  // further down then catches refusals counted twice.
  EXPECT_TRUE(zovtest::wait_until([&] { return counted(log_lines(env, "not found!!, request from", from)) >= 2 * n; },
                                  std::chrono::seconds(20)));
  EXPECT_TRUE(zovtest::wait_until([&] { return counted(log_lines(env, "control_type <= 0", from)) >= n; },
                                  std::chrono::seconds(20)));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
  for (auto &r : rows) {
    SCOPED_TRACE(r.path.substr(0, 40));
    auto lines = log_lines(env, r.line, from);
    // Two routes share the "not found!!" text, hence the factor 2. The added 2 allows for the
    // truncated fraction and for a line at the edge: a 3.7 second run gives 3, so at most 10
    // lines.
    EXPECT_LE(lines.size(), 2 * (static_cast<size_t>(seconds.count()) + 2));
    // The id alone is over 3000 characters, so a line under 600 proves that it was cut.
    for (const auto &line : lines) EXPECT_LT(line.size(), 600u) << line.substr(0, 300);
  }
  EXPECT_EQ(counted(log_lines(env, "not found!!, request from", from)), 2 * n);
  EXPECT_EQ(counted(log_lines(env, "control_type <= 0", from)), n);
  zovtest::expect_forged_kept(env.svc.dir() + "log/zov.log");
}
