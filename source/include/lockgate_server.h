/*
 * lockgate_server - the object, operation table and records shared by the
 * lockgate module and the lockgate plugins (parking platforms).
 *
 * A plugin exports `init_lockgate_lib` (int, no arguments: 1 success, a
 * second call does nothing and gives 1) and `create_lockgate_server` (a new
 * zero-filled object with `used` 1, `func` set and entered in the plugin's
 * server list), and may export `start_lockgate_lib` (int, no arguments),
 * which the module calls once every configured object is made and logged
 * in. The module writes the configuration fields of an object
 * before `login` and never changes them afterwards; it calls every operation
 * through `func`, checking the table and the slot first. Operations return
 * 1 for success and 0 for failure.
 *
 * Character arrays hold zero-terminated texts; a text that fills its array
 * has no terminator, so configuration texts are limited to one byte less.
 */
#ifndef ZOV_LOCKGATE_SERVER_H
#define ZOV_LOCKGATE_SERVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;

#define LOCKGATE_PIC_MAX 5
#define LOCKGATE_PIC_KEY_LEN 64

/* Lockgate event codes of a gate record. */
#define LOCKGATE_EVENT_RECOGNISED 10228
#define LOCKGATE_EVENT_UNRECOGNISED 10229

/* Indexes of lockgate_server.record_enable. */
enum {
  LOCKGATE_ENTRY_RECORD = 0,     /* entry records */
  LOCKGATE_LEAVING_RECORD = 1,   /* exit records */
  LOCKGATE_ENTRY_LOCKGATE = 2,   /* entry recognitions */
  LOCKGATE_LEAVING_LOCKGATE = 3, /* exit recognitions */
  LOCKGATE_OPEN = 4              /* every record, and unrecognised plates */
};

/* Reply of the platform to one operation; zero-filled by the caller. */
typedef struct http_code {
  int32_t status; /* not written by the plugin */
  char code[64];  /* the platform's `code` text */
  char msg[64];   /* the platform's `msg` text when it refused */
} http_code;

/* One gate record; owned by the plugin and valid only during a callback. */
typedef struct vh_info {
  char *jso_buf;                                        /* the record as a UTF-8 JSON text */
  int32_t jso_len;                                      /* without the terminator */
  char *pic_data[LOCKGATE_PIC_MAX];                     /* Base64 text (URL-safe alphabet) */
  int32_t pic_len[LOCKGATE_PIC_MAX];                    /* buffer size: raw * 4 / 3 + 12 */
  char pic_key[LOCKGATE_PIC_MAX][LOCKGATE_PIC_KEY_LEN]; /* GUID texts named in jso_buf */
  int32_t pic_num;                                      /* valid entries */
  int32_t reserved;
  int32_t idx;
  int32_t event; /* LOCKGATE_EVENT_* */
  int64_t time;  /* seconds since 1970 */
} vh_info;

typedef struct lockgate_server lockgate_server;
typedef struct lockgate_server_func lockgate_server_func;

/* The module's result: 0 success, -1 failure. A record's text the
 * data-info callback answers -1 for (its message queue did not keep it now)
 * is handed to it again, with the same pictures and keys, after a pause,
 * until it answers 0; the records after it wait. A record no queue will
 * ever keep (a site without one) is answered 0. The event callback's result
 * is ignored.
 * The data-info callback is also asked, before the plugin acknowledges a
 * record to its platform, whether the module would keep it: `jso_buf` NULL
 * and `jso_len` the bytes of the pushed bodies whose records are still to
 * come (this one's included); 0 when it would, -1 when its message queue
 * refuses them now, and the plugin then answers the platform with an error
 * so that it sends the record again. The question comes on the plugin's
 * listener thread, and the object may not be destroyed while answering it.
 * It comes again on the record thread, for one record's body, before the
 * record is handed over; while the answer is -1 the record waits. */
typedef int (*lockgate_event_cb)(lockgate_server *server, vh_info *info);

struct lockgate_server_func {
  int (*bind_on_event)(lockgate_server *server, lockgate_event_cb cb);
  int (*login)(lockgate_server *server);
  int (*destroy)(lockgate_server *server);
  int (*logout)(lockgate_server *server);
  /* park_id may be NULL. 1 when the platform accepted the command. */
  int (*control_lockgate)(lockgate_server *server, const char *park_id, const char *device_id, int open_model,
                          http_code *code);
  int (*bind_data_info)(lockgate_server *server, lockgate_event_cb cb);
  /* Adds the platform's `devices` array to obj. */
  int (*get_devlist)(lockgate_server *server, struct json_object *obj, http_code *code);
  /* Adds server_id, guid, device_status, device_type, deviceio_type to obj. */
  int (*get_dev_state)(lockgate_server *server, const char *guid, struct json_object *obj, http_code *code);
};

struct lockgate_server {
  lockgate_server_func *func;
  int32_t used;
  char id[60];
  char ip[16];
  uint16_t port;
  char user[60];
  char password[60];
  lockgate_event_cb event_func;
  lockgate_event_cb data_info_func;
  int32_t save_file_enable;
  int32_t record_enable[5];
  int32_t is_rabbitmq;
  int32_t is_broadcast;
  char rpcip[16];
  uint16_t rpcport;
  int32_t login_state;
  /* the plugin's own room may follow; the module never touches it */
};

#ifdef __cplusplus
}
#define LOCKGATE_STATIC_ASSERT static_assert
#else
#define LOCKGATE_STATIC_ASSERT _Static_assert
#endif

LOCKGATE_STATIC_ASSERT(sizeof(http_code) == 132, "http_code layout is shared");
LOCKGATE_STATIC_ASSERT(sizeof(lockgate_server_func) == 8 * sizeof(void *), "eight operations");
#if UINTPTR_MAX == 0xffffffffffffffffu
LOCKGATE_STATIC_ASSERT(sizeof(vh_info) == 424, "vh_info layout is shared");
LOCKGATE_STATIC_ASSERT(offsetof(vh_info, pic_key) == 76, "vh_info layout is shared");
LOCKGATE_STATIC_ASSERT(offsetof(vh_info, time) == 416, "vh_info layout is shared");
LOCKGATE_STATIC_ASSERT(offsetof(lockgate_server, port) == 88, "lockgate_server layout is shared");
LOCKGATE_STATIC_ASSERT(offsetof(lockgate_server, event_func) == 216, "lockgate_server layout is shared");
LOCKGATE_STATIC_ASSERT(offsetof(lockgate_server, rpcport) == 280, "lockgate_server layout is shared");
LOCKGATE_STATIC_ASSERT(sizeof(lockgate_server) == 288, "lockgate_server layout is shared");
#endif

#endif
