/*
 * Internal contract between the service manager's source files: the service
 * folder, the module entry points resolved by name, the message-queue and
 * file-saver layers behind replaceable tables, the links and the callbacks.
 * The set_* functions are seams for tests; production code never calls them.
 */
#ifndef ZOV_SVR_MANAGER_INTERNAL_H
#define ZOV_SVR_MANAGER_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "module_callbacks.h"
#include "platform_info.h"
#include "zovmq.h"
#include "zovos.h"

/* Runs fn and turns an exception (an allocation that failed) into `failed`
 * with a log line, so that none reaches a C caller, a module or a thread. */
template <typename R, typename F>
R svr_manager_guard(R failed, F &&fn) noexcept {
  try {
    return fn();
  } catch (...) {
    OS_LOG_E("exception caught");
    return failed;
  }
}

/* ---- service folder ----------------------------------------------------- */

/* The folder of this library with a trailing '/'. */
std::string svr_manager_service_dir();
/* Folder followed directly by the file name. */
std::string svr_manager_path(const char *file);
/* nullptr restores the library's own folder. */
void svr_manager_set_service_dir(const char *dir);

/* ---- module entry points ------------------------------------------------ */

/* Finds `symbol` in the library configured as `lib` (e.g. "zovalarm"), or
 * nullptr with a log line naming what is missing. */
void *svr_manager_symbol(const char *lib, const char *symbol);
using svr_resolver_func = void *(*)(const char *lib, const char *symbol);
/* nullptr restores loading from the service folder. */
void svr_manager_set_resolver(svr_resolver_func resolver);
/* Lets the next look-up try again the libraries that failed to load. */
void svr_manager_retry_failed_libs();

/* Client library calls used by the login and the broadcast callback. Each is
 * published once resolved; readers on other threads see null until then. */
using client_set_max_fn = int (*)(int n);
using client_startup_fn = int (*)(void);
using client_login2_fn = intptr_t (*)(const char *dev_id, const char *user, const char *password,
                                      const char *client_sup_id, const char *dev_sup_id, const char *ip, int port,
                                      int module);
using client_is_login_fn = int (*)(intptr_t login, void *buf);
using client_logout_fn = int (*)(intptr_t login);
using client_broadcast_fn = int (*)(intptr_t login, int type, const void *data, int len);
using alarm_confirm_fn = int32_t (*)(int32_t reserved, const char *data, int32_t len);

extern std::atomic<client_is_login_fn> g_client_is_login;
extern std::atomic<client_broadcast_fn> g_client_broadcast;
extern std::atomic<alarm_confirm_fn> g_alarm_confirm;
/* Handle of the platform login, -1 while there is none. */
extern std::atomic<intptr_t> s_login_midware_fd;

/* ---- message-queue layer ------------------------------------------------ */

struct svr_mq_ops {
  int (*set_lib)(int type, const char *name);
  intptr_t (*create_mq)(int type);
  int (*connection_create)(intptr_t mq, const mq_conn_info *info);
  intptr_t (*producer_create)(intptr_t mq, const char *spec);
  intptr_t (*consumer_create)(intptr_t mq, const char *spec);
  int (*consumer_set_listener)(intptr_t consumer, mq_listener listener, intptr_t user);
  int (*producer_send)(intptr_t producer, const mq_msg *msg);
  int (*destroy_mq)(intptr_t mq);
  /* The pause between two connection attempts. */
  void (*sleep_ms)(int ms);
  int (*producer_post)(intptr_t producer, const mq_msg *msg, mq_send_done done, intptr_t user);
};
const svr_mq_ops &svr_mq();
/* nullptr restores the real layer. The table must outlive every link thread. */
void svr_manager_set_mq_ops(const svr_mq_ops *ops);

/* General link; runs once per start-up on its own thread (argument unused).
 * A broker that cannot be reached is tried every second for a minute, then
 * every 10 s until it answers; texts wait in the spool meanwhile. */
void *thr_mq_libs(void *arg);
/* Alarm-queue link; retries its connection until it stands. Alarm texts wait
 * in the alarm spool meanwhile (svr_manager_alarm_spool.h). */
void *thr_alarm_queue(void *arg);
/* Starts a link thread detached unless that link is up or being set up.
 * Returns 1 when the thread runs or is not needed, 0 when it cannot start.
 * The alarm link's spool is opened first, on the caller's thread. */
int svr_manager_start_mq_thread();
int svr_manager_start_alarm_thread();
/* Number of link threads still running. */
int svr_manager_links_busy();

