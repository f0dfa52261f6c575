/*
 * zovclient - client of the video middleware platform: start-up, objects and
 * handles, message callbacks, per-thread error codes, logins and the command
 * channel.
 *
 * Results: 1 (or a handle) for success, 0 (or -1) for failure; a failing call
 * leaves an error code (QK_ERROR_*) for the calling thread, read with
 * client_sdk_get_last_error; success leaves it as it was.
 *
 * Handles are numbers checked against the library's table of live objects: a
 * handle that is -1, unknown or already freed is refused like -1, never used.
 * Message callbacks run on library threads, never under a library lock.
 */
#ifndef ZOV_CLIENTSDK_H
#define ZOV_CLIENTSDK_H

#include <stdint.h>

#include "cfgsdk_records.h"
#include "client_mess.h"

#if defined(__GNUC__)
#define CLIENT_API __attribute__((visibility("default")))
#else
#define CLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QK_ERROR_PARAM 0x01000002
#define QK_ERROR_REPLY 0x01000004
#define QK_ERROR_NO_LOGIN 0x01000005
#define QK_ERROR_NOT_SUPPORT 0x01000007
#define QK_ERROR_MORE_NUM 0x01000008
#define QK_ERROR_TRY_AGAIN 0x01000009
#define QK_ERROR_TCP_SEND_ERR 0x0100000A
#define QK_ERROR_OS_STARTUP 0x0100000B
#define QK_ERROR_MS_STARTUP 0x0100000C
#define QK_ERROR_LIST 0x0100000D
#define QK_ERROR_MUTEX 0x0100000E
#define QK_ERROR_TIMER 0x0100000F
#define QK_ERROR_MS_STARTED 0x01000011
#define QK_ERROR_MS_LOCAL_ID 0x01000012
#define QK_ERROR_MEM_OUT 0x01000013
#define QK_ERROR_NO_SESSION 0x01000014
#define QK_ERROR_BAD_HANDLE 0x01000015
#define QK_ERROR_FILE 0x01000017
#define QK_ERROR_NOT_LINK 0x01000018
#define QK_ERROR_SEND_CMD 0x01000019
#define QK_ERROR_RECV_CMD_TIMEOUT 0x0100001A
#define QK_ERROR_PARSE 0x0100001B
#define QK_ERROR_BUF_SMALL 0x0100001E

#define CLIENT_NET_STATUS_OK 1

enum {
  CLIENT_NET_TYPE_LOGIN = 0,
  CLIENT_NET_TYPE_REALPLAY = 1,
  CLIENT_NET_TYPE_HARDPLAY = 2,
  CLIENT_NET_TYPE_DOWNLOAD = 3,
  CLIENT_NET_TYPE_FINDFILE = 4,
  CLIENT_NET_TYPE_NETTALK = 5,
  CLIENT_NET_TYPE_VIDEOTALK = 7,
  CLIENT_NET_TYPE_UPLOAD = 8,
  CLIENT_NET_TYPE_PUSH_STREAM = 12,
  CLIENT_NET_TYPE_UPLOAD2 = 13,
  CLIENT_NET_TYPE_ARCHIVE = 14,
  CLIENT_NET_TYPE_AUDIOTALK = 15,
  CLIENT_NET_TYPE_VS_UPLOAD = 16,
  CLIENT_NET_TYPE_REALIMAGE = 17,
};

/* Destination modules of commands. */
enum {
  MODULE_VS = 1,
  MODULE_GPS = 2,
  MODULE_CLIENT_SDK = 130,
  MODULE_VOD = 131,
  MODULE_TV = 134,
  MODULE_SYS = 135,
  MODULE_NVR = 136,
  MODULE_IDS = 146,
};

/* Messages of a login. */
enum {
  CLIENT_MSG_LINKING = 1,  /* the request got a link, or a reconnection begins */
  CLIENT_MSG_ACCEPTED = 2, /* 100 bytes of login data */
  CLIENT_MSG_REFUSED = 3,  /* 16 bytes, the first int32 the platform's reason */
  CLIENT_MSG_LINK_LOST = 4,
  CLIENT_MSG_EVENT = 23,       /* event text with its zero */
  CLIENT_MSG_JSON_DATA = 29,   /* JSON text with its zero */
  CLIENT_MSG_STRAY_REPLY = 62, /* a command reply without a session: the package record */
  CLIENT_MSG_LOGIN_OK = 69,
};

/* ---- start-up and settings -------------------------------------------- */

