/*
 * Remote playback: a recording kept by a device or a recording server,
 * played back over a media link of its own (a playback object, kind 2).
 *
 * A request names a recording file (by file) or a channel and a time span
 * (by time); it returns the playback handle at once, or -1 with an error
 * code. The platform then accepts (message 11) or refuses (12); accepted
 * data is queued and delivered in order to the local player (made when a
 * window or the play flag is given), the data callback, the head-and-data
 * callback, the stream callback and an open save file. A data callback that
 * returns nonzero holds its item: the same item is offered again first. The
 * platform paces the stream by the count of waiting items the library
 * reports after every media package and every 100 ms.
 *
 * Messages (handle, message, data, length, user value) go to the object's
 * own callback when set, else to the library's: 10 requested, 11 accepted,
 * 12 refused (16 bytes, the platform's reason first), 13 link lost, 25 the
 * accept's information attribute (own callback only), 62 a stray command
 * reply, 69 data flows, 71 a position or direction change took effect.
 *
 * Callbacks never run under a lock of the library's lists or queues; one may
 * stop its own playback. Lock order: docs/playback.md.
 */
#ifndef ZOV_CLIENT_HARDPLAY_H
#define ZOV_CLIENT_HARDPLAY_H

#include "clientsdk.h"
#include "media_info.h"
#include "playback_info.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Item and callback types of the data path. */
enum {
  RECV_DATA_TYPE_HEAD = 1,
  RECV_DATA_TYPE_MEDIA = 2,
  VIDEO_DATA_TYPE_PLAYBACKOVER = 101,
  RECV_DATA_TYPE_SLICE_INFO = 205,
  RECV_DATA_TYPE_ANALYZE = 206,
};

/* (handle, type, data, length, user value). As a data callback: 0 takes the
 * item, nonzero holds it. */
typedef int (*client_hplay_data_func)(handle_qk fd, int type, const void *data, int len, intptr_t usr);

/* ---- requests by file (the funnel and its forwarders) ------------------ */

/* rules: count analysis rules, all sent (at most 528 fit a request); json: a
 * parameter text sent with its zero. */
CLIENT_API handle_qk client_sdk_playback7_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, intptr_t hwnd, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port,
                                                     const analyze_rule *rules, int count, int unused, int play_flag,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr,
                                                     const char *json, uint16_t data_type, uint16_t find_location);
CLIENT_API handle_qk client_sdk_playback6_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, intptr_t hwnd, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port,
                                                     const analyze_rule *rules, int count, int unused, int play_flag,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr,
                                                     const char *json, uint16_t data_type);
CLIENT_API handle_qk client_sdk_playback5_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, intptr_t hwnd, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port,
                                                     const analyze_rule *rules, int count, int unused, int play_flag,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr,
                                                     const char *json);
CLIENT_API handle_qk client_sdk_playback4_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, intptr_t hwnd, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port,
                                                     const analyze_rule *rules, int count, int unused, int play_flag,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr);
CLIENT_API handle_qk client_sdk_playback3_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, intptr_t hwnd, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port,
                                                     const analyze_rule *rules, int count, int unused);
CLIENT_API handle_qk client_sdk_playback2_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, intptr_t hwnd, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port);
CLIENT_API handle_qk client_sdk_playback_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                    const char *client_sup_id, const char *dev_sup_id,
                                                    const file_info *info, intptr_t hwnd, uint8_t module);
/* With a login's ids, module (132 is sent as 131) and address. */
CLIENT_API handle_qk client_sdk_playback_by_file(handle_qk loginfd, const file_info *info, intptr_t hwnd);

/* ---- requests by time --------------------------------------------------- */

/* The caller's info is changed: its file name is emptied (and, by the
 * forwarders, its size or startcluster set as each says). */
CLIENT_API handle_qk client_sdk_playback11_by_time_ex(
    const char *dev_id, const char *username, const char *password, const char *client_sup_id, const char *dev_sup_id,
    file_info *info, intptr_t hwnd, uint8_t module, const char *client_sup_ip, uint16_t port,
    client_hplay_data_func data_func, intptr_t data_usr, int play_flag, const analyze_rule *rules, int count,
    client_player_yuv_func yuv_func, intptr_t yuv_usr, int open_mode, uint16_t data_type, uint16_t find_location,
    int player_opt0, int player_opt1);
