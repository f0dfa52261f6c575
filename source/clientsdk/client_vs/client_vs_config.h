/*
 * client_vs configuration items and statistics search - the video server's
 * configuration read and written through one generic "config" command, and
 * the device-side search over its person-count statistics.
 *
 * Configuration. An item is named by a command type; the record's layout
 * belongs to that type (and to the device: items sent whole travel as the
 * record's bytes in memory order, as lower-case hexadecimal text). The get
 * calls decode the reply's out_buffer over the caller's record (at most
 * record_size / out_size bytes; a shorter item overwrites only the start)
 * and touch the record only when the whole reply checks out: function,
 * command_type equal to the type, result "ok" and the item. Results are 1
 * or 0. A record smaller than the words a type reads is refused
 * (QK_ERROR_PARAM) before anything is sent. Texts taken from records are
 * read within their fields and escaped. Unknown set types send an empty
 * text (one zero byte) and take the device's answer; unknown get types fail
 * at once.
 *
 * Statistics. client_sdk_statistics_find opens a search on the device and
 * returns a find handle (the recording search's object kind); the fetches
 * return CLIENT_STATISTICS_* statuses; client_sdk_statistics_find_close
 * always frees the handle. Each fetch waits s_wait_time for every started
 * ten days of the searched span.
 */
#ifndef ZOV_CLIENT_VS_CONFIG_H
#define ZOV_CLIENT_VS_CONFIG_H

#include <stdint.h>

#include "clientsdk.h"
#include "vod_time.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_FIND_STATISTICS_COUNT 1024

/* The type 1814 record: the caller writes its addresses into addr as one
 * text, each ended by '*'; the call moves them into 16-byte slots in place
 * (at most 48 addresses of at most 15 characters) before it is sent. */
typedef struct ip_filter {
  uint8_t head[40];
  int32_t count;
  char addr[768];
} ip_filter;

typedef struct statistics_query {
  int32_t reserved; /* not sent */
  int32_t type;
  vod_time start_time;
  vod_time end_time;
} statistics_query;

typedef struct statistics_record {
  uint32_t ch;
  uint32_t push_person_num;
  uint32_t pop_person_num;
  vod_time occur_time;
} statistics_record;

enum {
  CLIENT_STATISTICS_MORE = 0,      /* a record stored, more may follow */
  CLIENT_STATISTICS_LAST = 1,      /* a record stored, the last one */
  CLIENT_STATISTICS_SEARCHING = 2, /* nothing yet */
  CLIENT_STATISTICS_NONE = 3       /* no records at all */
};

CLIENT_API int client_sdk_get_config(handle_qk loginfd, int command_type, void *record, int record_size);
/* Type 1814 also rewrites the record's address area into slots. */
CLIENT_API int client_sdk_set_config(handle_qk loginfd, int command_type, void *record, int record_size);
CLIENT_API int client_sdk_get_config_ex(handle_qk loginfd, int command_type, int channel, const void *in_buf,
                                        int in_size, void *out_buf, int out_size);
CLIENT_API int client_sdk_set_config_ex(handle_qk loginfd, int command_type, int channel, const void *in_buf,
                                        int in_size);

/* The search handle, or -1. */
CLIENT_API handle_qk client_sdk_statistics_find(handle_qk loginfd, int ch, const statistics_query *qs);
/* A status, or -1 (a device code in the reply becomes the error code). */
CLIENT_API int client_sdk_statistics_find_next(handle_qk findfd, statistics_record *rs);
/* *count in: records wanted (at most 1024), all asked at once; out: records
 * stored, also when the call ends early. The status of the last reply
 * handled, or -1 when none was. */
CLIENT_API int client_sdk_statistics_find_next_ex(handle_qk findfd, int *count, statistics_record *rs);
/* 1 for any live search (freed whatever the device link does), 0 else. */
CLIENT_API int client_sdk_statistics_find_close(handle_qk findfd);

#ifdef __cplusplus
}

static_assert(sizeof(ip_filter) == 812, "ip_filter");
static_assert(sizeof(statistics_query) == 32, "statistics_query");
static_assert(sizeof(statistics_record) == 24, "statistics_record");
#endif

#endif
