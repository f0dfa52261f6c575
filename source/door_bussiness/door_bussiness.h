/*
 * zovdoor - the door module.
 *
 * Start-up registers the /doorserver/ routes on the service's HTTP server
 * (the port of http_svr_config.json), loads the door plugins of
 * libs_config.json and creates and logs in one door host per controller of
 * door_config.json, all read from the module's own folder. Door events become
 * JSON texts handed to the broadcast and message-queue callbacks, which the
 * service manager sets before start-up.
 */
#ifndef DOOR_BUSSINESS_H
#define DOOR_BUSSINESS_H

#include <stdint.h>

#include "module_callbacks.h"

#if defined(__GNUC__)
#define DOOR_BUSSINESS_API __attribute__((visibility("default")))
#else
#define DOOR_BUSSINESS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the module runs (also when already started), 0 when start-up
 * failed; a failed start-up may be repeated. */
DOOR_BUSSINESS_API int32_t door_bussiness_startup(void);
/* Returns 1; hosts and libraries live until the process ends. */
DOOR_BUSSINESS_API int32_t door_bussiness_cleanup(void);
/* 1; 0 (and the stored callback stays) for a null callback. */
DOOR_BUSSINESS_API int32_t door_bussiness_set_broadcast_callback(broadcast_cb_func func, intptr_t user);
DOOR_BUSSINESS_API int32_t door_bussiness_bussiness_set_mq_callback(mq_cb_func func, intptr_t user);

#ifdef __cplusplus
}
#endif

#endif
