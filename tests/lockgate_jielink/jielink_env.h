// The JieLink plugin loaded from a private service folder once per test
// process, its listener sharing a port that the test's HTTP server took,
// and recorders for the two callbacks.
#ifndef JIELINK_ENV_H
#define JIELINK_ENV_H

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "http_server.h"
#include "jielink_sim.h"
#include "json.h"
#include "lockgate_server.h"
#include "support/listen_port.h"
#include "support/service_folder.h"
#include "zovos.h"

struct Captured {
  std::string cb;  // "data" or "event"
  int event = 0;
  int64_t time = 0;
  int idx = -1;
  std::string text;
  std::vector<std::string> pics;  // the whole buffers, pic_len bytes each
  std::vector<std::string> keys;
};

struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::map<lockgate_server *, std::vector<Captured>> got;
};

// Never destroyed: the library's record thread outlives the tests and may
// still deliver while the program ends.
inline Recorder &recorder() {
  static Recorder &r = *new Recorder;
  return r;
}

inline int record_cb(const char *cb, lockgate_server *s, vh_info *info) {
  if (!info->jso_buf) return 0;  // asked before a push is acknowledged: kept
  Captured c;
  c.cb = cb;
  c.event = info->event;
  c.time = info->time;
  c.idx = info->idx;
  c.text.assign(info->jso_buf, info->jso_len);
  for (int i = 0; i < info->pic_num; i++) {
    c.pics.emplace_back(info->pic_data[i], info->pic_len[i]);
    c.keys.emplace_back(info->pic_key[i]);
  }
  std::lock_guard<std::mutex> g(recorder().m);
  recorder().got[s].push_back(c);
  recorder().cv.notify_all();
  return 0;
}
inline int record_data(lockgate_server *s, vh_info *info) {
  return record_cb("data", s, info);
}
inline int record_event(lockgate_server *s, vh_info *info) {
  return record_cb("event", s, info);
}

// Waits (at most `limit`) until the server's callbacks ran n times in all.
inline std::vector<Captured> wait_calls(lockgate_server *s, size_t n,
                                        std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::unique_lock<std::mutex> g(recorder().m);
  recorder().cv.wait_for(g, limit, [&] { return recorder().got[s].size() >= n; });
  return recorder().got[s];
}

template <class T>
T plugin_sym(void *lib, const char *name) {
  return reinterpret_cast<T>(os_lib_symbol(lib, name));
}

class JieLinkEnv {
 public:
  // The first call makes the environment: `files` are written into its
  // folder before the plugin starts, and with `defer_start` records wait
  // until start() (the module calls it once its objects are made).
  // `prepare`, when given, is called with the folder before anything is
  // written there and names the folder of the log (else the folder's log/).
  static JieLinkEnv &get(const std::vector<std::pair<std::string, std::string>> &files = {}, bool defer_start = false,
                         std::string (*prepare)(const zovtest::ServiceFolder &) = nullptr) {
    // Lives as long as the plugin's threads.
    static JieLinkEnv *env = new JieLinkEnv(files, defer_start, prepare);
    return *env;
  }

  void start() {
    if (auto fn = plugin_sym<int (*)(void)>(svc.load("zovjielink"), "start_lockgate_lib")) fn();
  }

  zovtest::ServiceFolder svc;
  int listener_port = 0;
  int (*init)(void) = nullptr;
  lockgate_server *(*create)(void) = nullptr;
  int (*guid)(char *, int) = nullptr;
  char *(*b64)(const unsigned char *, int, char *, int) = nullptr;
  void (*set_timeouts)(int, int) = nullptr;

  std::string log_dir;

  std::string log_text() const {
    std::ifstream f(log_dir + "zov.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // A server object for the platform, bound to the recorders and logged in.
  lockgate_server *make_server(const jielinksim::Platform &sim, const int (&switches)[5] = {1, 1, 1, 1, 0},
                               const char *user = "admin", const char *password = "secret-pass") {
    lockgate_server *s = create();
    {
      // A new object may take the address of one destroyed before it.
      std::lock_guard<std::mutex> g(recorder().m);
      recorder().got.erase(s);
    }
    snprintf(s->id, sizeof s->id, "park-%d", sim.port());
    snprintf(s->ip, sizeof s->ip, "%s", sim.ip().c_str());
    s->port = static_cast<uint16_t>(sim.port());
    snprintf(s->user, sizeof s->user, "%s", user);
    snprintf(s->password, sizeof s->password, "%s", password);
    for (int i = 0; i < 5; i++) s->record_enable[i] = switches[i];
    s->func->bind_data_info(s, record_data);
    s->func->bind_on_event(s, record_event);
    s->func->login(s);
    return s;
  }

 private:
  JieLinkEnv(const std::vector<std::pair<std::string, std::string>> &files, bool defer_start,
             std::string (*prepare)(const zovtest::ServiceFolder &)) {
    log_dir = prepare ? prepare(svc) : svc.dir() + "log/";
    for (const auto &f : files) svc.write(f.first, f.second);
    log_set_path(log_dir.c_str());
    // The environment outlives main (the plugin's threads use it), so its
    // folder goes at exit.
    static std::string folder;
    folder = svc.dir();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    http_server_startup();
    intptr_t srv = http_server_svr_create(0, 5, 4);
    listener_port = http_server_svr_get_port(srv);
    svc.write("http_svr_jielink_config.json", "{\"port\":" + std::to_string(listener_port) + "}");
    void *lib = svc.load("zovjielink");
    init = plugin_sym<int (*)(void)>(lib, "init_lockgate_lib");
    create = plugin_sym<lockgate_server *(*)(void)>(lib, "create_lockgate_server");
    guid = plugin_sym<int (*)(char *, int)>(lib, "creat_new_guid");
    b64 = plugin_sym<char *(*)(const unsigned char *, int, char *, int)>(lib, "base64_encode");
    set_timeouts = plugin_sym<void (*)(int, int)>(lib, "jielink_set_request_timeouts");
    init();
    // As the module does once its objects are made; the tests make theirs
    // before they push.
    if (!defer_start) start();
  }
};

// Decodes URL-safe Base64 up to the first zero byte.
inline std::string b64url_decode(const std::string &text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '\0' || ch == '=') break;
    size_t v = alphabet.find(ch);
    if (v == std::string::npos) return "<bad base64>";
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

#endif
