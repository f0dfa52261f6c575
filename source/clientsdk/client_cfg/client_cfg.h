// The chunked buffer transfer. (The configuration items are read and
// written by client_vs: client_vs_config.h.)
#ifndef ZOV_CLIENT_CFG_H
#define ZOV_CLIENT_CFG_H

#include "clientsdk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The reply payload's length (and *out a new buffer, freed with
 * client_sdk_free_inner_buf; NULL when no payload came), or -1 with
 * nothing handed out. */
CLIENT_API int client_sdk_cfg_send_buf_ex(handle_qk loginfd, uint8_t module, const void *data, int size, void **out,
                                          int *out_size);

#ifdef __cplusplus
}
#endif

#endif