/* Starts the library once; later calls return 1. A failed start-up may be
 * repeated. */
CLIENT_API int client_sdk_startup(void);
CLIENT_API int client_sdk_is_startup(void);
/* Returns 1; the library keeps running until the process ends. */
CLIENT_API int client_sdk_cleanup(void);
/* 1..4096, before client_sdk_startup. */
CLIENT_API int client_sdk_set_max_client_num(int n);
/* Shorter than 60 bytes, before start-up. */
CLIENT_API int client_sdk_set_local_id(const char *id);
CLIENT_API int client_sdk_get_local_id(char *buf, int size);
/* route "<supervising id>@<ip>" and port for logins by id. */
CLIENT_API int client_sdk_add_sup_dev(const char *route, int port);
CLIENT_API int client_sdk_test_sup_dev(const char *id);
/* The reply wait of commands in ms (default 10000), 0 or more. */
CLIENT_API int client_sdk_set_conn_time(int wait_ms);
CLIENT_API int client_sdk_set_reconnect(int enable, int period);
CLIENT_API int client_sdk_get_sdk_version(void);
CLIENT_API int client_sdk_get_last_error(void);
CLIENT_API int client_sdk_set_display_device(int n);
CLIENT_API int client_sdk_set_user_level(uint16_t level);
/* The library's log: <path>/<name>.log (path NULL: the current folder),
 * lines of level `level` (1 information, 2 error, 3 warning, 4 serious,
 * 5 fatal) and above. The folder is made with those above it; 0 with
 * QK_ERROR_FILE when it cannot be made or written, QK_ERROR_PARAM for a
 * level outside 1..5; the log is then unchanged. */
CLIENT_API int client_sdk_set_log_manage(const char *name, int level, const char *path);

/* ---- objects, callbacks, user values ----------------------------------- */

CLIENT_API int client_sdk_get_fd_type(handle_qk fd);
CLIENT_API int client_sdk_get_fd_status(handle_qk fd);
/* Library-wide callbacks, called in the order of registration; registering a
 * function again only changes its user value, and returns once no call with
 * the old value runs any more (at once when called from a callback). */
CLIENT_API int client_sdk_set_mess_callback(client_mess_callback func, intptr_t usr);
CLIENT_API int client_sdk_set_mess_callback_ex(handle_qk fd, client_mess_callback func, intptr_t usr);
/* The user value the next object made takes over. */
CLIENT_API intptr_t client_sdk_set_fd_udata(intptr_t value);
CLIENT_API intptr_t client_sdk_get_fd_udata(handle_qk fd);
CLIENT_API int client_sdk_set_fd_udata_ex(handle_qk fd, intptr_t value);

/* ---- logins ------------------------------------------------------------- */

/* The login handle, or -1. A login whose platform cannot be reached is still
 * returned; it is requested again every 10 s until the platform answers. */
CLIENT_API handle_qk client_sdk_login_by_ip(const char *ip, int port, const char *username, const char *password,
                                            const char *client_sup_id, const char *dev_sup_id);
CLIENT_API handle_qk client_sdk_login_by_id(const char *dev_id, const char *username, const char *password,
                                            const char *client_sup_id, const char *dev_sup_id);
CLIENT_API handle_qk client_sdk_login2_by_ip(const char *ip, int port, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, int client_sup_port, int module);
CLIENT_API handle_qk client_sdk_login2_by_id(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, int port, int module);
CLIENT_API handle_qk client_sdk_login3_by_id(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, uint16_t port, uint8_t module,
                                             uint16_t req_type);
CLIENT_API handle_qk client_sdk_login4_by_id(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, uint16_t port, uint8_t module,
                                             uint16_t req_type, const void *param, int param_size);
/* login3, then waits up to timeout_ms for the platform's answer. */
CLIENT_API handle_qk client_sdk_login_synchro_by_id(const char *dev_id, const char *username, const char *password,
                                                    const char *client_sup_id, const char *dev_sup_id,
                                                    const char *client_sup_ip, uint16_t port, uint8_t module,
                                                    uint16_t req_type, int timeout_ms);
/* Returns once no callback of the login runs or will run (a callback of the
 * login that calls it is not waited for). Every close of an object does the
 * same for that object. */
CLIENT_API int client_sdk_logout(handle_qk loginfd);
/* 1 when the platform has answered the login; buf, when given, receives the
 * 100 bytes of login data. */
