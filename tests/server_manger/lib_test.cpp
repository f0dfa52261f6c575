// libzovmgr.so loaded the way the host loads it: from a service folder of
// its own, where it finds its configuration through its own file.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform_info.h"
#include "support/files.h"
#include "support/listen_port.h"
#include "support/service_folder.h"
#include "zovos.h"

namespace {

std::mutex g_m;
std::condition_variable g_cv;
int g_restarts = 0;

int32_t host_callback(int32_t code, int32_t, int32_t, intptr_t user) {
  std::lock_guard<std::mutex> g(g_m);
  if (code == 0 && user == 9) g_restarts++;
  g_cv.notify_all();
  return 1;  // the new process was started
}

size_t collect(char *p, size_t size, size_t n, void *user) {
  static_cast<std::string *>(user)->append(p, size * n);
  return size * n;
}

std::string request(const char *method, int port, const char *path, const std::string &body) {
  std::string out;
  CURL *c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  return rc == CURLE_OK ? out : "curl failed";
}

template <typename F>
F sym(void *lib, const char *name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

// One folder for every test of the process: the libraries of each folder
// are links to the build's, so dlopen hands a later test the library an
// earlier one loaded, and that one finds its configuration through the file
// it was first loaded as.
zovtest::ServiceFolder &manager_folder() {
  static zovtest::ServiceFolder folder;
  return folder;
}

}  // namespace

TEST(ManagerLibrary, ServesItsOwnFolder) {
  zovtest::ServiceFolder &folder = manager_folder();
  folder.write("config.xml", "<root><http/></root>");
  const auto settings = [&](int port) {
    folder.write("http_svr_config.json", "{\"id\":\"lib-test\",\"port\":" + std::to_string(port) + "}");
  };
  int port = zovtest::listen_port();
  settings(port);
  void *lib = dlopen(folder.path("libzovmgr.so").c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();

  auto set_cb = sym<int32_t (*)(mess_cb_func, intptr_t)>(lib, "server_manager_set_mess_callback");
  auto read_info = sym<int32_t (*)(platform_info *)>(lib, "server_manager_read_platform_info");
  auto usable = sym<int32_t (*)(uint16_t)>(lib, "server_manager_is_port_usable");
  auto startup = sym<int32_t (*)()>(lib, "server_manager_startup");
  auto cleanup = sym<int32_t (*)()>(lib, "server_manager_cleanup");
  auto save_info = sym<int32_t (*)(const platform_info *)>(lib, "server_manager_save_platform_info");
  ASSERT_TRUE(set_cb && read_info && usable && startup && cleanup && save_info);
  // Nothing but the exports is visible.
  EXPECT_EQ(dlsym(lib, "SendBroadCastFunc"), nullptr);
  EXPECT_EQ(dlsym(lib, "thr_mq_libs"), nullptr);

  {
    std::lock_guard<std::mutex> g(g_m);
    g_restarts = 0;  // an earlier run's restart is not this one's
  }
  ASSERT_EQ(set_cb(host_callback, 9), 1);
  platform_info info{};
  ASSERT_EQ(read_info(&info), 1);
  EXPECT_STREQ(info.id, "lib-test");
  EXPECT_EQ(info.port, port);
  // Another program may take the port before the start-up binds it: the
  // start then goes to another one.
  ASSERT_EQ(usable(info.port), 1);
  if (startup() != 1) {
    port = zovtest::start_on_listen_port([&](int p) {
      settings(p);
      return startup() == 1;
    });
    ASSERT_NE(port, 0);
    ASSERT_EQ(read_info(&info), 1);
  }
  EXPECT_EQ(usable(info.port), 0);

  EXPECT_EQ(request("POST", port, "/config",
                    R"({"zovhost_cfg":[{"file_name":"door_config.json","data":{"door_ctrls":[]}}]})"),
            R"({"ret":0, "content":{}})");
  std::ifstream written(folder.path("door_config.json"));
  std::stringstream text;
  text << written.rdbuf();
  EXPECT_NE(text.str().find("door_ctrls"), std::string::npos);

  EXPECT_EQ(request("GET", port, "/restartapp", ""), R"({"ret":0, "content":{}})");
  {
    std::unique_lock<std::mutex> l(g_m);
    g_cv.wait_for(l, std::chrono::seconds(10), [] { return g_restarts == 1; });
    EXPECT_EQ(g_restarts, 1);
  }

  // The settings save lands in the same folder.
  info.reboot = 0;
  ASSERT_EQ(save_info(&info), 1);
  platform_info again{};
  ASSERT_EQ(read_info(&again), 1);
  EXPECT_STREQ(again.id, "lib-test");
  EXPECT_EQ(cleanup(), 1);
}

TEST(ManagerLibrary, StartsTheRealModulesOfItsFolder) {
  zovtest::ServiceFolder &folder = manager_folder();
  folder.write("config.xml", "<root><http/><alarm/><door/><card/></root>");
  folder.write("libs_config.json", R"({"alarm_libs":[],"door_libs":[],"lockgate_libs":[]})");
  folder.write("alarm_config.json", R"({"hosts":[]})");
  folder.write("door_config.json", R"({"door_ctrls":[]})");
  std::string log_dir = folder.path("log");
  std::filesystem::create_directories(log_dir);
  log_set_path(log_dir.c_str());
  log_start("modules", 1);
  std::error_code ec;
  const auto from = std::filesystem::file_size(log_dir + "/modules.log", ec);  // an earlier run's lines stay

  void *lib = dlopen(folder.path("libzovmgr.so").c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto startup = sym<int32_t (*)()>(lib, "server_manager_startup");
  auto cleanup = sym<int32_t (*)()>(lib, "server_manager_cleanup");
  const int port = zovtest::start_on_listen_port([&](int p) {
    folder.write("http_svr_config.json", "{\"id\":\"lib-test\",\"port\":" + std::to_string(p) + "}");
    return startup() == 1;
  });
  ASSERT_NE(port, 0);
  const std::string log = zovtest::read_file(log_dir + "/modules.log", ec ? 0 : from);
  // The alarm and door modules start from the folder; the card module, which
  // is not part of this build, fails alone.
  EXPECT_NE(log.find("alarm startup ok"), std::string::npos) << log;
  EXPECT_NE(log.find("door startup ok"), std::string::npos) << log;
  EXPECT_NE(log.find("card startup err!"), std::string::npos) << log;
  EXPECT_EQ(request("GET", port, "/config", ""), R"({"ret":-1, "content":{}})");
  EXPECT_EQ(cleanup(), 1);
}
