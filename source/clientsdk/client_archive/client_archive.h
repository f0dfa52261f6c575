// Record archive tasks: ask the platform to archive a recording file or a
// channel's time span, stop such a task, delete an archived file; and read
// the list of archived recordings over a link of its own (object kind 14)
// in batches of 384-byte entries.
//
// Task commands give 1 / 0 (0x01000013 text too long, 0x01000015 unknown
// login; the command channel leaves its own codes). A start or stop counts
// only when the reply's ret is 0 and it names the request's uuid.
#ifndef ZOV_CLIENT_ARCHIVE_H
#define ZOV_CLIENT_ARCHIVE_H

#include "clientsdk.h"
#include "vod_time.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ARCHIVE_ENTRY_LEN 384

typedef struct record_archive_parm {
  int32_t type;
  char uuid[60];
  char devid[60];
  int32_t ch;
  char url[260];
  char client_sup_id[60];
  char client_sup_ip[60];
  int32_t client_sup_port;
} record_archive_parm;

typedef struct record_archive_parm_ex {
  int32_t start_time; /* seconds since 1970 */
  int32_t end_time;
  int32_t file_type;
  char path[260];
} record_archive_parm_ex;

typedef struct record_archive_file {
  vod_time start_time;
  vod_time end_time;
  int32_t file_type;
  int32_t filesize;
  char filename[260];
} record_archive_file;

CLIENT_API int client_sdk_start_record_archive_by_time(handle_qk loginfd, int type, const char *uuid, const char *devid,
                                                       int ch, const char *start_time, const char *end_time,
                                                       const char *url, const char *client_sup_id,
                                                       const char *client_sup_ip, int client_sup_port, int file_type);
CLIENT_API int client_sdk_start_record_archive_by_time_v3(handle_qk loginfd, const record_archive_parm *parm,
                                                          const record_archive_parm_ex *parm_ex);
CLIENT_API int client_sdk_start_record_archive_by_file(handle_qk loginfd, int type, const char *uuid, const char *devid,
                                                       int ch, const record_archive_file *info, const char *url,
                                                       const char *client_sup_id, const char *client_sup_ip,
                                                       int client_sup_port);
CLIENT_API int client_sdk_stop_record_archive(handle_qk loginfd, const char *uuid);
/* 1 when the reply's ret is 0. */
CLIENT_API int client_sdk_delete_record_archive(handle_qk loginfd, int type, const char *filename);

/* An archive-list handle once the platform's link delivers data (waits up
 * to 5 s), or -1. ip NULL: by client_sup_id. */
CLIENT_API handle_qk client_sdk_start_get_record_archive(const char *dev_id, const char *client_sup_id,
                                                         const char *dev_sup_id, const char *ip, int port);
/* count in: entries wanted, out: entries received; result gets at most
 * the wanted entries. 1 a full batch, 0 a shorter (last) one, -1 (also at
 * once when the link was lost). */
CLIENT_API int client_sdk_get_next_record_archive(handle_qk fd, int *count, void *result);
/* 1; 0 for -1 and unknown handles. */
CLIENT_API int client_sdk_stop_get_record_archive(handle_qk fd);

#ifdef __cplusplus
}
#endif

#endif
