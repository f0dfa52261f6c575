/*
 * alarm_host - the contract between the alarm module and an alarm plugin.
 *
 * A plugin library exports `init_lib`, `create_host` and optionally
 * `uninit_lib`. A panel (alarm_host) has partitions (partition_area), each
 * with zones (defence_area); every object begins with the plugin's table of
 * operations. The plugin allocates and frees every object; the module writes
 * the fields marked "module" and reads `ch` values. Operations return nonzero
 * for success unless said otherwise.
 *
 * Both libraries are built separately and share this memory, so the layout is
 * fixed: integers are 32 bits, texts zero-terminated in the national code
 * page. The plugin's private fields follow the shared part.
 */
#ifndef ALARM_HOST_H
#define ALARM_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define ALARM_HOST_STATIC_ASSERT static_assert
#else
#define ALARM_HOST_STATIC_ASSERT _Static_assert
#endif

enum {
  ALARM_HOST_ID_LEN = 60,
  ALARM_HOST_IP_LEN = 16,
  ALARM_HOST_TEXT_LEN = 60,
  ALARM_MAX_PARTITIONS = 250, /* per host */
  ALARM_MAX_ZONES = 250,      /* per partition */
  ALARM_STATUS_BUF_LEN = 64512,
};

/* partition_area_control commands */
enum { ALARM_PARTITION_ARM = 0, ALARM_PARTITION_DISARM = 1, ALARM_PARTITION_CLEAR = 2 };
/* defence_area_control commands */
enum { ALARM_ZONE_ARM = 0, ALARM_ZONE_DISARM = 1, ALARM_ZONE_BYPASS = 3, ALARM_ZONE_UNBYPASS = 4 };

/* The event record a plugin hands to the module; the leading layout of the
 * door event record. Valid and writable during the call; the module may
 * rewrite `event`. */
typedef struct alarm_event {
  char id[ALARM_HOST_ID_LEN];
  int32_t event;
  int32_t idx;
  int32_t type;
  int32_t reserved;
  int32_t time;
} alarm_event;

/* 0 when the event was taken, -1 when refused. */
typedef int (*alarm_event_cb_func)(alarm_event *ev);

typedef struct alarm_host alarm_host;
typedef struct partition_area partition_area;
typedef struct defence_area defence_area;

typedef struct alarm_host_func {
  int (*bind_on_event)(alarm_host *host, alarm_event_cb_func cb);
  partition_area *(*create_partition_area)(alarm_host *host);
  void *unused2;
  partition_area *(*get_partition_area)(alarm_host *host, int ch);
  int (*login)(alarm_host *host);
  int (*destroy)(alarm_host *host);
  int (*get_online_status)(alarm_host *host); /* reported unchanged */
  /* buf: ALARM_STATUS_BUF_LEN zeroed bytes; fills in one JSON object. */
  int (*get_partition_status)(alarm_host *host, int ch, char *buf);
  void *unused8;
  void *unused9;
  void *unused10;
  void *unused11;
  int (*set_private_param)(alarm_host *host, const char *param);
} alarm_host_func;

typedef struct partition_area_func {
  int (*set_partition_area_type)(partition_area *area, int arm_type);
  int (*set_partition_area_ch)(partition_area *area, int ch);
  defence_area *(*create_defence_area)(partition_area *area);
  void *unused3;
  void *unused4;
  int (*partition_area_control)(partition_area *area, int cmd);
  void *unused6;
  /* buf: ALARM_STATUS_BUF_LEN zeroed bytes; fills in a JSON array of the zone
   * numbers (1..2000) of this partition in state defence_type. */
  int (*get_zone_status)(partition_area *area, int defence_type, char *buf);
  int (*set_partition_area_id)(partition_area *area, const char *id);
} partition_area_func;

typedef struct defence_area_func {
  int (*set_defence_area_ch)(defence_area *area, int ch);
  int (*set_defence_area_id)(defence_area *area, const char *id);
  void *unused2;
  int (*defence_area_control)(defence_area *area, int cmd);
} defence_area_func;

struct alarm_host {
  alarm_host_func *func;                                 /* plugin */
  int32_t plugin0;                                       /* plugin */
  char id[ALARM_HOST_ID_LEN];                            /* module */
  char ip[ALARM_HOST_IP_LEN];                            /* module */
  uint16_t port;                                         /* module */
  char user[ALARM_HOST_TEXT_LEN];                        /* module */
  char password[ALARM_HOST_TEXT_LEN];                    /* module */
  partition_area *partition_areas[ALARM_MAX_PARTITIONS]; /* module */
  int32_t partition_num;                                 /* module */
  int32_t plugin1[2];                                    /* plugin */
  int32_t host_state;                                    /* module: 1 after login */
  int32_t plugin2[3];                                    /* plugin */
  int32_t host_counter;                                  /* module: 0 after login */
  int32_t plugin3;                                       /* plugin */
  int32_t table_index;                                   /* module */
  unsigned char plugin4[528];                            /* plugin */
  char mac[ALARM_HOST_TEXT_LEN];                         /* module; untouched when none */
  int32_t is_using_sub_system;                           /* module: 1 */
};

struct partition_area {
  partition_area_func *func;                    /* plugin */
  int32_t ch;                                   /* plugin, through set_partition_area_ch */
  unsigned char plugin0[60];                    /* plugin */
  alarm_host *owner;                            /* module */
  int32_t defence_num;                          /* module */
  defence_area *defence_areas[ALARM_MAX_ZONES]; /* module */
};

struct defence_area {
  defence_area_func *func;   /* plugin */
  int32_t ch;                /* plugin, through set_defence_area_ch */
  unsigned char plugin0[60]; /* plugin */
  partition_area *owner;     /* module */
};

ALARM_HOST_STATIC_ASSERT(sizeof(alarm_event) == 80, "alarm_event layout");
ALARM_HOST_STATIC_ASSERT(sizeof(alarm_host_func) == 13 * sizeof(void *), "alarm_host_func layout");
ALARM_HOST_STATIC_ASSERT(sizeof(partition_area_func) == 9 * sizeof(void *), "partition_area_func layout");
ALARM_HOST_STATIC_ASSERT(sizeof(defence_area_func) == 4 * sizeof(void *), "defence_area_func layout");
ALARM_HOST_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(alarm_host, partition_areas) == 216, "alarm_host layout");
ALARM_HOST_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(alarm_host, mac) == 2784, "alarm_host layout");
ALARM_HOST_STATIC_ASSERT(sizeof(void *) != 8 || sizeof(alarm_host) == 2848, "alarm_host layout");
ALARM_HOST_STATIC_ASSERT(sizeof(void *) != 8 || offsetof(partition_area, defence_areas) == 88, "partition_area layout");
ALARM_HOST_STATIC_ASSERT(sizeof(void *) != 8 || sizeof(defence_area) == 80, "defence_area layout");

typedef int (*alarm_init_lib_func)(void);
typedef alarm_host *(*alarm_create_host_func)(void);

#ifdef __cplusplus
}
#endif

#undef ALARM_HOST_STATIC_ASSERT

#endif
