/*
 * http_server - embedded HTTP servers over libevent.
 *
 * A server serves one TCP port. Its connection loops (one thread each, all
 * accepting from one listening socket shared by every server of the port)
 * read requests and write replies; its workers (thr_num threads) run the
 * route handlers, each taking the next complete request of the port from one
 * queue when it is free. A slow handler therefore holds only its own worker,
 * and no request waits behind it while another worker is free. Handlers set
 * as quick (they never wait) run on the loops themselves. Several servers of
 * this process on the same port share the socket and one route table, so a
 * route set through any of them is served by the workers of all of them.
 *
 * Handles are the address of a live server, -1 for none; a handle that is not
 * a live server is refused like -1. Results: 1 (or a handle) for success,
 * 0 (or -1) for failure; every failure is logged with the failed condition.
 *
 * Every reply closes its connection. Requests whose body exceeds the body
 * limit (default 1 MiB) are refused with 413 before the body is read; request
 * lines and headers above 64 KiB are refused as well, a head of more than
 * 100 header lines with 431, and (413) a body whose client address holds
 * more than its share of the process's body budget (see
 * http_server_set_body_budget). A connection that stays silent longer
 * than the server's time-out is closed, and so is one whose request head has
 * not arrived within the head deadline (default 10 s), or whose head and
 * body have not all arrived within the request deadline (however steadily
 * they trickle in), or one more from a client address that already holds the
 * per-address number of open connections.
 *
 * A request that waited for a worker longer than the server's time-out, or
 * whose client has closed its connection by the time a worker takes it, is
 * not given to its handler: the first gets 503, the second is closed.
 * A request a browser sends for a web page (it carries Origin, or
 * Sec-Fetch-Site other than "none"), and one that names a host other than an
 * IP address, localhost or a name of http_server_set_host_names, reaches no
 * route: nothing authenticates the routes, so every server answers it 200
 * {"ret":-1, "content":{}}. So is a browser's request on a path set with
 * http_server_refuse_browsers.
 *
 * Start-up raises the process's soft descriptor limit to its hard one. When
 * descriptors run short (accepting fails for want of them, or the
 * connections of the process reach the eighth of the limit kept for the rest
 * of the process), the connections that have not sent their whole request
 * (head or body) are closed, oldest first, so that a new client is served;
 * with none of them, a new connection at
 * the reserve is closed at once, and when accepting fails the server stops
 * accepting for 500 ms (logged once per shortage) and serves its open
 * connections. Unfinished heads cost at most 16 MiB of the process, counted
 * with what libevent keeps for each connection and line; beyond it the
 * oldest are closed. Once heads and bodies have fallen idle after a wave,
 * the freed memory is given back to the system.
 */
#ifndef ZOV_HTTP_SERVER_H
#define ZOV_HTTP_SERVER_H

#include <stdint.h>

#include "httpcmd.h"

#if defined(__GNUC__)
#define HTTP_SERVER_API __attribute__((visibility("default")))
#else
#define HTTP_SERVER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- servers ----------------------------------------------------------- */

/* Prepares the library (threaded libevent, its log and fatal callbacks, the
 * socket table) and raises the soft descriptor limit to the hard one (logged
 * when it cannot). Returns 1, also when already started (logged). */
HTTP_SERVER_API int http_server_startup(void);
/* Returns 1; releases nothing (servers live until destroyed or exit). */
HTTP_SERVER_API int http_server_cleanup(void);

/* Creates a server on port (0..65535; 0 binds a free port, see
 * http_server_svr_get_port) with a time-out in seconds (0 or more; 0 means
 * 60 s) and thr_num workers (below 3 counts as 3, at most
 * 1024), with up to as many connection loops as the machine has cores.
 * A port already served by this process is shared. Returns the handle, or
 * -1 when not started, on bad arguments, when the port cannot be bound (held
 * by another process; logged) or when no worker could start. */
HTTP_SERVER_API intptr_t http_server_svr_create(int port, int timeout, int thr_num);
/* A configured worker count made fit for http_server_svr_create: above the
 * cap (1024) it is used as the cap, with an error line naming `what` (the
 * setting it came from). Every server the service starts from its settings
 * takes its count through here, so that no setting removes a server. */
HTTP_SERVER_API int http_server_workers_bound(int thr_num, const char *what);
/* As http_server_svr_create, but the server accepts no connection until
 * http_server_svr_start, so that its creator sets its routes first: the
 * port is bound and listening, and clients that connect meanwhile wait in
 * its queue and are served once it starts, never answered 404 for a route
 * about to be set. Servers already accepting on a shared port go on. */
