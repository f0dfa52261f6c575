// The plugin's start-up, its server objects and their operation table.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "jielink_internal.h"

adt_dlist_t *BrakeRecords = nullptr;
adt_dlist_t *s_record_ls = nullptr;
adt_dlist_t *DeviceStatus = nullptr;

namespace {

std::mutex s_init_lock;
bool s_started = false;
lockgate_server_func *s_jielink_lockgate_server_func = nullptr;

int lockgate_jielink_bind_event(lockgate_server *server, lockgate_event_cb cb) {
  if (!server || !cb) {
    OS_LOG_E("lockgate_jielink_bind_event param == NULL");
    return 0;
  }
  server->event_func = cb;
  return 1;
}

int lockgate_jielink_bind_data_info(lockgate_server *server, lockgate_event_cb cb) {
  if (!server || !cb) {
    OS_LOG_E("lockgate_jielink_bind_data_info param == NULL");
    return 0;
  }
  server->data_info_func = cb;
  return 1;
}

int lockgate_jielink_login(lockgate_server *server) {
  if (!server) {
    OS_LOG_E("lockgate_jielink_login lockgate_server == NULL");
    return 0;
  }
  std::atomic_ref<int32_t>(server->login_state).store(1);
  reinterpret_cast<jielink_server *>(server)->ready.store(1);
  return 1;
}

int lockgate_jielink_logout(lockgate_server *server) {
  if (!server) {
    OS_LOG_E("lockgate_jielink_logout lockgate_server == NULL");
    return 0;
  }
  std::atomic_ref<int32_t>(server->login_state).store(0);
  return 1;
}

int lockgate_jielink_destroy(lockgate_server *server) {
  if (!server) {
    OS_LOG_E("lockgate_jielink_destroy lockgate_server == NULL");
    return 0;
  }
  jielink_lists_create();
  bool found = false;
  adt_dlist_lock(s_record_ls);
  for (adt_dlist_node_t *node = adt_dlist_head(s_record_ls); node; node = adt_dlist_next(node)) {
    if (*static_cast<lockgate_server **>(adt_dlist_getdata(node)) == server) {
      adt_dlist_delete(s_record_ls, node);
      found = true;
      break;
    }
  }
  adt_dlist_unlock(s_record_ls);
  if (!found) {
    OS_LOG_E("err !find_server ip:%.*s, port:%d", static_cast<int>(strnlen(server->ip, sizeof server->ip)), server->ip,
             server->port);
    return 0;
  }
  // Out of the list no new record reaches the object. Another thread waits
  // for the record being delivered; on the record thread the delivery under
  // way (if it is this object's) holds its own reference and frees the
  // object when it ends.
  auto *js = reinterpret_cast<jielink_server *>(server);
  if (!jielink_on_record_thread)
    while (js->refs.load() > 1) os_sleep(1);
  jielink_server_release(js);
  return 1;
}

int get_devlist(lockgate_server *server, json_object *obj, http_code *code) {
  return lockgate_jielink_get_devlist(server, obj, code);
}

lockgate_server_func *get_lockgate_server_jielink_func() {
  static std::once_flag once;
  std::call_once(once, [] {
    s_jielink_lockgate_server_func = static_cast<lockgate_server_func *>(calloc(1, sizeof(lockgate_server_func)));
    if (!s_jielink_lockgate_server_func)
      OS_LOG_F("get_lockgate_server_jielink_func s_jielink_lockgate_server_func == NULL");
    lockgate_server_func *f = s_jielink_lockgate_server_func;
    f->bind_on_event = lockgate_jielink_bind_event;
    f->login = lockgate_jielink_login;
    f->destroy = lockgate_jielink_destroy;
    f->logout = lockgate_jielink_logout;
    f->control_lockgate = lockgate_jielink_control_lockgate;
    f->bind_data_info = lockgate_jielink_bind_data_info;
    f->get_devlist = get_devlist;
    f->get_dev_state = lockgate_get_lockgate_state;
  });
  return s_jielink_lockgate_server_func;
}

}  // namespace

void jielink_server_release(jielink_server *js) {
  if (js->refs.fetch_sub(1) != 1) return;
  js->~jielink_server();
  free(js);
}

void jielink_lists_create() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!(BrakeRecords = adt_dlist_create(sizeof(void *))))
      OS_LOG_F("err init_lockgate_lib adt_dlist_create BrakeRecords");
    if (!(s_record_ls = adt_dlist_create(sizeof(void *))))
      OS_LOG_F("err init_lockgate_lib adt_dlist_create s_record_ls");
    if (!(DeviceStatus = adt_dlist_create(sizeof(void *))))
      OS_LOG_F("err init_lockgate_lib adt_dlist_create DeviceStatus");
  });
}

const char *jielink_module_dir() {
  static char dir[4096];
  static std::once_flag once;
  std::call_once(once, [] {
    if (!os_module_dir(reinterpret_cast<const void *>(&jielink_module_dir), dir, sizeof dir)) dir[0] = '\0';
  });
  return dir;
}

extern "C" {

JIELINK_API int init_lockgate_lib(void) {
  std::lock_guard<std::mutex> g(s_init_lock);
  if (s_started) {
    OS_LOG_I("has init_lockgate_lib");
    return 1;
  }
  jielink_curl_global_init();
  // The lists come first: a push may arrive as soon as the routes are set.
  jielink_lists_create();
  // What an earlier run acknowledged and did not hand over goes ahead of
  // every new push. A journal that cannot be opened now is tried again by
  // each push, which is refused until it can be.
  jielink_journal_open();
  if (!lockgate_jielink_http_init()) {
    OS_LOG_E("err init_lockgate_lib");
    return 0;
  }
  os_thread_t thread;
  if (!os_thread_create(&thread, 0, jielink_record_thread, nullptr)) OS_LOG_F("err init_lockgate_lib os_thread_create");
  os_thread_detach(thread);
  s_started = true;
  return 1;
}

JIELINK_API int start_lockgate_lib(void) {
  jielink_records_start();
  return 1;
}

JIELINK_API lockgate_server *create_lockgate_server(void) {
  jielink_lists_create();
  void *mem = calloc(1, sizeof(jielink_server));
  if (!mem) OS_LOG_F("create_lockgate_server jielink_server == NULL");
  auto *js = new (mem) jielink_server;
  js->ready.store(0);
  js->refs.store(1);
  lockgate_server *server = &js->base;
  server->used = 1;
  server->func = get_lockgate_server_jielink_func();
  adt_dlist_add(s_record_ls, 0, &server);
  return server;
}

}  // extern "C"
