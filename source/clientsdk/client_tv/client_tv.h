/*
 * client_tv - commands to the platform's TV-wall service (MODULE_TV) and to
 * the decoders behind it, through a login: cameras on TV channels, switch
 * templates, PTZ from the wall, display styles, decoder restarts, sound and
 * talk, direct views, snapshots and remote recordings, playback of recorded
 * files on a TV channel, the TV service's record search, and the templates,
 * regions and layouts of a decoder output.
 *
 * Every call is synchronous and self-contained: the library keeps no TV-wall
 * state apart from the find objects of record searches. Caller texts are
 * escaped into the JSON command texts. A command text of MP_MAX_DATA_LEN
 * bytes or more is refused before anything is sent (QK_ERROR_MEM_OUT where
 * the call says so). Results are as each group below states; failures leave
 * the thread's error code only where stated, and the codes of the core's
 * sends (no link, send failed, no reply in time) where a send failed.
 */
#ifndef ZOV_CLIENT_TV_H
#define ZOV_CLIENT_TV_H

#include <stdint.h>

#include "cfgsdk_records.h"
#include "clientsdk.h"
#include "media_info.h"
#include "vod_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One recorded file as the recording search describes it. */
typedef file_info record_file_info;

/* The far end of a decoder's talk. */
typedef struct decoder_host_info {
  char ser_name[33];
  char ser_ip[33];
  char proxy[16];
  uint8_t ch;
  uint8_t data_type;
  uint8_t net_mode;
  uint8_t use_dns;
  uint16_t port;
  int32_t is_view;
  char username[20];
  char password[20];
  int32_t hold_time;
  char device_type[16];
  uint8_t address;
} decoder_host_info;

/* The source of a decoder's direct view; the leading field is not sent. */
typedef struct decoder_view_info {
  int32_t reserved;
  decoder_host_info host;
  char encypt_pwd[20];
  int32_t dev_plat_type;
} decoder_view_info;

typedef struct tv_ptz_cmd {
  int32_t cmd;
  int32_t param;
  int32_t start;
} tv_ptz_cmd;

#define TV_CAM_ID_LEN 60
typedef struct tv_cam_info {
  char dev_id[TV_CAM_ID_LEN];
  char dev_sup_id[TV_CAM_ID_LEN];
  int32_t dev_ch;
  char login_dev_id[TV_CAM_ID_LEN];
  int32_t tv_ch;
} tv_cam_info;

#define TV_DECODER_ID_LEN 64
/* Versions of up to 60 characters. */
#define TV_DECODER_VERSION_LEN 64
typedef struct decoder_version_info {
  char decoder_id[TV_DECODER_ID_LEN];
  char version[TV_DECODER_VERSION_LEN];
} decoder_version_info;

/* What to play on which TV channel. */
typedef struct tv_hardplay_info {
  int32_t tv_ch;
  char dev_id[60];
  char username[20];
  char password[20];
  char client_sup_id[60];
  char dev_sup_id[60];
  char client_sup_ip[16];
  int32_t client_sup_port;
  char caption[260];
  int32_t play_type;
  char hostcaption[260];
  record_file_info file;
} tv_hardplay_info;

/* The decoder id buffer of client_sdk_tv_get_region_by_tvch. */
#define TV_REGION_DECODER_ID_LEN 60

/* ---- sent without a reply, to the login's own module: 1 sent, else 0 --- */

CLIENT_API int client_sdk_tv_start_video_ex(handle_qk loginfd, const char *host_id, const char *sup_id, int ch,
                                            int data_type, int tv_ch, int reserved, int play_type);
CLIENT_API int client_sdk_tv_start_video(handle_qk loginfd, const char *host_id, const char *sup_id, int ch,
                                         int data_type, int tv_ch, int reserved);
CLIENT_API int client_sdk_tv_stop_video(handle_qk loginfd, int tv_ch, int reserved);
CLIENT_API int client_sdk_tv_start_switch(handle_qk loginfd, const char *template_id, int tv_ch, int reserved);
CLIENT_API int client_sdk_tv_stop_switch(handle_qk loginfd, int tv_ch, int reserved);
CLIENT_API int client_sdk_tv_pause_switch(handle_qk loginfd, int tv_ch, int pause, int reserved);
CLIENT_API int client_sdk_tv_ptz_control(handle_qk loginfd, const char *host_id, const char *sup_id, int ch, int out,
                                         const tv_ptz_cmd *cmd);
