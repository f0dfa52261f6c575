/*
 * zovgate - the lockgate module (parking platforms and their barrier gates).
 *
 * Start-up registers the /lockgate_server/ routes (devlist, controllockgate,
 * lockgatestatus) on the service's HTTP server (the port of
 * http_svr_config.json), loads the lockgate plugins of libs_config.json and
 * creates and logs in one server object per platform of lockgate_config.json
 * (at most 10), all read from the module's own folder. Gate records from the
 * plugins go out as JSON texts: each picture with its key to the file-saver
 * callback and the record text to the message-queue callback, then the event
 * text to the broadcast callback; both texts name the file saver given at
 * start-up and the server id under "parent". The service manager sets the
 * callbacks before start-up.
 */
#ifndef LOCKGATE_BUSSINESS_H
#define LOCKGATE_BUSSINESS_H

#include <stdint.h>

#include "module_callbacks.h"

#if defined(__GNUC__)
#define LOCKGATE_BUSSINESS_API __attribute__((visibility("default")))
#else
#define LOCKGATE_BUSSINESS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* rpc_ip/rpc_port: the file saver ("" and 0 when there is none). 1 when the
 * module runs (also when already started), 0 when start-up failed; a failed
 * start-up may be repeated. */
LOCKGATE_BUSSINESS_API int32_t lockgate_bussiness_startup(const char *rpc_ip, int32_t rpc_port);
/* 1; 0 (the stored callback stays) for a null callback. */
LOCKGATE_BUSSINESS_API int32_t lockgate_bussiness_set_mq_callback(mq_cb_func func, intptr_t user);
LOCKGATE_BUSSINESS_API int32_t lockgate_bussiness_set_rpc_callback(rpc_cb_func func, intptr_t user);
LOCKGATE_BUSSINESS_API int32_t lockgate_bussiness_set_broadcast_callback(broadcast_cb_func func, intptr_t user);

#ifdef __cplusplus
}
#endif

#endif
