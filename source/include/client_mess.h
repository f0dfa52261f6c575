/* Handle and message-callback types of the client library, shared by the
 * library and the applications and modules that load it. */
#ifndef ZOV_CLIENT_MESS_H
#define ZOV_CLIENT_MESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A library object: a number the library hands out, -1 for none. */
typedef intptr_t handle_qk;

/* (handle, message number, data, data length, user value); the result is
 * ignored. Called on library threads; data lives only during the call. */
typedef int (*client_mess_callback)(handle_qk fd, int msg, void *data, int len, intptr_t usr);

#ifdef __cplusplus
}
#endif

#endif
