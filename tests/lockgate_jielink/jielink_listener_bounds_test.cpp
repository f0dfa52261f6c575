// What the listener takes from whom: device states and picture addresses
// only from the configured platform, pushes and the queue bounded in bytes,
// and a large device push costing one log line.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "jielink_env.h"
#include "jielink_internal.h"
#include "support/sanitizer.h"

using jielinksim::Picture;
using jielinksim::Platform;

namespace {

const char OK_REPLY[] = R"({"code":0, "msg":""})";
const char FAIL_REPLY[] = R"({"code":"SYSTEM_ERROR", "msg":"系统错误"})";

std::string entry_body(const std::string &plate, const std::string &image_url, size_t pad = 0) {
  return R"({"inRecordId":"in-1","parkId":"P1","inDeviceId":"dev-in","inDeviceName":"east","inTime":"2026-12-13 08:00:00","inImage":")" +
         image_url + R"(","plateNumber":")" + plate + R"(","plateColor":"blue","pad":")" + std::string(pad, 'x') +
         R"("})";
}

// An entry body of exactly n bytes.
std::string entry_body_of_size(const std::string &plate, const std::string &image_url, size_t n) {
  size_t bare = entry_body(plate, image_url).size();
  return entry_body(plate, image_url, n > bare ? n - bare : 0);
}

std::string device_state(const lockgate_server *s, const char *guid) {
  json_object *o = json_object_new_object();
  EXPECT_EQ(s->func->get_dev_state(const_cast<lockgate_server *>(s), guid, o, nullptr), 1);
  int status = json_object_get_field_int(o, "device_status", -1);
  int type = json_object_get_field_int(o, "device_type", -1);
  json_object_put(o);
  return std::to_string(status) + "/" + std::to_string(type);
}

