/*
 * platform_info - the settings record and message callback that the host
 * program and the service manager share.
 *
 * The caller owns the record and zeroes it before use. `id` is a
 * zero-terminated text in GB18030; `port` is the service's HTTP port;
 * `reboot` 1 asks for a restart of the host after a save.
 */
#ifndef ZOV_PLATFORM_INFO_H
#define ZOV_PLATFORM_INFO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLATFORM_INFO_ID_LEN 60

typedef struct platform_info {
  char id[PLATFORM_INFO_ID_LEN];
  uint16_t port;
  int32_t reboot;
} platform_info;

/* The host's message callback: (code, 0, 0, user value). Code 0 asks the
 * host to restart; it runs on a thread of the service manager. */
typedef int32_t (*mess_cb_func)(int32_t code, int32_t reserved1, int32_t reserved2, intptr_t user);

#ifdef __cplusplus
}
static_assert(sizeof(platform_info) == 68, "platform_info layout is shared with the host");
static_assert(offsetof(platform_info, port) == 60, "platform_info layout is shared with the host");
static_assert(offsetof(platform_info, reboot) == 64, "platform_info layout is shared with the host");
#else
_Static_assert(sizeof(platform_info) == 68, "platform_info layout is shared with the host");
#endif

#endif
