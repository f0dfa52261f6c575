/*
 * client_batch - batch subscription on a login: the caller's description
 * (a JSON text, or any text, which is then sent as a JSON string) wrapped
 * into "subscribe" / "unsubscribe" to the login's own module.
 *
 * client_sdk_subscribe_to_batch: 1 with the platform's identifier and its
 * zero in id and *id_size = its length + 1; 0 otherwise. An identifier that
 * does not fit *id_size bytes sets *id_size to the size it needs, and the
 * subscription it named is cancelled first, so that trying again does not
 * subscribe twice. Results are 1 / 0; only the command channel leaves an
 * error code.
 */
#ifndef ZOV_CLIENT_BATCH_H
#define ZOV_CLIENT_BATCH_H

#include "clientsdk.h"

#ifdef __cplusplus
extern "C" {
#endif

CLIENT_API int client_sdk_subscribe_to_batch(handle_qk loginfd, const char *info, char *id, int *id_size);
CLIENT_API int client_sdk_unsubscribe_to_batch(handle_qk loginfd, const char *info);
/* 1 for a login handle other than -1 and a text; sends nothing. */
CLIENT_API int client_sdk_subscribe_to_batch_inquire(handle_qk loginfd, const char *info);

#ifdef __cplusplus
}
#endif

#endif
