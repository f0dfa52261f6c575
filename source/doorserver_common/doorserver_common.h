/*
 * doorserver_common - what the door-server plugins share: making and
 * freeing servers, controllers and doors, the shared table operations,
 * reading a device list by the DS or WG rules, building a device-list text,
 * and sending events.
 *
 * Objects are heap blocks from calloc, freed with free. Every failure is
 * logged; failed allocations end the process through the fatal log. No
 * function here holds a lock while it calls back into a plugin or loader.
 */
#ifndef DOORSERVER_COMMON_H
#define DOORSERVER_COMMON_H

#include <stddef.h>

#include "door_server.h"
#include "zovos.h"

#ifdef __cplusplus
#include <atomic>
#endif

struct json_object;

#if defined(__GNUC__)
#define DOORSERVER_API __attribute__((visibility("default")))
#else
#define DOORSERVER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- servers ----------------------------------------------------------- */

/* A zero-filled block of `size` bytes (at least sizeof(Server)) with type,
 * func and started set, appended to `list` (a list of pointers) under its
 * lock. `what` is the fatal log text when the block cannot be allocated. */
DOORSERVER_API Server *doorserver_server_create(adt_dlist_t *list, size_t size, int type, const server_func *func,
                                                int started, const char *what);
/* Takes the server off `list`; 1 when it was there. */
DOORSERVER_API int doorserver_server_unlist(adt_dlist_t *list, Server *server);
/* Takes the server off `list` (when given), destroys its controllers and
 * frees it. A plugin stops everything that still uses the server first.
 * 1; 0 for NULL. */
DOORSERVER_API int doorserver_server_destroy(adt_dlist_t *list, Server *server);

/* ---- shared table operations ------------------------------------------- */

/* controller_num; -1 for NULL. */
DOORSERVER_API int doorserver_get_controller_num(Server *server);
/* The controller at 0 <= index < controller_num, else NULL. */
DOORSERVER_API Controller *doorserver_get_controller(Server *server, int index);
/* Stores (or replaces) the event callback. 0 when either is NULL. */
DOORSERVER_API int doorserver_bind_on_event(Server *server, server_event_cb callback);
/* Frees a text made by doorserver_devlist_finish. 0 for NULL. */
DOORSERVER_API int doorserver_resource_release(char *res);
/* Destroys the controller's doors and frees it. 0 for NULL. */
DOORSERVER_API int doorserver_controller_destroy(Controller *controller);
/* Frees the door's readers and the door. 0 for NULL. */
DOORSERVER_API int doorserver_door_destroy(Door *door);

/* ---- adding objects ---------------------------------------------------- */

/* Texts are cut to their field's width less the terminator (never inside a
 * UTF-8 sequence); NULL texts other than ctrl_id/door_id stay empty. The id
 * is never cut: refused (NULL, logged) when it does not fit its field
 * (59 bytes), as without owner or id, or when the owner already holds 1024
 * entries.
 * The entry is complete before the owner's count covers it. */
DOORSERVER_API Controller *doorserver_add_controller(Server *server, const char *ctrl_id, const char *sn,
                                                     const char *ip, const char *name, const char *type,
                                                     const controller_func *func);
DOORSERVER_API Door *doorserver_add_door(Controller *controller, const char *door_id, const char *name,
                                         const char *description, int door_no, const door_func *func);

/* A key read from a database column in the national code page, converted
 * to UTF-8 whole into out (out_size bytes with the terminator). raw_len is
 * the length read into a buffer of read_size bytes; a value that filled it
 * may have been cut by the read. The UTF-8 length, or -1 when the key does
 * not fit whole (the caller leaves its row out: a cut key would name
 * another controller or door). */
DOORSERVER_API int doorserver_key_to_utf8(const char *raw, int raw_len, int read_size, char *out, int out_size);

/* ---- device lists ------------------------------------------------------ */

enum {
  /* ctrl_id, ip, name, sn and type required; doors need door_id, name, door_no. */
  DOORSERVER_RULES_DS = 1,
  /* ctrl_id required; doors need door_id and door_no, and take door_id as
   * their name. */
  DOORSERVER_RULES_WG = 2,
};

/* Reads a device-list text and adds its controllers and doors (appending to
 * what the server holds). Entries that break the rules are logged and passed
 * over. 1 when the text was walked; 0 when it is not a device list. The
 * tables go into the new objects' func (NULL for none). */
DOORSERVER_API int doorserver_load_devlist(Server *server, const char *text, int rules, const controller_func *cfunc,
                                           const door_func *dfunc);

/* A new device-list root: {"devlist": {"server_id": id, "controllers": []}},
 * or with id_beside_devlist {"devlist": {"controllers": []}, "server_id": id}.
 * *controllers receives the array (owned by the root). */
DOORSERVER_API struct json_object *doorserver_devlist_new(const char *server_id, int id_beside_devlist,
                                                          struct json_object **controllers);
/* json-c's text of the root in a new heap block (give it back with
 * doorserver_resource_release); releases the root. NULL on failure. */
DOORSERVER_API char *doorserver_devlist_finish(struct json_object *root);

/* The controller and server a door belongs to; 0, with the missing one
 * logged, when the door, its controller or their server is missing. */
DOORSERVER_API int doorserver_door_owner(Door *door, Controller **controller, Server **server);

/* ---- events ------------------------------------------------------------ */

/* Calls the server's bound callback with the record; 0 when none is bound. */
DOORSERVER_API int doorserver_emit(Server *server, door_server_event *event_msg);
/* As doorserver_emit, telling what the receiver did with the record: 1 when
 * its callback took it (returned nonzero), 0 when the callback refused it
 * (returned 0, as the service does when its outbox does not keep the text),
 * -1 when no callback is bound. */
DOORSERVER_API int doorserver_emit_taken(Server *server, door_server_event *event_msg);

/* Copies src into dst[size], cut to size-1 bytes without splitting a UTF-8
 * sequence; NULL src gives an empty text. */
DOORSERVER_API void doorserver_copy_text(char *dst, size_t size, const char *src);

#ifdef __cplusplus
}

/* Fields read by one thread and written by another without a lock. */
inline int doorserver_load(const int &field) {
  return std::atomic_ref<int>(const_cast<int &>(field)).load(std::memory_order_acquire);
}
inline void doorserver_store(int &field, int value) {
  std::atomic_ref<int>(field).store(value, std::memory_order_release);
}
inline intptr_t doorserver_load(const intptr_t &field) {
  return std::atomic_ref<intptr_t>(const_cast<intptr_t &>(field)).load(std::memory_order_acquire);
}
inline void doorserver_store(intptr_t &field, intptr_t value) {
  std::atomic_ref<intptr_t>(field).store(value, std::memory_order_release);
}
#endif

#endif
