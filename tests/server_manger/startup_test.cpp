// Start-up order, module switches, callbacks handed out, the platform login,
// the file-saver link and the clean-up, with recording doubles.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "mgr_fixture.h"
#include "support/counted_log.h"

using namespace mgrtest;

namespace {

std::string config_with(const std::vector<std::string> &switches) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>\n";
  for (const auto &s : switches) x += "  <" + s + "/>\n";
  return x + "</root>\n";
}

// The start-up calls of the modules, in order, without their setters.
std::vector<std::string> startups(const std::vector<std::string> &calls) {
  std::vector<std::string> out;
  for (const auto &c : calls)
    if (c.find("startup") != std::string::npos && c.find("client_sdk") == std::string::npos) out.push_back(c);
  return out;
}

volatile sig_atomic_t g_xfsz_seen = 0;
void on_xfsz(int) {
  g_xfsz_seen = 1;
}

class StartupTest : public MgrTest {
 protected:
  void SetUp() override {
    MgrTest::SetUp();
    write("midware_config.json", R"({"id":"svc-01","ip":"10.1.2.3","port":6001})");
    write("save_server.json", R"({"type":1,"ip":"10.1.2.4","port":8090,"weburl":"http://10.1.2.4/"})");
  }
  bool error_line_with(const std::string &text) {
    std::istringstream in(log_text());
    for (std::string l; std::getline(in, l);)
      if (l.find("[error] ") != std::string::npos && l.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

TEST_F(StartupTest, EverySwitchStartsInOrderWithItsCallbacks) {
  write("config.xml",
        config_with({"switch_control", "lockgate", "weather_station", "optics_fibre", "midware", "doorserver",
                     "reader_ic", "finger", "reader", "card", "cabinet", "door", "talk", "alarm", "saveserver"}));
  ASSERT_EQ(server_manager_startup(), 1);
  std::vector<std::string> expected = {
      "zovsaver_init(10.1.2.4:8090)",
      "alarm_bussiness_set_broadcast_callback(broadcast,2)",
      "alarm_bussiness_startup",
      "talk_bussiness_set_broadcast_callback(broadcast,0)",
      "talk_bussiness_startup",
      "door_bussiness_bussiness_set_mq_callback(mq,0)",
      "door_bussiness_set_broadcast_callback(broadcast,0)",
      "door_bussiness_startup",
      "cabinet_business_startup",
      "card_business_startup",
      "reader_business_startup",
      "finger_business_startup",
      "reader_ic_business_startup",
      "doorsvr_buss_set_broadcast_callback(broadcast,0)",
      "doorsvr_buss_startup",
      "client_sdk_set_max_client_num(10)",
      "client_sdk_startup",
      "client_sdk_login2_by_id(svc-01,,,svc-01,svc-01,10.1.2.3,6001,128)",
      "optics_fibre_business_set_broadcast_callback(broadcast,0)",
      "optics_fibre_business_startup",
      "weather_station_bussiness_set_mq_callback(mq,0)",
      "weather_station_bussiness_startup",
      "lockgate_bussiness_set_mq_callback(mq,0)",
      "lockgate_bussiness_set_rpc_callback(rpc,0)",
      "lockgate_bussiness_set_broadcast_callback(broadcast,0)",
      "lockgate_bussiness_startup(10.1.2.4,8090)",
      "switch_bussiness_set_broadcast_callback(broadcast,0)",
      "switch_bussiness_startup",
  };
  EXPECT_EQ(rec().snapshot(), expected);
  // The back end is chosen before anything else touches the queue layer.
  wait_links();
  auto mq = rec().mq_snapshot();
  ASSERT_FALSE(mq.empty());
  EXPECT_EQ(mq.front(), "set_lib(1,zovrabbit.dll)");

  std::string log = log_text();
  const char *ok_texts[] = {"alarm startup ok",
                            "talk startup ok",
                            "door startup ok",
                            "cabinet startup ok",
                            "card startup ok",
                            "reader startup ok",
                            "finger startup ok",
                            "reader_ic startup ok",
                            "doorsvr_buss startup ok",
                            "optics_fibre startup ok",
                            "weather_station startup ok",
                            "lockgate_bussiness startup ok",
                            "switch_bussiness_startup startup ok"};
  size_t at = 0;
  for (const char *t : ok_texts) {
    size_t p = log.find(std::string(t) + "\n", at);
    ASSERT_NE(p, std::string::npos) << t << "\n" << log;
    at = p;
  }
}

TEST_F(StartupTest, ConfigVariants) {
  struct row {
    const char *name;
    const char *xml;  // nullptr: no file
    int32_t result;
    std::vector<std::string> started;
    const char *log;
  };
  const row rows[] = {
      {"missing file", nullptr, 0, {}, "doc == NULL"},
      {"not xml", "just text", 0, {}, "doc == NULL"},
      {"bad root", "<config><talk/></config>", 0, {}, "xmlStrcmp(root_node->name, BAD_CAST\"root\") != 0"},
      {"empty root", "<root/>", 1, {}, nullptr},
      {"both fingers", "<root><finger/><finger2/><card/></root>", 1, {"card_business_startup"}, nullptr},
      {"finger2 alone", "<root><finger2/></root>", 1, {"finger_business2_startup"}, nullptr},
      {"both reader_ic", "<root><reader_ic2/><reader_ic/></root>", 1, {}, nullptr},
      {"reader_ic2 alone", "<root><reader_ic2/></root>", 1, {"reader_ic_business2_startup"}, nullptr},
      {"content, attributes and repeats",
       "<root><talk on=\"0\">off</talk><talk/></root>",
       1,
       {"talk_bussiness_startup"},
       nullptr},
      // A switch misspelt or lost to a broken file is said at error level
      // (counted lines: the first of its kind here names its element).
      {"a misspelt switch", "<root><lockgates/></root>", 1, {}, "config.xml: <lockgates> switches no module"},
      {"unknown and nested names",
       "<root><Talk/><group><card/></group><unknown/></root>",
       1,
       {},
       "switches no module, left out"},
      {"comment and instruction named like switches", "<root><!--talk--><?card x?></root>", 1, {}, nullptr},
      {"unclosed element is recovered",
       "<root><talk></root>",
       1,
       {"talk_bussiness_startup"},
       "config.xml is not well-formed"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    svr_manager_reset_for_test();
    rec().calls.clear();
    std::error_code ec;
    fs::remove(dir_ / "config.xml", ec);
    if (r.xml) write("config.xml", r.xml);
    EXPECT_EQ(server_manager_startup(), r.result);
    EXPECT_EQ(startups(rec().snapshot()), r.started);
    // Counted lines: one within the second of another of its kind is
    // written once that second has ended.
    if (r.log) {
      EXPECT_TRUE(zovtest::wait_until([&] { return log_has(r.log); }, std::chrono::seconds(10))) << log_text();
    }
    wait_links();
  }
}

TEST_F(StartupTest, BadConfigStartsNothingUntilFixed) {
  write("config.xml", "<config><talk/></config>");
  EXPECT_EQ(server_manager_startup(), 0);
  wait_links();
  EXPECT_TRUE(rec().snapshot().empty());
  EXPECT_TRUE(rec().mq_snapshot().empty()) << "nothing below config.xml may run";

  write("config.xml", config_with({"talk"}));
  EXPECT_EQ(server_manager_startup(), 1);
  EXPECT_EQ(startups(rec().snapshot()), std::vector<std::string>{"talk_bussiness_startup"});
  // Started: a further call starts nothing.
  EXPECT_EQ(server_manager_startup(), 1);
  EXPECT_EQ(startups(rec().snapshot()), std::vector<std::string>{"talk_bussiness_startup"});
}

TEST_F(StartupTest, FailedOrMissingModulesDoNotStopTheOthers) {
  write("config.xml", config_with({"talk", "door", "cabinet", "card", "lockgate"}));
  rec().results["talk_bussiness_startup"] = 0;
  rec().missing_libs.insert("zovcabinet");
  // A module whose setter is missing is not started without its callbacks.
  rec().missing_symbols.insert("lockgate_bussiness_set_rpc_callback");
  ASSERT_EQ(server_manager_startup(), 1);
  EXPECT_EQ(startups(rec().snapshot()),
            (std::vector<std::string>{"talk_bussiness_startup", "door_bussiness_startup", "card_business_startup"}));
  auto calls = rec().snapshot();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string &c) { return c.rfind("lockgate", 0) == 0; }),
            0);
  std::string log = log_text();
  for (const char *t : {"[info] file: svr_manager_startup.cpp line: ", "talk startup err!", "door startup ok",
                        "cabinet startup err!", "card startup ok", "lockgate_bussiness startup err!"})
    EXPECT_NE(log.find(t), std::string::npos) << t << "\n" << log;
}

TEST_F(StartupTest, ModulesMissingFromTheServiceFolderFailOneByOne) {
  // The real loader on a folder without any module library.
  svr_manager_set_resolver(nullptr);
  write("config.xml", config_with({"talk", "door", "lockgate", "midware"}));
  ASSERT_EQ(server_manager_startup(), 1);
  std::string log = log_text();
  for (const char *t : {"os_lib_load(zovtalk) failed", "talk startup err!", "door startup err!",
                        "lockgate_bussiness startup err!", "!client_sdk_startup()"})
    EXPECT_NE(log.find(t), std::string::npos) << t << "\n" << log;
  EXPECT_EQ(s_login_midware_fd.load(), -1);
}

TEST_F(StartupTest, PlatformLoginReading) {
  struct row {
    const char *name;
    const char *file;  // nullptr: no file
    std::map<std::string, int32_t> results;
    intptr_t handle;
    bool logged_in;
    const char *log;
  };
  const row rows[] = {
      // Switched on, the file is no site without the platform: a slip in
      // it is said at error level.
      {"no file", nullptr, {}, 0x5000, false, "midware_config.json: is_error(jso)"},
      {"not json", "{id:", {}, 0x5000, false, "midware_config.json: is_error(jso)"},
      {"no id", R"({"ip":"10.0.0.1","port":1})", {}, 0x5000, false, "midware_config.json: id == NULL"},
      {"no ip", R"({"id":"a","port":1})", {}, 0x5000, false, "midware_config.json: ip == NULL"},
      {"no port", R"({"id":"a","ip":"10.0.0.1"})", {}, 0x5000, false, "midware_config.json: port == -1"},
      // 71537 cut to 16 bits would be 6001, a different working port.
      {"port above 65535",
       R"({"id":"a","ip":"10.0.0.1","port":71537})",
       {},
       0x5000,
       false,
       "midware_config.json: \"port\" not 1..65535"},
      {"port 0",
       R"({"id":"a","ip":"10.0.0.1","port":0})",
       {},
       0x5000,
       false,
       "midware_config.json: \"port\" not 1..65535"},
      {"port below -1",
       R"({"id":"a","ip":"10.0.0.1","port":-2})",
       {},
       0x5000,
       false,
       "midware_config.json: \"port\" not 1..65535"},
      {"limit refused",
       R"({"id":"a","ip":"10.0.0.1","port":1})",
       {{"client_sdk_set_max_client_num", 0}},
       0x5000,
       true,
       "!client_sdk_set_max_client_num(10) failed"},
      {"library does not start",
       R"({"id":"a","ip":"10.0.0.1","port":1})",
       {{"client_sdk_startup", 0}},
       0x5000,
       false,
       "!client_sdk_startup()"},
      {"login refused", R"({"id":"a","ip":"10.0.0.1","port":1})", {}, -1, false, "s_login_midware_fd == -1"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    svr_manager_reset_for_test();
    rec().calls.clear();
    rec().results = r.results;
    rec().login_handle = r.handle;
    std::error_code ec;
    fs::remove(dir_ / "midware_config.json", ec);
    if (r.file) write("midware_config.json", r.file);
    write("config.xml", config_with({"midware", "card"}));
    EXPECT_EQ(server_manager_startup(), 1);
    EXPECT_EQ(s_login_midware_fd.load() != -1, r.logged_in);
    EXPECT_TRUE(log_has(r.log)) << log_text();
    if (std::string(r.log).rfind("midware_config.json", 0) == 0) {
      EXPECT_TRUE(error_line_with(r.log)) << log_text();
    }
    // The modules after the login still start.
    EXPECT_EQ(startups(rec().snapshot()), std::vector<std::string>{"card_business_startup"});
    wait_links();
  }
}

TEST_F(StartupTest, FileSaverReading) {
  struct row {
    const char *name;
    bool switched_on;
    const char *file;  // nullptr: no file
    const char *lockgate;
    bool initialised;
    const char *log;
  };
  const row rows[] = {
      {"switched off", false, R"({"type":1,"ip":"10.0.0.9","port":81,"weburl":"u"})", "lockgate_bussiness_startup(,0)",
       false, nullptr},
      {"complete", true, R"({"type":1,"ip":"10.0.0.9","port":81,"weburl":"u"})",
       "lockgate_bussiness_startup(10.0.0.9,81)", true, nullptr},
      // Switched on, a slip in the file is said at error level.
      {"no file", true, nullptr, "lockgate_bussiness_startup(,0)", false,
       "save_server.json: is_error(jso_save_server)"},
      {"no type", true, R"({"ip":"10.0.0.9","port":81,"weburl":"u"})", "lockgate_bussiness_startup(,0)", false,
       "save_server.json: type == -1"},
      {"no ip", true, R"({"type":1,"port":81,"weburl":"u"})", "lockgate_bussiness_startup(,0)", false,
       "save_server.json: ip == NULL"},
      // A port that is not a real one means no saver at all, never 65535.
      {"no port", true, R"({"type":1,"ip":"10.0.0.9","weburl":"u"})", "lockgate_bussiness_startup(,0)", false,
       "save_server.json: \"port\" missing or not 1..65535"},
      {"port 0", true, R"({"type":1,"ip":"10.0.0.9","port":0,"weburl":"u"})", "lockgate_bussiness_startup(,0)", false,
       "save_server.json: \"port\" missing or not 1..65535"},
      {"port above 65535", true, R"({"type":1,"ip":"10.0.0.9","port":65536,"weburl":"u"})",
       "lockgate_bussiness_startup(,0)", false, "save_server.json: \"port\" missing or not 1..65535"},
      {"negative port", true, R"({"type":1,"ip":"10.0.0.9","port":-1,"weburl":"u"})", "lockgate_bussiness_startup(,0)",
       false, "save_server.json: \"port\" missing or not 1..65535"},
      // Stored files hold ports as decimal texts too; only wholly decimal ones.
      {"port as text", true, R"({"type":1,"ip":"10.0.0.9","port":"81","weburl":"u"})",
       "lockgate_bussiness_startup(10.0.0.9,81)", true, nullptr},
      {"port as a partly numeric text", true, R"({"type":1,"ip":"10.0.0.9","port":"81x","weburl":"u"})",
       "lockgate_bussiness_startup(,0)", false, "save_server.json: \"port\" missing or not 1..65535"},
      {"port 65535", true, R"({"type":1,"ip":"10.0.0.9","port":65535,"weburl":"u"})",
       "lockgate_bussiness_startup(10.0.0.9,65535)", true, nullptr},
      {"no weburl", true, R"({"type":1,"ip":"10.0.0.9","port":81})", "lockgate_bussiness_startup(10.0.0.9,81)", false,
       "save_server.json: weburl == NULL"},
      {"unknown type", true, R"({"type":2,"ip":"10.0.0.9","port":81,"weburl":"u"})",
       "lockgate_bussiness_startup(10.0.0.9,81)", false, "save_server.json: no Unknown save server type type = 2"},
      // Cut to its 15 characters it would be another valid address.
      {"address longer than its field", true, R"({"type":1,"ip":"100.100.100.1001","port":81,"weburl":"u"})",
       "lockgate_bussiness_startup(,0)", false, "save_server.json: \"ip\" longer than 15 characters"},
      {"address of 15 characters", true, R"({"type":1,"ip":"100.100.100.100","port":81,"weburl":"u"})",
       "lockgate_bussiness_startup(100.100.100.100,81)", true, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    svr_manager_reset_for_test();
    rec().calls.clear();
    std::error_code ec;
    fs::remove(dir_ / "save_server.json", ec);
    if (r.file) write("save_server.json", r.file);
    write("config.xml", r.switched_on ? config_with({"saveserver", "lockgate"}) : config_with({"lockgate"}));
    EXPECT_EQ(server_manager_startup(), 1);
    auto calls = rec().snapshot();
    EXPECT_NE(std::find(calls.begin(), calls.end(), r.lockgate), calls.end()) << ::testing::PrintToString(calls);
    bool init =
        std::any_of(calls.begin(), calls.end(), [](const std::string &c) { return c.rfind("zovsaver_init(", 0) == 0; });
    EXPECT_EQ(init, r.initialised);
    if (r.log) {
      EXPECT_TRUE(error_line_with(r.log)) << log_text();
    }
    wait_links();
  }
}

TEST_F(StartupTest, FileSaverClientFailureAndSecondInit) {
  rec().saver_init_result = 0;
  EXPECT_EQ(svr_manager_rpc_init("10.0.0.9", 81), 0);
  EXPECT_TRUE(log_has("zovsaver_init failed"));
  rec().saver_init_result = 1;
  EXPECT_EQ(svr_manager_rpc_init("10.0.0.9", 81), 1);
  EXPECT_EQ(svr_manager_rpc_init("10.0.0.9", 81), 0);
  EXPECT_TRUE(log_has("Initialized s_rpc_init == TRUE"));
  EXPECT_EQ(svr_manager_rpc_init(nullptr, 81), 0);
}

TEST_F(StartupTest, CleanupLogsOutAndCleansUpTheAlarmModule) {
  write("config.xml", config_with({"alarm", "midware"}));
  ASSERT_EQ(server_manager_startup(), 1);
  rec().results["alarm_bussiness_cleanup"] = 0;
  EXPECT_EQ(server_manager_cleanup(), 1);
  EXPECT_TRUE(log_has("alarm cleanup err!"));
  EXPECT_EQ(s_login_midware_fd.load(), -1);
  // A failed alarm clean-up is tried again; the logout is not repeated.
  rec().results["alarm_bussiness_cleanup"] = 1;
  EXPECT_EQ(server_manager_cleanup(), 1);
  EXPECT_TRUE(log_has("alarm cleanup ok"));
  EXPECT_EQ(server_manager_cleanup(), 1);
  auto calls = rec().snapshot();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "client_sdk_logout(20480)"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "alarm_bussiness_cleanup"), 2);
}

TEST_F(StartupTest, AlarmModuleThatFailedIsNotCleanedUp) {
  write("config.xml", config_with({"alarm"}));
  rec().results["alarm_bussiness_startup"] = 0;
  ASSERT_EQ(server_manager_startup(), 1);
  EXPECT_TRUE(log_has("alarm startup err!"));
  server_manager_cleanup();
  auto calls = rec().snapshot();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "alarm_bussiness_cleanup"), 0);
}

