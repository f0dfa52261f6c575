/*
 * Saving a live video while it plays (part of clientsdk.h).
 *
 * A plain save writes a stream file: the video head, then the stream data of
 * every package as received. Writes pass through one library-wide queue and
 * one save thread, so receiving never waits for the disk; the queue holds at
 * most 0x32000000 bytes, and data beyond that is dropped (counted, not
 * reported). A name ending in ".avi" or ".mpg" (case as written, five
 * characters or more) is converted to AVI by zovavi instead
 * (docs/protocols/avi-file.md); without libzovavi.so such a save is refused
 * with QK_ERROR_NOT_SUPPORT. With a watermark (140 bytes) the stream file's
 * first frame carries it. The audio-only save keeps the audio frames of video
 * types 3, 7, 8, 10 and 19.
 *
 * A save started before the stream is accepted gets the head when it comes.
 * Message 24 comes before a save passes 0x70000000 bytes (it goes on unless
 * the handler stops or changes it); message 63 (the file name) to the
 * library-wide callback once a save file is closed. Closing the live video
 * ends all its saves. Names are shorter than 260 bytes (QK_ERROR_PARAM); a
 * file that cannot be made gives 0x01000017.
 *
 * A save whose file cannot be written (a full disk; a failed write, flush or
 * close of the stream file, a failed conversion put or stop, a short write of
 * the audio file) is told once with message 16 to the live video: 16 bytes,
 * 0x01000017 then which save (1 stream file, 2 AVI, 3 audio file), zeros.
 * Nothing more goes to that file, its byte count is what reached it, and it
 * gets no message 63; the live video plays on, and the save stays until it
 * is stopped or changed.
 */
#ifndef ZOV_CLIENT_REALPLAY_SAVE_H
#define ZOV_CLIENT_REALPLAY_SAVE_H

#include <stdint.h>

#include "client_mess.h"

#if defined(__GNUC__)
#define CLIENT_SAVE_API __attribute__((visibility("default")))
#else
#define CLIENT_SAVE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

CLIENT_SAVE_API int client_sdk_save_realdata(handle_qk playfd, const char *filename);
/* watermark: NULL, or 140 bytes. A save that runs is ended first. */
CLIENT_SAVE_API int client_sdk_save_realdata2_ex(handle_qk playfd, const char *filename, const uint8_t *watermark);
/* A stream file of the head followed by the caller's length bytes (when the
 * head is known), then the stream. */
CLIENT_SAVE_API int client_sdk_save_realdata_ex(handle_qk playfd, const char *filename, const void *data, int length);
/* Goes on in a new file without losing a package: the bytes saved in the
 * previous file (once its queued writes are through), or -1. */
CLIENT_SAVE_API int64_t client_sdk_change_save_realdata(handle_qk playfd, const char *filename, int unused1,
                                                        int unused2);
CLIENT_SAVE_API int client_sdk_stop_save_realdata(handle_qk playfd);
/* The bytes saved (once the queued writes are through). With buffer, length (its room), n > 0 and 0 <= a <= n it
 * also reads back the part of the stream data that ends at (bytes saved -
 * head size) and is a/n of it long, at most *length bytes, into buffer;
 * *length is then the bytes read (0 without a read). */
CLIENT_SAVE_API int64_t client_sdk_stop_save_realdata_ex(handle_qk playfd, int n, int a, void *buffer, int *length);
CLIENT_SAVE_API int client_sdk_save_real_audio_data(handle_qk playfd, const char *filename);
CLIENT_SAVE_API int client_sdk_stop_save_real_audio_data(handle_qk playfd);

#ifdef __cplusplus
}
#endif

#endif
