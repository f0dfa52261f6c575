// Network build commands against the platform simulator: the tab-led texts
// byte for byte, and the start's order (short login to the system service,
// the file "router_config.xml", logout, then the build task on the caller's
// login).
#include <dirent.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client_ias.h"
#include "client_network.h"
#include "nvr_fixture.h"

namespace {

using zovsim::PlatformSim;

std::string tabs(int t, int s) {
  return std::string(size_t(t), '\t') + std::string(size_t(s), ' ');
}

std::string with_zero(const std::string &s) {
  return s + std::string(1, '\0');
}

class NetworkService : public NvrService {
 protected:
  // Index in the platform's record of the first command whose text holds
  // the JSON command name, or -1.
  int index_of(const std::string &name) {
    auto cmds = sim.commands();
    for (size_t i = 0; i < cmds.size(); i++)
      if (cmds[i].text.find("\"cmd\":\"" + name + "\"") != std::string::npos) return int(i);
    return -1;
  }
  int sys_requests() {
    int n = 0;
    for (const auto &r : svc.login_requests())
      if (r.module_d == MODULE_SYS && r.req_type == 0x8009) n++;
    return n;
  }
};

TEST_F(NetworkService, CommandTextsGoOutByteForByte) {
  handle_qk l = log_in_to(128);
  const std::string t10 = tabs(10, 2), t8 = tabs(8, 2), t9 = tabs(9, 2);

  EXPECT_EQ(client_sdk_stop_build_network(l), 1);
  EXPECT_EQ(last_wire(),
            with_zero(t10 + "{" + t10 + "\"cmd\":\"stop_build_task\"," + t10 + "\"param\":{" + t10 + "}" + t10 + "}"));
  EXPECT_EQ(client_sdk_net_set_ms_id(l, "ms\"1"), 1);
  EXPECT_EQ(last_wire(), with_zero(t8 + "{" + t8 + "\"cmd\":\"set_ms_id\"," + t8 + "\"param\":{" + t8 +
                                   "\"id\":\"ms\\\"1\"," + t8 + "}" + t8 + "}"));
  EXPECT_EQ(client_sdk_net_reload_static_links(l, "links.xml"), 1);
  EXPECT_EQ(last_wire(), with_zero(t9 + "{" + t9 + "\"cmd\":\"reload_static_link\"," + t9 + "\"param\":{" + t9 +
                                   "\"filename\":\"links.xml\"," + t9 + "}" + t9 + "}"));
  EXPECT_EQ(client_sdk_net_get_router_version(l), 3);
  EXPECT_EQ(last_wire(),
            with_zero(t9 + "{" + t9 + "\"cmd\":\"get_router_version\"," + t9 + "\"param\":{" + t9 + "}" + t9 + "}"));
  EXPECT_EQ(start_build_network_task(l, "node\\1", "f.xml"), 1);
  EXPECT_EQ(last_wire(),
            with_zero(t10 + "{" + t10 + "\"cmd\":\"start_build_task\"," + t10 + "\"param\":{" + tabs(10, 3) +
                      "\"ms_node_id\":\"node\\\\1\"," + t10 + "\"filename\":\"f.xml\"" + t10 + "}" + t10 + "}"));
  for (const auto &c : sim.commands()) EXPECT_EQ(c.module_d, 128);
}

TEST_F(NetworkService, RepliesDecide) {
  handle_qk l = log_in_to(128);
  struct Row {
    const char *reply;
    int flag;     // stop, set_ms_id, reload
    int version;  // get_router_version
  } rows[] = {{"{\"ret\":0}", 1, 0}, {"{\"ret\":5}", 0, 5}, {"{}", 0, -1}, {"{\"ret\":-1}", 0, -1}, {"x", 0, -1}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.reply);
    for (const char *c :
         {"stop_build_task", "set_ms_id", "reload_static_link", "get_router_version", "start_build_task"})
      svc.set_reply(c, row.reply);
    EXPECT_EQ(client_sdk_stop_build_network(l), row.flag);
    EXPECT_EQ(client_sdk_net_set_ms_id(l, "m"), row.flag);
    EXPECT_EQ(client_sdk_net_reload_static_links(l, "f"), row.flag);
    EXPECT_EQ(client_sdk_net_get_router_version(l), row.version);
    EXPECT_EQ(start_build_network_task(l, "n", "f"), row.flag);
  }
  size_t before = sim.commands().size();
  EXPECT_EQ(client_sdk_net_set_ms_id(l, nullptr), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  EXPECT_EQ(client_sdk_net_reload_static_links(l, nullptr), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_PARAM);
  std::string huge(70000, 'i');
  EXPECT_EQ(client_sdk_net_set_ms_id(l, huge.c_str()), 0);
  EXPECT_EQ(client_sdk_get_last_error(), QK_ERROR_MEM_OUT);
  EXPECT_EQ(client_sdk_stop_build_network(-1), 0);
  EXPECT_EQ(client_sdk_net_get_router_version(-1), -1);
  EXPECT_EQ(start_build_network_task(l, nullptr, "f"), 0);
  EXPECT_EQ(start_build_network_task(-1, "n", "f"), 0);
  EXPECT_EQ(sim.commands().size(), before);
}

TEST_F(NetworkService, StartSendsTheFileOnAShortSystemLoginThenAsksOnTheCallersLogin) {
  handle_qk l = log_in_to(128);
  std::string xml = "<?xml version=\"1.0\"?><routers>" + std::string(64001 - 40, 'r');
  xml.resize(64001);
  ASSERT_EQ(client_sdk_start_build_network(l, "ms-9", xml.data(), int(xml.size())), 1);

  EXPECT_EQ(sys_requests(), 1);
  auto files = svc.files();
  ASSERT_EQ(files.count("router_config.xml"), 1u);
  EXPECT_EQ(files["router_config.xml"], xml);
  EXPECT_EQ(svc.file_steps(),
            (std::vector<std::string>{"start_send_file", "send_file", "send_file", "stop_send_file"}));
  int stop = index_of("stop_send_file");
  int build = index_of("start_build_task");
  ASSERT_GE(stop, 0);
  ASSERT_GE(build, 0);
  EXPECT_LT(stop, build);
  auto cmds = sim.commands();
  int caller_conn = svc.login_requests()[0].conn;
  EXPECT_EQ(cmds[size_t(build)].conn, caller_conn);
  EXPECT_NE(cmds[size_t(stop)].conn, caller_conn);
  EXPECT_EQ(cmds[size_t(stop)].module_d, MODULE_SYS);
  EXPECT_NE(cmds[size_t(build)].text.find("\"ms_node_id\":\"ms-9\""), std::string::npos);
  EXPECT_NE(cmds[size_t(build)].text.find("\"filename\":\"router_config.xml\""), std::string::npos);
  // The system login is gone again.
  EXPECT_TRUE(PlatformSim::wait_until([&] { return sim.open_logins() == 1; }, 5000));
}

TEST_F(NetworkService, AnEmptyConfigurationIsStillAFile) {
  handle_qk l = log_in_to(128);
  EXPECT_EQ(client_sdk_start_build_network(l, "ms-1", "", 0), 1);
  EXPECT_EQ(svc.file_steps(), (std::vector<std::string>{"start_send_file", "stop_send_file"}));
  EXPECT_EQ(svc.files().at("router_config.xml"), "");
  EXPECT_GE(index_of("start_build_task"), 0);
}

TEST_F(NetworkService, StartFailures) {
  handle_qk l = log_in_to(128);
  const char xml[] = "<routers/>";
  // Refusals before any login is made.
  struct Row {
    const char *what;
    handle_qk fd;
    const char *node;
    const char *xml;
    int len;
    int code;
  } rows[] = {
      {"no login", -1, "n", xml, 10, QK_ERROR_PARAM},
      {"NULL xml", l, "n", nullptr, 10, QK_ERROR_PARAM},
      {"negative len", l, "n", xml, -1, QK_ERROR_PARAM},
      {"NULL node", l, nullptr, xml, 10, QK_ERROR_PARAM},
      {"unknown login", l + 1000, "n", xml, 10, QK_ERROR_BAD_HANDLE},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(client_sdk_start_build_network(row.fd, row.node, row.xml, row.len), 0);
    EXPECT_EQ(client_sdk_get_last_error(), row.code);
  }
  EXPECT_EQ(sys_requests(), 0);
  EXPECT_TRUE(sim.commands().empty());

  // A refused piece: no closing command, no build task, the login gone.
  svc.fail_send_file(0);
  EXPECT_EQ(client_sdk_start_build_network(l, "n", xml, 10), 0);
  EXPECT_EQ(svc.file_steps(), (std::vector<std::string>{"start_send_file", "send_file"}));
  EXPECT_EQ(index_of("start_build_task"), -1);
  EXPECT_TRUE(PlatformSim::wait_until([&] { return sim.open_logins() == 1; }, 5000));

  // A build task the platform refuses leaves the file sent.
  svc.fail_send_file(-1);
  svc.set_reply("start_build_task", "{\"ret\":3}");
  EXPECT_EQ(client_sdk_start_build_network(l, "n", xml, 10), 0);
  EXPECT_EQ(svc.files().at("router_config.xml"), "<routers/>");
  EXPECT_GE(index_of("start_build_task"), 0);
}

// The short logins copy the caller's password; none of the failures on
// their way writes it to the log.
TEST_F(NetworkService, NoLogLineCarriesThePassword) {
  char dir[] = "/tmp/zov-nvr-log.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(log_set_path(dir), 1);
  const char *password = "pw-s3cr3t-77";
  handle_qk l = client_sdk_login2_by_id("net-1", "user", password, "net-1", "net-1", "127.0.0.1", sim.port(), 128);
  login = l;
  ASSERT_TRUE(logged_in(l));
  svc.fail_send_file(0);
  svc.set_reply("ids_restar_app", "{\"ret\":1}");
  svc.set_reply("ids_create_task", "[");
  EXPECT_EQ(client_sdk_start_build_network(l, "n", "<x/>", 4), 0);
  EXPECT_EQ(client_sdk_ids_restart_app(l), 0);
  EXPECT_EQ(client_sdk_ids_create_task2(l, "{\"url\":\"rtsp://u:pw-s3cr3t-77@cam\"}"), IDS_ERR_READ);
  std::string all;
  DIR *d = opendir(dir);
  ASSERT_NE(d, nullptr);
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string(dir) + "/" + e->d_name);
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  closedir(d);
  EXPECT_NE(all.find("ret"), std::string::npos);  // the failures were logged here
  EXPECT_EQ(all.find("s3cr3t"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
