// NVR download commands: order a network video recorder to copy a recording
// to a place of its own, ask for the copy's position, stop it. Everything
// goes as JSON text to the NVR module (136) on a login's command channel;
// only the order waits for its reply, position and stop answers reach the
// login's messages.
#ifndef ZOV_CLIENT_NVR_DOWNLOAD_H
#define ZOV_CLIENT_NVR_DOWNLOAD_H

#include "clientsdk.h"
#include "vod_time.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NVR_FILENAME_LEN 260

typedef struct nvr_download_info {
  char devid[60];
  int32_t ch;
  char storeid[60];
  char filename[NVR_FILENAME_LEN];
  int32_t filesize;
  vod_time start_time;
  vod_time stop_time;
  int32_t filetype;
  vod_time lock_time;
  char client_sup_id[60];
  char client_sup_ip[16];
  int32_t client_sup_port;
  char dev_sup_id[60];
  int32_t lock_level;
  int32_t is_lock;
  int32_t module;
} nvr_download_info;

/* The download id used (ids count from 0, one per order that went out), or
 * -1. filename receives the NVR's file name, cut to NVR_FILENAME_LEN bytes
 * with its zero: the buffer must hold that many. */
CLIENT_API int client_sdk_nvr_download_record(handle_qk loginfd, nvr_download_info info, char *filename);
/* The same from a JSON description ({"param":{...}}); -1 for a missing or
 * too long member. */
CLIENT_API int client_sdk_nvr_download_record_ex(handle_qk loginfd, const char *json, int size);
/* 1 sent, 0 not sent. */
CLIENT_API int client_sdk_nvr_download_get_pos(handle_qk loginfd, int download_id);
CLIENT_API int client_sdk_nvr_download_record_stop(handle_qk loginfd, int download_id);

#ifdef __cplusplus
}
static_assert(sizeof(nvr_download_info) == 580, "nvr_download_info travels by value");
#endif

#endif
