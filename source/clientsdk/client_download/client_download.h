/*
 * Recording download: a recording of a video server (by file) or the
 * recordings of a time span (by time) copied into a local file over a media
 * link of its own (a download object, kind 3).
 *
 * A request returns the download handle at once, or -1 with an error code.
 * The platform accepts (message 15) and streams the recording as data
 * packages, each with its progress in percent; the library appends them to
 * the save file. A save file already there is resumed from its size. A
 * download that loses its link (message 17) is requested again after 10 s
 * without one (message 14); a by-time download from a video server that has
 * received its end is complete instead. A link that stands but brings no
 * data for 30 s while data is due counts as lost and is requested again at
 * once. A new-file answer to a re-request starts the save file (converted or
 * plain) and its size, position and resume offset again from 0. A save file
 * named ".avi" or ".mpg" whose data is the makers' record format of video
 * mode 21 is converted to AVI through zovavi. Message 72 tells an AVI or MPG download complete:
 * {"is_qk_record":N,"download_fd": H,"video_mode":M} with its zero.
 *
 * Messages go to the object's own callback when set, else to the library's:
 * 14 requested, 15 accepted, 16 refused (16 bytes, the code first; also,
 * with 0x01000017, when the save file cannot be made or written, or the AVI
 * conversion cannot start or write: the download then ends), 17 link lost, 69 data
 * flows, 72 complete (a converted file is closed, whole on disk, first).
 *
 * Callbacks never run under a lock of the library's; one may stop or pause
 * its own download, also while another thread does.
 */
#ifndef ZOV_CLIENT_DOWNLOAD_H
#define ZOV_CLIENT_DOWNLOAD_H

#include "clientsdk.h"
#include "media_info.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Data callback: handle, kind (0), payload, length, progress 0..100, user. */
typedef void (*client_download_data_func)(handle_qk fd, int kind, const void *data, int len, int pos, intptr_t usr);

CLIENT_API handle_qk client_sdk_download_by_file(handle_qk loginfd, const file_info *info, const char *filename);
CLIENT_API handle_qk client_sdk_download_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                    const char *client_sup_id, const char *dev_sup_id,
                                                    const file_info *info, const char *filename, uint8_t module);
CLIENT_API handle_qk client_sdk_download2_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, const char *filename, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port);
CLIENT_API handle_qk client_sdk_download3_by_file_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id,
                                                     const file_info *info, const char *filename, uint8_t module,
                                                     const char *client_sup_ip, uint16_t port,
                                                     uint16_t findfile_location);
/* The caller's times are left as they are. */
CLIENT_API handle_qk client_sdk_download_by_time(handle_qk loginfd, int ch, const vod_time *start, const vod_time *stop,
                                                 const char *filename);
/* The by-time funnels clear the first byte of info->filename. */
CLIENT_API handle_qk client_sdk_download2_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     const char *filename, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port);
CLIENT_API handle_qk client_sdk_download3_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     const char *filename, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, int data_type);
CLIENT_API handle_qk client_sdk_download4_by_time_ex(const char *dev_id, const char *username, const char *password,
                                                     const char *client_sup_id, const char *dev_sup_id, file_info *info,
                                                     const char *filename, uint8_t module, const char *client_sup_ip,
                                                     uint16_t port, int data_type, uint16_t findfile_location);
/* Asks the server for the picture's path (download_pic) on a login of its
 * own, closed again once the answer is in, then downloads it by file. */
CLIENT_API handle_qk client_sdk_download_by_file_pic(handle_qk loginfd, const file_info *info, const char *filename);
CLIENT_API handle_qk client_sdk_download_by_file_pic_ex(const char *dev_id, const char *username, const char *password,
                                                        const char *client_sup_id, const char *dev_sup_id,
                                                        const file_info *info, const char *filename,
                                                        const char *client_sup_ip, uint16_t port);
/* 1; 0 for an unknown handle. */
CLIENT_API int client_sdk_stop_download(handle_qk fd);
/* flag nonzero pauses, 0 resumes; 1 when the state changed. A pause of a
 * paused download toggles it back, except on a video server (module 1),
 * which holds the pause itself: there it is refused (QK_ERROR_PARAM), and
 * what the server still sends while paused is kept. A resume of one not
 * paused is refused (QK_ERROR_PARAM); a download that failed refuses both
 * (0x01000017). */
CLIENT_API int client_sdk_pause_download(handle_qk fd, int flag);
CLIENT_API int client_sdk_get_download_pos(handle_qk fd);
CLIENT_API int client_sdk_get_download_error_no(handle_qk fd);
CLIENT_API int client_sdk_get_download_filesize(handle_qk fd);
CLIENT_API int64_t client_sdk_get_download_filesize_ex(handle_qk fd);
/* Called at once with the first payload when one came before. */
CLIENT_API int client_sdk_set_download_callback(handle_qk fd, client_download_data_func func, intptr_t usr);

/* ---- water-marked download over a playback ------------------------------ */

/* Plays the recording back (by file, or by time when its name is empty or
 * "TIME") and saves it with the water mark (WATER_MARK_LEN bytes) stamped into
 * its first frame. The record's handle, or -1. */
CLIENT_API handle_qk client_sdk_hardplay_download_with_watermark(const char *dev_id, const char *username,
                                                                 const char *password, const char *client_sup_id,
                                                                 const char *dev_sup_id, const file_info *info,
                                                                 uint8_t module, const char *client_sup_ip,
                                                                 uint16_t port, const uint8_t *water_mark,
                                                                 const char *filename);
/* opt 0 run, 1 pause, 2 stop (final: the handle goes once the playback is
 * stopped), 3 progress into pos (and the total into *size when it holds 0),
 * 4 the bytes written into *size; others do nothing. 1; 0 for an unknown
 * handle or a negative opt. */
CLIENT_API int client_sdk_hardplay_download_control_with_watermark(handle_qk fd, int opt, int *pos, int64_t *size);

#ifdef __cplusplus
}
#endif

#endif
