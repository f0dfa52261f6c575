// The host's exports: settings record read and save, the port check and the
// restart callback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "json.h"
#include "mgr_fixture.h"
#include "zovos.h"

using namespace mgrtest;

namespace {

std::string to_gb(const std::string &utf8) {
  char out[512];
  int n = os_code_convert("utf-8", "GB18030", out, sizeof out, utf8.data(), static_cast<int>(utf8.size()));
  return n > 0 ? std::string(out, n) : std::string();
}

struct restart_probe {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::thread::id thread;
};
restart_probe g_probe;

int32_t host_callback(int32_t code, int32_t r1, int32_t r2, intptr_t user) {
  std::lock_guard<std::mutex> g(g_probe.m);
  g_probe.calls.push_back(std::to_string(code) + "," + std::to_string(r1) + "," + std::to_string(r2) + "," +
                          std::to_string(user));
  g_probe.thread = std::this_thread::get_id();
  g_probe.cv.notify_all();
  return 0;
}

class HostTest : public MgrTest {
 protected:
  void SetUp() override {
    MgrTest::SetUp();
    std::lock_guard<std::mutex> g(g_probe.m);
    g_probe.calls.clear();
  }
  // Waits (bounded) for the restart callback.
  std::vector<std::string> restart_calls(size_t n) {
    std::unique_lock<std::mutex> l(g_probe.m);
    g_probe.cv.wait_for(l, std::chrono::seconds(10), [n] { return g_probe.calls.size() >= n; });
    return g_probe.calls;
  }
  json_object *saved() { return json_object_from_file_ex((dir_ / "http_svr_config.json").c_str()); }
};

}  // namespace

