// The BTK door server: entry points, the operation tables, the device-list
// reader, start-up and destroy, door operations, and the two poll threads.
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "doorserver_btk.h"
#include "doorserver_common.h"
#include "json.h"
#include "zovos.h"

namespace {

// The server as this plugin allocates it: the shared record first, then what
// the poll threads and destroy agree on.
struct btk_server {
  Server base;
  // Guarded by s_ref_lock: passes that are using the server, and whether
  // destroy is waiting for them.
  int refs;
  bool dying;
  // Serialises the database connection (base.link) between the event poll,
  // startup and destroy.
  std::mutex *db_lock;
};

const int kPollPeriodMs = 100;

adt_dlist_t *s_list_server = nullptr;
std::mutex s_init_lock;
bool s_status_started = false;
bool s_events_started = false;
// Never destroyed: the poll threads outlive static destruction at exit.
std::mutex &s_ref_lock = *new std::mutex;
std::condition_variable &s_ref_cv = *new std::condition_variable;

int server_destroy(Server *server);
char *server_get_resource(Server *server);
int server_load_devlist(Server *server, const char *text);
int server_bind_on_event(Server *server, server_event_cb callback);
int server_startup(Server *server);
int server_resource_release(char *res);
int door_open(Door *door);
int door_close(Door *door);
int door_keepopen(Door *door);
int doorsvr_door_btk_get_status(Door *door);

const server_func s_server_func = {
    server_destroy,          NULL, NULL, server_get_resource, server_load_devlist, server_bind_on_event, server_startup,
    server_resource_release,
};
const controller_func s_controller_func = {doorserver_controller_destroy, {NULL, NULL, NULL, NULL}, NULL};
const door_func s_door_func = {doorserver_door_destroy,    {NULL, NULL}, door_open, door_close, door_keepopen,
                               doorsvr_door_btk_get_status};

btk_server *as_btk(Server *server) {
  return reinterpret_cast<btk_server *>(server);
}

// ---- passes -------------------------------------------------------------

// The servers on the list, each held until release(): destroy waits for
// the holds, so a pass may use them without the list lock.
std::vector<btk_server *> hold_servers() {
  std::vector<btk_server *> held;
  if (s_list_server == nullptr) return held;
  adt_dlist_lock(s_list_server);
  {
    std::lock_guard<std::mutex> guard(s_ref_lock);
    for (adt_dlist_node_t *node = adt_dlist_head(s_list_server); node; node = adt_dlist_next(node)) {
      auto *entry = static_cast<Server **>(adt_dlist_getdata(node));
      if (entry == NULL || *entry == NULL) continue;
      btk_server *server = as_btk(*entry);
      if (server->dying) continue;
      server->refs++;
      held.push_back(server);
    }
  }
  adt_dlist_unlock(s_list_server);
  return held;
}

void release(btk_server *server) {
  std::lock_guard<std::mutex> guard(s_ref_lock);
  if (--server->refs == 0 && server->dying) s_ref_cv.notify_all();
}

bool dying(btk_server *server) {
  std::lock_guard<std::mutex> guard(s_ref_lock);
  return server->dying;
}

void status_pass() {
  for (btk_server *server : hold_servers()) {
    int num = doorserver_load(server->base.controller_num);
    for (int i = 0; i < num && !dying(server); i++) {
      Controller *controller = server->base.controllers[i];
      if (controller == NULL) continue;
      int count = doorserver_load(controller->count);
      for (int d = 0; d < count && !dying(server); d++) {
        Door *door = controller->doors[d];
        if (door != NULL && !doorsvr_door_btk_get_status(door)) OS_LOG_I("!doorsvr_door_btk_get_status");
      }
    }
    release(server);
  }
}

void *status_thread(void *) {
  for (;;) {
    try {
      status_pass();
    } catch (...) {
      OS_LOG_I("status pass: exception");
    }
    os_sleep(kPollPeriodMs);
  }
  return NULL;
}

// The new rows of every started server, oldest first, at most one poll's
// worth (BTK_POLL_ROWS) a server a pass: a backlog of millions of rows
// (a site whose service was down for days) goes out pass by pass instead
// of being held whole. The rows are taken under the server's database lock
// and handed to the callback after it.
void event_pass() {
  for (btk_server *server : hold_servers()) {
    std::vector<databas_event *> rows;
    {
      std::lock_guard<std::mutex> guard(*server->db_lock);
      auto *fd = static_cast<db_fd *>(server->base.link);
      databas_event *row = NULL;
      while (fd != NULL && rows.size() < BTK_POLL_ROWS && check_databas_event(fd, &row)) rows.push_back(row);
    }
    for (databas_event *row : rows) {
      door_server_event event_msg;
      memset(&event_msg, 0, sizeof(event_msg));
      doorserver_copy_text(event_msg.ctrl_id, sizeof(event_msg.ctrl_id), row->id);
      event_msg.event = row->event;
      event_msg.idx = row->idx;
      event_msg.time = row->time;
      doorserver_emit(&server->base, &event_msg);
      databas_event_release_res(row);
    }
    release(server);
  }
}

void *event_thread(void *) {
  for (;;) {
    try {
      event_pass();
    } catch (...) {
      OS_LOG_I("event pass: exception");
    }
    os_sleep(kPollPeriodMs);
  }
  return NULL;
}

// ---- server operations --------------------------------------------------

int server_destroy(Server *server) {
  if (server == NULL) {
    OS_LOG_I("server == NULL");
    return 0;
  }
  btk_server *btk = as_btk(server);
  {
    std::lock_guard<std::mutex> guard(s_ref_lock);
    if (btk->dying) {
      OS_LOG_I("server is being destroyed");
      return 0;
    }
    btk->dying = true;
  }
  // Off the list by its address (ids need not be unique), so no new pass
  // takes it; then wait for the passes that hold it.
  doorserver_server_unlist(s_list_server, server);
  {
    std::unique_lock<std::mutex> guard(s_ref_lock);
    s_ref_cv.wait(guard, [btk] { return btk->refs == 0; });
  }
  if (server->link != NULL) {
    db_connect_release(static_cast<db_fd *>(server->link));
    server->link = NULL;
  }
  delete btk->db_lock;
  return doorserver_server_destroy(NULL, server);
}

char *server_get_resource(Server *server) {
  if (server == NULL) {
    OS_LOG_I("server == NULL");
    return NULL;
  }
  char *res = NULL;
  int size = 0;
  if (!soapsdk_get_resource(server->id, server->ip, &res, &size)) {
    OS_LOG_I("!soapsdk_get_resource");
    return NULL;
  }
  if (res == NULL) {
    OS_LOG_I("ret_val == NULL");
    return NULL;
  }
  return res;
}

int server_resource_release(char *res) {
  if (!soapsdk_resource_release(res)) {
    OS_LOG_I("!soapsdk_resource_release");
    return 0;
  }
  return 1;
}

int server_bind_on_event(Server *server, server_event_cb callback) {
  if (server == NULL) {
    OS_LOG_I("server == NULL");
    return 0;
  }
  if (callback == NULL) {
    OS_LOG_I("func == NULL");
    return 0;
  }
  return doorserver_bind_on_event(server, callback);
}

const char *text_of(json_object *obj, const char *key, const char *missing) {
  const char *text = json_object_get_field_string(obj, key);
  if (text == NULL) OS_LOG_COUNT_I("%s", missing);
  return text;
}

void load_doors(Controller *controller, json_object *jso_doors) {
  size_t n = json_object_array_length(jso_doors);
  for (size_t d = 0; d < n; d++) {
    json_object *jso_door = json_object_array_get_idx(jso_doors, d);
    if (jso_door == NULL) {
      OS_LOG_COUNT_I("jso_door == NULL");
      continue;
    }
    const char *description = text_of(jso_door, "description", "description == NULL");
    int door_no = json_object_get_field_int(jso_door, "door_no", -1);
    if (door_no == -1) {
      OS_LOG_COUNT_I("door_no == -1");
      continue;
    }
    const char *door_id = text_of(jso_door, "door_id", "door_id == NULL");
    if (door_id == NULL) continue;
    const char *name = text_of(jso_door, "name", "name == NULL");
    if (doorserver_add_door(controller, door_id, name, description, door_no, &s_door_func) == NULL)
      OS_LOG_COUNT_I("!doorsvr_btk_add_door");
  }
}

int server_load_devlist(Server *server, const char *text) {
  if (server == NULL || text == NULL) {
    OS_LOG_I("server == NULL || data == NULL");
    return 0;
  }
  json_object *jso = json_tokener_parse(text);
  if (jso == NULL) {
    OS_LOG_I("jso == NULL");
    return 0;
  }
  int result = 1;
  json_object *jso_devlist = NULL;
  json_object *jso_ctrls = NULL;
  if (!json_object_object_get_ex(jso, "devlist", &jso_devlist) || jso_devlist == NULL) {
    OS_LOG_I("is_error(jso_devlist)");
    result = 0;
  } else if (!json_object_object_get_ex(jso_devlist, "controllers", &jso_ctrls) || jso_ctrls == NULL) {
    OS_LOG_I("jso_root == NULL");
    result = 0;
  } else if (json_object_is_type(jso_ctrls, json_type_array)) {
    size_t n = json_object_array_length(jso_ctrls);
    for (size_t i = 0; i < n; i++) {
      json_object *jso_ctrl = json_object_array_get_idx(jso_ctrls, i);
      if (jso_ctrl == NULL) {
        OS_LOG_COUNT_I("jso_ctrls == NULL");
        continue;
      }
      const char *ctrl_id = text_of(jso_ctrl, "ctrl_id", "ctrl_id == NULL");
      if (ctrl_id == NULL) continue;
      const char *name = text_of(jso_ctrl, "name", "name == NULL");
      const char *sn = text_of(jso_ctrl, "sn", "sn == NULL");
      const char *ip = text_of(jso_ctrl, "ip", "ip == NULL");
      Controller *controller = doorserver_add_controller(server, ctrl_id, sn, ip, name, NULL, &s_controller_func);
      if (controller == NULL) {
        OS_LOG_COUNT_I("!doorsvr_btk_add_controller");
        continue;
      }
      doorserver_store(controller->status, 1);
      json_object *jso_doors = NULL;
      if (!json_object_object_get_ex(jso_ctrl, "doors", &jso_doors)) {
        // The list's own rule: a controller without doors ends the reading;
        // what was added stays.
        OS_LOG_I("jso_doors == NULL");
        result = 0;
        break;
      }
      if (json_object_is_type(jso_doors, json_type_array)) load_doors(controller, jso_doors);
    }
  }
  json_object_put(jso);
  return result;
}

int server_startup(Server *server) {
  if (server == NULL) {
    OS_LOG_I("server == NULL");
    return 0;
  }
  if (!db_startup(server->dsn, server->db_ip, server->db_port, server->database, server->db_user,
                  server->db_password)) {
    OS_LOG_I("!db_startup");
    return 0;
  }
  doorserver_store(server->started, 1);
  std::mutex &db_lock = *as_btk(server)->db_lock;
  // A second start-up keeps the connection it has, and with it the position
  // of the event poll. The connect itself runs without the lock, which the
  // event thread takes on its pass.
  {
    std::lock_guard<std::mutex> guard(db_lock);
    if (server->link != NULL) return 1;
  }
  db_fd *fd = db_create_connect(server->database, server->db_ip, server->dsn, server->db_user, server->db_password);
  if (fd == NULL) {
    OS_LOG_I("server_btk->db_fd == NULL");
    return 0;
  }
  std::lock_guard<std::mutex> guard(db_lock);
  if (server->link != NULL) {
    db_connect_release(fd);
    return 1;
  }
  server->link = fd;
  return 1;
}

// ---- door operations ----------------------------------------------------

int door_command(Door *door, int type) {
  Controller *c;
  Server *s;
  if (!doorserver_door_owner(door, &c, &s)) return 0;
  if (!soapsdk_control(s->ip, c->ctrl_id, door->door_no, type)) {
    OS_LOG_I("!soapsdk_control");
    return 0;
  }
  return 1;
}

int door_open(Door *door) {
  return door_command(door, BTK_DOOR_OPEN);
}
int door_close(Door *door) {
  return door_command(door, BTK_DOOR_CLOSE);
}
int door_keepopen(Door *door) {
  return door_command(door, BTK_DOOR_KEEPOPEN);
}

int doorsvr_door_btk_get_status(Door *door) {
  Controller *c;
  Server *s;
  if (!doorserver_door_owner(door, &c, &s)) return 0;
  int online = -1;
  int state = soapsdk_get_door_status(s->ip, c->ctrl_id, door->door_no, &online);
  doorserver_store(door->status, state == 1 ? 4 : state == 0 ? 5 : -1);
  doorserver_store(c->status, online);
  return 1;
}

}  // namespace

