// Message delivery: the library-wide list of callbacks, per-object delivery
// and the event text handed over by the event hub.
#include <stdio.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "client_internal.h"
#include "ev_opt.h"
#include "json.h"
#include "scratch_buffer.h"

namespace {

std::mutex g_mu;  // the function, its user value and the list
client_mess_callback s_message_func = nullptr;
intptr_t s_message_usr = 0;
// Never destroyed: a link thread may still report a drop while the process
// runs its exit handlers.
std::vector<std::pair<client_mess_callback, intptr_t>> &s_ls_message_func =
    *new std::vector<std::pair<client_mess_callback, intptr_t>>;
// Deliveries running on a copy of the list, by the list version they copied:
// a new user value replaces the old one only once those that may still hand
// out the old one have returned. Never destroyed, like the list.
std::condition_variable &s_dispatch_cv = *new std::condition_variable;
std::map<uint64_t, int> &s_dispatching = *new std::map<uint64_t, int>;
uint64_t s_list_version = 0;
thread_local int t_dispatch_depth = 0;

}  // namespace

// The list lives for the whole process, so there is nothing that can fail.
// Numbers whose data the library itself defines (the login's messages, the
// event hub's, client talk's control records). A platform that names one of
// these through a typed package (code 25) would hand the application data of
// another shape under a promised meaning, so such packages are dropped.
// Audio records (1916) are the one talk number that arrives this way.
bool client_message_reserved(int msg) {
  static const int kReserved[] = {CLIENT_MSG_LINKING,
                                  CLIENT_MSG_ACCEPTED,
                                  CLIENT_MSG_REFUSED,
                                  CLIENT_MSG_LINK_LOST,
                                  5,
                                  18,
                                  CLIENT_MSG_EVENT,
                                  24,
                                  CLIENT_MSG_JSON_DATA,
                                  31,
                                  47,
                                  CLIENT_MSG_STRAY_REPLY,
                                  68,
                                  CLIENT_MSG_LOGIN_OK,
                                  1911,
                                  1912,
                                  1913,
                                  1914,
                                  1915,
                                  1917,
                                  1918,
                                  1919};
  for (int r : kReserved)
    if (r == msg) return true;
  return false;
}

bool client_message_list_startup() {
  return true;
}

void client_set_message_func(client_mess_callback func, intptr_t usr) {
  std::lock_guard<std::mutex> g(g_mu);
  s_message_func = func;
  s_message_usr = usr;
}

void client_call_message_func(handle_qk fd, int msg, void *data, int len) {
  client_mess_callback f;
  intptr_t usr;
  {
    std::lock_guard<std::mutex> g(g_mu);
    f = s_message_func;
    usr = s_message_usr;
  }
  if (f != nullptr) f(fd, msg, data, len, usr);
}

int client_sdk_dispatch_message(handle_qk fd, int msg, void *data, int len, intptr_t) {
  std::vector<std::pair<client_mess_callback, intptr_t>> funcs;
  uint64_t version;
  {
    std::lock_guard<std::mutex> g(g_mu);
    funcs = s_ls_message_func;
    version = s_list_version;
    s_dispatching[version]++;
  }
  t_dispatch_depth++;
  for (auto &p : funcs) p.first(fd, msg, data, len, p.second);
  t_dispatch_depth--;
  std::lock_guard<std::mutex> g(g_mu);
  if (--s_dispatching[version] == 0) {
    s_dispatching.erase(version);
    s_dispatch_cv.notify_all();
  }
  return 1;
}

int client_sdk_notify_object(client_object *obj, int msg, void *data, int len) {
  if (obj == nullptr) return 0;
  client_callback_scope cb(obj);
  if (!cb) return 1;
  client_mess_callback own = client_kind_has_callback(obj->head.type) ? obj->mess_func.load() : nullptr;
  if (own != nullptr)
    own(obj->handle, msg, data, len, obj->mess_usr);
  else
    client_call_message_func(obj->handle, msg, data, len);
  return 1;
}

// The event hub's public-event function: usr is the object the event came on.
int client_sdk_on_public_event(int32_t event, int32_t event_sub, int64_t time, int32_t msec_time, const char *obj_text,
                               void *usr) {
  zov::scratch_buffer<char, MP_MAX_DATA_LEN> text;
  int n = snprintf(text.data(), text.size, "{\"event\":%d,\"event_sub\":%d,\"time\":%d,\"msec_time\":%d,\"obj\":%s}",
                   event, event_sub, int32_t(time), msec_time, obj_text ? obj_text : "null");
  if (n < 0 || n >= int(text.size)) {
    // A cut text.data() would not be JSON any more.
    OS_LOG_E("event text.data() too long: %d", n);
    return 1;
  }
  if (usr != nullptr)
    client_sdk_notify_object(static_cast<client_object *>(usr), CLIENT_MSG_EVENT, text.data(), n + 1);
  else
    client_call_message_func(0, CLIENT_MSG_EVENT, text.data(), n + 1);
  return 1;
}

extern "C" {

CLIENT_API int client_sdk_set_mess_callback(client_mess_callback func, intptr_t usr) {
  if (func == nullptr) {
    OS_LOG_I("func == NULL");
    return 1;
  }
  std::unique_lock<std::mutex> g(g_mu);
  for (auto &p : s_ls_message_func) {
    if (p.first == func) {
      p.second = usr;
      // The application may free what the old value points to once this
      // returns. From inside a delivery the wait would be on itself.
      uint64_t version = ++s_list_version;
      if (t_dispatch_depth == 0)
        s_dispatch_cv.wait(g, [&] { return s_dispatching.empty() || s_dispatching.begin()->first >= version; });
      return 1;
    }
  }
  s_ls_message_func.emplace_back(func, usr);
  return 1;
}

CLIENT_API int client_sdk_test_alarm(handle_qk fd, int event, int time, const char *obj_text) {
  client_object *obj = nullptr;
  if (fd != 0 && fd != -1) {
    obj = client_obj_acquire(fd);
    if (obj == nullptr) {
      OS_LOG_E("fd not found");
      client_set_error(QK_ERROR_BAD_HANDLE);
      return 0;
    }
  }
  client_obj_ref ref(obj);
  json_object *jso = obj_text ? json_tokener_parse(obj_text) : nullptr;
  if (jso == nullptr) {
    OS_LOG_E("is_error(jso)");
    client_set_error(QK_ERROR_PARSE);
    return 0;
  }
  ev_opt_publish(event, -1, time, jso, obj, 0);
  json_object_put(jso);
  return 1;
}

}  // extern "C"
