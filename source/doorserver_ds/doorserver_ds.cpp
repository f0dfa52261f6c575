// The DS door server: entry points, the operation tables, start-up, and
// status reports turned into states and door-server events.
#include <string.h>
#include <strings.h>
#include <time.h>

#include <mutex>

#include "doorserver_common.h"
#include "ds_internal.h"
#include "zovos.h"

namespace {

// Fills the door server's operation tables and connects them to the shared doorserver_* helpers,
// the database calls and the UDP link. init_lib has to run before create_server, because the
// server list it makes is handed to each new server. Start-up connects the database, then opens
// the link with the server's own address as its key. From then on reports reach on_status on the
// link's receive thread, which updates the states that load_devlist's objects hold and emits
// events. Door commands use the same key to find the link they are sent from. Destroying a server
// undoes this, ending the receive thread before the server is freed.
const uint32_t kNoCard = 0xFFFFFF;

adt_dlist_t *s_list_server = nullptr;
// Keeps two first calls of init_lib from each creating a list.
std::mutex s_init_lock;
// A zovsql handle serves one query at a time; get_resource may come from
// several loader threads.
std::mutex s_db_lock;

int server_destroy(Server *server);
char *server_get_resource(Server *server);
int server_load_devlist(Server *server, const char *text);
int server_startup(Server *server);
int controller_get_status(Controller *controller);
int door_open(Door *door);
int door_close(Door *door);
int door_keepopen(Door *door);
int door_get_status(Door *door);

// Filled by position, so the entries must stay in the order in which server_func declares its
// members.
const server_func s_server_func = {
    server_destroy,      doorserver_get_controller_num, doorserver_get_controller,
    server_get_resource, server_load_devlist,           doorserver_bind_on_event,
    server_startup,      doorserver_resource_release,
};
const controller_func s_controller_func = {
    doorserver_controller_destroy, {NULL, NULL, NULL, NULL}, controller_get_status};
const door_func s_door_func = {doorserver_door_destroy, {NULL, NULL},   door_open, door_close,
                               door_keepopen,           door_get_status};

// ---- events -------------------------------------------------------------

int card_event_code(int event_no) {
  // 0 means that nothing is sent. Numbers 6, 7 and 8 are known and deliberately silent, whereas an
  // unknown number is logged as well.
  switch (event_no) {
    case 0:
      return 10044;
    case 1:
    case 2:
    case 5:
      return 10046;
    case 3:
    case 10:
      return 10048;
    case 4:
      return 10047;
    case 9:
    case 11:
    case 12:
      return 10041;
    case 6:
    case 7:
    case 8:
      return 0;
    default:
      OS_LOG_COUNT_I("unknown event_no : %d", event_no);
      return 0;
  }
}

int alarm_event_code(int alarm) {
  // Uses the same convention as card_event_code: 0 sends nothing. Code 10048 can come from either
  // table, from alarm 136 or from card events 3 and 10.
  switch (alarm) {
    case 131:
      return 10040;
    case 132:
      return 10042;
    case 134:
      return 10043;
    case 136:
      return 10048;
    case 137:
      return 10049;
    case 128:
    case 129:
    case 130:
    case 133:
    case 135:
      return 0;
    default:
      OS_LOG_COUNT_I("unknown alarm : %d", alarm);
      return 0;
  }
}

void send_event(Door *door, int event) {
  Controller *controller = door->controller;
  if (controller == NULL) {
    OS_LOG_I("controller == NULL");
    return;
  }
  Server *server = controller->server;
  if (server == NULL) {
    OS_LOG_I("server == NULL");
    return;
  }
  door_server_event event_msg;
  // Zeroed first, so that any member not set below goes out as 0.
  memset(&event_msg, 0, sizeof(event_msg));
  doorserver_copy_text(event_msg.ctrl_id, sizeof(event_msg.ctrl_id), controller->ctrl_id);
  event_msg.event = event;
  event_msg.idx = door->door_no;
  // The time is this machine's clock when the event is built; the parsed report carries none.
  event_msg.time = (int)time(NULL);
  doorserver_copy_text(event_msg.door_text, sizeof(event_msg.door_text), door->door_id);
  doorserver_emit(server, &event_msg);
}

// The door with that number on the controller. Doors are matched by number
// alone: a controller listing only doors 2 and 3 still has door 3.
Door *find_door(Controller *controller, int door_no) {
  int count = doorserver_load(controller->count);
  for (int i = 0; i < count; i++) {
    Door *door = controller->doors[i];
    if (door != NULL && door->door_no == door_no) return door;
  }
  return NULL;
}

// The controller that a report's number names. The database keeps the
// number as hexadecimal text, with or without leading zeros and in either
// case, so numbers are compared; a text that is no number is compared as
// text.
Controller *find_controller(Server *server, const char *mac) {
  uint32_t want = 0;
  bool numeric = ds_parse_controller_no(mac, &want);
  int num = doorserver_load(server->controller_num);
  for (int i = 0; i < num; i++) {
    Controller *controller = server->controllers[i];
    if (controller == NULL) continue;
    uint32_t have;
    // Example: a report's "a1b2c" finds a stored "0A1B2C", since both parse to 0xA1B2C. When both
    // parse but differ, the text is not compared; strcasecmp decides only if one of them is no
    // number of at most 24 bits.
    if (numeric && ds_parse_controller_no(controller->sn, &have)) {
      if (have == want) return controller;
    } else if (strcasecmp(controller->sn, mac) == 0) {
      return controller;
    }
  }
  return NULL;
}

// Runs on the link's receive thread, one report at a time. Reports can arrive before
// netsdk_event_request has returned, so nothing here may rely on server->link being set.
void on_status(udplink_ds *link, door_serverev *ev, intptr_t user) {
  (void)link;
  Server *server = reinterpret_cast<Server *>(user);
  if (server == NULL) return;
  Controller *controller = find_controller(server, ev->mac);
  if (controller == NULL) {
    OS_LOG_COUNT_I("controller == NULL: a report of controller %s, which the list does not hold", ev->mac);
    return;
  }
  doorserver_store(controller->status, ev->s[0]);
  Door *doors[4];
  // States of all four doors are stored before the first event goes out, so a handler that looks
  // at another door during an event sees this same report's state.
  for (int n = 0; n < 4; n++) {
    doors[n] = find_door(controller, n);
    // Bit n of s[2] gives the 2 and bit n of s[1] the 1, so the state is 0 to 3. With s[1] = 0x05
    // and s[2] = 0x04, door 0 gets 1, door 1 gets 0 and door 2 gets 3.
    if (doors[n] != NULL) doorserver_store(doors[n]->status, 2 * ((ev->s[2] >> n) & 1) + ((ev->s[1] >> n) & 1));
  }
  for (int n = 0; n < 4; n++) {
    if (doors[n] == NULL) continue;
    // One report can yield two events for a door, the card event first and then the alarm. The
    // alarm is looked at even when there is no card.
    if ((uint32_t)ev->card_no[n] != kNoCard) {
      int code = card_event_code(ev->event_no[n]);
      if (code != 0) send_event(doors[n], code);
    }
    int code = alarm_event_code(ev->alarm[n]);
    if (code != 0) send_event(doors[n], code);
  }
}

// ---- server operations --------------------------------------------------

int server_destroy(Server *server) {
  if (server == NULL) {
    OS_LOG_I("server == NULL");
    return 0;
  }
  // Off the list first, then the link (its receive thread carries the
  // server), then the database, then the objects.
  doorserver_server_unlist(s_list_server, server);
  if (server->link != NULL) {
    // The key must be the same server address that start-up gave. The call returns only when
    // on_status can no longer run for this server.
    netsdk_event_release(reinterpret_cast<intptr_t>(server));
    server->link = NULL;
  }
  {
    std::lock_guard<std::mutex> guard(s_db_lock);
    if (server->handle != 0) {
      db_connect_release(reinterpret_cast<sqlserver_t *>(server->handle));
      server->handle = 0;
    }
  }
  return doorserver_server_destroy(NULL, server);
}

char *server_get_resource(Server *server) {
  if (server == NULL) {
    OS_LOG_I("server == NULL");
    return NULL;
  }
  char *res = NULL;
  int size = 0;
  std::lock_guard<std::mutex> guard(s_db_lock);
  // The text now belongs to the caller, who gives it back with db_resource_release.
  if (!db_get_resource(server->id, reinterpret_cast<sqlserver_t *>(server->handle), &res, &size)) {
    OS_LOG_I("!db_get_resource");
    return NULL;
  }
  return res;
}

int server_load_devlist(Server *server, const char *text) {
  return doorserver_load_devlist(server, text, DOORSERVER_RULES_DS, &s_controller_func, &s_door_func);
}

bool startup_db_database(Server *server) {
  if (!db_startup(server->database, server->db_ip, server->db_port, server->dsn, server->db_user,
                  server->db_password)) {
    OS_LOG_I("db_startup(dsn, ip, db, user, password)");
    return false;
  }
  // Connecting happens before the lock is taken, so queries on the old handle can go on meanwhile.
  // If it fails, the old handle stays in place.
  sqlserver_t *db = db_create_connect(server->dsn, server->db_user, server->db_password);
  if (db == NULL) {
    OS_LOG_I("server_ds->db == NULL");
    return false;
  }
  std::lock_guard<std::mutex> guard(s_db_lock);
  // A second start-up replaces the connection rather than leaking it.
  if (server->handle != 0) db_connect_release(reinterpret_cast<sqlserver_t *>(server->handle));
  server->handle = reinterpret_cast<intptr_t>(db);
  return true;
}

int server_startup(Server *server) {
  if (server == NULL) {
    OS_LOG_I("server == NULL");
    return 0;
  }
  if (!startup_db_database(server)) {
    OS_LOG_I("!startup_db_database(Server* server)");
    return 0;
  }
  // Creates the list of links, without which netsdk_event_request returns NULL. A failure from
  // here on leaves the database connected, and a retry replaces that connection.
  if (!netsdk_startup()) {
    OS_LOG_I("!netsdk_startup");
    return 0;
  }
  // One link per server: a second start-up keeps the link it has.
  if (server->link == NULL) {
    server->link = netsdk_event_request(server->ip, on_status, reinterpret_cast<intptr_t>(server));
    if (server->link == NULL) {
      OS_LOG_I("server_ds->udplink_ds == NULL");
      return 0;
    }
  }
  return 1;
}

// ---- controller and door operations -------------------------------------

int controller_get_status(Controller *controller) {
  if (controller == NULL) {
    OS_LOG_I("controller == NULL");
    return 0;
  }
  // The first status byte of the latest report. A reported 0 looks the same as the 0 returned for
  // NULL.
  return doorserver_load(controller->status);
}

int door_open(Door *door) {
  Controller *c;
  Server *s;
  if (!doorserver_door_owner(door, &c, &s)) return 0;
  // The server's address picks the link to send from. 1 means the datagram went out whole, not
  // that the door opened, as no answer is awaited. Door numbers outside 0..3 are refused by the
  // call.
  if (!netsdk_door_open(c->ip, c->sn, door->door_no, reinterpret_cast<intptr_t>(s))) {
    OS_LOG_I("!netsdk_door_open");
    return 0;
  }
  return 1;
}

int door_close(Door *door) {
  Controller *c;
  Server *s;
  if (!doorserver_door_owner(door, &c, &s)) return 0;
  // Sends two datagrams, close and then back to automatic. On 0 the first may already have gone
  // out.
  if (!netsdk_door_close(c->ip, c->sn, door->door_no, reinterpret_cast<intptr_t>(s))) {
    OS_LOG_I("!netsdk_door_close");
    return 0;
  }
  return 1;
}

int door_keepopen(Door *door) {
  Controller *c;
  Server *s;
  if (!doorserver_door_owner(door, &c, &s)) return 0;
  // Sends the door-mode command, unlike door_open, which has a shorter command of its own.
  if (!netsdk_door_keepopen(c->ip, c->sn, door->door_no, reinterpret_cast<intptr_t>(s))) {
    OS_LOG_I("!netsdk_door_keepopen");
    return 0;
  }
  return 1;
}

int door_get_status(Door *door) {
  if (door == NULL) {
    OS_LOG_I("door == NULL");
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

ZOVDS_API int init_lib(void) {
  std::lock_guard<std::mutex> guard(s_init_lock);
  if (s_list_server == nullptr) {
    s_list_server = adt_dlist_create(sizeof(Server *));
    if (s_list_server == nullptr) OS_LOG_F("!adt_dlist_create");
  }
  return 1;
}

ZOVDS_API Server *create_server(void) {
  // The list must already exist, so init_lib comes first.
  return doorserver_server_create(s_list_server, sizeof(Server), DOOR_SERVER_TYPE_DS, &s_server_func, 0,
                                  "server_ds == NULL");
}

}  // extern "C"
