// /config and /restartapp over real HTTP on the service's own server.
#include <condition_variable>
#include <thread>

#include "json.h"
#include "mgr_fixture.h"

using namespace mgrtest;

namespace {

const std::string k_ok = R"({"ret":0, "content":{}})";
const std::string k_fail = R"({"ret":-1, "content":{}})";

std::mutex g_m;
std::condition_variable g_cv;
int g_restarts = 0;

int32_t host_callback(int32_t code, int32_t, int32_t, intptr_t) {
  std::lock_guard<std::mutex> g(g_m);
  if (code == 0) g_restarts++;
  g_cv.notify_all();
  return 0;
}

class RoutesTest : public MgrTest {
 protected:
  void SetUp() override {
    MgrTest::SetUp();
    port_ = free_port();
    write("http_svr_config.json", R"({"id":"svc","port":)" + std::to_string(port_) + R"(,"reboot":0})");
    write("other_config.json", R"({"http_server":{"timeout":5}})");
    write("config.xml", "<root><http/></root>");
    ASSERT_EQ(server_manager_startup(), 1);
  }
  http_reply post(const std::string &body) { return http_request("POST", port_, "/config", body); }
  int port_ = 0;
};

}  // namespace

TEST_F(RoutesTest, ConfigWritesBareNamesIntoTheServiceFolder) {
  struct row {
    const char *name;
    std::string body;
    std::string reply;
    std::vector<std::string> written;    // files that must hold their data afterwards
    std::vector<std::string> untouched;  // paths that must not exist afterwards
    const char *log;
  };
  const fs::path outside = dir_.parent_path() / (dir_.filename().string() + "-outside.json");
  const row rows[] = {
      {"two files",
       R"({"zovhost_cfg":[{"file_name":"a.json","data":{"k":1}},{"file_name":"b.json","data":[1,2]}]})",
       k_ok,
       {"a.json", "b.json"},
       {},
       nullptr},
      {"element without file_name or data is skipped",
       R"({"zovhost_cfg":[{"data":{"k":1}},{"file_name":"c.json"},{"file_name":"d.json","data":"text"}]})",
       k_ok,
       {"d.json"},
       {"c.json"},
       "file_name == NULL"},
      {"path names are refused, the others written",
       R"({"zovhost_cfg":[{"file_name":"../)" + outside.filename().string() + R"(","data":1},{"file_name":")" +
           outside.string() + R"(","data":1},{"file_name":"e.json","data":2}]})",
       k_fail,
       {"e.json"},
       {outside.string()},
       "!os_is_bare_name(file_name)"},
      {"null element ends the walk",
       R"({"zovhost_cfg":[{"file_name":"f.json","data":3},null,{"file_name":"g.json","data":4}]})",
       k_fail,
       {"f.json"},
       {"g.json"},
       "is_error(jso_file)"},
      {"no zovhost_cfg", R"({"other":[]})", k_fail, {}, {}, "is_error(jso_cfg"},
      {"zovhost_cfg not an array",
       R"({"zovhost_cfg":{"file_name":"h.json","data":1}})",
       k_fail,
       {},
       {"h.json"},
       "!json_object_is_type"},
      {"not json", "zovhost_cfg", k_fail, {}, {}, "is_error(jso_param)"},
      {"trailing bytes",
       R"({"zovhost_cfg":[{"file_name":"i.json","data":1}]} x)",
       k_fail,
       {},
       {"i.json"},
       "is_error(jso_param)"},
      {"empty body", "", k_fail, {}, {}, "is_error(jso_param)"},
      {"write that fails",
       R"({"zovhost_cfg":[{"file_name":"log","data":1},{"file_name":"j.json","data":5}]})",
       k_fail,
       {"j.json"},
       {},
       "json_object_to_file_ex() failed"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    http_reply reply = post(r.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.reason, "ok");
    EXPECT_EQ(reply.body, r.reply);
    for (const auto &f : r.written) {
      json_object *jso = json_tokener_parse(read(f).c_str());
      EXPECT_NE(jso, nullptr) << f;
      json_object_put(jso);
    }
    for (const auto &f : r.untouched) EXPECT_FALSE(fs::exists(fs::path(f).is_absolute() ? fs::path(f) : dir_ / f)) << f;
    if (r.log) {
      EXPECT_TRUE(log_has(r.log)) << log_text();
    }
  }
  // What was written is the data member itself, and no temporary file stays.
  json_object *a = json_object_from_file_ex((dir_ / "a.json").c_str());
  EXPECT_EQ(json_object_get_field_int(a, "k", -1), 1);
  json_object_put(a);
  for (const auto &e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(RoutesTest, ConfigAnswersOnlyPostAndReplacesFiles) {
  write("mq_config.json", R"({"old":true})");
  for (const char *method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    http_reply reply =
        http_request(method, port_, "/config", R"({"zovhost_cfg":[{"file_name":"mq_config.json","data":{"new":1}}]})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, k_fail);
  }
  EXPECT_EQ(read("mq_config.json"), R"({"old":true})");
  EXPECT_EQ(post(R"({"zovhost_cfg":[{"file_name":"mq_config.json","data":{"new":1}}]})").body, k_ok);
  json_object *jso = json_object_from_file_ex((dir_ / "mq_config.json").c_str());
  EXPECT_EQ(json_object_get_field_int(jso, "new", -1), 1);
  EXPECT_EQ(json_object_get_field_string(jso, "old"), nullptr);
  json_object_put(jso);
}

TEST_F(RoutesTest, RestartApp) {
  // Without a callback the route still answers 0.
  EXPECT_EQ(http_request("GET", port_, "/restartapp").body, k_ok);
  for (int i = 0; i < 1000 && !log_has("s_mess_cb_func == NULL"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(log_has("s_mess_cb_func == NULL"));

  server_manager_set_mess_callback(host_callback, 5);
  for (const char *method : {"GET", "POST"}) {
    http_reply reply = http_request(method, port_, "/restartapp", "ignored");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, k_ok);
  }
  std::unique_lock<std::mutex> l(g_m);
  g_cv.wait_for(l, std::chrono::seconds(10), [] { return g_restarts >= 2; });
  EXPECT_EQ(g_restarts, 2);
}

TEST_F(RoutesTest, PortOfTheRunningServiceIsNotUsable) {
  EXPECT_EQ(server_manager_is_port_usable(static_cast<uint16_t>(port_)), 0);
}

TEST_F(RoutesTest, StartAfterCleanupKeepsOneServerWithTheRoutes) {
  server_manager_cleanup();
  ASSERT_EQ(server_manager_startup(), 1);
  // Requests spread over every worker of every server on the port; each must
  // find the routes.
  for (int i = 0; i < 40; i++) {
    http_reply reply = http_request("GET", port_, "/config");
    ASSERT_EQ(reply.status, 200) << "request " << i;
    ASSERT_EQ(reply.body, k_fail) << "request " << i;
  }
}

TEST_F(RoutesTest, RoutesNeedTheServer) {
  // A start-up without the http switch finds no server on its port.
  server_manager_cleanup();
  svr_manager_reset_for_test();
  write("http_svr_config.json", R"({"id":"svc","port":)" + std::to_string(free_port()) + "}");
  write("config.xml", "<root/>");
  ASSERT_EQ(server_manager_startup(), 1);
  EXPECT_TRUE(log_has("!svr_manager_http_server_func_init"));
}

TEST_F(RoutesTest, ConfigNameHoldingAZeroWritesNoFile) {
  // Read up to its zero, the name would be a file of the folder.
  http_reply reply = post(R"({"zovhost_cfg":[{"file_name":"zero.json\u0000.bak","data":{"k":1}}]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(fs::exists(dir_ / "zero.json"));
}
