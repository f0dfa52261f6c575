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
 * 12 refused (16 bytes, the platform's reason first), 13 link lost, 16 the
 * save file could not be written (16 bytes: 0x01000017, 1, zeros; once per
 * file, which then takes nothing more while the playback goes on), 25 the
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

/* ---- control ------------------------------------------------------------ */

/* Control codes: 1 play, 3/4 pause/resume, 5/6/7 fast/slow/normal, 8/32 one
 * frame forward/backward (37/38 switching in ms), 9/10 sound on/off, 11
 * volume, 12 byte position, 25/30/34 time position, 24/31 backward/forward
 * (36/35 with the played time in ms), 13 position percent, 14 played
 * seconds, 15 played frames, 16/17 total frames/time, 20 throw B frames, 21
 * begin time, 22/23 file size high/low, 39 speed. Positions and directions
 * go to the platform and wait for its reply; a position asked for before
 * the first played second is kept and sent once playing has started. In a
 * sync group the controls act on every member. 1 or 0 with the code; a
 * resume (4) of a playback that is not paused is refused (0x01000002). */
CLIENT_API int client_sdk_playback_control(handle_qk fd, int code, int value, uint32_t *out);
/* Sends stop_playback on the link and releases the session (its player is
 * destroyed with keep flag 1, or the caller's). 1; 0 with 0x01000015. */
CLIENT_API int client_sdk_stop_playback(handle_qk fd);
CLIENT_API int client_sdk_stop_playback_ex(handle_qk fd, int keep);
/* 1 while data flows. */
CLIENT_API int client_sdk_is_playback(handle_qk fd);
/* Played percent (0..100), or -1 (0x01000007 without totals). */
CLIENT_API int client_sdk_get_playback_pos(handle_qk fd);
CLIENT_API handle_qk client_sdk_get_playbackplayer(handle_qk fd);
/* Holds (nonzero) or releases the stream: the flow reports carry 8000 while
 * held; one goes out at once. 1 when it went out. */
CLIENT_API int client_sdk_vod_stream_pause(handle_qk fd, int hold);
/* Drops what waits; the next data package starts afresh. */
CLIENT_API int client_sdk_free_playback_buf(handle_qk fd);
/* Groups 0..3. A session is in one group at a time: adding it to another
 * group is refused (0x01000002), to its own group again changes nothing. */
CLIENT_API int client_sdk_playback_syngroup_add(int group_index, handle_qk fd);
CLIENT_API int client_sdk_playback_syngroup_delete(int group_index, handle_qk fd);

/* ---- callbacks, saving, capture ----------------------------------------- */

/* Head-and-data callback (types 1 head, 2 media, 101 end), called with the
 * head at once when it is there. */
CLIENT_API int client_sdk_set_hplaydata_callback(handle_qk fd, client_hplay_data_func func, intptr_t usr);
/* Data callback (item types 1, 2, 101, 205, 206; nonzero holds the item). */
CLIENT_API int client_sdk_set_hplaydata_callback_ex(handle_qk fd, client_hplay_data_func func, intptr_t usr);
/* Writes the head, then every media item, to the file; a second call closes
 * the first file. 0 with 0x01000002 (name), 0x01000015, 0x01000017. */
CLIENT_API int client_sdk_playback_save_file(handle_qk fd, const char *filename);
CLIENT_API int client_sdk_stop_playback_save(handle_qk fd);
CLIENT_API int client_sdk_get_playback_osd(handle_qk fd, void *osd);
/* 0 with 0x0100001C without a player. */
CLIENT_API int client_sdk_playback_capture_bmp(handle_qk fd, const char *filename);
CLIENT_API int client_sdk_playback_capture_jpeg(handle_qk fd, const char *filename);
/* 1, or -1. */
CLIENT_API int client_sdk_playback_start_segment_to_file(handle_qk fd, const char *filename, int rectype);
CLIENT_API int client_sdk_playback_stop_segment_to_file(handle_qk fd);

/* ---- slices ------------------------------------------------------------- */

/* (handle, slice or NULL, code, user value): code 0 a picture was written
 * (the record names its path), 1 the slices are over, 2 the disk is full. */
typedef void (*client_slice_func)(handle_qk fd, const slice_info *info, int code, intptr_t usr);
/* One JPEG picture per interval of iftimes into folder (the folder, the
 * platform's bare slice name and ".jpg" joined). -1 with 0x01000002 for an
 * interval of 0 or less or no folder. */
CLIENT_API handle_qk client_sdk_slices_by_time(const char *dev_id, const char *username, const char *password,
                                               const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                               int iftimes, uint8_t module, const char *client_sup_ip, uint16_t port,
                                               const char *folder, client_slice_func func, intptr_t usr);
CLIENT_API handle_qk client_sdk_slices_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                  const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                  int iftimes, uint8_t module, const char *client_sup_ip, uint16_t port,
                                                  const char *folder, client_slice_func func, intptr_t usr,
                                                  client_hplay_data_func data_func, intptr_t data_usr);
CLIENT_API int client_sdk_slices_stop(handle_qk fd);

/* ---- record analysis ------------------------------------------------------ */

/* (handle, result or NULL, end flag, user value); the end comes with NULL. */
typedef void (*client_rec_analyze_func)(handle_qk fd, const rec_analyze_result *result, int end, intptr_t usr);
typedef void (*client_rec_analyze_func_ex)(handle_qk fd, const rec_analyze_result_ex *result, int end, intptr_t usr);
/* At most 8 rules are sent (more are cut to 8). Results reach func from the
 * timer with their offset counted from the first result's time base. */
CLIENT_API handle_qk client_sdk_rec_analyze_by_time(const char *dev_id, const char *username, const char *password,
                                                    const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                    uint8_t module, const char *client_sup_ip, uint16_t port,
                                                    const analyze_rule *rules, int count, client_rec_analyze_func func,
                                                    intptr_t usr);
/* Results as data items of type 206 and the end as type 101. */
CLIENT_API handle_qk client_sdk_rec_analyze_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                       const char *client_sup_id, const char *dev_sup_id,
                                                       file_info *info, uint8_t module, const char *client_sup_ip,
                                                       uint16_t port, const analyze_rule *rules, int count,
                                                       client_hplay_data_func data_func, intptr_t usr);
CLIENT_API handle_qk client_sdk_rec_analyze_by_file(const char *dev_id, const char *username, const char *password,
                                                    const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                    uint8_t module, const char *client_sup_ip, uint16_t port,
                                                    const analyze_rule *rules, int count, client_rec_analyze_func func,
                                                    intptr_t usr);
/* With a rules text; typed results reach func as they come. */
CLIENT_API handle_qk client_sdk_rec_analyze_by_time_new(const char *dev_id, const char *username, const char *password,
                                                        const char *client_sup_id, const char *dev_sup_id,
                                                        file_info *info, uint8_t module, const char *client_sup_ip,
                                                        uint16_t port, client_rec_analyze_func_ex func, intptr_t usr,
                                                        uint16_t rules_type, const void *rules_info, int rules_len);
CLIENT_API handle_qk client_sdk_rec_analyze_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                       const char *client_sup_id, const char *dev_sup_id,
                                                       file_info *info, uint8_t module, const char *client_sup_ip,
                                                       uint16_t port, client_rec_analyze_func_ex func, intptr_t usr,
                                                       uint16_t rules_type, const void *rules_info, int rules_len);
CLIENT_API int client_sdk_rec_analyze_stop(handle_qk fd);

#ifdef __cplusplus
}
#endif

#endif
