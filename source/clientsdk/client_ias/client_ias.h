/*
 * client_ias - the intelligent analysis server (IAS: restart, re-analysis of
 * channels) and the intelligent data server (IDS: analysis tasks, their
 * status and their results page by page) through a login's command channel.
 *
 * Every export prints one JSON command, sends it with its zero on the login
 * and judges the reply's "ret". Caller texts are escaped; chs_id must be one
 * JSON value. A text that would make a command 64,512 bytes or longer is
 * refused with 0x01000013 before anything is sent.
 *
 * client_sdk_ids_create_task2 goes through the chunked transfer to the data
 * server (146) on the login itself when it is a system-service login (135),
 * else on a system-service login made once for it and kept until the login
 * is logged out. client_sdk_ids_restart_app on a login of another module
 * than 146 makes a short login to 146 for the command.
 *
 * A search lives from client_sdk_ids_find_ex to client_sdk_ids_find_close;
 * the data server keeps the position, so each find_next asks for the next
 * results. Its handle is a record-search handle (kind 4) and takes the
 * pending user value.
 */
#ifndef ZOV_CLIENT_IAS_H
#define ZOV_CLIENT_IAS_H

#include "clientsdk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the task exports besides the reply's "ret". */
#define IDS_ERR_ARGUMENT (-7) /* no login, handle or argument */
#define IDS_ERR_SEND (-14)    /* not sent, or no reply */
#define IDS_ERR_READ (-15)    /* reply or task description unreadable, or no "ret" */

/* One result of a search. Integers missing from the result read -1 (the two
 * times 0), a missing score 0.0; a text missing or too long for its field
 * is stored empty. */
typedef struct ids_record {
  int32_t id;
  int32_t alg_type;
  int32_t alarm_type;
  int32_t target_id;
  int32_t image_id;
  int32_t hx_image_id;
  int32_t video_frameno;
  int32_t video_frametime;
  int32_t video_width;
  int32_t video_height;
  int32_t target_color;
  int32_t target_direction;
  int32_t target_size;
  int32_t target_type;
  int32_t target_left;
  int32_t target_top;
  int32_t target_right;
  int32_t target_bottom;
  int32_t target_center_x;
  int32_t target_center_y;
  int32_t image_size;
  int32_t has_plate_no;
  int32_t plate_type;
  int32_t plate_color;
  int32_t has_red_clr;
  int32_t has_green_clr;
  int32_t has_blue_clr;
  int32_t has_yellow_clr;
  int32_t has_orange_clr;
  int32_t has_white_clr;
  int32_t has_gray_clr;
  int32_t has_black_clr;
  int32_t has_purple_clr;
  int32_t has_brown_clr;
  int32_t has_pink_clr;
  int32_t has_cyan_clr;
  int32_t has_unkn_clr;
  int32_t has_bkg_clr;
  int32_t brand_type;
  int32_t illgal_type;
  int32_t npl;
  float score;
  char gc_plateno[20];
  char plateno[20];
  char pic_path[260];
  int32_t fea_len;
  char features[4096];
  int32_t target_start_time;
  int32_t target_end_time;
} ids_record;

/* 1 when the reply's "ret" is 0, else 0. */
CLIENT_API int client_sdk_ias_restart_app(handle_qk loginfd);
CLIENT_API int client_sdk_ias_reanalyze_channles(handle_qk loginfd, const char *chs_id);

/* 1 unless the reply's "ret" is -1; status, progress and err are written
 * from the reply (-1 when missing) whatever "ret" says. */
CLIENT_API int client_sdk_ids_get_status(handle_qk loginfd, const char *task_id, int *status, int *progress, int *err);

/* A find handle, or -1; *count (when given) the number of results. A NULL
 * condition is sent as "". */
CLIENT_API handle_qk client_sdk_ids_find_ex(handle_qk loginfd, const char *task_id, const char *condition, int *count);
CLIENT_API handle_qk client_sdk_ids_find(handle_qk loginfd, const char *task_id, const char *condition);
/* *count in: records available, out: records filled. The reply's "ret" (0:
 * no more results, *count unchanged), or -1. Result positions that hold no
 * object leave their record zeroed. */
CLIENT_API int client_sdk_ids_find_next_ex(handle_qk findfd, int *count, ids_record *records);
CLIENT_API int client_sdk_ids_find_next(handle_qk findfd, ids_record *record);
/* 1 unless the reply's "ret" is -1; the handle is freed in every case once
 * it was found. */
CLIENT_API int client_sdk_ids_find_close(handle_qk findfd);

/* The reply's "ret", or IDS_ERR_*. task_info is a JSON text. */
CLIENT_API int client_sdk_ids_create_task(handle_qk loginfd, const char *task_info);
CLIENT_API int client_sdk_ids_create_task2(handle_qk loginfd, const char *task_info);
CLIENT_API int client_sdk_ids_destroy_task_ex(handle_qk loginfd, const char *task_id, int clean_result);
CLIENT_API int client_sdk_ids_destroy_task(handle_qk loginfd, const char *task_id);
/* 1 when the reply's "ret" is 0, else 0. */
CLIENT_API int client_sdk_ids_restart_app(handle_qk loginfd);

#ifdef __cplusplus
}

static_assert(sizeof(ids_record) == 4576, "ids_record");
#endif

#endif
