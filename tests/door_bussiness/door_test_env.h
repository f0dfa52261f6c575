// Starts the door module from a private service folder with a live HTTP
// server and the fixture plugin, once per test process.
#ifndef DOOR_TEST_ENV_H
#define DOOR_TEST_ENV_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "door_bussiness.h"
#include "door_host.h"
#include "http_server.h"
#include "support/http_client.h"
#include "support/service_folder.h"

// Loads the door module and the fixture plugin from one service folder and resolves their exported
// functions by name into plain structs of function pointers. The record_ callbacks fit the two
// setters here; both append to one process-wide log under its mutex, so a test can see what the
// module sent. FixDoor works from the plugin's side, emitting events and choosing results.
// start_http writes its port into the folder, so it has to run before that configuration is read.
struct DoorModule {
  int32_t (*startup)(void);
  int32_t (*set_broadcast)(broadcast_cb_func, intptr_t);
  int32_t (*set_mq)(mq_cb_func, intptr_t);
};

struct FixDoor {
  void (*last_op)(char *, int);
  void (*clear)(void);
  void (*set_result)(int);
  void (*fail_login)(const char *);
  door_host *(*find)(const char *);
  int (*emit)(const char *, const door_event *);

  std::string last() const {
    // The text must end with a zero byte within these 256 bytes, because the return value is built
    // up to the first zero.
    char buf[256];
    last_op(buf, sizeof buf);
    return buf;
  }
};

// What reached the module callbacks.
struct Sent {
  int32_t type;
  std::string text;
  int32_t len;
  intptr_t user;
};

struct CallbackLog {
  // Guards both vectors. A reader needs it too while callbacks can still arrive, since push_back
  // may move the entries.
  std::mutex m;
  std::vector<Sent> broadcast, mq;
};

inline CallbackLog &callback_log() {
  static CallbackLog log;
  return log;
}

inline int32_t record_broadcast(int32_t type, const char *text, int32_t len, intptr_t user) {
  std::lock_guard<std::mutex> g(callback_log().m);
  callback_log().broadcast.push_back({type, text, len, user});
  return 1;
}

// What the queue callback answers: 0 when the text could not be kept.
inline std::atomic<int32_t> &mq_result() {
  // Atomic because a test may change the answer while the module calls back from another thread.
  static std::atomic<int32_t> result{1};
  return result;
}

inline int32_t record_mq(int32_t type, const char *data, int32_t len, intptr_t user) {
  std::lock_guard<std::mutex> g(callback_log().m);
  // Built from pointer and length, so zero bytes inside the data are kept; the broadcast text
  // above stops at its first zero.
  callback_log().mq.push_back({type, std::string(data, len), len, user});
  // The entry is already logged here, so a text answered with 0 shows up in the log as well.
  return mq_result().load();
}

template <class T>
T sym(void *lib, const char *name) {
  return reinterpret_cast<T>(os_lib_symbol(lib, name));
}

inline DoorModule load_door_module(const zovtest::ServiceFolder &svc) {
  void *lib = svc.load("zovdoor");
  return DoorModule{sym<int32_t (*)(void)>(lib, "door_bussiness_startup"),
                    sym<int32_t (*)(broadcast_cb_func, intptr_t)>(lib, "door_bussiness_set_broadcast_callback"),
                    sym<int32_t (*)(mq_cb_func, intptr_t)>(lib, "door_bussiness_bussiness_set_mq_callback")};
}

inline FixDoor load_fixture(const zovtest::ServiceFolder &svc) {
  void *lib = svc.load("fixdoor");
  return FixDoor{sym<void (*)(char *, int)>(lib, "fixdoor_last_op"),
                 sym<void (*)(void)>(lib, "fixdoor_clear"),
                 sym<void (*)(int)>(lib, "fixdoor_set_result"),
                 sym<void (*)(const char *)>(lib, "fixdoor_fail_login"),
                 sym<door_host *(*)(const char *)>(lib, "fixdoor_find"),
                 sym<int (*)(const char *, const door_event *)>(lib, "fixdoor_emit")};
}

// An HTTP server on a free port, written into the folder's http_svr_config.json.
inline int start_http(const zovtest::ServiceFolder &svc) {
  http_server_startup();
  intptr_t srv = http_server_svr_create(0, 5, 4);
  // The port is known only once the server exists, so the configuration is written last.
  int port = http_server_svr_get_port(srv);
  svc.write("http_svr_config.json", "{\"id\":\"svc\",\"port\":" + std::to_string(port) + "}");
  return port;
}

#endif