// The record thread may still be busy with the records of the tests before
// (one process runs them all): bounded for a busy machine, done once held.
void wait_held(const Platform &sim) {
  for (int i = 0; i < 12000 && sim.held_count() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A server whose record thread waits on a held picture, the first record's:
// the records pushed behind it stay queued ("/pic/in.jpg" answers at once).
lockgate_server *server_held_on_a_picture(JieLinkEnv &env, Platform &platform) {
  platform.set_picture("/pic/slow.jpg", {"slow", 200, "", true});
  platform.set_picture("/pic/in.jpg", {"picture", 200, "", false});
  lockgate_server *s = env.make_server(platform);
  platform.push(env.listener_port, "/api/park/carin", entry_body("SLOW", platform.url("/pic/slow.jpg")));
  wait_held(platform);
  return s;
}

size_t count_lines(const std::string &text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct PushLimits {
  explicit PushLimits(int push, int queue) {
    set = plugin_sym<void (*)(int, int)>(JieLinkEnv::get().svc.load("zovjielink"), "jielink_set_push_limits");
    set(push, queue);
  }
  ~PushLimits() { set(JIELINK_MAX_PUSH_BYTES, JIELINK_MAX_QUEUE_BYTES); }
  void (*set)(int, int) = nullptr;
};

}  // namespace

TEST(JieLinkListener, DeviceStatesOnlyFromTheConfiguredPlatform) {
  auto &env = JieLinkEnv::get();
  Platform platform("127.0.0.3"), stranger("127.0.0.77");
  lockgate_server *s = env.make_server(platform);
  const char push[] = R"([{"deviceType":22,"deviceGuid":"g-1","deviceStatus":"02","deviceIoType":1}])";
  const char forged[] = R"([{"deviceType":22,"deviceGuid":"g-1","deviceStatus":"03","deviceIoType":1}])";
  EXPECT_EQ(platform.push(env.listener_port, "/api/park/equipmentstatus", push).body, OK_REPLY);
  EXPECT_EQ(device_state(s, "g-1"), "1/22");
  EXPECT_EQ(stranger.push(env.listener_port, "/api/park/equipmentstatus", forged).body, FAIL_REPLY);
  EXPECT_EQ(device_state(s, "g-1"), "1/22");
  EXPECT_NE(env.log_text().find("err device status from 127.0.0.77: not a configured platform"), std::string::npos);
  // Once the platform's object is gone, its address is a stranger's too.
  s->func->destroy(s);
  EXPECT_EQ(platform.push(env.listener_port, "/api/park/equipmentstatus", forged).body, FAIL_REPLY);
}

TEST(JieLinkListener, PicturesAreFetchedFromThePlatformOnly) {
  auto &env = JieLinkEnv::get();
  // The service itself (its /restartapp) and another host, both on other
  // addresses than the platform's.
  Platform platform("127.0.0.3"), service("127.0.0.1"), other("127.0.0.4");
  std::string pic(3000, 'p');
  platform.set_picture("/pic/in.jpg", {pic, 200, "", false});
  platform.set_picture("/pic/to-service.jpg", {"", 302, service.url("/restartapp"), false});
  platform.set_picture("/pic/to-other.jpg", {"", 302, other.url("/pic/in.jpg"), false});
  platform.set_picture("/pic/to-own.jpg", {"", 302, platform.url("/pic/in.jpg"), false});
  other.set_picture("/pic/in.jpg", {pic, 200, "", false});
  lockgate_server *s = env.make_server(platform);
  std::string service_authority = "127.0.0.1:" + std::to_string(service.port());
  const std::string refused[] = {
      service.url("/restartapp"),
      other.url("/pic/in.jpg"),
      platform.url("/pic/to-service.jpg"),
      platform.url("/pic/to-other.jpg"),
      // The platform's address as user name, the service as host.
      "http://127.0.0.3@" + service_authority + "/restartapp",
      "http://127.0.0.3:" + std::to_string(platform.port()) + "@" + service_authority + "/restartapp",
      // The service's address as a number.
      "http://2130706433:" + std::to_string(service.port()) + "/restartapp",
      "http://localhost:" + std::to_string(service.port()) + "/restartapp",
  };
  for (auto &url : refused)
    EXPECT_EQ(platform.push(env.listener_port, "/api/park/carin", entry_body("R", url)).body, OK_REPLY) << url;
  // A redirect within the platform's host is still followed.
  platform.push(env.listener_port, "/api/park/carin", entry_body("OWN", platform.url("/pic/to-own.jpg")));
  platform.push(env.listener_port, "/api/park/carin", entry_body("END", platform.url("/pic/in.jpg")));
  const size_t n = std::size(refused);
  auto got = wait_calls(s, 2 * n + 4);
  ASSERT_EQ(got.size(), 2 * n + 4);
  // A record whose picture address is refused goes on without the picture.
  for (size_t i = 0; i < n; i++) {
    EXPECT_NE(got[2 * i].text.find("\"R\""), std::string::npos) << refused[i];
    EXPECT_TRUE(got[2 * i].pics.empty()) << refused[i];
  }
  EXPECT_NE(got[2 * n].text.find("\"OWN\""), std::string::npos);
  ASSERT_EQ(got[2 * n].pics.size(), 1u);
  EXPECT_EQ(b64url_decode(got[2 * n].pics[0]), pic);
  EXPECT_NE(got[2 * n + 2].text.find("\"END\""), std::string::npos);
  EXPECT_TRUE(service.requests().empty()) << service.requests()[0].path;
  EXPECT_TRUE(other.requests().empty());
  s->func->destroy(s);
}

namespace {

std::atomic<int> g_own_route_hits{0};

void own_route(evhttp_request *req, void *) {
  g_own_route_hits++;
  http_server_send_reply(req, "{}", 2, 200, "ok");
}

}  // namespace

// With the platform on the service's own address (as in the sample site),
// a picture address on one of the service's HTTP ports is never requested,
// however it is reached; the platform's other ports still serve pictures.
TEST(JieLinkListener, PicturesNeverComeFromTheServicesOwnPorts) {
  auto &env = JieLinkEnv::get();
  Platform platform("127.0.0.1");
  intptr_t own = http_server_svr_create(0, 5, 2);
  ASSERT_NE(own, -1);
  const std::string own_port = std::to_string(http_server_svr_get_port(own));
  ASSERT_EQ(http_server_set_cb(own, "/restartapp", own_route, nullptr), 1);
  std::string pic(2000, 'q');
  platform.set_picture("/pic/in.jpg", {pic, 200, "", false});
  platform.set_picture("/pic/to-own-port.jpg", {"", 302, "http://127.0.0.1:" + own_port + "/restartapp", false});
  lockgate_server *s = env.make_server(platform);
  const std::string refused[] = {
      "http://127.0.0.1:" + own_port + "/restartapp",
      "https://127.0.0.1:" + own_port + "/restartapp",
      "http://127.0.0.1:" + std::to_string(env.listener_port) + "/restartapp",
      platform.url("/pic/to-own-port.jpg"),
  };
  for (auto &url : refused)
    EXPECT_EQ(platform.push(env.listener_port, "/api/park/carin", entry_body("R", url)).body, OK_REPLY) << url;
  platform.push(env.listener_port, "/api/park/carin", entry_body("END", platform.url("/pic/in.jpg")));
  const size_t n = std::size(refused);
  auto got = wait_calls(s, 2 * n + 2);
  ASSERT_EQ(got.size(), 2 * n + 2);
  for (size_t i = 0; i < n; i++) EXPECT_TRUE(got[2 * i].pics.empty()) << refused[i];
  EXPECT_NE(got[2 * n].text.find("\"END\""), std::string::npos) << got[2 * n].text;
  ASSERT_EQ(got[2 * n].pics.size(), 1u);
  EXPECT_EQ(b64url_decode(got[2 * n].pics[0]), pic);
  EXPECT_EQ(g_own_route_hits.load(), 0);
  EXPECT_NE(env.log_text().find("picture url names this service's own port " + own_port), std::string::npos);
  s->func->destroy(s);
  http_server_svr_destroy(own);
}

TEST(JieLinkListener, PushesAreBoundedInSize) {
  auto &env = JieLinkEnv::get();
  PushLimits limits(4096, 1 << 20);
  Platform platform("127.0.0.5");
  platform.set_picture("/pic/in.jpg", {"picture", 200, "", false});
  lockgate_server *s = env.make_server(platform);
  std::string url = platform.url("/pic/in.jpg");
  std::string devices = R"([{"deviceType":22,"deviceGuid":"g-big","deviceStatus":"02","deviceIoType":1,"pad":")";
  std::string big_devices = devices + std::string(4096, 'x') + "\"}]";
  struct {
    const char *name, *path;
    std::string body;
    const char *reply;
  } cases[] = {
      {"record at the bound", "/api/park/carin", entry_body_of_size("FIT", url, 4096), OK_REPLY},
      {"record one byte over", "/api/park/carin", entry_body_of_size("OVER", url, 4097), FAIL_REPLY},
      {"exit record far over", "/api/park/carout", std::string(100000, ' ') + "{}", FAIL_REPLY},
      {"device push over", "/api/park/equipmentstatus", big_devices, FAIL_REPLY},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform.push(env.listener_port, c.path, c.body).body, c.reply);
  }
  EXPECT_NE(env.log_text().find("push of 4097 bytes refused (at most 4096)"), std::string::npos);
  auto got = wait_calls(s, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].text.find("\"FIT\""), std::string::npos);
  EXPECT_EQ(device_state(s, "g-big"), "0/0");
  s->func->destroy(s);
}

