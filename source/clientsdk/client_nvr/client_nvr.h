/*
 * client_nvr - recording on the platform's NVR service (module 136) through a
 * login: start and stop recordings and back recordings, lock, unlock and
 * delete recorded files, ask for a file's storage path and for frames to be
 * extracted, and read the recording state of channels, disks and templates.
 *
 * Commands with reply go to the module the login was opened for and wait the
 * library's reply time; the four status queries go through the chunked
 * transfer addressed to module 136. Caller texts are escaped; a NULL text
 * that a command needs is refused with 0x01000002, a text that would make
 * the command too long with 0x01000013. A failed send leaves the command
 * channel's code.
 *
 * Results: 1 / 0 for the exports that say so; "ret" exports give the reply's
 * "ret" as it stands (a missing one reads -1) and -1 for their own failures.
 */
#ifndef ZOV_CLIENT_NVR_H
#define ZOV_CLIENT_NVR_H

#include "clientsdk.h"
#include "media_info.h"
#include "nvr_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "ret" of a successful nvr_get_rec_path. */
#define MESS_NVR_ERR_START_SUCCESS 52
/* package_time of client_sdk_nvr_start_record. */
#define NVR_DEFAULT_PACKAGE_TIME 0xFFFFFF

/* 1 with the recording's name (shorter than 260 bytes, with its zero) in
 * filename; 0. A NULL or empty user_data is sent as "", a NULL
 * client_sup_ip as "". */
CLIENT_API int client_sdk_nvr_start_record_ex2(handle_qk loginfd, const char *devid, const char *dev_sup_id,
                                               const char *client_sup_id, const char *client_sup_ip,
                                               int client_sup_port, int ch, int data_type, int file_type, int time,
                                               char *filename, int package_time, const char *user_data);
CLIENT_API int client_sdk_nvr_start_record_ex(handle_qk loginfd, const char *devid, const char *dev_sup_id,
                                              const char *client_sup_id, const char *client_sup_ip, int client_sup_port,
                                              int ch, int data_type, int file_type, int time, char *filename,
                                              int package_time);
CLIENT_API int client_sdk_nvr_start_record(handle_qk loginfd, const char *devid, const char *dev_sup_id,
                                           const char *client_sup_id, const char *client_sup_ip, int client_sup_port,
                                           int ch, int data_type, int file_type, int time, char *filename);
/* 1 when the reply's "ret" is 0, else 0. */
CLIENT_API int client_sdk_nvr_stop_record(handle_qk loginfd, const char *filename);
CLIENT_API int client_sdk_nvr_stop_record_ex(handle_qk loginfd, const char *user_data);

/* "ret" exports. start_time and stop_time are the caller's texts;
 * client_sup_ip may be NULL (sent as ""). */
CLIENT_API int client_sdk_start_back_record(handle_qk loginfd, const char *uuid, const char *dev_id, int ch,
                                            int file_type, const char *start_time, const char *stop_time,
                                            const char *dev_sup_id, const char *client_sup_id,
                                            const char *client_sup_ip, int client_sup_port, const char *url);
CLIENT_API int client_sdk_stop_back_record(handle_qk loginfd, const char *uuid);
CLIENT_API int client_sdk_nvr_lock_file(handle_qk loginfd, const char *filename, const vod_time *lock_time,
                                        int user_level);
CLIENT_API int client_sdk_nvr_lock_file_batch(handle_qk loginfd, int ch, int filetype, const vod_time *start_time,
                                              const vod_time *stop_time, const char *host_id, const vod_time *lock_time,
                                              int user_level);
CLIENT_API int client_sdk_nvr_unlock_file_batch(handle_qk loginfd, int ch, int filetype, const vod_time *start_time,
                                                const vod_time *stop_time, const char *host_id, int user_level);
CLIENT_API int client_sdk_nvr_unlock_file(handle_qk loginfd, const char *filename, int user_level);
CLIENT_API int client_sdk_nvr_delete_rec_by_time(handle_qk loginfd, int ch, int filetype, const vod_time *start_time,
                                                 const vod_time *stop_time, const char *host_id, int delete_lock_file);
CLIENT_API int client_sdk_nvr_delete_rec_by_file(handle_qk loginfd, const char *filename);

/* 1 with the path (with its zero) in file_path (260 bytes), or with
 * file_path untouched when the reply names none; 0. The NVR answers a
 * success with "ret" 52. */
CLIENT_API int client_sdk_nvr_get_rec_file_path(handle_qk loginfd, const file_info *info, char *file_path);
/* A new session id (1, 2, ... wrapping to 0 after INT32_MAX) that the reply
 * confirmed, or -1. reserved_ratio 0..4. */
CLIENT_API int client_sdk_extract_frame_by_file(handle_qk loginfd, const file_info *info, int reserved_ratio);

/* Status queries: the number of records filled (count is the array's
 * capacity), or -1. */
CLIENT_API int client_sdk_nvr_get_rec_channel_status_by_chid(handle_qk loginfd, const char *host_id, int ch,
                                                             nvr_rec_channel_status *records, int count);
CLIENT_API int client_sdk_nvr_get_rec_channel_status_by_devid(handle_qk loginfd, const char *host_id,
                                                              nvr_rec_channel_status *records, int count);
CLIENT_API int client_sdk_nvr_get_all_rec_channel_status(handle_qk loginfd, nvr_rec_channel_status *records, int count);
CLIENT_API int client_sdk_nvr_get_disk_status(handle_qk loginfd, nvr_disk_status *disks, int count);
/* The remaining recording time, or -1 (also for an unknown login). */
CLIENT_API int client_sdk_nvr_get_disk_remain_time(handle_qk loginfd);

/* One channel's state, chosen by the low 16 bits of server_type: 136 asks
 * the NVR service, 1 the video server's configuration item 20012; other
 * types give 0 without sending. 1 with status filled (host_id shorter than
 * 60 bytes), or 0. */
CLIENT_API int client_sdk_get_rec_channel_status_by_chid(handle_qk loginfd, const char *host_id, int ch,
                                                         int server_type, cfg_channel_rec_status *status);
/* The template of one channel on one weekday (its low 16 bits): 140 bytes
 * into templ. Server type 1 reads item 20013; any other asks the login's
 * service and hands over the first 140 bytes of its reply text, which must
 * be JSON with "ret" 0. 1 / 0. */
CLIENT_API int client_sdk_get_rec_templates(handle_qk loginfd, const char *host_id, int ch, int weekday,
                                            int server_type, void *templ);

#ifdef __cplusplus
}
#endif

#endif