TEST_F(HostTest, ReadSettings) {
  struct row {
    const char *name;
    const char *file;  // nullptr: no file
    int32_t result;
    std::string id;  // UTF-8
    uint16_t port;
    int32_t reboot;
    const char *log;
  };
  const row rows[] = {
      {"complete", R"({"id":"中心站-01","port":9600,"reboot":1})", 1, "中心站-01", 9600, 1, nullptr},
      {"no reboot", R"({"id":"a","port":1})", 1, "a", 1, 0, nullptr},
      {"highest port", R"({"id":"a","port":65535})", 1, "a", 65535, 0, nullptr},
      // The port the server listens on without the key, never 65535.
      {"no port", R"({"id":"a"})", 1, "a", 9500, 0, nullptr},
      {"port 0", R"({"id":"a","port":0})", 0, "", 0, 0, "http_svr_config.json: \"port\" missing"},
      {"port above 65535", R"({"id":"a","port":75036})", 0, "", 0, 0, "http_svr_config.json: \"port\" missing"},
      // Stored files hold the port as a decimal text too.
      {"port as text", R"({"id":"a","port":"9500"})", 1, "a", 9500, 0, nullptr},
      {"port as a partly numeric text", R"({"id":"a","port":"9500x"})", 0, "", 0, 0,
       "http_svr_config.json: \"port\" missing"},
      {"no id", R"({"port":9600})", 0, "", 0, 0, "id == NULL"},
      {"empty id", R"({"id":"","port":9600})", 0, "", 0, 0, "!os_code_convert"},
      {"id longer than the record", nullptr, 0, "", 0, 0, "!os_code_convert"},
      {"no file", nullptr, 0, "", 0, 0, "http_svr_config.json error"},
      {"not json", "{\"id\":", 0, "", 0, 0, "http_svr_config.json error"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    fs::remove(dir_ / "http_svr_config.json", ec);
    if (r.file) write("http_svr_config.json", r.file);
    if (std::string(r.name) == "id longer than the record")
      write("http_svr_config.json",
            "{\"id\":\"" + std::string(30, 'x') + std::string("站站站站站站站站站站站站站站站") + "\"}");
    platform_info info{};
    EXPECT_EQ(server_manager_read_platform_info(&info), r.result);
    if (r.result) {
      EXPECT_EQ(std::string(info.id), to_gb(r.id));
      EXPECT_EQ(info.port, r.port);
      EXPECT_EQ(info.reboot, r.reboot);
    }
    if (r.log) {
      EXPECT_TRUE(log_has(r.log)) << log_text();
    }
  }
  EXPECT_EQ(server_manager_read_platform_info(nullptr), 0);
  EXPECT_TRUE(log_has("svr_info == NULL"));
}

TEST_F(HostTest, SettingsRoundTripInGb18030) {
  // 29 two-byte characters and one ASCII byte: 59 bytes in the record, 88 in
  // UTF-8, so the UTF-8 form does not fit the record's 60 bytes.
  std::string utf8_id;
  for (int i = 0; i < 29; i++) utf8_id += "站";
  utf8_id += "1";
  const std::string cases[] = {"center-01", "中心站", utf8_id};
  for (const std::string &id : cases) {
    SCOPED_TRACE(id);
    write("http_svr_config.json", "{\"id\":\"" + id + "\",\"port\":9501,\"reboot\":0}");
    platform_info info{};
    ASSERT_EQ(server_manager_read_platform_info(&info), 1);
    EXPECT_EQ(std::string(info.id), to_gb(id));
    info.port = 9502;
    ASSERT_EQ(server_manager_save_platform_info(&info), 1);
    json_object *jso = saved();
    ASSERT_NE(jso, nullptr);
    EXPECT_STREQ(json_object_get_field_string(jso, "id"), id.c_str());
    EXPECT_EQ(json_object_get_field_int(jso, "port", -1), 9502);
    EXPECT_EQ(json_object_get_field_int(jso, "reboot", -1), 0);
    EXPECT_EQ(json_object_object_length(jso), 3);
    json_object_put(jso);
    platform_info again{};
    ASSERT_EQ(server_manager_read_platform_info(&again), 1);
    EXPECT_EQ(memcmp(&info, &again, sizeof info), 0);
  }
}

TEST_F(HostTest, SaveRefusals) {
  write("http_svr_config.json", R"({"id":"keep","port":1,"reboot":0})");
  platform_info info{};
  EXPECT_EQ(server_manager_save_platform_info(nullptr), 0);
  // An id with no text, and one that is not GB18030, leave the file alone.
  EXPECT_EQ(server_manager_save_platform_info(&info), 0);
  memcpy(info.id, "\x81\x20", 2);
  EXPECT_EQ(server_manager_save_platform_info(&info), 0);
  EXPECT_TRUE(log_has("!os_code_convert"));
  EXPECT_EQ(read("http_svr_config.json"), R"({"id":"keep","port":1,"reboot":0})");

  // A record whose id fills all 60 bytes without a terminator is saved whole.
  memset(info.id, 'a', sizeof info.id);
  info.port = 9500;
  ASSERT_EQ(server_manager_save_platform_info(&info), 1);
  json_object *jso = saved();
  EXPECT_STREQ(json_object_get_field_string(jso, "id"), std::string(60, 'a').c_str());
  json_object_put(jso);

  // Port 0 would stop the next start-up: nothing is written.
  memset(info.id, 0, sizeof info.id);
  strcpy(info.id, "svc");
  info.port = 0;
  const std::string kept = read("http_svr_config.json");
  EXPECT_EQ(server_manager_save_platform_info(&info), 0);
  EXPECT_TRUE(log_has("port == 0"));
  EXPECT_EQ(read("http_svr_config.json"), kept);

  // A save keeps the mode the file had.
  fs::permissions(dir_ / "http_svr_config.json", fs::perms(0640));
  info.port = 9501;
  ASSERT_EQ(server_manager_save_platform_info(&info), 1);
  EXPECT_EQ(fs::status(dir_ / "http_svr_config.json").permissions(), fs::perms(0640));

  // A folder that cannot be written fails the save.
  svr_manager_set_service_dir((dir_ / "missing").c_str());
  EXPECT_EQ(server_manager_save_platform_info(&info), 0);
  EXPECT_TRUE(log_has("ret == -1"));
}

TEST_F(HostTest, SaveWithRebootCallsTheHostOnAnotherThread) {
  EXPECT_EQ(server_manager_set_mess_callback(nullptr, 1), 0);
  EXPECT_TRUE(log_has("func == NULL"));
  ASSERT_EQ(server_manager_set_mess_callback(host_callback, 77), 1);
  platform_info info{};
  strcpy(info.id, "svc");
  info.port = 9500;
  ASSERT_EQ(server_manager_save_platform_info(&info), 1);
  info.reboot = 1;
  ASSERT_EQ(server_manager_save_platform_info(&info), 1);
  EXPECT_EQ(restart_calls(1), std::vector<std::string>{"0,0,0,77"});
  std::lock_guard<std::mutex> g(g_probe.m);
  EXPECT_NE(g_probe.thread, std::this_thread::get_id());
}

TEST_F(HostTest, RestartWithoutCallbackIsLogged) {
  platform_info info{};
  strcpy(info.id, "svc");
  info.port = 9500;
  info.reboot = 1;
  ASSERT_EQ(server_manager_save_platform_info(&info), 1);
  for (int i = 0; i < 1000 && !log_has("s_mess_cb_func == NULL"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(log_has("s_mess_cb_func == NULL"));
}

// The host frees what its callback uses once the clean-up has returned: a
// restart callback still running holds the clean-up up until it returns.
std::atomic<bool> g_cleanup_called{false};
std::atomic<bool> g_callback_entered{false};
std::atomic<bool> g_callback_done{false};

int32_t slow_host_callback(int32_t, int32_t, int32_t, intptr_t) {
  g_callback_entered = true;
  for (int i = 0; i < 10000 && !g_cleanup_called; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g_callback_done = true;
  return 1;
}

TEST_F(HostTest, CleanupWaitsForARunningRestartCallback) {
  ASSERT_EQ(server_manager_set_mess_callback(slow_host_callback, 1), 1);
  platform_info info{};
  strcpy(info.id, "svc");
  info.port = 9500;
  info.reboot = 1;
  ASSERT_EQ(server_manager_save_platform_info(&info), 1);
  for (int i = 0; i < 10000 && !g_callback_entered; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(g_callback_entered);
  g_cleanup_called = true;
  EXPECT_EQ(server_manager_cleanup(), 1);
  EXPECT_TRUE(g_callback_done);
}

TEST_F(HostTest, PortCheck) {
  // A port of the helper: one that the kernel chose for port 0 may be taken
  // by another connection on the machine as soon as it is free again.
  int fd = -1;
  const int busy = zovtest::start_on_listen_port([&](int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 1) == 0) return true;
    close(fd);
    return false;
  });
  ASSERT_NE(busy, 0);
  EXPECT_EQ(server_manager_is_port_usable(busy), 0);
  close(fd);
  EXPECT_EQ(server_manager_is_port_usable(busy), 1);
  // Checking leaves the port free.
  EXPECT_EQ(server_manager_is_port_usable(busy), 1);
}