TEST(JieLinkListener, QueueIsBoundedInBytesAndLosesNothingItTook) {
  auto &env = JieLinkEnv::get();
  PushLimits limits(4096, 4 * 3000);
  Platform platform("127.0.0.6");
  // The records behind the held one count against the bound.
  lockgate_server *s = server_held_on_a_picture(env, platform);
  ASSERT_EQ(platform.held_count(), 1);
  std::vector<std::string> replies;
  for (int i = 0; i < 5; i++) {
    auto body = entry_body_of_size("Q" + std::to_string(i), platform.url("/pic/in.jpg"), 3000);
    replies.push_back(platform.push(env.listener_port, "/api/park/carin", body).body);
  }
  EXPECT_EQ(replies, (std::vector<std::string>{OK_REPLY, OK_REPLY, OK_REPLY, OK_REPLY, FAIL_REPLY}));
  EXPECT_NE(env.log_text().find("record list is too much: 12000 bytes queued"), std::string::npos);
  // A small push does not fit either, until the queue drains.
  EXPECT_EQ(platform.push(env.listener_port, "/api/park/carin", entry_body("SMALL", platform.url("/pic/in.jpg"))).body,
            FAIL_REPLY);
  platform.release_held();
  auto got = wait_calls(s, 10);
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 4; i++) EXPECT_NE(got[2 + 2 * i].text.find("\"Q" + std::to_string(i) + "\""), std::string::npos);
  // Drained, the queue takes pushes again.
  EXPECT_EQ(platform.push(env.listener_port, "/api/park/carin", entry_body("AFTER", platform.url("/pic/in.jpg"))).body,
            OK_REPLY);
  EXPECT_EQ(wait_calls(s, 12).size(), 12u);
  s->func->destroy(s);
}

