/*
 * ev_opt - the event hub between device events arriving at the client library
 * and its message callbacks.
 *
 * Codes up to 10000 start a condition, the code plus 10000 ends it; the hub
 * keeps one entry per condition (the object named by obj, the code, the
 * sub-event) and publishes a start only when it is newer than the last start
 * of that condition, an end only while the condition is active, and ends a
 * condition by itself (code + 10000, time + 60, no usr) after 60 check ticks
 * without a newer start. The codes of the exclusion table are single events:
 * published whenever newer, never ended, never timed out.
 *
 * An ended condition is forgotten once its end was delivered, a single event
 * once none of its key came for 60 ticks; a later event of such a key counts
 * as the first one. The store is bounded in entries and in the bytes of
 * their keys and obj texts: a new key (or a longer text) beyond a bound drops
 * the oldest single event first (an active condition only when none is left,
 * its end then never published), with one log line each time the store
 * reaches a bound.
 *
 * Every publication goes through the public-event function, always called
 * without any lock of the hub held, so that it may publish again or block.
 * The publications of one condition are delivered one at a time, in the
 * order the hub decided them, possibly on another publisher's thread: a
 * publication made while its condition is being delivered is queued and
 * delivered right after, and the call that made it returns at once.
 */
#ifndef ZOV_EV_OPT_H
#define ZOV_EV_OPT_H

#include <json-c/json.h>
#include <stddef.h>
#include <stdint.h>

/* (event, sub-event, seconds, milliseconds, JSON text of obj, the library
 * object the event arrived on or NULL) -> nonzero when delivered. */
typedef int (*ev_public_event_func)(int32_t event, int32_t event_sub, int64_t time, int32_t msec_time,
                                    const char *obj_text, void *usr);

/* Keeps usr alive while a publication waits for its turn: hold is called
 * when a publication with a usr is queued, release once it was delivered.
 * Both must be quick and take no lock. Returns 1. */
typedef void (*ev_usr_func)(void *usr);
int ev_opt_set_usr_hooks(ev_usr_func hold, ev_usr_func release);

/* Returns 1. Set before ev_opt_startup; may be replaced later. */
int ev_opt_set_public_event_func(ev_public_event_func func);
/* Starts the check timer and the worker thread once: 1 started (also when
 * already started); 0 without a public-event function. Nothing is ever torn
 * down: the table, timer and worker live until the process ends. */
int ev_opt_startup(void);
/* Publishes one event; obj is borrowed (only its text is kept); usr is passed
 * through to the public-event function and held with the hooks above while
 * the publication waits. */
void ev_opt_publish(int32_t event, int32_t event_sub, int64_t time, struct json_object *obj, void *usr,
                    int32_t msec_time);
/* Publishes a whole parsed event ({"event","event_sub","time","msec_time",
 * "obj"}); jso is borrowed. A missing code, time or obj is logged and
 * dropped. */
void ev_opt_publish_json(struct json_object *jso, void *usr);
/* Queues a copy of a whole event text ({"event","event_sub","time",
 * "msec_time","obj"}) for the worker thread, which publishes it without usr. */
void ev_opt_push_event(const char *text);

/* 1 for a code of the exclusion table (a single event). */
int ev_opt_is_excluded(int32_t event);
/* 1 for a code that starts a condition (at most 10000). */
int ev_opt_is_start_event(int32_t event);

/* Test seams. The check timer's period in ms (1000); 0 stops the timer so
 * that a test drives the ticks itself with ev_opt_on_check_timer. */
void ev_opt_set_check_period(int ms);
void ev_opt_on_check_timer(void);
/* The most entries kept (0: the default, 65536); the entries kept now. */
void ev_opt_set_max_entries(size_t n);
size_t ev_opt_entry_count(void);
/* The most bytes of keys and obj texts kept (0: the default, 64 MiB); the
 * bytes kept now. */
void ev_opt_set_max_bytes(size_t n);
size_t ev_opt_byte_count(void);

#endif
