// The listener's server under many clients at once, and requests a browser
// sends for a web page. Runs with ASan's quarantine off (see CMakeLists.txt),
// so that a request confused with the next one at its address fails here.
#include <gtest/gtest.h>

#include <chrono>

#include "jielink_env.h"
#include "support/http_load.h"

using jielinksim::Platform;

namespace {

using namespace std::chrono_literals;

const char OK_REPLY[] = R"({"code":0, "msg":""})";
const char REFUSED[] = R"({"ret":-1, "content":{}})";

// An entry record whose picture the platform serves.
std::string entry(Platform &platform, const std::string &plate) {
  platform.set_picture("/pic/in.jpg", {std::string(500, 'p'), 200, "", false});
  return R"({"inRecordId":"in-1","parkId":"P1","inDeviceId":"dev-in","inDeviceName":"east",)"
         R"("inTime":"2026-12-13 08:00:00","inImage":")" +
         platform.url("/pic/in.jpg") + R"(","plateNumber":")" + plate + R"(","plateColor":"blue"})";
}

}  // namespace

TEST(JieLinkListenerLoad, ClosingClientsAndClientsThatLeaveNeverBreakTheListener) {
  auto &env = JieLinkEnv::get();
  // Device states from a stranger: each one read, refused and answered by a
  // worker, as a flood from anywhere would be.
  const std::string status =
      zovtest::closing_request("POST", "/api/park/equipmentstatus",
                               R"([{"deviceType":22,"deviceGuid":"g-load","deviceStatus":"02","deviceIoType":1}])");
  auto r = zovtest::closing_flood(env.listener_port, status, 64, 3s);
  EXPECT_GT(r.sent, 0);
  EXPECT_EQ(r.answered, r.sent);
  EXPECT_EQ(r.twice, 0);
  for (auto stay : {0ms, 5ms, 50ms}) EXPECT_EQ(zovtest::leaving_clients(env.listener_port, status, 48, stay), 48);

  // The listener still takes a platform's record.
  Platform platform("127.0.0.5");
  lockgate_server *s = env.make_server(platform);
  EXPECT_EQ(platform.push(env.listener_port, "/api/park/carin", entry(platform, "LOAD1")).body, OK_REPLY);
  auto got = wait_calls(s, 1);
  ASSERT_GE(got.size(), 1u);
  EXPECT_NE(got[0].text.find("\"LOAD1\""), std::string::npos);
  s->func->destroy(s);
}

TEST(JieLinkListenerLoad, PushesABrowserSendsForAPageAreRefused) {
  auto &env = JieLinkEnv::get();
  Platform platform("127.0.0.6");
  lockgate_server *s = env.make_server(platform);
  struct {
    const char *name;
    std::vector<std::string> headers;
    bool served;
  } rows[] = {
      {"text/plain POST from a page", {"Content-Type: text/plain", "Origin: http://evil.example"}, false},
      {"cross-site", {"Sec-Fetch-Site: cross-site"}, false},
      {"same-site", {"Sec-Fetch-Site: same-site"}, false},
      {"same-origin", {"Sec-Fetch-Site: same-origin"}, false},
      {"address bar", {"Sec-Fetch-Site: none"}, true},
      {"the platform", {}, true},
  };
  size_t served = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::string plate = std::string("P") + std::to_string(&row - rows);
    auto reply = platform.push(env.listener_port, "/api/park/carin", entry(platform, plate), "POST", row.headers);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, row.served ? OK_REPLY : REFUSED);
    if (!row.served) continue;
    // A record gives two calls, in order: a refused one before this one
    // would show first.
    served += 2;
    auto got = wait_calls(s, served);
    ASSERT_EQ(got.size(), served);
    EXPECT_NE(got[served - 2].text.find("\"" + plate + "\""), std::string::npos) << got[served - 2].text;
  }
  s->func->destroy(s);
}