// What the process holds, in KiB. Each push is checked (parsed and let
// go) on a worker of its own, and glibc's arenas keep what a check took for
// the next one without handing it back: there, what is held is what the
// allocator has handed out and not had back. A sanitizer's allocator
// answers no such count, and gives back what is let go: there, the
// resident memory.
long held_kb() {
  if (!zovtest::k_asan && !zovtest::k_tsan) {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
  }
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Records wait in the queue as their pushed text: parsed, a body of small
// numbers takes some forty times its size, and the queue's bound counts
// bodies. Six bodies of 1 MiB that wait take a few MiB beside their texts,
// not the hundreds their parsed forms would.
TEST(JieLinkListener, WaitingRecordsHoldTheirTextNotTheirParsedForm) {
  auto &env = JieLinkEnv::get();
  Platform platform("127.0.0.8");
  lockgate_server *s = server_held_on_a_picture(env, platform);
  ASSERT_EQ(platform.held_count(), 1);
  auto dense = [&](int i) {
    std::string body = entry_body("D" + std::to_string(i), platform.url("/pic/in.jpg"));
    std::string numbers = R"(,"numbers":[0)";
    while (body.size() + numbers.size() + 4 < JIELINK_MAX_PUSH_BYTES) numbers += ",0";
    return body.substr(0, body.size() - 1) + numbers + "]}";
  };
  // One parse first: the allocator keeps what a parse took for the next.
  ASSERT_EQ(platform.push(env.listener_port, "/api/park/carin", dense(0)).body, OK_REPLY);
  const long before = held_kb();
  for (int i = 1; i <= 6; i++) ASSERT_EQ(platform.push(env.listener_port, "/api/park/carin", dense(i)).body, OK_REPLY);
  const long grown_mb = (held_kb() - before) / 1024;
  EXPECT_LT(grown_mb, 100) << "MiB while six records wait";
  platform.release_held();
  // Each record of half a million numbers is parsed when its turn comes:
  // some seconds each under the sanitizers on a busy machine.
  auto got = wait_calls(s, 16, std::chrono::seconds(180));
  ASSERT_EQ(got.size(), 16u);
  for (int i = 0; i <= 6; i++) EXPECT_NE(got[2 + 2 * i].text.find("\"D" + std::to_string(i) + "\""), std::string::npos);
  s->func->destroy(s);
}

TEST(JieLinkListener, LargeDevicePushCostsOneLogLine) {
  auto &env = JieLinkEnv::get();
  Platform platform("127.0.0.7");
  lockgate_server *s = env.make_server(platform);
  std::string push = "[";
  for (int i = 0; i < 5000; i++) {
    if (i) push += ",";
    // Every tenth entry lacks its type: malformed entries are counted too.
    push += i % 10 == 9 ? R"({"deviceGuid":"g-)" + std::to_string(i) + R"("})"
                        : R"({"deviceType":22,"deviceGuid":"g-)" + std::to_string(i) +
                              R"(","deviceStatus":"02","deviceIoType":1})";
  }
  push += "]";
  ASSERT_EQ(platform.push(env.listener_port, "/api/park/equipmentstatus", push).body, OK_REPLY);
  struct {
    const char *guid, *state, *line;
  } cases[] = {
      {"g-unknown", "0/0", "err lockgate_jielink_prase_device_status guid:g-unknown entries:5000 malformed:500"},
      {"g-4998", "1/22", "device status push: 499 of 5000 entries before guid:g-4998 malformed"},
      {"g-0", "1/22", nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.guid);
    size_t before = count_lines(env.log_text());
    EXPECT_EQ(device_state(s, c.guid), c.state);
    std::string log = env.log_text();
    EXPECT_EQ(count_lines(log) - before, c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos);
    }
  }
  s->func->destroy(s);
}

TEST(JieLinkListener, PictureThatNeverComesHoldsTheRecordThreadBriefly) {
  auto &env = JieLinkEnv::get();
  env.set_timeouts(10000, 30000);  // the platform calls keep their long limits
  Platform platform("127.0.0.8");
  platform.set_picture("/pic/never.jpg", {"late", 200, "", true});
  platform.set_picture("/pic/in.jpg", {"picture", 200, "", false});
  lockgate_server *s = env.make_server(platform);
  platform.push(env.listener_port, "/api/park/carin", entry_body("NEVER", platform.url("/pic/never.jpg")));
  platform.push(env.listener_port, "/api/park/carin", entry_body("NEXT", platform.url("/pic/in.jpg")));
  // The held picture is given up well before the 30 s a platform call may
  // take: its record goes on without it, and the record behind it is
  // delivered while the picture is still held.
  std::vector<Captured> got;
  {
    std::unique_lock<std::mutex> g(recorder().m);
    recorder().cv.wait_for(g, std::chrono::seconds(25), [&] { return recorder().got[s].size() >= 4; });
    got = recorder().got[s];
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].text.find("\"NEVER\""), std::string::npos);
  EXPECT_TRUE(got[0].pics.empty());
  EXPECT_NE(got[2].text.find("\"NEXT\""), std::string::npos);
  EXPECT_EQ(platform.held_count(), 1);
  platform.release_held();
  s->func->destroy(s);
}
