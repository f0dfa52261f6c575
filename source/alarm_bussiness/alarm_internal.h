// State shared by the alarm module's source files.
#ifndef ALARM_INTERNAL_H
#define ALARM_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <string>

#include "alarm_bussiness.h"
#include "alarm_host.h"
#include "bussiness_common.h"

#define MAX_DVR_NUM 2048
#define MP_MAX_DATA_LEN 64512
#define MAX_ZONE_CH 2000

// Written only during start-up, before any route or plugin thread reads
// them; the count is published last.
extern bussiness_device_table<alarm_host, MAX_DVR_NUM> s_hosts;
extern std::string s_module_dir;

alarm_host *alarm_find_host(const char *id);
// The first listed zone with number ch, scanning partitions in order.
defence_area *alarm_find_defence_area(alarm_host *host, int ch);
int alarm_http_server_func_init(void);

// Open-alarm table and its timer.
int alarm_event_table_create(void);
void alarm_event_table_destroy(void);
// The module's end: the re-send timer is stopped (its thread joined) and the
// broadcast callback let go, waiting for a call in flight. The table stays
// for events and confirmations that come late; they are sent nowhere.
void alarm_event_stop(void);
// A start after alarm_event_stop (a restart in one process): the re-send
// timer runs again.
void alarm_event_resume(void);
int alarm_event_cb(alarm_event *ev);

#endif
