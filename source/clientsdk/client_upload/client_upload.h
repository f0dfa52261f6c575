/*
 * client_upload - sending files, or data handed over piece by piece, to the
 * platform: recordings (kind 8), uploads to the uploader service (kind 13)
 * and face libraries, face pictures and parameter files to a video server
 * (kind 16).
 *
 * Every upload is an object behind a handle; its messages go to its own
 * callback (client_sdk_set_mess_callback_ex) or the library-wide one:
 *   recordings 32 requested, 33 answered (the server's file name), 34 refused
 *   (16 bytes: the u32 code, 12 zeros), 35 link lost, 69 data flows;
 *   uploader 63 requested again, 64 answered, 65 refused, 66 link lost, 69;
 *   video server 32, 33, 34, 35 as recordings, 36 a result text, 69.
 * A lost or refused upload is requested again by the module's timer where
 * its kind says so; a stopped handle is refused afterwards like -1. A source
 * file sends what was announced, no more; one that ends early ends the
 * upload with its refusal message (0x01000019) and no end marker.
 */
#ifndef ZOV_CLIENT_UPLOAD_H
#define ZOV_CLIENT_UPLOAD_H

#include "clientsdk.h"
#include "upload_info.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- recordings --------------------------------------------------------- */

/* Through a login's addressing. src_file NULL uploads queued data. */
CLIENT_API handle_qk client_sdk_upload_file(handle_qk loginfd, file_info *des_file_info, const char *src_file);
CLIENT_API handle_qk client_sdk_upload_file_ex(const char *dev_id, const char *username, const char *password,
                                               const char *client_sup_id, const char *dev_sup_id,
                                               file_info *des_file_info, const char *src_file, uint8_t module,
                                               const char *client_sup_ip, uint16_t port);
CLIENT_API handle_qk client_sdk_upload2_file_ex(const char *dev_id, const char *username, const char *password,
                                                const char *client_sup_id, const char *dev_sup_id,
                                                file_info *des_file_info, const char *src_file, uint8_t module,
                                                const char *client_sup_ip, uint16_t port, int option);
/* total_low/high: the size of queued data (src_file NULL). A src_file of
 * 260 bytes or more is refused. */
CLIENT_API handle_qk client_sdk_upload3_file_ex(const char *dev_id, const char *username, const char *password,
                                                const char *client_sup_id, const char *dev_sup_id,
                                                file_info *des_file_info, const char *src_file, uint8_t module,
                                                const char *client_sup_ip, uint16_t port, int option,
                                                uint32_t total_low, uint32_t total_high);
/* len, or -1 (QK_ERROR_BAD_HANDLE) for an upload that reads a file. */
CLIENT_API int client_sdk_upload_data(handle_qk upfd, const void *data, int len);
/* Sends the end of the data and frees the upload. */
CLIENT_API int client_sdk_stop_upload(handle_qk upfd);
/* flag 0 pauses, any other value resumes; 0 (QK_ERROR_NOT_LINK) unless data
 * flows. */
CLIENT_API int client_sdk_pause_upload(handle_qk upfd, int flag);
/* The server's progress 0..100, -1 for a bad handle. */
CLIENT_API int client_sdk_get_upload_pos(handle_qk upfd);

/* ---- uploader ----------------------------------------------------------- */

CLIENT_API handle_qk client_sdk_upload2_file(const char *dev_id, const char *username, const char *password,
                                             const char *client_sup_id, const char *client_sup_ip, uint16_t port,
                                             const char *dev_sup_id, const char *src_file, const char *des_file,
                                             int option);
/* A task upload; -2 (QK_ERROR_TRY_AGAIN) when the uploader does not take it
 * now. type 1 without a local file: param_ex is the JSON text {"filename",
 * "file_size"} of a face-library zip handed over as queued data. */
CLIENT_API handle_qk client_sdk_uploader_upload_file(vs_upload_param *param, int type, const char *param_ex);
CLIENT_API int client_sdk_stop_uploader_upload(vs_upload_param *param, const char *taskid);
CLIENT_API int client_sdk_stop_upload2(handle_qk upfd);
CLIENT_API int client_sdk_get_upload2_pos(handle_qk upfd);
CLIENT_API int client_sdk_upload2_data(handle_qk upfd, const void *data, int len);
/* The account of the uploader's short logins (check and task stop); both
 * shorter than 60 bytes. Default "1" and "1". */
CLIENT_API int client_sdk_set_uploader_account(const char *username, const char *password);

/* ---- video-server uploads ----------------------------------------------- */

/* type 0: param_ex is a face_lib_param, 1 a face_pic_param, 2 a JSON text. */
CLIENT_API handle_qk client_sdk_vs_upload_file(vs_upload_param *param, int type, const void *param_ex);
CLIENT_API int client_sdk_vs_upload_data(handle_qk upfd, const void *data, int len);
CLIENT_API int client_sdk_vs_stop_upload(handle_qk upfd);
/* Share of the hosts that sent a result, 0..100. */
CLIENT_API int client_sdk_vs_get_upload_pos(handle_qk upfd);

#ifdef __cplusplus
}
#endif

#endif