HTTP_SERVER_API intptr_t http_server_svr_create_stopped(int port, int timeout, int thr_num);
/* Lets a server made with http_server_svr_create_stopped accept. 1, also
 * when it accepts already; 0 for a handle that is not a live server. */
HTTP_SERVER_API int http_server_svr_start(intptr_t svr);
/* Stops the server's workers (waits for running handlers), lets go of the
 * port (the socket closes with its last server) and frees it. 1 on success
 * and for a null handle; 0 before start-up, for -1, for an unknown handle, or
 * when called from one of the server's own workers. */
HTTP_SERVER_API int http_server_svr_destroy(intptr_t svr);
/* The first created live server on port, or -1. */
HTTP_SERVER_API intptr_t http_server_svr_get(int port);
/* 1 when a server of this process serves port, 0 otherwise; unlike
 * http_server_svr_get it logs nothing, for callers that only ask. */
HTTP_SERVER_API int http_server_port_is_served(int port);
/* The port the server listens on (the real one when it was created with 0),
 * or -1 for a handle that is not a live server. */
HTTP_SERVER_API int http_server_svr_get_port(intptr_t svr);
/* Body limit in bytes (above 0) for servers created after the call; the
 * default is 1 MiB. Returns 1, or 0 for a limit of 0 or less. */
HTTP_SERVER_API int http_server_set_max_body_size(int64_t bytes);

/* Request deadline in milliseconds for servers created after the call: the
 * head and body of a request must arrive within it, counted from the accept.
 * 0 (the default) means the server's time-out. 1, or 0 for a negative value. */
HTTP_SERVER_API int http_server_set_request_deadline(int ms);
/* Head deadline in milliseconds for servers created after the call: the
 * request line and headers must arrive within it, counted from the accept;
 * never longer than the request deadline. 0 (the default) means 10 s.
 * 1, or 0 for a negative value. */
HTTP_SERVER_API int http_server_set_head_deadline(int ms);
/* Open connections one client address may hold on a port, for servers
 * created after the call (default 256). 1, or 0 for 0 or less. */
HTTP_SERVER_API int http_server_set_max_conns_per_addr(int conns);
/* Bytes of request bodies (each with its head's cost) the connections of the
 * process may hold at once, over all its servers and ports, from the call
 * on (default 64 MiB; never less than the largest body limit of its
 * servers and a head). One client address holds at most a quarter of it
 * (never less than the body limit): a body beyond its address's share is
 * refused with 413. A body that finds the budget full closes unfinished
 * bodies that have stalled, the longest idle first, then those that hold
 * more than it, largest first, and is refused only when none is left.
 * 1, or 0 for 0 or less. */
HTTP_SERVER_API int http_server_set_body_budget(int64_t bytes);
/* How long, in milliseconds, the memory that request heads and bodies leave
 * when they go is kept for those that come next before it goes back to the
 * system, from the call on (default 2000; 0: at the library clock's next
 * second).
 * 1, or 0 for a negative value. */
HTTP_SERVER_API int http_server_set_memory_idle(int ms);
/* Host names, besides IP addresses and localhost, that a request may name in
 * its Host header (with or without a port) on every server of the process;
 * replaces the list (count 0: none, the default). Compared without case and
 * without a trailing dot. An entry that is not a bare host name (letters,
 * digits, '-', '.', '_'; no port) is skipped, logged, and the others kept.
 * 1, or 0 (nothing changed) for a null list with a count, or a count below
 * 0. */
HTTP_SERVER_API int http_server_set_host_names(const char *const *names, int count);

/* ---- routes ------------------------------------------------------------ */
/*
 * Routes belong to the port and may be changed at any time, also while
 * workers serve requests: a request runs the handler that was set when its
 * path was looked up. The path is compared with the request's decoded path,
 * without the query. A request whose path has no route goes to the general
 * handler, or gets 404 when there is none.
 */

/* Sets (or replaces) the handler of path. 0 for a null path or handler. */
HTTP_SERVER_API int http_server_set_cb(intptr_t svr, const char *path, http_server_cb cb, void *arg);
/* Sets path's handler as a quick one: a handler that never waits (on a
 * device, a platform, a database, a file system or a lock that a waiting
 * thread may hold) and so runs on the connection loop that read the request,
 * without the hand-over to a worker. A quick handler that waits stalls every
 * connection of its loop; http_server_peer_enter and
 * http_server_request_stale do not apply to it. Otherwise as
 * http_server_set_cb. */