CLIENT_API int client_sdk_tv_ptz_control_ex(handle_qk loginfd, const char *host_id, const char *sup_id, int ch, int out,
                                            const tv_ptz_cmd *cmd, int right);
CLIENT_API int client_sdk_tv_display_style(handle_qk loginfd, const char *decoder_id, int out, int region, int style);
CLIENT_API int client_sdk_tv_restart_decoder_app(handle_qk loginfd, int tv_ch);
CLIENT_API int client_sdk_tv_restart_decoder_dev(handle_qk loginfd, int tv_ch);
CLIENT_API int client_sdk_tv_open_sound_decoder_dev(handle_qk loginfd, int tv_ch);
CLIENT_API int client_sdk_tv_close_sound_decoder_dev(handle_qk loginfd, int tv_ch);
/* The volume's low 16 bits are sent, as an unsigned number. */
CLIENT_API int client_sdk_tv_volume(handle_qk loginfd, int tv_ch, int volume);
CLIENT_API int client_sdk_tv_start_nettalk(handle_qk loginfd, int tv_ch, const decoder_host_info *host_info);
CLIENT_API int client_sdk_tv_stop_nettalk(handle_qk loginfd, int tv_ch);
CLIENT_API int client_sdk_tv_macro_control(handle_qk loginfd, const char *host_id, int macro, int monitor, int camera,
                                           int cmd);
CLIENT_API int client_sdk_tv_start_direct_video(handle_qk loginfd, int tv_ch, const decoder_view_info *info);
CLIENT_API int client_sdk_tv_stop_direct_video(handle_qk loginfd, int tv_ch);
CLIENT_API int client_sdk_decoder_restart_app(handle_qk loginfd);
CLIENT_API int client_sdk_decoder_restart_dev(handle_qk loginfd);
CLIENT_API int client_sdk_decoder_shutdown_dev(handle_qk loginfd, const char *decoder_id);

/* ---- waited on the TV service: 1 when the reply's "result" is not -1 ---- */

/* ch >= 0, quality 1..100 (QK_ERROR_PARAM otherwise). */
CLIENT_API int client_sdk_tv_snapshot(handle_qk loginfd, const char *sup_id, const char *host_id, int ch, int quality);
/* ch >= 0, type 1..3, action 0..2. */
CLIENT_API int client_sdk_tv_start_remote_record(handle_qk loginfd, const char *host_id, const char *sup_id, int ch,
                                                 int type, int action);

/* ---- answered ----------------------------------------------------------- */

/* 1 when the reply's "ret" is anything but -1. */
CLIENT_API int client_sdk_tv_display_style_ex2(handle_qk loginfd, int mon_num, int style, int is_amplify);
CLIENT_API int client_sdk_tv_display_style_ex(handle_qk loginfd, int mon_num, int style);
/* *count: capacity in, entries filled out. A camera id of 60 characters or
 * more counts as missing and fails the call. */
CLIENT_API int client_sdk_get_tv_cam(handle_qk loginfd, tv_cam_info *infos, int *count);
CLIENT_API int client_sdk_decoder_set_background(handle_qk loginfd, int decoder_out, const char *file_name, double top,
                                                 double left, double width, double height);
/* 0 / -1; a decoder_id of TV_DECODER_ID_LEN characters or more is refused. */
CLIENT_API int client_sdk_tv_get_decoder_version(handle_qk loginfd, const char *decoder_id,
                                                 decoder_version_info *version);
/* Through the buffer transfer; another "ret" than 0 becomes the error code. */
CLIENT_API int client_sdk_cfg_tv_reload_config(handle_qk loginfd);

/* ---- playback of recorded files on a TV channel (sent, not answered) --- */