TEST_F(StartupTest, StartAfterCleanupRunsAgainWithoutSecondLinks) {
  write("config.xml", config_with({"alarm", "door"}));
  write(
      "alarm_config.json",
      R"({"alarm_queue":{"ip":"127.0.0.1","port":5672,"username":"u","password":"p","channel":"alarms","type":"workqueue"}})");
  write("libs_config.json", R"({"mq_libs":{"type":1,"name":"zovrabbit"}})");
  write("mq_config.json", R"({"ip":"127.0.0.1","port":5672,"username":"u","password":"p","is_reconnect":1})");
  ASSERT_EQ(server_manager_startup(), 1);
  wait_links();
  server_manager_cleanup();
  ASSERT_EQ(server_manager_startup(), 1);
  wait_links();
  EXPECT_EQ(startups(rec().snapshot()),
            (std::vector<std::string>{"alarm_bussiness_startup", "door_bussiness_startup", "alarm_bussiness_startup",
                                      "door_bussiness_startup"}));
  auto mq = rec().mq_snapshot();
  EXPECT_EQ(std::count_if(mq.begin(), mq.end(), [](const std::string &c) { return c.rfind("create_mq", 0) == 0; }), 2)
      << "one general and one alarm link, kept across the restart";
}

namespace {

int thread_count() {
  int n = 0;
  for (const auto &e : fs::directory_iterator("/proc/self/task")) n += e.exists() ? 1 : 0;
  return n;
}

}  // namespace

