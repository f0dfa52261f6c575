// The lockgate module started once per test process from a private service
// folder, with the JieLink plugin, simulated platforms, and recorders on the
// three callbacks.
#ifndef GATE_ENV_H
#define GATE_ENV_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_server.h"
#include "jielink_sim.h"
#include "module_callbacks.h"
#include "support/http_client.h"
#include "support/listen_port.h"
#include "support/service_folder.h"
#include "zovos.h"

struct Sent {
  int32_t type;
  std::string data;  // exactly len bytes
  int32_t len;
  std::string key;  // file saver only
  int32_t key_len;
  intptr_t user;
};

struct CallbackLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Sent>> all;  // in call order: "rpc", "mq", "broadcast"
};

inline CallbackLog &callback_log() {
  static CallbackLog log;
  return log;
}

inline void log_call(const char *cb, Sent s) {
  std::lock_guard<std::mutex> g(callback_log().m);
  callback_log().all.emplace_back(cb, std::move(s));
  callback_log().cv.notify_all();
}

inline int32_t record_broadcast(int32_t type, const char *text, int32_t len, intptr_t user) {
  log_call("broadcast", {type, std::string(text, static_cast<size_t>(len)), len, "", 0, user});
  return 1;
}
// What the queue answers: asked whether it has room (data NULL; the sizes
// asked are kept), and given a text.
struct QueueAnswers {
  std::atomic<int> room{1};
  std::atomic<int> keeps{1};
  std::atomic<int> asked{0};
};
inline QueueAnswers &queue_answers() {
  static QueueAnswers a;
  return a;
}
inline int32_t record_mq(int32_t type, const char *data, int32_t len, intptr_t user) {
  if (!data) {
    queue_answers().asked.fetch_add(1);
    return queue_answers().room.load();
  }
  log_call("mq", {type, std::string(data, static_cast<size_t>(len)), len, "", 0, user});
  return queue_answers().keeps.load();
}
// The file saver refuses its n-th call from now on (counted from 0; -1: none).
inline std::atomic<int> &rpc_refused_call() {
  static std::atomic<int> n{-1};
  return n;
}
inline int32_t record_rpc(int32_t reserved, const char *data, int32_t len, const char *key, int32_t key_len,
                          intptr_t user) {
  log_call("rpc", {reserved, std::string(data, static_cast<size_t>(len)), len,
                   std::string(key, static_cast<size_t>(key_len)), key_len, user});
  return rpc_refused_call().fetch_sub(1) == 0 ? 0 : 1;
}

// Waits (at most 10 s) until n calls were recorded; returns all of them.
inline std::vector<std::pair<std::string, Sent>> wait_callbacks(size_t n) {
  std::unique_lock<std::mutex> g(callback_log().m);
  callback_log().cv.wait_for(g, std::chrono::seconds(10), [&] { return callback_log().all.size() >= n; });
  return callback_log().all;
}

inline void clear_callbacks() {
  std::lock_guard<std::mutex> g(callback_log().m);
  callback_log().all.clear();
}

template <class T>
T gate_sym(void *lib, const char *name) {
  return reinterpret_cast<T>(os_lib_symbol(lib, name));
}

struct GateModule {
  int32_t (*startup)(const char *, int32_t);
  int32_t (*set_mq)(mq_cb_func, intptr_t);
  int32_t (*set_rpc)(rpc_cb_func, intptr_t);
  int32_t (*set_broadcast)(broadcast_cb_func, intptr_t);
  void (*set_timeouts)(int, int);
};

// Servers on free ports: the service's, written into http_svr_config.json,
// and one the plugin's listener shares, written into
// http_svr_jielink_config.json. Returns {service port, listener port}.
inline std::pair<int, int> start_http(const zovtest::ServiceFolder &svc) {
  http_server_startup();
  int port = http_server_svr_get_port(http_server_svr_create(0, 5, 4));
  int listener = http_server_svr_get_port(http_server_svr_create(0, 5, 4));
  svc.write("http_svr_config.json", "{\"id\":\"svc\",\"port\":" + std::to_string(port) + "}");
  svc.write("http_svr_jielink_config.json", "{\"port\":" + std::to_string(listener) + "}");
  svc.write("libs_config.json", R"({"lockgate_libs":[{"type":1,"name":"zovjielink"}]})");
  return {port, listener};
}

inline GateModule load_gate(const zovtest::ServiceFolder &svc) {
  void *lib = svc.load("zovgate");
  void *plugin = svc.load("zovjielink");
  return GateModule{
      gate_sym<int32_t (*)(const char *, int32_t)>(lib, "lockgate_bussiness_startup"),
      gate_sym<int32_t (*)(mq_cb_func, intptr_t)>(lib, "lockgate_bussiness_set_mq_callback"),
      gate_sym<int32_t (*)(rpc_cb_func, intptr_t)>(lib, "lockgate_bussiness_set_rpc_callback"),
      gate_sym<int32_t (*)(broadcast_cb_func, intptr_t)>(lib, "lockgate_bussiness_set_broadcast_callback"),
      gate_sym<void (*)(int, int)>(plugin, "jielink_set_request_timeouts")};
}

// One lockgate_servers entry.
inline std::string server_entry(const std::string &id, const std::string &ip, int port, const std::string &extra = "") {
  return R"({"type":1,"server_id":")" + id + R"(","ip":")" + ip + R"(","port":)" + std::to_string(port) +
         R"(,"username":"admin","password":"secret-pass","save_file":1,"record_enable":{"lockgateopen":0})" + extra +
         "}";
}

class GateEnv {
 public:
  static GateEnv &get() {
    static GateEnv *env = new GateEnv;  // lives as long as the module's threads
    return *env;
  }

  zovtest::ServiceFolder svc;
  int port = 0, listener = 0;
  jielinksim::Platform east{"127.0.0.1"};  // "gate-a": every callback
  jielinksim::Platform west{"127.0.0.2"};  // "停车场西": no queue, no broadcast
  int down_port = zovtest::listen_port();  // "gate-down": nobody answers
  GateModule m{};
  int startup_result = -1;

  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

 private:
  GateEnv() {
    log_set_path((svc.dir() + "log/").c_str());
    // The environment outlives main (the plugin's threads use it), so its
    // folder goes at exit.
    static std::string folder;
    folder = svc.dir();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    auto ports = start_http(svc);
    port = ports.first;
    listener = ports.second;
    svc.write("lockgate_config.json",
              "{\"lockgate_servers\":[" + server_entry("gate-a", east.ip(), east.port()) + "," +
                  server_entry("停车场西", west.ip(), west.port(), R"(,"is_rabbitmq":0,"is_broadcast":0)") + "," +
                  server_entry("gate-down", "127.0.0.1", down_port) + "]}");
    m = load_gate(svc);
    m.set_mq(record_mq, 11);
    m.set_rpc(record_rpc, 22);
    m.set_broadcast(record_broadcast, 33);
    startup_result = m.startup("10.0.0.5", 8090);
  }
};

#endif
