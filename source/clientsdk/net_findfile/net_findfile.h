// Recording search: list the recordings a video server keeps, over a login.
//
// A search is opened with find_file and answered with a search session that
// a record-search object (kind 4) wraps; its handle pages through results
// (find_next_file) and ends with find_close. Four one-shot queries ask about
// one channel: the recorded time span, the record types over a range, the
// recording days of a month and a recording inspection result.
//
// Every failure leaves a library error code (client_sdk_get_last_error).
// Unknown login: 0x01000015 when opening, 0x01000005 when paging and
// closing. A find handle is refused once closed.
#ifndef ZOV_NET_FINDFILE_H
#define ZOV_NET_FINDFILE_H

#include "clientsdk.h"
#include "media_info.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_FIND_FILE_COUNT 1024

/* The bank-machine part of a search; the default is all zero with
 * atm_find_type -1 (no such search). */
typedef struct atm_find_param {
  int32_t atm_find_type;
  char card_id[36];
  int32_t operate;
  int32_t quantity;
  int32_t abnormity;
  uint8_t field[325]; /* sent as lower-case hexadecimal text */
} atm_find_param;

typedef struct find_param {
  char host_id[60];
  int32_t ch;
  int32_t filetype;
  vod_time start_time;
  vod_time stop_time;
  uint8_t module;
} find_param;

typedef struct find_param2 {
  char card_num[260];
  atm_find_param *atm; /* NULL: the default record */
  int32_t data_type;
  int32_t findfile_location;
} find_param2;

typedef struct record_timespan {
  vod_time begin;
  vod_time end;
} record_timespan;

typedef struct record_timespan_info {
  int32_t ch;
  record_timespan span;
} record_timespan_info;

typedef struct record_distribution_info {
  int32_t year;
  int32_t month;
  uint8_t reserved[64];
} record_distribution_info;

#define RECORD_MONTH_VALUES 96

/* find handle, or -1. The card number goes out as upper-case hex of its
 * bytes; host id and card id are escaped for XML. */
CLIENT_API handle_qk client_sdk_find_file(handle_qk loginfd, int ch, int filetype, const vod_time *start,
                                          const vod_time *stop, const char *card_num);
CLIENT_API handle_qk client_sdk_find_file_ex(handle_qk loginfd, int ch, int filetype, const vod_time *start,
                                             const vod_time *stop, const char *card_num, uint8_t module,
                                             const char *host_id);
/* A missing atm record fails (0x01000002). */
CLIENT_API handle_qk client_sdk_find_file_ex2(handle_qk loginfd, int ch, int filetype, const vod_time *start,
                                              const vod_time *stop, const char *card_num, uint8_t module,
                                              const char *host_id, const atm_find_param *atm);
CLIENT_API handle_qk client_sdk_find_file_ex3(handle_qk loginfd, int ch, int filetype, const vod_time *start,
                                              const vod_time *stop, const char *card_num, uint8_t module,
                                              const char *host_id, const atm_find_param *atm, int data_type);
/* A missing atm record takes the default one. */
CLIENT_API handle_qk client_sdk_find_file_ex4(handle_qk loginfd, int ch, int filetype, const vod_time *start,
                                              const vod_time *stop, const char *card_num, uint8_t module,
                                              const char *host_id, const atm_find_param *atm, int data_type,
                                              int findfile_location);
CLIENT_API handle_qk client_sdk_find_file_v3(handle_qk loginfd, const find_param *p, const find_param2 *p2);

/* 1 filled, 0 end, 2 still searching, -1 (a server error in the reply's
 * result becomes the error code). The filename is always terminated. */
CLIENT_API int client_sdk_find_next_file(handle_qk findfd, file_info *info);
/* count in: records wanted (1..1024), out: records filled. 1, 0 end, -1.
 * All requests go out before the first reply is awaited; a link that stays
 * busy gives up with 0x01000009, and the replies to the requests already
 * sent are still collected. */
CLIENT_API int client_sdk_find_next_file_ex(handle_qk findfd, int *count, file_info *infos);
CLIENT_API int client_sdk_find_next_file_ex2(handle_qk findfd, int *count, file_info_ex2 *infos);
CLIENT_API int client_sdk_find_next_file_ex3(handle_qk findfd, int *count, file_info_ex3 *infos);
/* One page in one reply: 1, 0 end, 2 still searching, -1. */
CLIENT_API int client_sdk_find_next_file_v3(handle_qk findfd, int *count, file_info_ex3 *infos);
/* 1 (the object is freed in every case); 0 only for -1 and unknown handles. */
CLIENT_API int client_sdk_find_close(handle_qk findfd);
CLIENT_API int client_sdk_find_close_v3(handle_qk findfd);

/* 0 and a new text in *out (free with client_sdk_free_rec_inspection_result),
 * or -1. */
CLIENT_API int client_sdk_get_rec_inspection_result(handle_qk loginfd, const char *host_id, int ch,
                                                    const vod_time *start, const vod_time *stop, char **out);
CLIENT_API int client_sdk_free_rec_inspection_result(char **text);
/* 1 / 0. Server type 1 asks the video server's configuration (type 20011). */
CLIENT_API int client_sdk_get_record_timespan(handle_qk loginfd, const char *host_id, int ch, int server_type,
                                              record_timespan *span);
/* 1 / 0; *out is a new buffer of *out_len bytes, freed with
 * client_sdk_free_inner_buf. */
CLIENT_API int client_sdk_get_record_type_and_time_scale(handle_qk loginfd, const char *host_id, int ch,
                                                         const vod_time *start, const vod_time *stop, int module,
                                                         char **out, int *out_len);
CLIENT_API int client_sdk_get_record_type_and_time_scale_ex(handle_qk loginfd, const char *host_id, int ch,
                                                            int data_type, const vod_time *start, const vod_time *stop,
                                                            int module, char **out, int *out_len);
CLIENT_API int client_sdk_get_record_type_and_time_scale_ex2(handle_qk loginfd, const char *host_id, int ch,
                                                             int data_type, int findfile_location,
                                                             const vod_time *start, const vod_time *stop, int module,
                                                             char **out, int *out_len);
/* 1 / 0; values holds RECORD_MONTH_VALUES int32 (at most that many are
 * written). */
CLIENT_API int client_sdk_get_record_month_distribution(handle_qk loginfd, const char *host_id, int ch, int year,
                                                        int month, uint8_t server_type, int32_t *values);

#ifdef __cplusplus
}

static_assert(sizeof(atm_find_param) == 380, "atm_find_param");
static_assert(sizeof(record_timespan_info) == 28, "record_timespan_info");
static_assert(sizeof(record_distribution_info) == 72, "record_distribution_info");
#endif

#endif
