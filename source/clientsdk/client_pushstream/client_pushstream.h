/*
 * client_pushstream - a stream the application produces (a video head, then
 * frames) pushed to one output and region of a decoder unit (module 133).
 *
 * client_sdk_start_push returns the handle at once (-1 with QK_ERROR_PARAM
 * for bad arguments); the unit's answers show as messages: 106 requesting,
 * 107 answered, 108 refused (16 bytes, the first int32 the reason), 109 link
 * lost. Until the unit confirms the stream with data, it is requested again
 * every 10 s. client_sdk_push_stream returns 0 when the piece went out, else
 * an error code (also left for the thread): QK_ERROR_PARAM for a bad handle
 * or argument (a type-1 head longer than 512 bytes among them),
 * QK_ERROR_NOT_LINK without a link. The first push on every new link is
 * preceded by the kept head (type 1) unless it is itself of type 1.
 */
#ifndef ZOV_CLIENT_PUSHSTREAM_H
#define ZOV_CLIENT_PUSHSTREAM_H

#include <stdint.h>

#include "clientsdk.h"

#define MODULE_DECODER 133

#ifdef __cplusplus
extern "C" {
#endif

CLIENT_API handle_qk client_sdk_start_push(const char *decode_unit_id, const char *decode_unit_ip, int decode_unit_port,
                                           int decoder_out, int region, const void *vide_head, int size,
                                           int player_type);
CLIENT_API int client_sdk_push_stream(handle_qk pushfd, const void *data, int len, int type);
CLIENT_API int client_sdk_close_push(handle_qk pushfd);

#ifdef __cplusplus
}
#endif

#endif
