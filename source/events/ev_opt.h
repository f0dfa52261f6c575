/*
 * ev_opt - the event hub between device events arriving at the client library
 * and its message callbacks. Every publication goes through the public-event
 * function set before start-up.
 */
#ifndef ZOV_EV_OPT_H
#define ZOV_EV_OPT_H

#include <json-c/json.h>
#include <stdint.h>

/* (event, sub-event, seconds, milliseconds, JSON text of obj, the library
 * object the event arrived on or NULL) -> nonzero when delivered. */
typedef int (*ev_public_event_func)(int32_t event, int32_t event_sub, int64_t time, int32_t msec_time,
                                    const char *obj_text, void *usr);

int ev_opt_set_public_event_func(ev_public_event_func func);
/* 1 started (also when already started); 0 without a public-event function. */
int ev_opt_startup(void);
/* Publishes one event; obj is borrowed. */
void ev_opt_publish(int32_t event, int32_t event_sub, int64_t time, struct json_object *obj, void *usr,
                    int32_t msec_time);

#endif
