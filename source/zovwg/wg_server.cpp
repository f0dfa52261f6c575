// Lifecycle of WG servers: the plugin's lists, the table, startup, the
// status thread and destroy.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

#include "wg_internal.h"
#include "zovwg.h"

namespace {

// Runs a WG server from creation to destruction and keeps the process-wide lists of servers and
// links. Creating a server makes the lists if needed and attaches the private state; startup then
// opens the link and starts a thread that sleeps, reconnects and refreshes door states until told
// to stop. Calls arriving through the function table check the server against the list before they
// use it. Destroy takes it off that list first, then stops the thread, closes the link and frees
// the memory, in that order.
adt_dlist_t *s_server_list = nullptr;
adt_dlist_t *s_link_list = nullptr;
std::once_flag s_init_once;

// Times in milliseconds, atomic because zovwg_set_timing may change them while status threads read
// them.
std::atomic<int> s_status_cycle_ms{10000};
std::atomic<int> s_reply_timeout_ms{5000};
std::atomic<int> s_settle_ms{100};

void make_lists() {
  // The elements are pointers, so a node's data is a Server ** or a tcplink_wg ** and needs one
  // more dereference.
  s_server_list = adt_dlist_create(sizeof(Server *));
  s_link_list = adt_dlist_create(sizeof(tcplink_wg *));
  if (!s_server_list || !s_link_list) OS_LOG_F("adt_dlist_create() failed");
}

// Sleeps for ms unless the server is being destroyed; true when it is.
bool sleep_or_stop(wg_private *priv, int ms) {
  std::unique_lock<std::mutex> lk(priv->stop_lock);
  // The predicate also catches a stop set before the wait began and ignores spurious wake-ups; a
  // plain time-out returns false.
  return priv->stop_cv.wait_for(lk, std::chrono::milliseconds(ms), [priv] { return priv->stop.load(); });
}

void *update_status_thread(void *arg) {
  if (!arg) {
    OS_LOG_I("arg == NULL");
    return nullptr;
  }
  // arg is the Server pointer that wg_startup passed, so this cast needs base to stay the first
  // member of server_wg.
  auto *s = static_cast<server_wg *>(arg);
  // The sleep comes first, so the first refresh runs one full cycle after startup.
  while (!sleep_or_stop(s->priv, wg_status_cycle_ms())) {
    try {
      wg_reconnect_all();
      wg_status_cycle(s);
    } catch (...) {
      // A failed cycle is only logged; the loop goes on with the next one.
      OS_LOG_F("update_status_thread: out of memory");
    }
  }
  return nullptr;
}

int wg_startup(Server *server) {
  if (!server) {
    OS_LOG_I("server == NULL");
    return 0;
  }
  if (!wg_server_live(server)) {
    OS_LOG_I("unknown server");
    return 0;
  }
  server_wg *s = wg_of(server);
  // A link that is set marks the server as started. A failed attempt clears it again, so startup
  // can be retried.
  if (server->link) {
    OS_LOG_I("server->link != NULL, ip:%s, port:%d", server->ip, server->port);
    return 0;
  }
  auto *link = static_cast<tcplink_wg *>(calloc(1, sizeof(tcplink_wg)));
  if (!link) {
    OS_LOG_F("calloc() failed");
    return 0;
  }
  link->server = server;
  // Set before the link opens: the connect callback may run at once and its
  // value must not be overwritten afterwards.
  doorserver_store(server->started, 0);
  bool made;
  {
    // Link and connection change together under client_lock: a holder of that lock never finds a
    // link whose making failed.
    std::lock_guard<std::mutex> guard(s->priv->client_lock);
    server->link = link;
    made = wg_link_make(s, link);
    if (!made) server->link = nullptr;
  }
  if (!made) {
    OS_LOG_I("wg creat connect failed ip:%s, port:%d", server->ip, server->port);
    doorserver_store(server->started, -1);
    free(link);
    return 0;
  }
  adt_dlist_lock(s_link_list);
  adt_dlist_add(s_link_list, 0, &link);
  adt_dlist_unlock(s_link_list);

  if (!os_thread_create(&s->priv->status_thread, 0, update_status_thread, server))
    OS_LOG_I("!os_thread_create(&thread_update_status, 0, update_status_thread, server)");
  else
    s->priv->thread_started = true;
  return 1;
}

int wg_load_devlist(Server *server, const char *devlist) {
  if (server && !wg_server_live(server)) {
    OS_LOG_I("unknown server");
    return 0;
  }
  // wg_of(server) is needed further down, so a null server takes this separate path and the shared
  // loader decides the result.
  if (!server) return doorserver_load_devlist(server, devlist, DOORSERVER_RULES_WG, nullptr, nullptr);
  int ok = doorserver_load_devlist(server, devlist, DOORSERVER_RULES_WG, nullptr, nullptr);
  // The connect callback marked only the controllers it found; those
  // loaded later are served by the same link.
  std::lock_guard<std::mutex> lk(wg_of(server)->priv->state_lock);
  if (doorserver_load(server->handle) == 1) wg_set_controllers_status(server, 1);
  return ok;
}

int wg_bind_on_event(Server *server, server_event_cb callback) {
  if (server && !wg_server_live(server)) {
    OS_LOG_I("unknown server");
    return 0;
  }
  return doorserver_bind_on_event(server, callback);
}

int wg_destroy(Server *server) {
  if (!server) {
    OS_LOG_I("server == NULL");
    return 0;
  }
  // Taken off the list first: a second destroy, or any later call, meets an
  // unknown server and is refused.
  if (!doorserver_server_unlist(s_server_list, server)) {
    OS_LOG_I("unknown server");
    return 0;
  }
  server_wg *s = wg_of(server);
  wg_private *priv = s->priv;
  {
    // stop is set under stop_lock so that the change cannot fall between the thread's check and
    // its sleep; the notify would then be missed and the join would last up to a whole cycle.
    std::lock_guard<std::mutex> lk(priv->stop_lock);
    priv->stop = true;
  }
  priv->stop_cv.notify_all();
  priv->reply_cv.notify_all();
  // The thread uses the link, the buffers and priv, so it must have ended before any of them goes.
  // wg_reply_wait also checks stop, which cuts a pending reply wait short.
  if (priv->thread_started) os_thread_join(&priv->status_thread);
  // Received text is written into the reply buffers, so the link closes before they are freed.
  wg_link_close(s);
  free(s->door_status_buf);
  free(s->door_info_buf);
  free(s->ctrl_sn_buf);
  delete priv;
  s->priv = nullptr;
  return doorserver_server_destroy(nullptr, server);
}

// The initialisers are positional and must follow the field order of server_func; null marks an
// operation that is not offered.
const server_func s_server_func = {
    wg_destroy,      nullptr,          nullptr,    wg_get_resource,
    wg_load_devlist, wg_bind_on_event, wg_startup, doorserver_resource_release,
};

}  // namespace

