// The service started from the sample configuration folder, with its HTTP
// port replaced by a free one.
#include <algorithm>
#include <condition_variable>

#include "json.h"
#include "mgr_fixture.h"

using namespace mgrtest;

namespace {

// Runs the service on a private copy of the sample configuration, compares the recorded module and
// queue calls with what that configuration asks for, then drives it over HTTP up to a restart
// request. The restart comes back through the host callback, which stores its user value under g_m
// and wakes the test waiting on g_cv.
std::mutex g_m;
std::condition_variable g_cv;
std::vector<intptr_t> g_restarts;

int32_t host_callback(int32_t code, int32_t, int32_t, intptr_t user) {
  std::lock_guard<std::mutex> g(g_m);
  // Only code 0 counts as a restart; other codes still wake the waiter, whose predicate then finds
  // the list unchanged.
  if (code == 0) g_restarts.push_back(user);
  g_cv.notify_all();
  return 1;  // the new process was started
}

class SampleTest : public MgrTest {
 protected:
  void SetUp() override {
    MgrTest::SetUp();
    for (const auto &e : fs::directory_iterator(ZOV_EXAMPLES_DIR)) {
      std::string name = e.path().filename().string();
      if (name.ends_with(".json") || name.ends_with(".xml")) fs::copy_file(e.path(), dir_ / name);
    }
    port_ = zovtest::listen_port();
    ASSERT_TRUE(set_port(port_));
    g_restarts.clear();
  }
  bool set_port(int port) {
    json_object *http = json_object_from_file_ex((dir_ / "http_svr_config.json").c_str());
    if (!http) return false;
    // The tree takes ownership of the new integer, which replaces any port already there, so the
    // single put below frees both.
    json_object_object_add(http, "port", json_object_new_int(port));
    const bool ok = json_object_to_file_ex((dir_ / "http_svr_config.json").c_str(), http) == 0;
    json_object_put(http);
    return ok;
  }
  // Another program may take the port before the start-up binds it: the
  // start then goes to another one. 1 once started.
  int start() {
    if (server_manager_startup() == 1) return 1;
    // Each attempt rewrites the port in the file before starting, because the service reads it
    // from there. If no attempt succeeds, port_ becomes 0 and the result is 0.
    port_ = zovtest::start_on_listen_port([&](int p) { return set_port(p) && server_manager_startup() == 1; });
    return port_ != 0 ? 1 : 0;
  }
  int port_ = 0;
};

}  // namespace

TEST_F(SampleTest, StartsAndServesItsRoutes) {
  ASSERT_EQ(server_manager_set_mess_callback(host_callback, 42), 1);
  platform_info info{};
  ASSERT_EQ(server_manager_read_platform_info(&info), 1);
  EXPECT_STREQ(info.id, "security-gateway-01");
  // Compared before start(), which may move port_ to another number.
  EXPECT_EQ(info.port, port_);
  EXPECT_EQ(server_manager_is_port_usable(info.port), 1);

  ASSERT_EQ(start(), 1);
  wait_links();
  // Every file of the sample is complete: all switched-on parts found what
  // they need.
  auto calls = rec().snapshot();
  for (const char *c : {"zovsaver_init(127.0.0.1:8090)", "alarm_bussiness_startup", "door_bussiness_startup",
                        "client_sdk_login2_by_id(security-gateway-01,,,security-gateway-01,security-gateway-01,"
                        "127.0.0.1,6001,128)",
                        "lockgate_bussiness_startup(127.0.0.1,8090)"})
    EXPECT_NE(std::find(calls.begin(), calls.end(), c), calls.end()) << c << "\n" << ::testing::PrintToString(calls);
  auto mq = rec().mq_snapshot();
  const std::pair<const char *, const char *> specs[] = {
      {"producer(", R"({"exchange_name":"","routing_key":"security_events"})"},
      {"producer(", R"({"exchange_name":"","routing_key":"alarm_events"})"},
      {"consumer(", R"({"exchange_name":"alarm_events","routing_key":"alarm_confirm"})"},
  };
  for (const auto &[kind, spec] : specs) {
    // Named copies: clang 14 cannot capture a structured binding.
    const char *k = kind, *sp = spec;
    bool found = std::any_of(mq.begin(), mq.end(), [&](const std::string &s) {
      // The kind must open the recorded call, while the spec may stand anywhere in it.
      return s.rfind(k, 0) == 0 && s.find(sp) != std::string::npos;
    });
    EXPECT_TRUE(found) << kind << spec << "\n" << ::testing::PrintToString(mq);
  }
  // The same check gave 1 before the start; the service's own listener now holds the port.
  EXPECT_EQ(server_manager_is_port_usable(static_cast<uint16_t>(port_)), 0);

  http_reply get = http_request("GET", port_, "/config");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.reason, "ok");
  EXPECT_EQ(get.body, R"({"ret":-1, "content":{}})");

  http_reply post = http_request(
      "POST", port_, "/config",
      R"({"zovhost_cfg":[{"file_name":"midware_config.json","data":{"id":"gw-02","ip":"10.0.0.5","port":6002}}]})");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, R"({"ret":0, "content":{}})");
  // Read back from disk, so the reply alone does not pass for a stored change.
  json_object *mid = json_object_from_file_ex((dir_ / "midware_config.json").c_str());
  EXPECT_STREQ(json_object_get_field_string(mid, "id"), "gw-02");
  json_object_put(mid);

  http_reply restart = http_request("POST", port_, "/restartapp", "");
  EXPECT_EQ(restart.status, 200);
  EXPECT_EQ(restart.body, R"({"ret":0, "content":{}})");
  std::unique_lock<std::mutex> l(g_m);
  // The callback may run before or after the HTTP reply. The predicate is tested before sleeping,
  // so an early call is not missed; after ten seconds without one the list is still empty and the
  // comparison below fails.
  g_cv.wait_for(l, std::chrono::seconds(10), [] { return !g_restarts.empty(); });
  // Exactly one restart, carrying the 42 registered at the top.
  EXPECT_EQ(g_restarts, std::vector<intptr_t>{42});
}
