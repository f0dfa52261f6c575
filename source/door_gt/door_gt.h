/*
 * zovgt - door host plugin for GT door controllers (four doors each), over
 * TCP (the plugin connects to ip:port) or UDP (the plugin binds
 * local_ip:local_port and exchanges datagrams with ip:port).
 *
 * Exports, as every door host plugin (door_host.h):
 *   init_lib     starts the plugin's login thread once; always 1.
 *   create_host  a new host (type 12, four doors in unknown state), or NULL
 *                once 128 hosts exist.
 *
 * login only queues the host: the login thread connects (and reconnects a
 * lost TCP link by itself) every 2 s pass, pacing failed attempts. A TCP
 * link without a status frame for 31 heartbeat ticks (1 s each) is dropped
 * and connected again. Door commands (door_no 0..3) fail at once while the
 * host is offline, otherwise wait up to about 1.1 s for the controller's
 * answer and return 1 only when it confirmed. Card and alarm records reach
 * the bound callback on the host's parse thread as door events.
 */
#ifndef DOOR_GT_H
#define DOOR_GT_H

#include "door_host.h"
#include "zovos.h"

#ifdef __cplusplus
extern "C" {
#endif

ZOV_API int init_lib(void);
ZOV_API door_host *create_host(void);

#ifdef __cplusplus
}
#endif

#endif
