// State shared by the door module's source files.
#ifndef DOOR_INTERNAL_H
#define DOOR_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <string>

#include "bussiness_common.h"
#include "door_bussiness.h"
#include "door_host.h"

#define MAX_DVR_NUM 128
#define MP_MAX_DATA_LEN 64512

// Written only during start-up and the service manager's set-up, before any
// route or plugin thread reads them; the count is published last.
extern bussiness_device_table<door_host, MAX_DVR_NUM> s_hosts;
extern std::string s_module_dir;
extern bussiness_callback<broadcast_cb_func> s_broadcast;
extern bussiness_callback<mq_cb_func> s_mq;

// First host whose id equals `id`, or NULL.
door_host *door_find_host(const char *id);
// Registers the nine routes on the server of the configured port.
int door_http_server_func_init(void);
// The plugin's event callback.
int door_event_cb(door_event *event);

#endif
