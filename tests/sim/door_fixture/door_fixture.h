// A door host plugin for tests: loaded by name like any door plugin, its
// hosts record the operations they receive, and a test drives their states
// and events.
#ifndef DOOR_FIXTURE_H
#define DOOR_FIXTURE_H

#include "door_host.h"

#define FIXDOOR_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* The last operation a host of this plugin received, as
 * "<op> <id>@<ip> <door_no> [<time>]"; empty when none. */
FIXDOOR_API void fixdoor_last_op(char *out, int size);
FIXDOOR_API void fixdoor_clear(void);
/* What the door operations answer (nonzero: success). */
FIXDOOR_API void fixdoor_set_result(int result);
/* Logins fail for hosts whose id is `id` (NULL: none). */
FIXDOOR_API void fixdoor_fail_login(const char *id);
/* Nonzero: a host's link stands as soon as login returns (online 1). */
FIXDOOR_API void fixdoor_link_at_login(int on);
/* The host of this plugin with id `id`, or NULL. */
FIXDOOR_API door_host *fixdoor_find(const char *id);
/* Calls the host's bound event callback with the record. */
FIXDOOR_API int fixdoor_emit(const char *id, const door_event *ev);
FIXDOOR_API int fixdoor_destroyed(void);

#ifdef __cplusplus
}
#endif

#endif
