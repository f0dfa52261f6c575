/*
 * zovwg - the door-server plugin (type 4) for the WG controller-management
 * service: one TCP link per server carrying the service's text commands.
 *
 * Exports `init_lib` and `create_server` (door_server.h). The server's table
 * offers destroy, get_resource, load_devlist, bind_on_event, startup and
 * resource_release; controllers and doors carry no tables, so doors are
 * listed and their states read but not commanded.
 *
 * - startup opens the link (connect reported later by the link's thread) and
 *   starts the server's status thread; the thread reopens dropped links and
 *   refreshes door states every status cycle (10 s).
 * - get_resource asks the service for its doors and the serial number of the
 *   controller behind each, and returns the device list (one controller per
 *   serial number, doors numbered in reply order); each reply is awaited for
 *   at most the reply time-out (5 s).
 * - Records that the service pushes become door-server events on the link's
 *   thread, also for doors that are not in the loaded list (empty ctrl_id,
 *   idx -1).
 * - destroy ends the status thread and closes the link before it frees the
 *   server; no callback runs after it returns.
 *
 * zovwg_set_timing is the seam through which tests shorten the status cycle,
 * the reply time-out and the quiet period after which an open-ended reply is
 * taken as whole; values of 0 or less keep the current ones.
 */
#ifndef ZOVWG_H
#define ZOVWG_H

#include "door_server.h"

#if defined(__GNUC__)
#define ZOVWG_API __attribute__((visibility("default")))
#else
#define ZOVWG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

ZOVWG_API int init_lib(void);
ZOVWG_API Server *create_server(void);
ZOVWG_API void zovwg_set_timing(int status_cycle_ms, int reply_timeout_ms, int settle_ms);

#ifdef __cplusplus
}
#endif

#endif
