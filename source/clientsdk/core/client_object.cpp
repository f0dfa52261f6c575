// Objects and handles: the registry of live objects, per-thread error codes,
// and the exports that read and set an object's callback, user value, status.
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client_internal.h"

namespace {

thread_local int t_error = 0;
// The objects whose callbacks this thread is running, innermost last.
thread_local std::vector<client_object *> t_in_callback;

// Never destroyed: link threads and timers resolve handles until the process
// has gone, also while static objects are torn down at exit.
struct object_registry {
  std::mutex mu;
  std::unordered_map<handle_qk, client_object *> map;
};
object_registry &g_objects = *new object_registry;
std::mutex &g_registry_mu = g_objects.mu;
std::unordered_map<handle_qk, client_object *> &g_registry = g_objects.map;
// Objects taken out of the registry and not yet freed, by their handle: a
// close that comes after the first one can no longer resolve the handle, but
// must still wait for the object's running callbacks.
std::unordered_map<handle_qk, client_object *> &g_closing = *new std::unordered_map<handle_qk, client_object *>;
// Handles are never reused, so a stale handle cannot reach a newer object.
handle_qk g_next_handle = 0x10000;
std::atomic<intptr_t> g_pending_udata{-1};

bool in(int type, std::initializer_list<int> kinds) {
  for (int k : kinds)
    if (k == type) return true;
  return false;
}

}  // namespace

void client_set_error(int code) {
  t_error = code;
}

void client_take_ms_error() {
  int code = ms_get_last_error();
  t_error = code != 0 ? code : QK_ERROR_TCP_SEND_ERR;
}

bool client_kind_has_callback(int type) {
  return in(type, {0, 1, 2, 3, 4, 5, 7, 8, 12, 13, 15, 16});
}
bool client_kind_has_udata(int type) {
  return in(type, {0, 1, 2, 3, 4, 5, 7, 8, 12, 13, 15});
}
bool client_kind_has_status(int type) {
  return in(type, {0, 1, 2, 3, 5, 7, 8, 12, 13, 15});
}

handle_qk client_obj_register(client_object *obj, int type) {
  obj->head.type = type;
  obj->head.status = 0;
  obj->refs = 1;
  obj->udata = type < 0x100 ? g_pending_udata.exchange(-1) : -1;  // kinds 0x100 up (players) are no requests
  std::lock_guard<std::mutex> g(g_registry_mu);
  handle_qk fd = g_next_handle++;
  obj->head.fd = fd;
  obj->handle = fd;
  g_registry[fd] = obj;
  return fd;
}

client_object *client_obj_acquire(handle_qk fd) {
  return client_obj_acquire_type(fd, -1);
}

client_object *client_obj_acquire_type(handle_qk fd, int type) {
  if (fd == -1 || fd == 0) return nullptr;
  std::lock_guard<std::mutex> g(g_registry_mu);
  auto it = g_registry.find(fd);
  if (it == g_registry.end() || (type >= 0 && it->second->head.type != type)) return nullptr;
  it->second->refs++;
  return it->second;
}

void client_obj_release(client_object *obj) {
  if (obj == nullptr) return;
  if (obj->refs.fetch_sub(1) != 1) return;
  {
    std::lock_guard<std::mutex> g(g_registry_mu);
    auto it = g_closing.find(obj->handle);
    if (it != g_closing.end() && it->second == obj) g_closing.erase(it);
  }
  if (obj->destroy != nullptr) obj->destroy(obj);
}

bool client_obj_unregister(client_object *obj) {
  {
    std::lock_guard<std::mutex> g(g_registry_mu);
    auto it = g_registry.find(obj->head.fd);
    if (it == g_registry.end() || it->second != obj) return false;
    g_registry.erase(it);
    g_closing[obj->handle] = obj;
    obj->head.fd = -1;
  }
  {
    std::lock_guard<std::mutex> g(obj->cb_mu);
    obj->cb_closed = true;
  }
  client_obj_release(obj);
  return true;
}

bool client_obj_callback_enter(client_object *obj) {
  {
    std::lock_guard<std::mutex> g(obj->cb_mu);
    if (obj->cb_closed) return false;
    obj->cb_running++;
  }
  t_in_callback.push_back(obj);
  return true;
}

void client_obj_callback_leave(client_object *obj) {
  t_in_callback.pop_back();
  std::lock_guard<std::mutex> g(obj->cb_mu);
  obj->cb_running--;
  if (obj->cb_closed) obj->cb_cv.notify_all();
}

void client_obj_await_callbacks(client_object *obj) {
  int own = int(std::count(t_in_callback.begin(), t_in_callback.end(), obj));
  std::unique_lock<std::mutex> g(obj->cb_mu);
  obj->cb_closed = true;
  obj->cb_cv.wait(g, [&] { return obj->cb_running <= own; });
}

void client_obj_await_closing(handle_qk fd) {
  client_object *obj = nullptr;
  {
    std::lock_guard<std::mutex> g(g_registry_mu);
    auto it = g_closing.find(fd);
    if (it == g_closing.end()) return;
    // One whose last reference is going is past its callbacks already.
    int r = it->second->refs.load();
    while (r > 0 && !it->second->refs.compare_exchange_weak(r, r + 1)) {
    }
    if (r <= 0) return;
    obj = it->second;
  }
  client_obj_await_callbacks(obj);
  client_obj_release(obj);
}

extern "C" {

CLIENT_API int client_sdk_get_last_error(void) {
  return t_error;
}

CLIENT_API int client_sdk_get_fd_type(handle_qk fd) {
  client_obj_ref r(client_obj_acquire(fd));
  return r.obj ? r.obj->head.type : -1;
}

CLIENT_API int client_sdk_get_fd_status(handle_qk fd) {
  client_obj_ref r(client_obj_acquire(fd));
  if (r.obj == nullptr || !client_kind_has_status(r.obj->head.type)) return -1;
  return r.obj->head.status;
}

CLIENT_API int client_sdk_set_mess_callback_ex(handle_qk fd, client_mess_callback func, intptr_t usr) {
  client_obj_ref r(client_obj_acquire(fd));
  if (r.obj == nullptr || !client_kind_has_callback(r.obj->head.type)) return 0;
  r.obj->mess_usr = usr;
  r.obj->mess_func = func;
  return 1;
}

CLIENT_API intptr_t client_sdk_set_fd_udata(intptr_t value) {
  g_pending_udata = value;
  return value;
}

CLIENT_API intptr_t client_sdk_get_fd_udata(handle_qk fd) {
  client_obj_ref r(client_obj_acquire(fd));
  if (r.obj == nullptr || !client_kind_has_udata(r.obj->head.type)) return -1;
  return r.obj->udata;
}

CLIENT_API int client_sdk_set_fd_udata_ex(handle_qk fd, intptr_t value) {
  client_obj_ref r(client_obj_acquire(fd));
  if (r.obj == nullptr || !client_kind_has_udata(r.obj->head.type)) return 0;
  r.obj->udata = value;
  return 1;
}

}  // extern "C"
