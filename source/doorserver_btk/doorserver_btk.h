/*
 * zovbtk - the door-server plugin for the BTK access-control system.
 *
 * The loader side is door_server.h: init_lib, create_server (type 1) and the
 * server, controller and door tables. Behind them:
 *
 * - the BTK web service (SOAP 1.1 over HTTP to the server's `ip`, which may
 *   carry ":port") lists the controllers and their doors, takes remote door
 *   commands and answers the state of each door;
 * - the BTK database (through zovsql) holds the access events of the table
 *   DAS_IODataDetail;
 * - two threads started by init_lib run for the life of the process: one
 *   asks the state of every door every 100 ms, the other polls the events of
 *   every started server every 100 ms and hands each new row, oldest first,
 *   to the bound callback. Neither holds a lock across a SOAP call, a query
 *   or a callback; destroy waits for the pass that is using its server.
 *
 * Every SOAP call makes its own context with connect, send and receive
 * time-outs, so a web service that is down or hangs delays only the call.
 * The db_*, check_databas_event / databas_event_release_res and soapsdk_*
 * functions are what the operations use; they are exported for outside
 * callers too. Results: 1 for success, 0 (or NULL) for failure, each failure
 * logged, unless a function says otherwise.
 */
#ifndef DOORSERVER_BTK_H
#define DOORSERVER_BTK_H

#include <stdint.h>

#include "door_server.h"

#if defined(__GNUC__)
#define ZOVBTK_API __attribute__((visibility("default")))
#else
#define ZOVBTK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- entry points (door_server.h) -------------------------------------- */

/* Creates the server list and starts the two poll threads (once; calling it
 * again changes nothing); 0 when a thread cannot be started. */
ZOVBTK_API int init_lib(void);
/* A new BTK server on the server list (type 1, started 0, handle 0). */
ZOVBTK_API Server *create_server(void);

/* ---- database ---------------------------------------------------------- */

/* A database connection: a zovsql handle and the position of the event poll
 * (the newest row handed out), with the rows of the last query that are not
 * handed out yet. */
typedef struct db_fd db_fd;

/* One row of the event table, as check_databas_event hands it out. */
typedef struct databas_event {
  char id[60];   /* ControllerID */
  int32_t event; /* door event code of EventNo, 0 for an unknown EventNo */
  int32_t idx;   /* DataDoorNo */
  int32_t type;  /* 50 */
  int32_t reserved;
  int32_t time; /* TimeStamp, seconds since 1970 (local time) */
  char text[60];
} databas_event;

/* Records where the data source dsn reaches the database (zovsql). */
ZOVBTK_API int db_startup(const char *dsn, const char *ip, uint16_t port, const char *database, const char *user,
                          const char *password);
/* A new connected connection, or NULL. Its event poll starts at the moment
 * it is made: older rows are never handed out. */
ZOVBTK_API db_fd *db_create_connect(const char *database, const char *ip, const char *dsn, const char *user,
                                    const char *password);
ZOVBTK_API int db_connect_release(db_fd *fd);
/* The next event row not handed out yet: 1 with a new record in *res (give
 * it back with databas_event_release_res), 0 when there is none, the query
 * failed, or its rows were all passed over (the next call goes on above
 * them). A call with no row left from the last query runs the next one,
 * which reads at most BTK_POLL_ROWS rows, the next ones by IODataID, and
 * hands them out oldest first by TimeStamp (rows of one TimeStamp by
 * IODataID): a backlog larger than that comes in batches of BTK_POLL_ROWS
 * by IODataID, each oldest first. A failed query hands nothing out and
 * loses nothing: the next call asks from the same position. The values of
 * the database are bound parameters. One thread at a time per connection. */
enum { BTK_POLL_ROWS = 10000 };
ZOVBTK_API int check_databas_event(db_fd *fd, databas_event **res);
ZOVBTK_API int databas_event_release_res(databas_event *res);

/* ---- web service ------------------------------------------------------- */

enum { BTK_DOOR_OPEN = 1, BTK_DOOR_CLOSE = 2, BTK_DOOR_KEEPOPEN = 3, BTK_DOOR_RESTORE = 4 };

/* Nothing to start; 1. */
ZOVBTK_API int soapsdk_startup(void);
/* The device list of the web service at host (controllers, each with its
 * doors): a new UTF-8 JSON text in *res (give it back with
 * soapsdk_resource_release) and its length without the terminator in *size.
 * A controller whose doors cannot be read is left out. */
ZOVBTK_API int soapsdk_get_resource(const char *server_id, const char *host, char **res, int *size);
ZOVBTK_API int soapsdk_resource_release(char *res);
/* A remote command (BTK_DOOR_*) for door door_no of controller ctrl_id.
 * Close sends the close action and, 500 ms later on a thread of its own,
 * the restore action. Commands on one door go out one at a time, in the
 * order taken; any command on the door the service took after a close
 * calls its pending restore off. A restore that fails is tried again, three times in all,
 * 500 ms apart, and then logged with the controller and door it left
 * closed. 1 when the service took the command. */
ZOVBTK_API int soapsdk_control(const char *host, const char *ctrl_id, int door_no, int type);
/* The state of a door: 1 or 0, or -1 when it is not known. *online becomes
 * 1 when the controller is online, 0 when it is not or did not answer. */
ZOVBTK_API int soapsdk_get_door_status(const char *host, const char *ctrl_id, int door_no, int *online);
/* Time-outs of every SOAP call made afterwards, in milliseconds: to connect,
 * and for each send and receive (a whole message gets twice that). Defaults
 * 3000 and 5000; a value below 1 keeps the time-out as it is. */
ZOVBTK_API void soapsdk_set_timeouts(int connect_ms, int io_ms);

#ifdef __cplusplus
}
#endif

#endif
