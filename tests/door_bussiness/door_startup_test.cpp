#include <gtest/gtest.h>

#include <functional>

#include "door_test_env.h"

namespace {

// Runs `body` in a child process with a private service folder and ends the
// child with its result, after the folder is removed.
void in_child(const std::function<int(const zovtest::ServiceFolder &)> &body) {
  // Re-run the binary for the child, so that a module started by another test
  // of this process is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int code;
        {
          zovtest::ServiceFolder svc;
          code = body(svc);
        }
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

// Each case runs the module's start-up in a child process: the module's
// state is one per process.
TEST(DoorStartup, ConfigurationVariants) {
  struct {
    const char *name;
    const char *libs;
    const char *doors;  // nullptr: no file
    int startup;
    const char *online;  // reply of onlinestatus, "" to skip
  } cases[] = {
      {"no hosts", R"({"door_libs":[{"type":3,"name":"fixdoor"}]})", R"({"door_ctrls":[]})", 1,
       "{ \"content\": { }, \"ret\": -1 }"},
      {"door_ctrls not an array", R"({"door_libs":[]})", R"({"door_ctrls":{}})", 1,
       "{ \"content\": { }, \"ret\": -1 }"},
      {"no door_libs", "{}", R"({"door_ctrls":[]})", 0, ""},
      // A list in another shape loads no plugin, but the routes stay.
      {"door_libs an object", R"({"door_libs":{"type":3,"name":"fixdoor"}})", R"({"door_ctrls":[]})", 1,
       "{ \"content\": { }, \"ret\": -1 }"},
      {"door_libs null", R"({"door_libs":null})", R"({"door_ctrls":[]})", 1, "{ \"content\": { }, \"ret\": -1 }"},
      {"no door_config", R"({"door_libs":[]})", nullptr, 0, ""},
      {"no door_ctrls", R"({"door_libs":[]})", "{}", 0, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    in_child([&c](const zovtest::ServiceFolder &svc) {
      int port = start_http(svc);
      svc.write("libs_config.json", c.libs);
      if (c.doors) svc.write("door_config.json", c.doors);
      DoorModule m = load_door_module(svc);
      if (m.startup() != c.startup) return 2;
      if (*c.online) {
        std::string base = "http://127.0.0.1:" + std::to_string(port);
        if (zovtest::http_request("GET", base + "/doorserver/onlinestatus").body != c.online) return 3;
        if (zovtest::http_request("GET", base + "/doorserver/all_doorstatus").body !=
            "{ \"content\": { \"ctrls_status\": [ ] }, \"ret\": 0 }")
          return 4;
      }
      return 0;
    });
  }
}

TEST(DoorStartup, FailsWithoutTheHttpServerAndCanBeRepeated) {
  in_child([](const zovtest::ServiceFolder &svc) {
    svc.write("http_svr_config.json", R"({"port":1})");  // no server there
    svc.write("libs_config.json", R"({"door_libs":[]})");
    svc.write("door_config.json", R"({"door_ctrls":[]})");
    DoorModule m = load_door_module(svc);
    http_server_startup();
    if (m.startup() != 0) return 2;
    intptr_t srv = http_server_svr_create(0, 5, 3);
    svc.write("http_svr_config.json", "{\"port\":" + std::to_string(http_server_svr_get_port(srv)) + "}");
    return m.startup() == 1 ? 0 : 3;
  });
}

// Controllers whose links stand as soon as they are logged in show online:
// the module leaves `online` to the plugin.
TEST(DoorStartup, LinksThatStandAtLoginShowOnline) {
  in_child([](const zovtest::ServiceFolder &svc) {
    int port = start_http(svc);
    constexpr int kHosts = 100;
    std::string doors = R"({"door_ctrls":[)";
    for (int i = 0; i < kHosts; i++)
      doors += std::string(i ? "," : "") + R"({"ctrl_id":"c)" + std::to_string(i) +
               R"(","type":3,"ip":"127.0.0.1","port":)" + std::to_string(5000 + i) + "}";
    svc.write("libs_config.json", R"({"door_libs":[{"type":3,"name":"fixdoor"}]})");
    svc.write("door_config.json", doors + "]}");
    auto link_at_login = sym<void (*)(int)>(svc.load("fixdoor"), "fixdoor_link_at_login");
    if (!link_at_login) return 2;
    link_at_login(1);
    DoorModule m = load_door_module(svc);
    if (m.startup() != 1) return 3;
    std::string body =
        zovtest::http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/doorserver/onlinestatus").body;
    int online = 0;
    for (size_t p = body.find("\"status\": 1"); p != std::string::npos; p = body.find("\"status\": 1", p + 1)) online++;
    if (online != kHosts || body.find("\"status\": 0") != std::string::npos) {
      fprintf(stderr, "%s\n", body.c_str());
      return 4;
    }
    return 0;
  });
}
