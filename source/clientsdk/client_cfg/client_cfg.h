// Device configuration reads and the chunked buffer transfer, in the least
// form the recording search needs: client_sdk_get_config reads the recorded
// time span (type 20011), client_sdk_get_config_ex the month distribution
// (type 50001); other types are refused with 0x01000007 until the full set
// of configuration items lives here. client_sdk_cfg_send_buf_ex is complete.
#ifndef ZOV_CLIENT_CFG_H
#define ZOV_CLIENT_CFG_H

#include "clientsdk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1, or 0 with the library error code. The reply's hexadecimal out_buffer
 * is decoded over the record, at most size bytes. */
CLIENT_API int client_sdk_get_config(handle_qk loginfd, int command_type, void *record, int size);
/* 1, or 0; the reply is decoded into out, at most out_size bytes. */
CLIENT_API int client_sdk_get_config_ex(handle_qk loginfd, int command_type, int channel, const void *in, int in_size,
                                        void *out, int out_size);
/* The reply payload's length (and *out a new buffer, freed with
 * client_sdk_free_inner_buf; NULL when no payload came), or -1 with
 * nothing handed out. */
CLIENT_API int client_sdk_cfg_send_buf_ex(handle_qk loginfd, uint8_t module, const void *data, int size, void **out,
                                          int *out_size);

#ifdef __cplusplus
}
#endif

#endif
