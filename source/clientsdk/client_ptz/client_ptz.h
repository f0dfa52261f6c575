/*
 * client_ptz - pan, tilt and zoom control of cameras.
 *
 * Calls on a live handle (playfd) steer the camera of that live video: the
 * command travels on the live video's own link, addressed like its video.
 * Calls on a login handle (loginfd) name the channel themselves and travel on
 * the login's link. All go to the video-server service (MODULE_VS) as XML
 * command texts, except the lock time, which goes through the chunked
 * transfer.
 *
 * Send-only calls return 1 once the link took the text. Waited calls return
 * 1 with their outputs filled from an "ok" reply, else 0 with the thread's
 * error code (the device's own code for a refusal). Outputs are written only
 * from an "ok" reply that carries them.
 *
 * client_sdk_ptz_lock, client_sdk_ptz_unlock and client_sdk_ptz_control_ex
 * do not wait: their outcome comes later as a message on the live handle
 * (the live video's own callback, else the library-wide ones), with no data:
 *   27  failed: no reply within 10 s, a lost link, or an unknown answer
 *   28, 41..45  the device answered B, C..G
 *   (none)  the device answered A or nothing
 * A lock or unlock whose send failed is reported this way as well. A live
 * video stopped before its message is due has it delivered to the
 * library-wide callbacks under its old handle.
 */
#ifndef ZOV_CLIENT_PTZ_H
#define ZOV_CLIENT_PTZ_H

#include <stdint.h>

#include "clientsdk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A PTZ command; also what client_sdk_ptz_get_last_ctrl_info fills. */
typedef struct client_ptz_cmd {
  int32_t cmd;
  int32_t param;
  int32_t start;
} client_ptz_cmd;

/* Steering by a rectangle drawn on a picture of width x height. */
typedef struct client_ptz_remote {
  int32_t cmd;
  int32_t start_x;
  int32_t start_y;
  int32_t end_x;
  int32_t end_y;
  int32_t width;
  int32_t height;
} client_ptz_remote;

/* The PTZ message numbers. */
#define CLIENT_MSG_PTZ_FAILED 27
#define CLIENT_MSG_PTZ_B 28
#define CLIENT_MSG_PTZ_C 41
#define CLIENT_MSG_PTZ_D 42
#define CLIENT_MSG_PTZ_E 43
#define CLIENT_MSG_PTZ_F 44
#define CLIENT_MSG_PTZ_G 45

/* ---- on a live handle --------------------------------------------------- */

CLIENT_API int client_sdk_ptz_control(handle_qk playfd, const client_ptz_cmd *cmd);
/* Outcome by message. */
CLIENT_API int client_sdk_ptz_lock(handle_qk playfd, int rightLevel);
CLIENT_API int client_sdk_ptz_unlock(handle_qk playfd, int rightLevel);
CLIENT_API int client_sdk_ptz_control_ex(handle_qk playfd, const client_ptz_cmd *cmd, int rightLevel);
/* The bytes travel as upper-case hex; size * 2 + 1 <= 64512, and the whole
 * command must fit 64512 bytes. */
CLIENT_API int client_sdk_trans_ptz(handle_qk playfd, const void *ptz_buf, int size);
/* Waits twice the command wait. */
CLIENT_API int client_sdk_ptz_get_last_ctrl_info(handle_qk playfd, client_ptz_cmd *cmd, int *time);
CLIENT_API int client_sdk_track_manual_start(handle_qk playfd, int x, int y);
CLIENT_API int client_sdk_track_manual_stop(handle_qk playfd);
CLIENT_API int client_sdk_set_track_zoomx(handle_qk playfd, int rate);
/* Only on a live video that stands (status CLIENT_NET_STATUS_OK). */
CLIENT_API int client_sdk_get_track_zoomx(handle_qk playfd, int *rate);

/* ---- on a login handle ---------------------------------------------------- */

/* ch -1 or a NULL output: 0 with no error code. */
CLIENT_API int client_sdk_get_ptz_pos(handle_qk loginfd, int ch, double *pos_p, double *pos_t, double *pos_z);
/* Goes to the module the login was opened for; the positions travel as
 * pos_p x 100, pos_t x 100 and pos_z x 10. */
CLIENT_API int client_sdk_set_ptz_pos(handle_qk loginfd, int ch, int type, double pos_p, double pos_t, double pos_z);
/* The integer part of the camera's maximum zoom. */
CLIENT_API int client_sdk_get_camera_max_zoom(handle_qk loginfd, int *max_zoom);
CLIENT_API int client_sdk_ptz_control_other(handle_qk loginfd, int ch, const client_ptz_cmd *cmd);
CLIENT_API int client_sdk_ptz_control_remote(handle_qk loginfd, int ch, const client_ptz_remote *cmd);
CLIENT_API int client_sdk_trans_ptz_other(handle_qk loginfd, int ch, const void *ptz_buf, int size);
/* How long a PTZ lock holds, in seconds (0 or more); 1 when the service
 * answered ret 0. Sets no error code of its own. */
CLIENT_API int client_sdk_cfg_set_ptz_lock_time(handle_qk loginfd, int seconds);

#ifdef __cplusplus
}
#endif

#endif