extern "C" {

ZOVBTK_API int init_lib(void) {
  std::lock_guard<std::mutex> guard(s_init_lock);
  if (s_list_server == nullptr) {
    s_list_server = adt_dlist_create(sizeof(Server *));
    if (s_list_server == nullptr) OS_LOG_F("!adt_dlist_create");
  }
  // A thread that could not start is tried again by the next call; one that
  // runs is never started twice.
  const struct {
    bool *started;
    os_thread_func fn;
  } threads[] = {{&s_status_started, status_thread}, {&s_events_started, event_thread}};
  for (const auto &t : threads) {
    if (*t.started) continue;
    os_thread_t thread = 0;
    if (!os_thread_create(&thread, 0, t.fn, NULL)) {
      OS_LOG_I("os_thread_create fail");
      return 0;
    }
    os_thread_detach(thread);
    *t.started = true;
  }
  return 1;
}

ZOVBTK_API Server *create_server(void) {
  auto *lock = new (std::nothrow) std::mutex;
  if (lock == NULL) {
    OS_LOG_F("server_btk == NULL");
    return NULL;
  }
  Server *server =
      doorserver_server_create(NULL, sizeof(btk_server), DOOR_SERVER_TYPE_BTK, &s_server_func, 0, "server_btk == NULL");
  if (server == NULL) {
    delete lock;
    return NULL;
  }
  as_btk(server)->db_lock = lock;
  if (s_list_server != nullptr) {
    adt_dlist_lock(s_list_server);
    adt_dlist_add(s_list_server, 0, &server);
    adt_dlist_unlock(s_list_server);
  }
  return server;
}

}  // extern "C"