CLIENT_API int client_sdk_tv_playback3_by_file_ex(handle_qk loginfd, const tv_hardplay_info *info, int data_type);
CLIENT_API int client_sdk_tv_playback2_by_file_ex(handle_qk loginfd, const tv_hardplay_info *info);
CLIENT_API int client_sdk_tv_playback_control(handle_qk loginfd, int tv_ch, int control_code, int param);

/* ---- record search through the TV service ------------------------------ */

/* The find handle, or -1. host_id and sup_id must be given. */
CLIENT_API handle_qk client_sdk_tv_find_file(handle_qk loginfd, int ch, const char *sup_id, int file_type,
                                             const vod_time *start_time, const vod_time *stop_time, int reserved,
                                             const char *host_id, int if_remote);
/* The reply's "result" (never -1), or -1. */
CLIENT_API int client_sdk_tv_find_next_file(handle_qk findfd, record_file_info *file_info);
/* 1 once the find object was found (it is gone afterwards), 0 otherwise. */
CLIENT_API int client_sdk_tv_find_close(handle_qk findfd);

/* ---- templates, regions and layouts ------------------------------------ */

/* *size: capacity in, templates filled out; 0 / -1 (more acceptable
 * templates than the capacity: -1 with QK_ERROR_PARAM). */
CLIENT_API int client_sdk_tv_get_templates(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                           tv_template_info *templates, int *size);
/* 0 / -1; through the buffer transfer. */
CLIENT_API int client_sdk_tv_save_template(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                           const tv_template_info *tmplate, const tvlayout_info *tv_outs, int size);
/* The following return the reply's "ret" (-1 when missing) or -1. */
CLIENT_API int client_sdk_tv_save_screen_to_template(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                                     const tv_template_info *tmplate);
/* Waits four times the reply wait, for this call only. */
CLIENT_API int client_sdk_tv_apply_template(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                            const char *caption);
CLIENT_API int client_sdk_tv_delete_template(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                             const char *caption);
CLIENT_API int client_sdk_tv_get_template_region_size(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                                      const char *caption);
CLIENT_API int client_sdk_tv_request_region_ex(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                               double left, double top, double width, double height, int front);
CLIENT_API int client_sdk_tv_request_region(handle_qk loginfd, const char *decoder_id, int decoder_out_num, double left,
                                            double top, double width, double height);
CLIENT_API int client_sdk_tv_close_region(handle_qk loginfd, const char *decoder_id, int tv_ch);
CLIENT_API int client_sdk_tv_move_region(handle_qk loginfd, const char *decoder_id, int tv_ch, double left, double top,
                                         double width, double height);
CLIENT_API int client_sdk_tv_region_send2back(handle_qk loginfd, const char *decoder_id, int tv_ch);
CLIENT_API int client_sdk_tv_region_bring2front(handle_qk loginfd, const char *decoder_id, int tv_ch);
CLIENT_API int client_sdk_tv_get_current_region_size(handle_qk loginfd, const char *decoder_id, int decoder_out_num);
CLIENT_API int client_sdk_tv_get_tvch_by_region(handle_qk loginfd, const char *decoder_id, int decoder_out, int region);
/* Layouts: *size capacity in, count out; entries are filled from the last
 * region named in the reply's "sequence" to the first. 0 / -1. */
CLIENT_API int client_sdk_tv_get_template_layout(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                                 const char *caption, tvlayout_info *infos, int *size);
CLIENT_API int client_sdk_tv_get_current_layout(handle_qk loginfd, const char *decoder_id, int decoder_out_num,
                                                tvlayout_info *infos, int *size);
/* decoder_id: TV_REGION_DECODER_ID_LEN bytes. 0 / -1. */
CLIENT_API int client_sdk_tv_get_region_by_tvch(handle_qk loginfd, int tvch, char *decoder_id, int *decoder_out,
                                                int *region);

#ifdef __cplusplus
}

static_assert(sizeof(decoder_host_info) == 156, "decoder_host_info");
static_assert(sizeof(decoder_view_info) == 184, "decoder_view_info");
static_assert(sizeof(tv_cam_info) == 188, "tv_cam_info");
static_assert(sizeof(tv_hardplay_info) == 1184, "tv_hardplay_info");
#endif

#endif