CLIENT_API handle_qk client_sdk_playback10_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                      const char *client_sup_id, const char *dev_sup_id,
                                                      file_info *info, intptr_t hwnd, uint8_t module,
                                                      const char *client_sup_ip, uint16_t port,
                                                      client_hplay_data_func data_func, intptr_t data_usr,
                                                      int play_flag, const analyze_rule *rules, int count,
                                                      client_player_yuv_func yuv_func, intptr_t yuv_usr, int open_mode,
                                                      uint16_t data_type, uint16_t find_location, int player_opt0);
CLIENT_API handle_qk client_sdk_playback9_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, client_hplay_data_func data_func, intptr_t data_usr,
                                                     int play_flag, const analyze_rule *rules, int count,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr, int open_mode,
                                                     uint16_t data_type, uint16_t find_location);
CLIENT_API handle_qk client_sdk_playback8_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, client_hplay_data_func data_func, intptr_t data_usr,
                                                     int play_flag, const analyze_rule *rules, int count,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr, int open_mode,
                                                     uint16_t data_type);
CLIENT_API handle_qk client_sdk_playback7_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, client_hplay_data_func data_func, intptr_t data_usr,
                                                     int play_flag, const analyze_rule *rules, int count,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr, int open_mode);
CLIENT_API handle_qk client_sdk_playback6_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, client_hplay_data_func data_func, int play_flag,
                                                     const analyze_rule *rules, int count, intptr_t data_usr,
                                                     client_player_yuv_func yuv_func, intptr_t yuv_usr);
CLIENT_API handle_qk client_sdk_playback5_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, client_hplay_data_func data_func, int play_flag,
                                                     const analyze_rule *rules, int count, intptr_t data_usr);
CLIENT_API handle_qk client_sdk_playback4_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, client_hplay_data_func data_func, intptr_t data_usr,
                                                     int play_flag);
/* Sets startcluster to 0; the player stream opens in mode 2. */
CLIENT_API handle_qk client_sdk_playback3_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port);
/* Sets size to 0. */
CLIENT_API handle_qk client_sdk_playback2_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     intptr_t hwnd, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port);
/* With a login's ids: channel, start and stop time. */
CLIENT_API handle_qk client_sdk_palyback_by_time(handle_qk loginfd, int ch, const vod_time *start, const vod_time *stop,
                                                 intptr_t hwnd);

/* ---- analysis requests with a rules text -------------------------------- */

CLIENT_API handle_qk client_sdk_playback_analyze_by_file(const char *dev_id, const char *username, const char *password,
                                                         const char *client_sup_id, const char *dev_sup_id,
                                                         const file_info *info, intptr_t hwnd, uint8_t module,
                                                         const char *client_sup_ip, uint16_t port, int unused,
                                                         int play_flag, client_player_yuv_func yuv_func,
                                                         intptr_t yuv_usr, uint16_t rules_type, const void *rules_info,
                                                         int rules_len);
CLIENT_API handle_qk client_sdk_playback_analyze_by_time(const char *dev_id, const char *username, const char *password,
                                                         const char *client_sup_id, const char *dev_sup_id,
                                                         file_info *info, intptr_t hwnd, uint8_t module,
                                                         const char *client_sup_ip, uint16_t port, int unused,
                                                         uint16_t rules_type, const void *rules_info, int rules_len);

/* A playback object with no request and no link: a handle that never gets
 * data. -1 without a parameter record. */
CLIENT_API handle_qk client_sdk_playback_by_file_v3(const void *param, intptr_t unused);
CLIENT_API handle_qk client_sdk_playback_by_time_v3(const void *param, intptr_t unused);

/* ---- ending ------------------------------------------------------------- */

/* Sends stop_playback on the link and releases the session (its player is
 * destroyed with keep flag 1, or the caller's). 1; 0 with 0x01000015. */
CLIENT_API int client_sdk_stop_playback(handle_qk fd);
CLIENT_API int client_sdk_stop_playback_ex(handle_qk fd, int keep);

#ifdef __cplusplus
}
#endif

#endif