int32_t SendBroadCastFunc(int32_t type, const char *text, int32_t len, intptr_t user);
int32_t SendMQFunc(int32_t type, const char *data, int32_t len, intptr_t user);
int32_t SendRPCFunc(int32_t reserved, const char *data, int32_t data_len, const char *key, int32_t key_len,
                    intptr_t user);
int alarm_confirm_listener(intptr_t consumer, intptr_t reserved, const char *data, int len, intptr_t user);

/* ---- file saver ----------------------------------------------------------- */

struct svr_saver_ops {
  int (*init)(const char *address);
  int (*submit)(const char *group, int type, const void *data, int data_len, const char *key, char *result,
                int result_size);
};
const svr_saver_ops &svr_saver();
void svr_manager_set_saver_ops(const svr_saver_ops *ops);

/* Reads save_server.json into ip (16 bytes) and port and initialises the
 * client for type 1. What was read stays in ip/port on every path. */
void svr_manager_load_save_server(char ip[16], int32_t *port);
int svr_manager_rpc_init(const char *ip, int32_t port);

/* ---- HTTP server and routes -------------------------------------------- */

/* Creates the service's server on port (from svr_manager_config_port), or
 * reuses the one a previous start-up made there. false (logged) when
 * other_config.json's http_server settings are refused or no server can be
 * made: the service would run without a port. */
bool svr_manager_http_server_startup(int port);
// Lets the port accept; after the modules' start-ups, which set their
// routes on it: a request served before would get 404 for a route about to
// be set. Clients that connect meanwhile wait in the port's queue.
void svr_manager_http_server_accept();
/* Registers /config and /restartapp on the server of the configured port. */
int svr_manager_http_server_func_init();
struct json_object;

/* Port from http_svr_config.json; -1 (logged when asked) when the file
 * cannot be read or the port is missing or not 1..65535. */
int svr_manager_config_port(bool log_problems);
/* A member within 1..65535, a JSON integer or a text of decimal digits only;
 * -1 otherwise (also for a null object). */
int svr_manager_port_field(json_object *jso, const char *key);
/* The service's HTTP port in http_svr_config.json's object: 9500 when the
 * key is absent, as every module that registers routes reads it; otherwise
 * as svr_manager_port_field. -1 for anything but an object. */
int svr_manager_http_port_field(json_object *jso);

/* The settings record from http_svr_config.json's object, as the host reads
 * it: 0 (logged) without a text id that fits the record in GB18030 or
 * without a usable port. info may be NULL (only checked). */
int svr_manager_platform_info_from(json_object *jso, platform_info *info);

/* other_config.json "http_server" as the service's servers take it: 1 with
 * the time-out and worker count (their defaults, 60 and 20, when absent or
 * not integers, and for a null or non-object file; a time-out above 86400 s
 * is used as 86400, logged); 0 (logged) for a negative time-out, which no
 * server takes. */
int svr_manager_http_settings(json_object *other, int *timeout, int *max_thr);

/* Puts /config's files (name in the service folder, bytes) in place all or
 * none: 0, or -1 (logged) with the folder as it was. */
int svr_manager_config_place(const std::vector<std::pair<std::string, std::string>> &files);
/* Once per process, before anything reads the folder: undoes a /config
 * request the end of the process cut between its renames (logged, naming
 * its files) and removes what /config and the rewrites leave; nothing else. */
void svr_manager_config_recover();

/* 1 when the folder's start-up files would start the service, read as the
 * host and the start-up read them: config.xml readable, the settings record
 * of http_svr_config.json, and with the http switch a usable port and
 * other_config.json's http_server settings; 0 with the reason logged. */
int svr_manager_startup_files_ok();

void *thr_restart_app(void *arg);
/* Starts thr_restart_app detached; 1 or 0 (logged). */
int svr_manager_start_restart_thread();
/* Runs the host's message callback (code 0) on a thread of its own and waits
 * for its result: 1 when the host reports the new process started (nonzero),
 * 0 when it reports failure, there is no callback or no answer comes. */
int svr_manager_restart_and_wait();
// A /restartapp reply counted from here until it has left (the HTTP
// server's notice calls svr_manager_restart_reply_left).
void svr_manager_restart_reply_begun();
void svr_manager_restart_reply_left(void *, int sent);
/* Returns once no restart thread is in the host's callback any more. */
void svr_manager_wait_restart_threads();

/* Forgets every run-time state so that a test can start anew. */
void svr_manager_reset_for_test();
void svr_manager_reset_links_for_test();
void svr_manager_reset_saver_for_test();
void svr_manager_reset_routes_for_test();
void svr_manager_reset_config_recover_for_test();
void svr_manager_reset_host_for_test();

#endif
