/*
 * zovalarm - the alarm module.
 *
 * Start-up creates the table of open alarms and its 10-second re-send timer,
 * registers the /alarmserver/ routes on the service's HTTP server (the port
 * of http_svr_config.json), loads the alarm plugins of libs_config.json and
 * creates and logs in one host per panel of alarm_config.json with its
 * partitions and zones, all read from the module's own folder. Alarm events
 * become JSON texts for the broadcast callback; open alarms are sent again
 * every 10 s until they end or a confirmation clears them. At most 20,000
 * alarms are kept open; past that a new alarm is sent once, not again, and
 * the full table is logged once until it has room.
 */
#ifndef ALARM_BUSSINESS_H
#define ALARM_BUSSINESS_H

#include <stdint.h>

#include "module_callbacks.h"

#if defined(__GNUC__)
#define ALARM_BUSSINESS_API __attribute__((visibility("default")))
#else
#define ALARM_BUSSINESS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the module runs (also when already started), 0 when start-up failed;
 * a failed start-up may be repeated. After alarm_bussiness_cleanup it starts
 * the re-send timer again (a restart in one process); the plugins and panels
 * stay as they were. */
ALARM_BUSSINESS_API int32_t alarm_bussiness_startup(void);
/* The module's end: calls every loaded plugin's uninit_lib, stops the
 * re-send timer (its thread joined) and lets the broadcast callback go; once
 * it returns nothing of the module calls that callback. Returns 1. */
ALARM_BUSSINESS_API int32_t alarm_bussiness_cleanup(void);
/* 1; 0 (and the stored callback stays) for a null callback. Once it has
 * returned, the callback it replaced is not called again (a call in flight
 * is waited for, unless this is called from inside it; called from inside a
 * call, it does not wait for a call whose thread waits in such a set). */
ALARM_BUSSINESS_API int32_t alarm_bussiness_set_broadcast_callback(broadcast_cb_func func, intptr_t user);
/* A confirmation text of `size` bytes (the shape of an event text): clears
 * the matching open alarm. 0 when the text was understood (also when nothing
 * matched), -1 otherwise. Only the given bytes are read; they hold one JSON
 * value and may end with one zero byte, as the event texts are sent, so an
 * event text echoed back byte for byte confirms its alarm. */
ALARM_BUSSINESS_API int32_t alarm_bussiness_alarm_confirm(int32_t reserved, const char *data, int32_t size);
/* Period of the re-send timer in ms for the next start-up (default 10000);
 * lets tests run the re-send without waiting. 0 for a period below 1. */
ALARM_BUSSINESS_API int32_t alarm_bussiness_set_check_period(int32_t ms);

#ifdef __cplusplus
}
#endif

#endif
