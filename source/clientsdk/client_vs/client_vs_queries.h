/*
 * client_vs queries - device requests in other forms than the XML device
 * commands: JSON queries answered through the login's own module (online
 * list, online state, time distance, defence areas of alarm hosts), alarm
 * control through the buffer transfer to the video-server service, the
 * free-form common commands, and a device's batch parameters.
 *
 * Every call is synchronous, takes the login handle first and returns 1 / 0
 * unless said otherwise; failures leave the thread's error code where a
 * call states one, and the core's codes where a send failed. Caller texts
 * are escaped; a text of MP_MAX_DATA_LEN bytes or more is not sent.
 */
#ifndef ZOV_CLIENT_VS_QUERIES_H
#define ZOV_CLIENT_VS_QUERIES_H

#include <stdint.h>

#include "cfgsdk_records.h"
#include "clientsdk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The file name buffer of client_sdk_get_online_list. */
#define CLIENT_VS_ONLINE_LIST_NAME_LEN 260
#define CLIENT_VS_BATCH_CHANNELS 640

/* A device's batch parameters; the leading field is not sent. */
typedef struct batch_info {
  char reserved[60];
  int32_t channels[CLIENT_VS_BATCH_CHANNELS];
  int32_t channel_count; /* 0..640 */
  int32_t ntp_set;
  char ntp_svr_ip[16];
  int32_t ntp_svr_port;
  int32_t interval;
  int32_t video_param_set;
  int32_t video_size;
  int32_t max_code_rate;
  int32_t encode_mode;
  int32_t stream_type;
} batch_info;

/* The reply's "ret", or -1; filename (CLIENT_VS_ONLINE_LIST_NAME_LEN bytes)
 * receives the list's file name. */
CLIENT_API int client_sdk_get_online_list(handle_qk loginfd, char *filename);
/* 1 online, 0 otherwise. */
CLIENT_API int client_sdk_dev_is_online2(handle_qk loginfd, const char *host_id);
CLIENT_API int client_sdk_get_dev_time_dis(handle_qk loginfd, const char *host_id, int *dis_time);
/* ch_type 0 (ch >= 0) or 1. */
CLIENT_API int client_sdk_alarm_host_control(handle_qk loginfd, const char *host_id, int ch, int ch_type, int cmd);

CLIENT_API int client_sdk_alarm_control(handle_qk loginfd, int alarm_type, const char *host_id, int ch, int ch_type,
                                        int cmd);
/* *count: capacity of info in, records written out. */
CLIENT_API int client_sdk_get_alarm_control_info(handle_qk loginfd, const char *host_id, alarm_control_info *info,
                                                 int *count);

/* in_buf: at most in_buf_size bytes are sent. out_buf receives the reply's
 * out_buffer zero-filled; one of out_buf_size bytes or more fails with
 * QK_ERROR_BUF_SMALL. A reply that lacks what is asked: QK_ERROR_REPLY. */
CLIENT_API int client_sdk_set_common_command(handle_qk loginfd, int command, const char *in_buf, int in_buf_size,
                                             char *out_buf, int out_buf_size);
CLIENT_API int client_sdk_get_common_command(handle_qk loginfd, int command, const char *in_buf, int in_buf_size,
                                             char *out_buf, int out_buf_size);
/* The reply lands unparsed in recv_buf (*recv_size: capacity in, length
 * out), waited for wait_time ms. */
CLIENT_API int client_sdk_set_batch_info(handle_qk loginfd, const batch_info *info, int wait_time, char *recv_buf,
                                         int *recv_size);

#ifdef __cplusplus
}

static_assert(sizeof(batch_info) == 2672, "batch_info");
#endif

#endif