HTTP_SERVER_API int http_server_set_quick_cb(intptr_t svr, const char *path, http_server_cb cb, void *arg);
/* Removes the handler of path; 1 also when the path had none. */
HTTP_SERVER_API int http_server_del_cb(intptr_t svr, const char *path);
/* Sets the handler for paths without a route; a null cb removes it. */
HTTP_SERVER_API int http_server_set_general_cb(intptr_t svr, http_server_cb cb, void *arg);
/* Refuses on path, whatever its handler and method, the requests whose
 * User-Agent is a browser's ("Mozilla/<version> (<platform>)..."; the bare
 * "Mozilla/5.0" Qt sends by default is served), as requests a web page made:
 * for paths that act on a GET, which an image or a frame on any page sends
 * without Origin. 0 for a null path. */
HTTP_SERVER_API int http_server_refuse_browsers(intptr_t svr, const char *path);

/* ---- requests and replies (on the request's worker thread only) -------- */

/* A new command record for req (see httpcmd.h), or NULL before start-up or
 * for a null request. A query that does not parse (a pair without '=') leaves
 * the query list empty; the record is still returned. */
HTTP_SERVER_API httpcmd *http_sever_request_parse(struct evhttp_request *req);
/* Frees the record; 1, also for NULL; 0 before start-up. */
HTTP_SERVER_API int http_sever_httpcmd_destroy(httpcmd *cmd);
/* Answers req with len bytes of buf taken as they stand, the given status and
 * reason, and after any added headers "Server: libevent http server 1.0",
 * "Content-Type: text/plain; charset=UTF-8" and "Connection: close". The
 * request is gone afterwards. 1, or 0 before start-up or on bad arguments
 * (the request then stays unanswered), and 0 for a second answer or a call
 * from any thread but the one running req's handler: req may be answered
 * and freed there already, and its address taken by another request. */
HTTP_SERVER_API int http_server_send_reply(struct evhttp_request *req, const char *buf, int len, int code,
                                           const char *reason);
/* Asks to be told once req's reply has left: cb(arg, 1) when its last byte
 * has been handed to the connection's socket, cb(arg, 0) when it never will
 * be (the client went, the connection was closed, the server was destroyed,
 * or the handler gave no reply of its own). cb is called once, on one of the
 * server's threads, and must not wait. For a handler on a worker, before its
 * reply; 1, or 0 (cb is never called) for a null cb, a second call, or a
 * call outside a worker's handler of req. */
HTTP_SERVER_API int http_server_on_reply_sent(struct evhttp_request *req, void (*cb)(void *arg, int sent), void *arg);
/* Adds a header to req's reply, before the fixed ones. 0 for a missing
 * request, name or value, or a name or value that would break the header
 * (CR or LF). */
HTTP_SERVER_API int http_server_add_header(struct evhttp_request *req, const char *key, const char *value);

/* ---- handlers that wait on an outside peer (worker threads only) ------- */
/*
 * A handler about to wait on an outside party (a device, a platform, a
 * database) names it as peer, a short text naming the party's class, and
 * the device of that class it waits on. One device holds at most a quarter
 * of the workers of the port (at least one), one class at most half of
 * them (never less than a device), and all peers together leave a quarter
 * of them free, so that one hanging device slows only itself, and routes
 * that wait on nothing are served while every peer hangs. The shares are
 * for devices that do not answer in time: a request beyond a full share
 * waits, without a worker, for a holder of that share to give its worker
 * back, and is refused only once one of them has held it for a second or
 * more (or the request becomes stale).
 */

/* http_server_peer_enter_device's answer for a request that waits for its
 * share: the handler returns at once without answering, and runs again from
 * the start once the share may have room, or once it may be refused. A
 * handler therefore does nothing before entering that it may not do twice. */
#define HTTP_SERVER_PEER_PARKED 2

/* Counts the handler's worker against the shares of peer and its device
 * (NULL or "": the class as one device). 1 when counted;
 * HTTP_SERVER_PEER_PARKED when the request waits for a full share (see
 * above); 0 (logged) when a
 * share is full with a holder late (see above), when the request is stale (see http_server_request_stale),
 * when the handler already holds a share, or when req is not the request
 * the calling worker runs. The handler then answers at once without
 * touching the peer. */
HTTP_SERVER_API int http_server_peer_enter_device(struct evhttp_request *req, const char *peer, const char *device);
/* http_server_peer_enter_device with no device. */
HTTP_SERVER_API int http_server_peer_enter(struct evhttp_request *req, const char *peer);
/* Gives the share back; also done when the handler answers or returns. 1,
 * or 0 when the handler holds none. */
HTTP_SERVER_API int http_server_peer_leave(struct evhttp_request *req);
/* 1 (logged) when req's client has closed its connection, or when req arrived
 * longer ago than the server's time-out: a command for it must not be sent
 * on. 0 otherwise, also outside req's handler. */
HTTP_SERVER_API int http_server_request_stale(struct evhttp_request *req);

#ifdef __cplusplus
}
#endif

#endif
