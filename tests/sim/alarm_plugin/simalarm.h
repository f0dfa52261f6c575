// A simulated alarm plugin: a real plugin library, loaded by name like any
// other, whose panels, partitions, zones and events a test drives.
// A host configured with the private_param "standalone" needs no driver:
// each listed partition reports {"ch":N,"status":"armed"|"disarmed"} as its
// arm and disarm commands left it, and a zone query reports the zones of the
// partition that are bypassed (any defence_type).
#ifndef SIMALARM_H
#define SIMALARM_H

#include "alarm_host.h"

#define SIMALARM_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* The last command a partition or zone took: "partition <host> <ch> <cmd>"
 * or "zone <host> <partition ch> <zone ch> <cmd>"; empty when none. */
SIMALARM_API void simalarm_last_op(char *out, int size);
SIMALARM_API void simalarm_reset(void);
/* Commands answer `result` (nonzero: taken). */
SIMALARM_API void simalarm_set_command_result(int result);
/* Logins fail for the host whose id is `id` (NULL: none). */
SIMALARM_API void simalarm_fail_login(const char *id);
SIMALARM_API void simalarm_set_online(const char *host_id, int status);
/* Text the panel reports for a partition's state or for the zones of a
 * partition (any defence_type); NULL makes the query fail. */
SIMALARM_API void simalarm_set_partition_status(const char *host_id, int ch, const char *text);
SIMALARM_API void simalarm_set_zone_status(const char *host_id, int ch, const char *text);
/* Reports an event of the host through the bound callback; returns the
 * callback's result and leaves the (possibly rewritten) code in *code_out. */
SIMALARM_API int simalarm_emit(const char *host_id, int event, int idx, int type, int time, int *code_out);
/* The host's private_param as it was set; empty when none. */
SIMALARM_API void simalarm_private_param(const char *host_id, char *out, int size);
SIMALARM_API int simalarm_uninit_calls(void);
SIMALARM_API int simalarm_destroyed(void);

#ifdef __cplusplus
}
#endif

#endif