CLIENT_API int client_sdk_is_login(handle_qk loginfd, void *buf);
CLIENT_API int client_sdk_broadcast_data(handle_qk loginfd, int type, const void *data, int len);
CLIENT_API int client_sdk_broadcast_userdata(handle_qk loginfd, int type, const void *data, int len);
CLIENT_API int client_sdk_send_data(handle_qk loginfd, const void *data, int len);

/* GPS devices of a login: count (1..2048) ids of 60 bytes each, each ending
 * with its zero inside its 60 bytes. Sends "subscribe" (or "unsubscribe")
 * and waits for the reply; its ret 0 gives 1 and updates the login's list,
 * another ret gives 0 with that ret as the error code. A login with request
 * type 0x800B subscribes its list again, once it stands after a lost link. */
CLIENT_API int client_sdk_gps_subscribe(handle_qk loginfd, const char dev_ids[][60], int count);
CLIENT_API int client_sdk_gps_unsubscribe(handle_qk loginfd, const char dev_ids[][60], int count);

/* ---- events ------------------------------------------------------------ */

/* Injects an event as if it had come over a login: obj_text is the JSON text
 * of the event's obj alone. The event is delivered (message 23) to the object
 * of fd, or to the library-wide function when fd is 0 or -1. 1 published, 0
 * when the text is not JSON or fd is not a live object. */
CLIENT_API int client_sdk_test_alarm(handle_qk fd, int event, int time, const char *obj_text);

/* ---- command channel --------------------------------------------------- */

CLIENT_API int client_sdk_get_new_session_id(void);
/* Sends a command (split into fragments of 64,512 bytes) and waits for its
 * whole reply; *recv_size: capacity in, reply length out. */
CLIENT_API int client_sdk_send_return(handle_qk loginfd, const void *data, int size, void *recv, int *recv_size);
CLIENT_API int client_sdk_send_return_ex2(handle_qk loginfd, const void *data, int size, const void *extra,
                                          uint16_t extra_size, void *recv, int *recv_size);
CLIENT_API int client_sdk_send_return_ex3(handle_qk loginfd, const void *data, int size, const void *extra,
                                          uint16_t extra_size, int wait_ms, void *recv, int *recv_size);
/* A batch of one-package commands; progress(percent, usr) when given. */
typedef void (*client_progress_func)(int percent, intptr_t usr);
CLIENT_API int client_sdk_send_return_ex(handle_qk loginfd, const void *const send_data[], const int send_size[],
                                         int count, void *const recv_data[], int *const recv_size[],
                                         client_progress_func progress, intptr_t usr);
/* One package without waiting; at most 64,512 bytes. */
CLIENT_API int client_sdk_send_command(handle_qk fd, const void *data, int size);
CLIENT_API int client_sdk_send_command_ex(handle_qk fd, const void *data, int size, int session_id);
CLIENT_API int client_sdk_send_command_ex2(handle_qk fd, const void *data, int size, int session_id, int need_return);
/* A command whose reply is collected later: a session handle or -1. */
CLIENT_API handle_qk client_sdk_send_command2(handle_qk fd, const void *data, int size);
/* 0 pending, 1 complete (*data valid until the session is deleted), 2 unknown
 * or failed, -1 bad argument. */
CLIENT_API int client_sdk_get_command2_status(handle_qk session, void **data, int *size);
CLIENT_API int client_sdk_delete_command2(handle_qk session);
/* Asks for detail info with the text of `size` bytes at data (at most 64,511;
 * it need not end in a zero, and nothing past it is read): the platform gets
 * it as a command text, with a terminating zero added. A session handle for
 * the calls below, or -1. */
CLIENT_API handle_qk client_sdk_get_detail_info(handle_qk loginfd, const char *data, int size);
CLIENT_API int client_sdk_is_get_detail_info(handle_qk session, void *buf, int *size);
CLIENT_API int client_sdk_stop_get_detail_info(handle_qk session);
CLIENT_API int client_sdk_command_confirm(handle_qk loginfd, int session_id);
CLIENT_API int client_sdk_cloud_dispatch(handle_qk loginfd, int module_d, const char *src_cloud_dev,
                                         const char *dst_cloud_dev, const char *const dev_ids[], int size);
/* Frees a reply buffer the library allocated and sets *buf to NULL. */
CLIENT_API int client_sdk_free_inner_buf(void **buf);
CLIENT_API int client_sdk_set_send_buf_size(handle_qk fd, int n);
CLIENT_API int64_t client_sdk_get_link_io_bytes(handle_qk fd);
CLIENT_API int client_sdk_force_disconnect(handle_qk fd);

/* ---- talk between two clients (one talk per library) ------------------ */

