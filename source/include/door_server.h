/*
 * door_server.h - the records shared between a door-server plugin and the
 * door-server loader that lies outside this service.
 *
 * A plugin library exports two entry points, `init_lib` (called once, before
 * the first server is made) and `create_server` (a new zero-filled `Server`
 * with `type`, `func` and `started` set). The loader writes the configuration
 * fields of the server directly, then calls, through `func`: bind_on_event,
 * startup, get_resource / load_devlist / resource_release, door operations
 * through each door's table, and destroy at the end.
 *
 * Both sides lay the records out identically; the sizes below are pinned.
 * Character arrays hold zero-terminated texts. A table slot that a plugin
 * does not offer is NULL and must be checked before a call. Operations return
 * nonzero for success unless a slot says otherwise.
 *
 * Arrays of controllers, doors and readers carry no lock: an entry is fully
 * written before its count covers it, so a thread that walks an array up to
 * the count (read once) sees only complete objects. `status` fields are
 * aligned 32-bit values written by plugin threads and read without a lock.
 */
#ifndef DOOR_SERVER_H
#define DOOR_SERVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DOOR_SERVER_ID_LEN 60
#define DOOR_SERVER_IP_LEN 16
#define DOOR_SERVER_MAX_CONTROLLERS 1024
#define DOOR_SERVER_MAX_DOORS 1024
#define DOOR_SERVER_MAX_READERS 1024

/* Values of Server.type. */
enum { DOOR_SERVER_TYPE_BTK = 1, DOOR_SERVER_TYPE_DS = 2, DOOR_SERVER_TYPE_WG = 4 };

typedef struct Server Server;
typedef struct Controller Controller;
typedef struct Door Door;
/* Opaque heap block owned by its door; the door's destroy frees it. */
typedef void Reader;

typedef struct door_server_event {
  char ctrl_id[DOOR_SERVER_ID_LEN]; /* controller that reported */
  int event;                        /* door event code (10044 card swipe, 10043 alarm, ...) */
  int idx;                          /* the door's door_no, -1 when the door is unknown */
  int type;                         /* 0 */
  int reserved;                     /* 0 */
  int time;                         /* seconds since 1970 */
  char door_text[DOOR_SERVER_ID_LEN];
  char card_no[DOOR_SERVER_ID_LEN];
  const char *param_ex; /* UTF-8 extra data valid during the call, or NULL */
} door_server_event;

/* The one argument is the event record, valid only during the call. Called
 * on plugin threads; it must return promptly and must not destroy the server
 * that reports. The result is ignored. */
typedef int (*server_event_cb)(door_server_event *event_msg);

typedef struct server_func {
  int (*destroy)(Server *server);
  int (*get_controller_num)(Server *server); /* -1 for NULL */
  Controller *(*get_controller)(Server *server, int index);
  /* A new UTF-8 device-list text or NULL; give it back with resource_release. */
  char *(*get_resource)(Server *server);
  int (*load_devlist)(Server *server, const char *devlist_json);
  int (*bind_on_event)(Server *server, server_event_cb callback);
  int (*startup)(Server *server);
  int (*resource_release)(char *res);
} server_func;

typedef struct controller_func {
  int (*destroy)(Controller *controller);
  void *reserved[4];
  int (*get_status)(Controller *controller);
} controller_func;

typedef struct door_func {
  int (*destroy)(Door *door);
  void *reserved[2];
  int (*door_open)(Door *door);
  int (*door_close)(Door *door);
  int (*door_keepopen)(Door *door);
  int (*get_status)(Door *door);
} door_func;

struct Server {
  const server_func *func;
  char id[DOOR_SERVER_ID_LEN];
  int type;
  char ip[DOOR_SERVER_IP_LEN];
  uint16_t port;
  int status;
  Controller *controllers[DOOR_SERVER_MAX_CONTROLLERS];
  int controller_num;
  server_event_cb callback;
  char dsn[DOOR_SERVER_ID_LEN];
  char db_ip[DOOR_SERVER_IP_LEN];
  char database[DOOR_SERVER_ID_LEN];
  char db_user[DOOR_SERVER_ID_LEN];
  char db_password[DOOR_SERVER_ID_LEN];
  uint16_t db_port;
  char reserved[DOOR_SERVER_ID_LEN];
  char user[DOOR_SERVER_ID_LEN];
  char password[DOOR_SERVER_ID_LEN];
  int started;
  intptr_t handle;
  void *link;
  /* A plugin's own state may follow; the loader never touches it. */
};

struct Controller {
  const controller_func *func;
  char ctrl_id[DOOR_SERVER_ID_LEN];
  char sn[DOOR_SERVER_ID_LEN];
  char ip[DOOR_SERVER_IP_LEN];
  char name[256];
  char type[516];
  Server *server;
  Door *doors[DOOR_SERVER_MAX_DOORS];
  int count;
  int status;
};

struct Door {
  const door_func *func;
  char door_id[DOOR_SERVER_ID_LEN];
  char name[256];
  char description[512];
  int door_no;
  Controller *controller;
  Reader *readers[DOOR_SERVER_MAX_READERS];
  int reader_num;
  int status;
};

/* Entry points looked up by name in a plugin library. */
typedef int (*door_server_init_lib_fn)(void);
typedef Server *(*door_server_create_server_fn)(void);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus)
#define DOOR_SERVER_ASSERT static_assert
#else
#define DOOR_SERVER_ASSERT _Static_assert
#endif

#if UINTPTR_MAX == 0xffffffffffffffffu
DOOR_SERVER_ASSERT(sizeof(door_server_event) == 208, "door_server_event layout");
DOOR_SERVER_ASSERT(offsetof(door_server_event, param_ex) == 200, "door_server_event layout");
DOOR_SERVER_ASSERT(sizeof(server_func) == 8 * sizeof(void *), "server_func slots");
DOOR_SERVER_ASSERT(sizeof(controller_func) == 6 * sizeof(void *), "controller_func slots");
DOOR_SERVER_ASSERT(sizeof(door_func) == 7 * sizeof(void *), "door_func slots");
DOOR_SERVER_ASSERT(offsetof(Server, port) == 88, "Server layout");
DOOR_SERVER_ASSERT(offsetof(Server, controllers) == 96, "Server layout");
DOOR_SERVER_ASSERT(offsetof(Server, callback) == 8296, "Server layout");
DOOR_SERVER_ASSERT(offsetof(Server, user) == 8622, "Server layout");
DOOR_SERVER_ASSERT(offsetof(Server, started) == 8744, "Server layout");
DOOR_SERVER_ASSERT(sizeof(Server) == 8768, "Server layout");
DOOR_SERVER_ASSERT(offsetof(Controller, server) == 920, "Controller layout");
DOOR_SERVER_ASSERT(sizeof(Controller) == 9128, "Controller layout");
DOOR_SERVER_ASSERT(offsetof(Door, controller) == 840, "Door layout");
DOOR_SERVER_ASSERT(sizeof(Door) == 9048, "Door layout");
#endif

#endif
