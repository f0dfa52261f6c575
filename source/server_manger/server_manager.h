/*
 * zovmgr - the service manager: starts the service from the configuration
 * files of the service folder (the folder of libzovmgr.so), hands the
 * business modules their callbacks, and serves the host program.
 *
 * All exports run on the host's thread; none of them throws.
 */
#ifndef ZOV_SERVER_MANAGER_H
#define ZOV_SERVER_MANAGER_H

#include <stdint.h>

#include "platform_info.h"

#if defined(__GNUC__)
#define ZOV_MGR_API __attribute__((visibility("default")))
#else
#define ZOV_MGR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Reads config.xml and starts the switched-on parts in their fixed order;
 * returns once every module's start-up call has returned. 1 when the
 * start-up ran (or had run already), 0 when config.xml cannot be used or,
 * with the http switch on, http_svr_config.json has no port in 1..65535.
 * A module that fails to start is logged and the others still start.
 * It sets SIGXFSZ to ignored (unless the program has a handler of its own
 * for it): a file past the process's size limit then fails its write, which
 * the service takes as a full disk, instead of ending the process. */
ZOV_MGR_API int32_t server_manager_startup(void);

/* Logs out of the platform and cleans up the alarm module; everything else
 * keeps running. A later start-up runs the whole sequence again, reusing the
 * HTTP server and message-queue links that are still up. Returns 1. */
ZOV_MGR_API int32_t server_manager_cleanup(void);

/* The callback that is asked to restart the host (code 0). For code 0 it
 * returns nonzero once the new process has been started and 0 when it could
 * not be; /restartapp answers with that result, so the callback should
 * start the new process before it returns and end this one only after.
 * 1, or 0 for a null callback. Set it before the start-up. */
ZOV_MGR_API int32_t server_manager_set_mess_callback(mess_cb_func func, intptr_t user);

/* The number of replies to /restartapp on their way out: each counts from
 * before its handler asks the callback to restart until it has been handed
 * to its client's connection, or lost with it. A host that ends this
 * process for a restart waits until it is 0 (within a bound of its own),
 * so that the client that asked has its answer. */
ZOV_MGR_API int32_t server_manager_restart_replies_out(void);

/* Fills the record from http_svr_config.json (id converted to GB18030, a
 * missing reboot as 0). 1, or 0 when the id is missing or does not convert
 * or the port is missing or not 1..65535. */
ZOV_MGR_API int32_t server_manager_read_platform_info(platform_info *info);

/* Rewrites http_svr_config.json in the service folder with id, port and
 * reboot (the file keeps its mode); with reboot set, the restart callback
 * then runs on a new thread. 1, or 0 (nothing written) for port 0 or an id
 * that does not convert. */
ZOV_MGR_API int32_t server_manager_save_platform_info(const platform_info *info);

/* 1 when a TCP server can be opened on the port, 0 otherwise. */
ZOV_MGR_API int32_t server_manager_is_port_usable(uint16_t port);

#ifdef __cplusplus
}
#endif

#endif