/* Received audio when no PC playback runs: (0, 2, audio, len, user). */
typedef int (*client_talk_data_func)(intptr_t a, int type, const void *data, int len, intptr_t user);
CLIENT_API int client_sdk_start_client_talk(handle_qk loginfd, const char *local_name, const char *local_ip,
                                            const char *remote_client_id);
/* play_info: three 32-bit words, the third the window of a fallback player. */
CLIENT_API int client_sdk_start_client_talk_ex(handle_qk loginfd, const char *local_name, const char *local_ip,
                                               const char *remote_client_id, const uint32_t *play_info,
                                               client_talk_data_func data_callback, intptr_t user);
CLIENT_API int client_sdk_accept_client_talk(handle_qk loginfd, const char *remote_client_id);
CLIENT_API int client_sdk_accept_client_talk_ex(handle_qk loginfd, const char *remote_client_id, const void *info,
                                                int info_len);
CLIENT_API int client_sdk_reject_client_talk(handle_qk loginfd, const char *remote_client_id);
CLIENT_API int client_sdk_stop_client_talk(handle_qk loginfd);
CLIENT_API int send_client_talk_data_ex(handle_qk loginfd, const char *remote_client_id, const void *audio,
                                        int audio_len);
/* Below 1000: the receive raise (also sent to the other client); else the send flag. */
CLIENT_API int client_sdk_client_talk_control(handle_qk loginfd, int value);
CLIENT_API int client_sdk_save_client_talk_data(handle_qk loginfd, const char *path);
CLIENT_API int client_sdk_stop_save_client_talk_data(handle_qk loginfd);

/* ---- device talks: net talk, video talk, audio talk ------------------- */

/* Device audio of a net talk: (talk, data, len, the data attribute's type byte, udata). */
typedef int (*client_voice_func)(handle_qk fd, const void *data, int len, int type, intptr_t udata);
/* Video talk data: type 1 the video head, 2 media data. */
typedef int (*client_realdata_func)(handle_qk fd, int type, const void *data, int len, intptr_t usr);
/* The live-video record; video talk reads only the window. */
typedef struct client_talk_play_info {
  int32_t ch;
  int32_t stream_type;
  intptr_t hPlayWnd;
} client_talk_play_info;

CLIENT_API handle_qk client_sdk_start_nettalk(const char *dev_id, const char *username, const char *password,
                                              const char *client_sup_id, const char *dev_sup_id,
                                              const char *client_sup_ip, uint16_t port, uint8_t module,
                                              int talk_extra, client_voice_func voice_fun, int unused);
CLIENT_API handle_qk client_sdk_start_nettalk_ex(const char *dev_id, const char *username, const char *password,
                                                 const char *client_sup_id, const char *dev_sup_id,
                                                 const char *client_sup_ip, uint16_t port, uint8_t module,
                                                 int talk_extra, client_voice_func voice_fun, int unused,
                                                 int session_id);
CLIENT_API int client_sdk_stop_nettalk(handle_qk talkfd);
CLIENT_API int client_sdk_nettalk_send_data(handle_qk talkfd, const void *data, int len);
CLIENT_API handle_qk client_sdk_start_videotalk(const char *dev_id, const char *username, const char *password,
                                                const char *client_sup_id, const char *dev_sup_id,
                                                const char *client_sup_ip, uint16_t port, uint8_t module,
                                                const client_talk_play_info *info, client_realdata_func realdata_func,
                                                intptr_t realdata_usr);
CLIENT_API int client_sdk_stop_videotalk(handle_qk talkfd);
CLIENT_API int client_sdk_videotalk_send_data(handle_qk talkfd, const void *data, int len);
/* Streams the file (640 bytes every 40 ms) once the platform answers. */
CLIENT_API handle_qk client_sdk_audiotalk_start(const char *dev_id, const char *username, const char *password,
                                                const char *client_sup_id, const char *dev_sup_id,
                                                const char *client_sup_ip, uint16_t port, uint8_t module,
                                                int session_id, const char *filename);
CLIENT_API int client_sdk_audiotalk_send_data(handle_qk talkfd, const void *data, int len);
/* The device's play position, 0..100. */
CLIENT_API int client_sdk_audiotalk_get_pos(handle_qk talkfd);
CLIENT_API int client_sdk_audiotalk_stop(handle_qk talkfd);

#ifdef __cplusplus
}
#endif

#include "client_player.h"
#include "client_player_settings.h"
#include "client_realplay_save.h"

#endif