// Compares addresses without reading through server, so a pointer to a destroyed server can still
// be asked about. Before init_lib there is no list and the answer is false.
bool wg_server_live(Server *server) {
  if (!server || !s_server_list) return false;
  bool found = false;
  adt_dlist_lock(s_server_list);
  for (adt_dlist_node_t *node = adt_dlist_head(s_server_list); node && !found; node = adt_dlist_next(node)) {
    auto *entry = static_cast<Server **>(adt_dlist_getdata(node));
    found = entry && *entry == server;
  }
  adt_dlist_unlock(s_server_list);
  return found;
}

int wg_status_cycle_ms() {
  return s_status_cycle_ms.load();
}
int wg_reply_timeout_ms() {
  return s_reply_timeout_ms.load();
}
int wg_settle_ms() {
  return s_settle_ms.load();
}
adt_dlist_t *wg_link_list() {
  return s_link_list;
}

extern "C" {

ZOVWG_API int init_lib(void) {
  std::call_once(s_init_once, make_lists);
  return 1;
}

ZOVWG_API Server *create_server(void) {
  init_lib();
  Server *server = doorserver_server_create(s_server_list, sizeof(server_wg), DOOR_SERVER_TYPE_WG, &s_server_func, -1,
                                            "server_wg == NULL");
  if (!server) return nullptr;
  // priv holds mutexes and condition variables, so it has to be constructed, not just zeroed;
  // nothrow keeps bad_alloc from the allocation out of this C interface.
  wg_of(server)->priv = new (std::nothrow) wg_private;
  if (!wg_of(server)->priv) OS_LOG_F("server_wg == NULL");
  return server;
}

// Each value is judged alone: (50, 0, 20) changes the cycle and the quiet period but keeps the
// reply time-out. Waits already under way keep their old deadline.
ZOVWG_API void zovwg_set_timing(int status_cycle_ms, int reply_timeout_ms, int settle_ms) {
  if (status_cycle_ms > 0) s_status_cycle_ms = status_cycle_ms;
  if (reply_timeout_ms > 0) s_reply_timeout_ms = reply_timeout_ms;
  if (settle_ms > 0) s_settle_ms = settle_ms;
}

}  // extern "C"
