/*
 * zovvista - arms, disarms, bypasses and queries Vista alarm panels reached
 * through IP modules, and reports their alarms and answers to the caller.
 *
 * Panels are addressed by their IP module's MAC text. Texts are
 * zero-terminated, in the national code page, and passed to the panels as
 * given. Results are 0 for success and -1 for failure, except
 * VistaDestoryDLL, which returns 1.
 *
 * VistaInitEnviroment  starts the panel monitor with the two callbacks (both
 *                      required). Started already: 0, and the first
 *                      callbacks stay. A failed start may be retried.
 *                      While another thread is starting it: -1. A
 *                      VistaDestoryDLL during the start (also from a
 *                      callback) wins: the start returns -1.
 * Commands             -1 before a successful start, after VistaDestoryDLL,
 *                      for a missing (NULL) text, for a partition outside 0
 *                      to 8 where the command checks it, or when the monitor
 *                      refuses the command. 0 means the command was taken;
 *                      its answer arrives later as a message record.
 *   VistaArmHost            mac, partition 0-8, arm type, user code
 *   VistaDisArmHost         mac, partition 0-8, user code
 *   VistaByPassHost         mac, zone list, user code
 *   VistaUnByPassHost       mac, zone list, user code (may be NULL)
 *   VistaGetPartitionStatus mac, any partition number
 *   VistaGetZoneStatus      mac, partition 0-8, zone state kind
 * VistaDestoryDLL      stops the monitor; afterwards no callback runs
 *                      (called from inside a callback: once it returns).
 *                      Always 1.
 *
 * Callbacks run on one thread of the library, one at a time, never on the
 * caller's thread; a callback may call the commands and VistaDestoryDLL.
 * The record handed to the message callback is valid only during the call.
 * Their results are not used.
 */
#ifndef ZOVVISTA_H
#define ZOVVISTA_H

#include <stdint.h>

#if defined(__GNUC__)
#define VISTA_API __attribute__((visibility("default")))
#else
#define VISTA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* kind */
enum {
  VISTA_KIND_PARTITION_STATUS = 1, /* state: the partition's state as reported */
  VISTA_KIND_ZONE_LIST = 2,        /* state: 0 or 3; text: the zone list */
  VISTA_KIND_ALARM = 3,            /* zone, state 1 new / 0 restored, time */
  VISTA_KIND_ARM_RESULT = 4        /* arm or disarm: state 1 success, 0 failure */
};

typedef struct vista_alarm_info {
  int32_t partition;
  int32_t zone;
  int32_t kind;
  int32_t state;
  char time[20];
  char mac[60];
  char text[512];
} vista_alarm_info;

#ifdef __cplusplus
static_assert(sizeof(vista_alarm_info) == 608, "vista_alarm_info is seen by the caller");
#else
_Static_assert(sizeof(vista_alarm_info) == 608, "vista_alarm_info is seen by the caller");
#endif

typedef int (*vista_msg_cb)(vista_alarm_info *info);
/* online: 1 connected, 0 disconnected */
typedef int (*vista_online_cb)(const char *mac, int online);

VISTA_API int VistaInitEnviroment(vista_msg_cb pMSGCallbackFun, vista_online_cb pOnLineCallbackFun);
VISTA_API int VistaArmHost(const char *strMac, int lPartitionNo, int ArmType, const char *strUserCode);
VISTA_API int VistaDisArmHost(const char *strMac, int lPartitionNo, const char *strUserCode);
VISTA_API int VistaByPassHost(const char *strMac, const char *strZoneList, const char *strUserCode);
VISTA_API int VistaUnByPassHost(const char *strMac, const char *strZoneList, const char *strUserCode);
VISTA_API int VistaGetPartitionStatus(const char *strMac, int lPartitionNo);
VISTA_API int VistaGetZoneStatus(const char *strMac, int lPartitionNo, int ZoneType);
VISTA_API int VistaDestoryDLL(void);

#ifdef __cplusplus
}
#endif

#endif
