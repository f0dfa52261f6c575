// State shared by the lockgate module's source files.
#ifndef LOCKGATE_INTERNAL_H
#define LOCKGATE_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <string>

#include "bussiness_common.h"
#include "lockgate_bussiness.h"
#include "lockgate_server.h"

#define MAX_LOCKGATE_SERVER_NUM 10

// Written only during start-up, before any route or plugin thread reads
// them; the count is published last.
extern bussiness_device_table<lockgate_server, MAX_LOCKGATE_SERVER_NUM> s_servers;
extern std::string s_module_dir;

extern bussiness_callback<broadcast_cb_func> s_broadcast;
extern bussiness_callback<mq_cb_func> s_mq;
extern bussiness_callback<rpc_cb_func> s_rpc;

// First server whose id equals server_id, or NULL.
lockgate_server *lockgate_find_server(const char *server_id);
// Registers the three routes on the server of the configured port.
int lockgate_http_server_func_init(void);
// The callbacks bound on every server object.
int lockgate_data_info_cb(lockgate_server *server, vh_info *info);
int lockgate_event_info_cb(lockgate_server *server, vh_info *info);

#endif
