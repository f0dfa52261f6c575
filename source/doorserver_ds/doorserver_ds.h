/*
 * zovds - the door-server plugin for the DS access-control system.
 *
 * The loader side is door_server.h: init_lib, create_server (type 2) and the
 * server, controller and door tables. Behind them:
 *
 * - the controllers and doors come from the DS database (tables NDr2_Dev and
 *   NDr2_Door) through zovsql, as a device-list text;
 * - startup asks the DS server (UDP port 18030 of the server's ip) for live
 *   status reports, which arrive on local UDP port 18031 and keep controller
 *   and door states current and become door-server events for the
 *   controllers and doors that load_devlist built;
 * - door commands go to UDP port 18001 of the controller's ip, from local
 *   port 18011; no answer is awaited.
 *
 * The db_* and netsdk_* functions below are what those operations use; they
 * are exported for outside callers too. Results: 1 for success, 0 (or NULL)
 * for failure, each failure logged.
 */
#ifndef DOORSERVER_DS_H
#define DOORSERVER_DS_H

#include <stdint.h>

#include "door_server.h"
#include "zovsql.h"

#if defined(__GNUC__)
#define ZOVDS_API __attribute__((visibility("default")))
#else
#define ZOVDS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- entry points (door_server.h) -------------------------------------- */

/* Creates the server list; 1. Calling it again changes nothing. */
ZOVDS_API int init_lib(void);
/* A new DS server on the server list (type 2, started 0, handle 0). */
ZOVDS_API Server *create_server(void);

/* ---- database ---------------------------------------------------------- */

/* Where the data source dsn reaches the database; every text must be given. */
ZOVDS_API int db_startup(const char *database, const char *ip, uint16_t port, const char *dsn, const char *user,
                         const char *password);
/* A connected handle, or NULL. */
ZOVDS_API sqlserver_t *db_create_connect(const char *dsn, const char *user, const char *password);
/* The device list of the database's controllers and doors: a new UTF-8 JSON
 * text in *res (give it back with db_resource_release) and its length plus
 * one in *size. Names are read in the national code page (GB18030). The
 * handle serves one call at a time. */
ZOVDS_API int db_get_resource(const char *server_id, sqlserver_t *fd, char **res, int *size);
ZOVDS_API int db_resource_release(char *res);
/* Closes and frees a handle from db_create_connect. */
ZOVDS_API int db_connect_release(sqlserver_t *fd);

/* ---- UDP link ---------------------------------------------------------- */

/* One parsed status report. mac is the controller number as lower-case
 * hexadecimal without leading zeros; per door n: card_no[n] (0xFFFFFF: no
 * card event), event_no[n], alarm[n]. */
typedef struct door_serverev {
  char mac[60];
  int s[6];
  int card_no[4];
  uint8_t event_no[4];
  uint8_t alarm[4];
} door_serverev;

/* The UDP link of one server: its report client and its command client. */
typedef struct udplink_ds udplink_ds;

/* Called on the link's receive thread for each valid report; user is the
 * value given to netsdk_event_request. */
typedef void (*netsdk_status_cb)(udplink_ds *link, door_serverev *ev, intptr_t user);

/* Creates the list of links (once). */
ZOVDS_API int netsdk_startup(void);
/* Opens a link for `user`, sends "MJStatusBeginReadingRequest" to the DS
 * server at ip and hands every valid report from that address to fun
 * (datagrams from any other sender are dropped and do not count as the
 * server being heard). The request is sent
 * again whenever no report has come for the resend period (30 s), and at the
 * next tick (at most 1 s) after any error on the link, so a lost request or
 * a restarted server does not end the reports. NULL when a port cannot be
 * bound. */
ZOVDS_API udplink_ds *netsdk_event_request(const char *ip, netsdk_status_cb fun, intptr_t user);
/* Sends "MJStatusEndReadingRequest" from the link of `user`; the link stays. */
ZOVDS_API int netsdk_event_disable_request(const char *ip, intptr_t user);
/* Door commands to the controller at ip whose number is sn (hexadecimal
 * text), for door 0..3, sent from the link of `user`. 1 when every datagram
 * went out whole. Close sends the close command, then back to automatic. */
ZOVDS_API int netsdk_door_open(const char *ip, const char *sn, int door_no, intptr_t user);
ZOVDS_API int netsdk_door_keepopen(const char *ip, const char *sn, int door_no, intptr_t user);
ZOVDS_API int netsdk_door_close(const char *ip, const char *sn, int door_no, intptr_t user);
/* The four UDP ports (local report port 18031, local command port 18011, the
 * DS server's port 18030, the controllers' port 18001) for links made
 * afterwards. A seam for tests, which cannot share fixed ports; a local port
 * of 0 takes any free one. A negative value keeps the port as it is. */
ZOVDS_API void netsdk_set_ports(int event_local, int command_local, int server_remote, int controller_remote);
/* The resend period in ms for links made afterwards (a seam for tests);
 * values below 1 keep it. */
ZOVDS_API void netsdk_set_resend_period(int ms);

#ifdef __cplusplus
}
#endif

#endif
