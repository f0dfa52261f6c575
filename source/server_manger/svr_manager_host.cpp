// What the host program calls besides start-up: its message callback, the
// settings record, the port check, and the restart thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "json.h"
#include "server_manager.h"
#include "svr_manager_internal.h"
#include "zovos.h"

namespace {

std::atomic<mess_cb_func> s_mess_cb_func{nullptr};
std::atomic<intptr_t> s_mess_cb_user{0};
// Replies to /restartapp not yet handed to their client nor lost with it.
std::atomic<int32_t> s_restart_replies{0};

// A GB18030 character of up to 4 bytes never grows beyond 4 bytes of UTF-8,
// and 2-byte characters grow to 3, so this holds any id of the record.
constexpr int k_utf8_id_size = PLATFORM_INFO_ID_LEN * 2 + 1;

// The restart threads still in the host's callback. The callback uses the
// host's objects, which the host frees after the clean-up, so the clean-up
// waits for them. Never destroyed: a thread may end during exit handlers.
struct restart_threads {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
};
restart_threads &s_restarts = *new restart_threads;

void restart_thread_begun() {
  std::lock_guard<std::mutex> g(s_restarts.m);
  s_restarts.running++;
}

void restart_thread_ended() {
  std::lock_guard<std::mutex> g(s_restarts.m);
  s_restarts.running--;
  s_restarts.cv.notify_all();
}

// Starts fn detached, counted as a restart thread; false (logged) when it
// could not start.
bool start_counted(void *(*fn)(void *), void *arg) {
  restart_thread_begun();
  os_thread_t thr = 0;
  if (!os_thread_create(&thr, 0, fn, arg)) {
    restart_thread_ended();
    OS_LOG_I("!os_thread_create(&thr, 0, thr_restart_app, NULL)");
    return false;
  }
  os_thread_detach(thr);
  return true;
}

}  // namespace

void *thr_restart_app(void *) {
  mess_cb_func cb = s_mess_cb_func.load();
  if (cb)
    cb(0, 0, 0, s_mess_cb_user.load());
  else
    OS_LOG_I("s_mess_cb_func == NULL");
  restart_thread_ended();
  return nullptr;
}

int svr_manager_start_restart_thread() {
  return start_counted(thr_restart_app, nullptr) ? 1 : 0;
}

void svr_manager_wait_restart_threads() {
  std::unique_lock<std::mutex> g(s_restarts.m);
  s_restarts.cv.wait(g, [] { return s_restarts.running == 0; });
}

namespace {

// What the route waits for: the host's answer to the restart request.
struct restart_wait {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int32_t result = 0;
};

void *thr_restart_app_waited(void *arg) {
  auto *held = static_cast<std::shared_ptr<restart_wait> *>(arg);
  std::shared_ptr<restart_wait> w = std::move(*held);
  delete held;
  int32_t result = 0;
  mess_cb_func cb = s_mess_cb_func.load();
  if (cb)
    result = cb(0, 0, 0, s_mess_cb_user.load());
  else
    OS_LOG_I("s_mess_cb_func == NULL");
  {
    std::lock_guard<std::mutex> g(w->m);
    w->result = result;
    w->done = true;
    w->cv.notify_all();
  }
  restart_thread_ended();
  return nullptr;
}

// The host answers quickly (it starts the new process and returns); a host
// that hangs must not hold an HTTP worker for ever.
constexpr auto k_restart_answer_wait = std::chrono::seconds(10);

}  // namespace

int svr_manager_restart_and_wait() {
  auto w = std::make_shared<restart_wait>();
  auto *arg = new std::shared_ptr<restart_wait>(w);
  if (!start_counted(thr_restart_app_waited, arg)) {
    delete arg;
    return 0;
  }
  std::unique_lock<std::mutex> l(w->m);
  if (!w->cv.wait_for(l, k_restart_answer_wait, [&] { return w->done; })) {
    OS_LOG_E("the host did not answer the restart request in time");
    return 0;
  }
  if (!w->result) OS_LOG_E("the host could not start the new process");
  return w->result ? 1 : 0;
}

void svr_manager_restart_reply_begun() {
  s_restart_replies.fetch_add(1);
}

void svr_manager_restart_reply_left(void *, int) {
  s_restart_replies.fetch_sub(1);
}

void svr_manager_reset_host_for_test() {
  s_mess_cb_func.store(nullptr);
  s_mess_cb_user.store(0);
}

