/*
 * client_vs - device commands to video servers through a login: one XML
 * command per call, addressed to the video-server service (MODULE_VS), except
 * the customer texts, which go to the module the login was opened for.
 *
 * Every call is synchronous. Send-only calls return 1 once the link took the
 * text; the others wait for the device's reply (client_sdk_set_conn_time)
 * and return 1 when it says "ok", else 0 with the thread's error code: the
 * device's own code for a refusal, QK_ERROR_PARSE for a reply that cannot be
 * read, QK_ERROR_PARAM for bad arguments, QK_ERROR_MEM_OUT for a text that
 * does not fit a command, and the login, link, send and wait codes of the
 * core. Caller texts are escaped; outputs are written only from a reply that
 * says "ok", and only where the reply carries the value.
 */
#ifndef ZOV_CLIENT_VS_H
#define ZOV_CLIENT_VS_H

#include <stdint.h>

#include "clientsdk.h"
#include "vod_time.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLIENT_VS_MAX_CHANNELS 320
#define CLIENT_VS_CHANNEL_NAME_LEN 60
#define CLIENT_VS_PIP_CHANNEL_ID_LEN 60
#define CLIENT_VS_ALARM_OUTS 32
/* The size of the dev_query buffer: the device id in, the JSON answer out. */
#define CLIENT_VS_QUERY_LEN 64512

/* Channel n's name in name[n - 1]; slots the device does not name keep what
 * the caller left there. */
typedef struct client_vs_channel_names {
  char name[CLIENT_VS_MAX_CHANNELS][CLIENT_VS_CHANNEL_NAME_LEN];
  int32_t ch_num;
} client_vs_channel_names;

/* ---- sent without waiting --------------------------------------------- */

CLIENT_API int client_sdk_make_key_frame(handle_qk loginfd, int ch);
CLIENT_API int client_sdk_make_key_frame_sub(handle_qk loginfd, int ch);
CLIENT_API int client_sdk_alarm_clear(handle_qk loginfd, int ch, int type);
/* The bytes travel as upper-case hex; size * 2 + 1 <= 64512. */
CLIENT_API int client_sdk_serial_send_ex(handle_qk loginfd, int ch, int port, const void *buf, int size);
CLIENT_API int client_sdk_serial_send(handle_qk loginfd, int port, const void *buf, int size);
CLIENT_API int client_sdk_hardplay_clear_connect(handle_qk loginfd);
CLIENT_API int client_sdk_subscribe_alarm(handle_qk loginfd, const char *host_id, const char *alarm_method,
                                          int start_priority, int end_priority, const vod_time *start_time,
                                          const vod_time *stop_time);
/* guard 1 sets the guard, anything else resets it. */
CLIENT_API int client_sdk_set_guard(handle_qk loginfd, int channel, int guard);
CLIENT_API int client_sdk_subscribe_dev_dir(handle_qk loginfd, const char *host_id, const vod_time *start_time,
                                            const vod_time *stop_time);

/* ---- answered with ok or a code ---------------------------------------- */

CLIENT_API int client_sdk_dev_is_online(handle_qk loginfd);
CLIENT_API int client_sdk_set_pip(handle_qk loginfd, int ch, int pic_num, int rec_postion, const char *channel_id,
                                  int size, int enable);
CLIENT_API int client_sdk_set_pip_ex(handle_qk loginfd, int ch, int pic_num, int rec_postion, const char *channel_id,
                                     int size, int enable, int vodevid);
CLIENT_API int client_sdk_close_format_handle(handle_qk loginfd, int format_handle);
CLIENT_API int client_sdk_reboot(handle_qk loginfd);
CLIENT_API int client_sdk_shutdown(handle_qk loginfd);
/* qvalue 1..100. */
CLIENT_API int client_sdk_snapshot(handle_qk loginfd, int channel, int qvalue);
/* recordType 1..3, action 0..2. */
CLIENT_API int client_sdk_start_remote_record(handle_qk loginfd, int channel, int recordType, int action);
/* enctype 0..3; a bad login, channel -1 or another enctype give 0 and leave
 * the error code as it was. */
CLIENT_API int client_sdk_set_code_format(handle_qk loginfd, int ch, int data_type, int enctype);
CLIENT_API int client_sdk_set_dev_time(handle_qk loginfd, int year, int month, int day, int hour, int minute,
                                       int second);
CLIENT_API int client_sdk_set_alarm_out(handle_qk loginfd, int port, int status);

/* ---- answered with values ---------------------------------------------- */

/* Names of 60 bytes or more and channel numbers outside 0..320 are skipped. */
CLIENT_API int client_sdk_get_all_channel_name(handle_qk loginfd, client_vs_channel_names *allnames);
/* result (CLIENT_VS_QUERY_LEN bytes) holds the device id on entry and the
 * device's JSON answer on return; a reply without one fails. */
CLIENT_API int client_sdk_dev_query(handle_qk loginfd, int type, char *result);
/* 0 success, -1 failure; waits twice the reply time. */
CLIENT_API int client_sdk_vca_pic_stream_enable(handle_qk loginfd, int enable);
/* Asks to format every disk; the handle follows the progress. */
CLIENT_API int client_sdk_formatdisk(handle_qk loginfd, int *format_handle);
CLIENT_API int client_sdk_get_format_pos(handle_qk loginfd, int format_handle, int *disk, int *pos, int *stat);
/* channel_id: CLIENT_VS_PIP_CHANNEL_ID_LEN bytes. vo_dev_id is sent and then
 * overwritten by the device's. */
CLIENT_API int client_sdk_get_pip_ex(handle_qk loginfd, int ch, int *pic_num, int *rec_postion, char *channel_id,
                                     int *enable, int *vo_dev_id);
CLIENT_API int client_sdk_get_pip(handle_qk loginfd, int ch, int *pic_num, int *rec_postion, char *channel_id,
                                  int *enable);
CLIENT_API int client_sdk_get_code_format(handle_qk loginfd, int ch, int data_type, int *enctype);
/* At most size - 1 bytes and always a zero; the rest of the buffer zeroed. */
CLIENT_API int client_sdk_get_dev_serial_no(handle_qk loginfd, char *serial_no, int size);
/* CLIENT_VS_ALARM_OUTS states, 1 on and 0 off; states the reply does not
 * reach keep their values. */
CLIENT_API int client_sdk_get_alarm_out(handle_qk loginfd, uint8_t *status);

/* ---- customer texts, to the login's own module ------------------------- */

CLIENT_API int client_sdk_set_customer_text(handle_qk loginfd, int ch, int data_type, int x, int y, const char *content,
                                            int store);
CLIENT_API int client_sdk_set_customer_text_ex(handle_qk loginfd, int ch, int data_type, int x, int y,
                                               const char *content, int store, int time_out);

#ifdef __cplusplus
}
#endif

#endif
