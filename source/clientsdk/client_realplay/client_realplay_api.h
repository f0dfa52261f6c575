/*
 * client_realplay - live video: the live stream of one channel of a device
 * through a media link of its own, or an RTSP URL played by a player of type
 * 50 without a link.
 *
 * A request returns a handle at once (-1 and an error code for bad
 * arguments); the link's answer shows as messages to the handle's message
 * callback: 6 linking, 7 accepted, 8 refused (16 bytes, the first int32 the
 * reason), 9 link lost, 69 first data, 62 a device reply nobody waits for,
 * 67 no data for the set time, 108 the receive rate once a second. A request
 * whose link cannot be made still returns a handle; the library requests
 * again every 10 s until data flows. Data reaches realdata_func as (handle,
 * type, data, len, usr): 1 the video head, 2 stream data, 3 the decrypt key.
 * With a window or is_decode the accept makes a local player (in a player
 * process when the process-decode table or force_process says so).
 *
 * Stops return at once; a callback already running on a media thread ends on
 * its own, and no callback of a stopped handle starts after the stop.
 *
 * Device commands on the live link wait for the reply (client_sdk_set_conn_time)
 * and return 1 when it says "ok"; else 0 with the device's code, or
 * QK_ERROR_PARSE for a reply that cannot be read.
 */
#ifndef ZOV_CLIENT_REALPLAY_API_H
#define ZOV_CLIENT_REALPLAY_API_H

#include <stdint.h>

#include "clientsdk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The caller's live-video info: channel, stream type, window (0 = none).
 * Stream types 0, 1, 2, 7, 1000, 1001 select a stream of the channel. */
typedef client_talk_play_info client_realplay_info;

/* Parameter record of client_sdk_realplay_v3. */
typedef struct client_realplay_v3_param {
  int32_t ch;
  int32_t stream_type;
  intptr_t hPlayWnd;
  uint16_t port;
  char dev_sup_id[60];
  char dev_id[60];
  char username[60];
  char password[60];
  char client_sup_id[60];
  char client_sup_ip[16];
} client_realplay_v3_param;

/* Its optional extension: two words not used here, then the rest. */
typedef struct client_realplay_v3_ext {
  int32_t reserved[2];
  client_player_yuv_func yuv_v3_func;
  intptr_t yuv_v3_usr;
  int32_t udata;
  int32_t module;
  int32_t force_process;
  int32_t is_decode;
  int32_t player_opt1;
} client_realplay_v3_ext;

/* By the login's addressing (its ip and port unless it was made by id). */
CLIENT_API handle_qk client_sdk_realplay(handle_qk loginfd, const client_realplay_info *info,
                                         client_realdata_func realdata_func, intptr_t realdata_usr);
CLIENT_API handle_qk client_sdk_realplay_ex(const char *dev_id, const char *username, const char *password,
                                            const char *client_sup_id, const char *dev_sup_id,
                                            const client_realplay_info *info, client_realdata_func realdata_func,
                                            intptr_t realdata_usr);
/* client_sup_ip NULL: by dev_sup_id through the platform; else by address. */
CLIENT_API handle_qk client_sdk_realplay2_ex(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, uint16_t port, const client_realplay_info *info,
                                             client_realdata_func realdata_func, intptr_t realdata_usr);
CLIENT_API handle_qk client_sdk_realplay3_ex(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, uint16_t port, const client_realplay_info *info,
                                             client_realdata_func realdata_func, intptr_t realdata_usr, intptr_t udata);
CLIENT_API handle_qk client_sdk_realplay4_ex(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, uint16_t port, const client_realplay_info *info,
                                             client_realdata_func realdata_func, intptr_t realdata_usr, intptr_t udata,
                                             int is_decode);
CLIENT_API handle_qk client_sdk_realplay5_ex(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, uint16_t port, const client_realplay_info *info,
                                             client_realdata_func realdata_func, intptr_t realdata_usr, intptr_t udata,
                                             int is_decode, uint8_t module);
/* The funnel. A dev_id holding {"dev_type":50,"rtsp_url":...} with empty
 * client_sup_id, client_sup_ip and dev_sup_id plays the URL instead. */
CLIENT_API handle_qk client_sdk_realplay6_ex(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *dev_sup_id,
                                             const char *client_sup_ip, uint16_t port, const client_realplay_info *info,
                                             client_realdata_func realdata_func, intptr_t realdata_usr, intptr_t udata,
                                             int is_decode, uint8_t module, int force_process);
/* Always by address; ext may be NULL. */
CLIENT_API handle_qk client_sdk_realplay_v3(const client_realplay_v3_param *param, const client_realplay_v3_ext *ext);
CLIENT_API handle_qk client_sdk_realplay_rtsp(const char *rtsp_url, const client_realplay_info *info,
                                              client_realdata_func realdata_func, intptr_t realdata_usr,
                                              intptr_t udata);
CLIENT_API int client_sdk_pause_rtsp(handle_qk playfd, int pause);
CLIENT_API int client_sdk_stop_realplay(handle_qk playfd);
/* flag goes to the player's destroy. */
CLIENT_API int client_sdk_stop_realplay_ex(handle_qk playfd, int flag);

CLIENT_API int client_sdk_set_realplay_buf_size(int a, int b);
/* Packages for the player wait in a list (at most 10,001) drained every
 * 100 ms while the player refuses them. */
CLIENT_API int client_sdk_enable_realplay_buf(handle_qk playfd, int on, int unused);
/* Seconds without data before message 67 (0 = off). */
CLIENT_API int client_sdk_set_lost_frame_time(int seconds);
/* A known video head is handed to func at once (type 1). */
CLIENT_API int client_sdk_set_realdata_callback(handle_qk playfd, client_realdata_func func, intptr_t usr);
CLIENT_API int client_sdk_throw_b_frame(handle_qk playfd, int num);
CLIENT_API int client_sdk_set_player_buf(handle_qk playfd, int num);
CLIENT_API int client_sdk_capture_bmp(handle_qk playfd, const char *filename);
CLIENT_API int client_sdk_set_display_face(handle_qk playfd, int a, int b);

/* Device commands on the live link. */
CLIENT_API int client_sdk_set_video_effect(handle_qk playfd, int bright, int contrast, int saturation, int hue);
CLIENT_API int client_sdk_get_video_effect(handle_qk playfd, int *bright, int *contrast, int *saturation, int *hue);
/* info: at least 256 zero-filled bytes; a text of 256 bytes or more is not
 * copied, and the text is copied without its zero. */
CLIENT_API int client_sdk_get_video_rate(handle_qk playfd, int *x, int *y, int *enabled, char *info);
CLIENT_API int client_sdk_make_key_frame_ex(handle_qk playfd);
CLIENT_API int client_sdk_enable_front_supplement(handle_qk playfd, int param);

#ifdef __cplusplus
}
#endif

#endif