// Its lines are counted: /config checks every http_svr_config.json a client
// sends with it, as often as the client sends one.
int svr_manager_platform_info_from(json_object *jso, platform_info *info) {
  const char *id = json_object_get_field_string(jso, "id");
  if (!id) {
    OS_LOG_COUNT_I("id == NULL");
    return 0;
  }
  char gb_id[PLATFORM_INFO_ID_LEN] = {};
  if (os_code_convert("utf-8", "GB18030", gb_id, sizeof gb_id, id, static_cast<int>(strlen(id))) < 1) {
    OS_LOG_COUNT_I("!os_code_convert");
    return 0;
  }
  // A missing port reads as the 9500 the server listens on, never as 65535:
  // the host would check that port and a later save would write it back,
  // moving the service.
  int port = svr_manager_http_port_field(jso);
  if (port < 0) {
    OS_LOG_COUNT_E("http_svr_config.json: \"port\" missing or not 1..65535");
    return 0;
  }
  if (info) {
    memcpy(info->id, gb_id, sizeof gb_id);
    info->port = static_cast<uint16_t>(port);
    info->reboot = json_object_get_field_int(jso, "reboot", 0);
  }
  return 1;
}

extern "C" {

ZOV_MGR_API int32_t server_manager_set_mess_callback(mess_cb_func func, intptr_t user) {
  if (!func) {
    OS_LOG_I("func == NULL");
    return 0;
  }
  s_mess_cb_user.store(user);
  s_mess_cb_func.store(func);
  return 1;
}

ZOV_MGR_API int32_t server_manager_restart_replies_out(void) {
  return s_restart_replies.load();
}

// Also run by /restartapp's check on every request: its line is counted.
static int32_t read_platform_info(platform_info *info) {
  if (!info) {
    OS_LOG_I("svr_info == NULL");
    return 0;
  }
  json_object *jso = json_object_from_file_ex(svr_manager_path("http_svr_config.json").c_str());
  if (!jso) {
    OS_LOG_COUNT_I("http_svr_config.json error");
    return 0;
  }
  int32_t ok = svr_manager_platform_info_from(jso, info);
  json_object_put(jso);
  return ok;
}

ZOV_MGR_API int32_t server_manager_read_platform_info(platform_info *info) {
  return svr_manager_guard<int32_t>(0, [&] {
    // The host reads the settings before it starts the service: a request
    // cut short must not be half read.
    svr_manager_config_recover();
    return read_platform_info(info);
  });
}

static int32_t save_platform_info(const platform_info *info) {
  if (!info) {
    OS_LOG_I("svr_info == NULL");
    return 0;
  }
  json_object *jso = json_object_new_object();
  if (!jso) OS_LOG_F("!json_object_new_object");
  char utf8_id[k_utf8_id_size];
  // The record's id need not be terminated when it fills all 60 bytes.
  int id_len = static_cast<int>(strnlen(info->id, PLATFORM_INFO_ID_LEN));
  if (os_code_convert("GB18030", "utf-8", utf8_id, sizeof utf8_id, info->id, id_len) < 1) {
    OS_LOG_I("!os_code_convert");
    json_object_put(jso);
    return 0;
  }
  if (info->port == 0) {
    // Saved, it would stop the next start-up.
    OS_LOG_E("port == 0");
    json_object_put(jso);
    return 0;
  }
  json_object_object_add(jso, "id", json_object_new_string(utf8_id));
  json_object_object_add(jso, "port", json_object_new_int(info->port));
  json_object_object_add(jso, "reboot", json_object_new_int(info->reboot));
  // Written where it is read, and renamed into place, so that a failed
  // write never leaves a truncated settings file.
  int ret = json_object_to_file_ex(svr_manager_path("http_svr_config.json").c_str(), jso);
  json_object_put(jso);
  if (ret == -1) {
    OS_LOG_I("ret == -1");
    return 0;
  }
  if (info->reboot == 0) return 1;
  return svr_manager_start_restart_thread();
}

ZOV_MGR_API int32_t server_manager_save_platform_info(const platform_info *info) {
  return svr_manager_guard<int32_t>(0, [&] { return save_platform_info(info); });
}

ZOV_MGR_API int32_t server_manager_is_port_usable(uint16_t port) {
  os_startup(32, 32);
  // A bind, as the server's own, without listening: a client that connects
  // the moment the port listens would otherwise land in this probe's queue
  // and be reset when it closes.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    OS_LOG_I("socket() failed");
    return 0;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  int32_t usable = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0 ? 1 : 0;
  close(fd);
  return usable;
}

}  // extern "C"