TEST_F(StartupTest, HttpPortMustBeUsableOrNothingStarts) {
  const char *no_file = nullptr;
  struct row {
    const char *name;
    const char *settings;
  };
  const row rows[] = {
      {"no file", no_file},
      {"port 0", R"({"id":"svc","port":0})"},
      {"port above 65535", R"({"id":"svc","port":75036})"},
      {"negative port", R"({"id":"svc","port":-1})"},
      {"port as a partly numeric text", R"({"id":"svc","port":"9500x"})"},
      {"port as a signed text", R"({"id":"svc","port":"+9500"})"},
      {"port as text 0", R"({"id":"svc","port":"0"})"},
      {"port as text above 65535", R"({"id":"svc","port":"75036"})"},
      {"fractional port", R"({"id":"svc","port":9500.5})"},
      {"port null", R"({"id":"svc","port":null})"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    svr_manager_reset_for_test();
    rec().calls.clear();
    std::error_code ec;
    fs::remove(dir_ / "http_svr_config.json", ec);
    if (r.settings) write("http_svr_config.json", r.settings);
    write("config.xml", config_with({"http", "card"}));
    EXPECT_EQ(server_manager_startup(), 0);
    EXPECT_TRUE(log_has("http_svr_config.json: \"port\" missing or not 1..65535")) << log_text();
    EXPECT_TRUE(startups(rec().snapshot()).empty());
    EXPECT_TRUE(rec().mq_snapshot().empty()) << "nothing after the check runs";
    wait_links();
  }
  // The refusals are counted lines: those within the second of the one
  // before are written as one "(and <n> more like it)" once their second has
  // ended. All of them are in the log before the next start is looked at.
  auto refusals = [&] {
    std::vector<std::string> lines;
    std::istringstream in(log_text());
    for (std::string l; std::getline(in, l);)
      if (l.find("http_svr_config.json: \"port\" missing or not 1..65535") != std::string::npos) lines.push_back(l);
    return zovtest::counted_more(lines);
  };
  EXPECT_TRUE(
      zovtest::wait_until([&] { return refusals() >= static_cast<int>(std::size(rows)); }, std::chrono::seconds(20)))
      << log_text();
  // Without the key the service serves on 9500, as its modules' routes
  // expect. The port is held here (or by another program on the machine,
  // which holds it as well), so that the start-up shows the port it tried
  // whatever else runs beside the test. SO_REUSEPORT lets a second copy of
  // this test hold it at the same time, while the service's own socket,
  // made without it, is refused by either.
  svr_manager_reset_for_test();
  rec().calls.clear();
  write("http_svr_config.json", R"({"id":"svc"})");
  write("config.xml", config_with({"http", "card"}));
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  const int on = 1;
  ASSERT_EQ(setsockopt(held, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9500);
  const bool holding = bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  if (holding) {
    ASSERT_EQ(listen(held, 1), 0);
  } else {
    ASSERT_EQ(errno, EADDRINUSE);
  }
  const size_t logged = log_text().size();
  const int started = server_manager_startup();
  EXPECT_EQ(log_text().find("\"port\" missing", logged), std::string::npos) << log_text();
  // Another program that held the port (another test checking it, made
  // without SO_REUSEPORT) may let go of it before the service binds; then
  // the service serves on 9500, which shows the default just as well.
  if (holding || started == 0) {
    EXPECT_EQ(started, 0);
    EXPECT_NE(log_text().find("http_server_svr_create(9500,", logged), std::string::npos) << log_text();
    EXPECT_TRUE(startups(rec().snapshot()).empty());
  }
  close(held);
  wait_links();
  // The port is only needed when the service serves HTTP.
  svr_manager_reset_for_test();
  rec().calls.clear();
  write("config.xml", config_with({"card"}));
  EXPECT_EQ(server_manager_startup(), 1);
  EXPECT_EQ(startups(rec().snapshot()), std::vector<std::string>{"card_business_startup"});
  wait_links();
}

TEST_F(StartupTest, WorkerCountReachesTheServer) {
  struct row {
    const char *name;
    const char *other;
    int workers;
    bool clamped;
  };
  const row rows[] = {
      {"configured", R"({"http_server":{"max_thr":7,"timeout":5}})", 7, false},
      {"default", R"({"http_server":{"timeout":5}})", 20, false},
      {"above the cap", R"({"http_server":{"max_thr":5000,"timeout":5}})", 1024, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    svr_manager_reset_for_test();
    write("other_config.json", r.other);
    write("config.xml", config_with({"http"}));
    wait_links();
    const int before = thread_count();
    const int port = zovtest::start_on_listen_port([&](int p) {
      write("http_svr_config.json", R"({"id":"svc","port":)" + std::to_string(p) + "}");
      return server_manager_startup() == 1;
    });
    ASSERT_NE(port, 0) << log_text();
    wait_links();
    // Each worker is a thread of its own; beside them the server runs up to
    // one connection loop per core, never more loops than workers.
    for (int i = 0; i < 400 && thread_count() - before < r.workers; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int added = thread_count() - before;
    EXPECT_GE(added, r.workers);
    const int loops = std::min<int>(r.workers, int(std::thread::hardware_concurrency()));
    EXPECT_LE(added, r.workers + loops + 2);
    EXPECT_EQ(log_has("http_server.max_thr 5000 above 1024, 1024 used"), r.clamped);
    // The service answers on its port.
    EXPECT_EQ(http_request("GET", port, "/config").body, R"({"ret":-1, "content":{}})");
  }
}

TEST_F(StartupTest, LogRotationIsSettable) {
  struct row {
    const char *other;
    bool refused;
  };
  const row rows[] = {
      {R"({"log":{"max_bytes":4096,"max_files":1}})", false},  {R"({"log":{"max_bytes":100,"max_files":1}})", true},
      {R"({"log":{"max_bytes":4096,"max_files":101}})", true}, {R"({"log":{"max_bytes":"4096"}})", true},
      {R"({"log":{"max_files":-4294967295}})", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.other);
    svr_manager_reset_for_test();
    log_start("mgr", 1);  // a fresh file for each row
    std::error_code ec;
    fs::remove(log_dir_ / "mgr.log", ec);
    fs::remove(log_dir_ / "mgr.log.1", ec);
    write("other_config.json", r.other);
    write("config.xml", config_with({}));
    ASSERT_EQ(server_manager_startup(), 1);
    wait_links();
    EXPECT_EQ(log_has("log.max_bytes (4096 or more) or log.max_files (0..100) unusable"), r.refused);
  }
  // The first row's bound, set again, holds: the log turns over at 4 KiB
  // and one old file is kept.
  svr_manager_reset_for_test();
  write("other_config.json", rows[0].other);
  ASSERT_EQ(server_manager_startup(), 1);
  wait_links();
  for (int i = 0; i < 200; i++) OS_LOG_I("filler line %d of the log", i);
  EXPECT_TRUE(fs::exists(log_dir_ / "mgr.log.1"));
  EXPECT_FALSE(fs::exists(log_dir_ / "mgr.log.2"));
  EXPECT_LE(fs::file_size(log_dir_ / "mgr.log"), 4096u);
  log_set_rotate(10 * 1024 * 1024, 5);
}

// Without its port the service does not start at all: no module starts
// with its routes nowhere, and the start-up says so, so that the host can
// tell. Once the cause is gone the same process starts.
TEST_F(StartupTest, ServerThatCannotBeMadeFailsTheStartup) {
  int held = -1;
  const int port = zovtest::start_on_listen_port([&](int p) {
    held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    if (bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(held, 1) == 0) return true;
    close(held);
    return false;
  });
  ASSERT_NE(port, 0);
  write("http_svr_config.json", R"({"id":"svc","port":)" + std::to_string(port) + "}");
  write("config.xml", config_with({"http", "card"}));
  struct {
    const char *what;
    const char *other_config;
    const char *log;
  } cases[] = {
      {"time-out refused", R"({"http_server":{"max_thr":4,"timeout":-1}})", "http_server.timeout -1 is negative"},
      {"port held elsewhere", R"({"http_server":{"max_thr":4,"timeout":5}})", "http_server_svr_create("},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write("other_config.json", c.other_config);
    EXPECT_EQ(server_manager_startup(), 0);
    EXPECT_TRUE(log_has(c.log)) << log_text();
    EXPECT_TRUE(startups(rec().snapshot()).empty());
  }
  close(held);
  EXPECT_EQ(server_manager_startup(), 1);
  EXPECT_EQ(startups(rec().snapshot()), std::vector<std::string>{"card_business_startup"});
  EXPECT_EQ(http_request("GET", port, "/config").body, R"({"ret":-1, "content":{}})");
  wait_links();
}

// Stored files that hold the port as a decimal text start the service on
// that port as before.
TEST_F(StartupTest, PortWrittenAsADecimalTextStarts) {
  write("other_config.json", R"({"http_server":{"max_thr":4,"timeout":5}})");
  write("config.xml", config_with({"http"}));
  const int port = zovtest::start_on_listen_port([&](int p) {
    write("http_svr_config.json", R"({"id":"svc","port":")" + std::to_string(p) + "\"}");
    return server_manager_startup() == 1;
  });
  ASSERT_NE(port, 0) << log_text();
  EXPECT_EQ(http_request("GET", port, "/config").body, R"({"ret":-1, "content":{}})");
  wait_links();
}

// A program that runs the service under a file size limit (ulimit -f) goes
// on once a file reaches it: a write past it fails like one on a full disk.
// A handler of the program's own for the signal is left in place.
TEST_F(StartupTest, FileSizeLimitDoesNotEndTheProcess) {
  const struct {
    const char *what;
    bool own_handler;
  } rows[] = {{"no handler", false}, {"the program's handler", true}};
  write("config.xml", config_with({}));
  OS_LOG_I("a line before the limit");
  const rlim_t limit = fs::file_size(log_dir_ / "mgr.log") + 4096;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, r.own_handler ? on_xfsz : SIG_DFL);
      struct rlimit lim {};
      getrlimit(RLIMIT_FSIZE, &lim);
      lim.rlim_cur = limit;
      setrlimit(RLIMIT_FSIZE, &lim);
      if (server_manager_startup() != 1) _exit(2);
      for (int i = 0; i < 200; i++) OS_LOG_I("line %d, written past the file size limit", i);
      _exit(r.own_handler && !g_xfsz_seen ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  }
}

// The log's bounds: a null or a value of another type is a slip, said at
// error level, not a missing key read as the defaults without a word.
TEST_F(StartupTest, LogBoundsThatAreNullOrOfAnotherTypeAreSaid) {
  const char *const said = "log.max_bytes (4096 or more) or log.max_files (0..100) unusable, defaults kept";
  const struct {
    const char *other;  // other_config.json
    bool refused;
  } rows[] = {
      {"{}", false},
      {R"({"log":{"max_bytes":10485760,"max_files":5}})", false},
      {R"({"log":null})", true},
      {R"({"log":[]})", true},
      {R"({"log":{"max_bytes":null}})", true},
      {R"({"log":{"max_files":null}})", true},
      {R"({"log":{"max_files":"5"}})", true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.other);
    svr_manager_reset_for_test();
    write("config.xml", config_with({"talk"}));
    write("other_config.json", r.other);
    const size_t from = log_text().size();
    ASSERT_EQ(server_manager_startup(), 1);
    wait_links();
    EXPECT_EQ(log_text().substr(from).find(said) != std::string::npos, r.refused) << log_text().substr(from);
  }
}
