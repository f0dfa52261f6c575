/*
 * module_callbacks - the callbacks the service manager hands to the business
 * modules, and the setters the modules export to receive them.
 *
 * Every callback is called synchronously on the module's thread and has
 * passed the bytes on before it returns; the modules do not look at the
 * result, except the message queue's (below). The user value is the one
 * given to the setter.
 */
#ifndef ZOV_MODULE_CALLBACKS_H
#define ZOV_MODULE_CALLBACKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Broadcast: `text` is zero-terminated; `len` is not relied on. Modules pass
 * message type 1. */
typedef int32_t (*broadcast_cb_func)(int32_t type, const char *text, int32_t len, intptr_t user);

/* Message queue: exactly `len` bytes of `data` are sent; 1 when they are
 * kept for the queue, 0 when refused now (a full spool; the same text may
 * be kept later), -1 when no queue is configured, so that nothing will ever
 * keep it and the module goes on without it. With `data` NULL nothing is
 * sent: 1 when a text of `len` bytes would be kept now, or when no queue is
 * configured; 0 when it would be refused; a module whose sender cannot
 * resend what it was told arrived asks this before it tells it. */
typedef int32_t (*mq_cb_func)(int32_t type, const char *data, int32_t len, intptr_t user);

/* File saver: stores `data_len` bytes under the key (`key_len` bytes). */
typedef int32_t (*rpc_cb_func)(int32_t reserved, const char *data, int32_t data_len, const char *key, int32_t key_len,
                               intptr_t user);

/* Shape of every module setter (`*_set_broadcast_callback`,
 * `*_set_mq_callback`, `*_set_rpc_callback`): callback and user value. */
typedef int32_t (*broadcast_cb_setter)(broadcast_cb_func func, intptr_t user);
typedef int32_t (*mq_cb_setter)(mq_cb_func func, intptr_t user);
typedef int32_t (*rpc_cb_setter)(rpc_cb_func func, intptr_t user);

#ifdef __cplusplus
}
#endif

#endif
