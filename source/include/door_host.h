/*
 * door_host - the contract between the door module and a door host plugin.
 *
 * A plugin library exports `init_lib` (once per process; a second call does
 * nothing and returns 1) and `create_host` (a new zero-filled host, or NULL
 * when the plugin takes no further host). The module writes the
 * configuration fields of a host directly, performs every operation through
 * `func` (checking each slot: an operation the plugin does not offer is
 * NULL) and frees the host through its `destroy` slot. Operations return
 * nonzero for success.
 *
 * Both libraries are built separately and share this memory, so the layout
 * below is fixed: integers are 32 bits, texts are zero-terminated in the
 * national code page. The module never touches a byte beyond `local_port`;
 * the plugin's private state follows it.
 *
 * The plugin updates `online` and the door states from its own threads;
 * the module reads each of them as one aligned 32-bit value without a lock
 * (an atomic access, such as std::atomic_ref, in C++).
 * Events reach the module on a plugin thread, never on the thread of a
 * module call; the record is valid only during the call.
 */
#ifndef DOOR_HOST_H
#define DOOR_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define DOOR_HOST_STATIC_ASSERT static_assert
#else
#define DOOR_HOST_STATIC_ASSERT _Static_assert
#endif

enum {
  DOOR_HOST_ID_LEN = 60,
  DOOR_HOST_IP_LEN = 16,
  DOOR_HOST_TEXT_LEN = 60,
  DOOR_HOST_MAX_DOORS = 32,
};

/* Door event codes carried in door_event.event; -1 marks a record kind the
 * plugin does not know. */
enum door_event_code {
  DOOR_EVENT_UNKNOWN = -1,
  DOOR_EVENT_ALARM = 10043,
  DOOR_EVENT_SWIPE_CARD = 10044,
};

/* door_host.pro_type */
enum { DOOR_HOST_PRO_TCP = 0, DOOR_HOST_PRO_UDP = 1 };

typedef struct door_state {
  int32_t door_no;     /* 0-based, fixed at creation */
  int32_t door_status; /* 1 open, 0 closed, -1 unknown */
  int32_t lock_status; /* 1 locked, 0 unlocked, -1 unknown */
  int32_t status;      /* combined state (door_host_combined_status), -1 unknown */
  int32_t cmd_result;  /* plugin's own: -1 waiting, command byte done, 0xFF refused */
} door_state;

typedef struct door_event {
  char id[DOOR_HOST_ID_LEN];        /* the host's id */
  int32_t event;                    /* enum door_event_code */
  int32_t idx;                      /* 0-based door number */
  int32_t type;                     /* 0 */
  int32_t reserved;                 /* 0 */
  int32_t time;                     /* seconds since 1970 */
  char card_no[DOOR_HOST_TEXT_LEN]; /* decimal text; empty for alarms */
  int32_t control_direction;
} door_event;

/* The module's event callback: exactly one argument. 0: the event could not
 * be kept (its text reached neither the spool nor the broker), so the plugin
 * leaves the record with the device to be sent again; any other value: the
 * event was handled (also when it was refused as unusable). */
typedef int (*door_deal_event_func)(door_event *ev);

typedef struct door_host door_host;

typedef struct door_host_func {
  int (*bind_on_event)(door_host *host, door_deal_event_func cb);
  int (*login)(door_host *host);
  int (*logout)(door_host *host);
  int (*door_open)(door_host *host, int door_no, int time);
  int (*door_close)(door_host *host, int door_no);
  int (*door_stop)(door_host *host, int door_no);
  int (*door_keepopen)(door_host *host, int door_no);
  int (*door_lock)(door_host *host, int door_no);
  int (*door_unlock)(door_host *host, int door_no);
  int (*get_status)(door_host *host);
  int (*destroy)(door_host *host);
  int (*bind_on_event_ex)(door_host *host, door_deal_event_func cb);
} door_host_func;

struct door_host {
  door_host_func *func;                 /* plugin: one table for all its hosts */
  door_deal_event_func deal_event_func; /* plugin, through bind_on_event */
  int32_t reserved;
  int32_t type;                          /* plugin presets, module overwrites */
  char id[DOOR_HOST_ID_LEN];             /* module */
  char ip[DOOR_HOST_IP_LEN];             /* module */
  char mac[DOOR_HOST_TEXT_LEN];          /* module, may stay empty */
  char user[DOOR_HOST_TEXT_LEN];         /* module */
  char password[DOOR_HOST_TEXT_LEN];     /* module */
  int32_t port;                          /* module: 1..65535 */
  int32_t online;                        /* plugin; module writes 0 once after login */
  int32_t login_count;                   /* plugin: paces its login thread */
  int32_t door_num;                      /* plugin: doors 0 .. door_num - 1 in use */
  door_state doors[DOOR_HOST_MAX_DOORS]; /* plugin */
  int32_t is_broadcast;                  /* module */
  int32_t is_rabbitmq;                   /* module */
  int32_t pro_type;                      /* module: DOOR_HOST_PRO_TCP / _UDP */
  char local_ip[DOOR_HOST_IP_LEN];       /* module: local address for UDP */
  int32_t local_port;                    /* module: local UDP port, -1 none */
};

typedef int (*door_init_lib_func)(void);
typedef door_host *(*door_create_host_func)(void);

/* The combined door state from a door state and a lock state. */
static inline int32_t door_host_combined_status(int32_t door_status, int32_t lock_status) {
  if (door_status == 1) return lock_status == 1 ? 3 : lock_status == 0 ? 2 : 7;
  if (door_status == 0) return lock_status == 1 ? 1 : lock_status == 0 ? 0 : 6;
  return lock_status == 1 ? 4 : lock_status == 0 ? 5 : -1;
}

DOOR_HOST_STATIC_ASSERT(sizeof(door_state) == 20, "door_state layout");
DOOR_HOST_STATIC_ASSERT(sizeof(door_event) == 144, "door_event layout");
DOOR_HOST_STATIC_ASSERT(offsetof(door_event, time) == 76, "door_event layout");
DOOR_HOST_STATIC_ASSERT(offsetof(door_event, card_no) == 80, "door_event layout");
DOOR_HOST_STATIC_ASSERT(sizeof(door_host_func) == 12 * sizeof(void *), "door_host_func layout");
DOOR_HOST_STATIC_ASSERT(offsetof(door_host, id) == 2 * sizeof(void *) + 8, "door_host layout");
DOOR_HOST_STATIC_ASSERT(offsetof(door_host, port) == 2 * sizeof(void *) + 264, "door_host layout");
DOOR_HOST_STATIC_ASSERT(offsetof(door_host, doors) == 2 * sizeof(void *) + 280, "door_host layout");
DOOR_HOST_STATIC_ASSERT(offsetof(door_host, local_port) == 2 * sizeof(void *) + 948, "door_host layout");
DOOR_HOST_STATIC_ASSERT(sizeof(door_host) == 2 * sizeof(void *) + 952, "door_host layout");

#ifdef __cplusplus
}
#endif

#undef DOOR_HOST_STATIC_ASSERT

#endif
