// What the saving sources of live video share: the library-wide save queue
// with its thread and write buffers, zovavi, the frame scanner of the AVI
// and audio-only writers, and the watermark writer.
#ifndef ZOV_REALPLAY_SAVE_H
#define ZOV_REALPLAY_SAVE_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include "client_realplay.h"
#include "zovavi.h"

#define REALPLAY_SAVE_LIMIT 0x32000000ull  // bytes waiting in the queue
#define REALPLAY_SAVE_WARN 0x70000000ull   // message 24 before a package crosses it
#define REALPLAY_FILE_VBUF 0x40000
#define REALPLAY_WATERMARK_RING 0xC00000
#define REALPLAY_MSG_SAVE_BIG 24
#define REALPLAY_MSG_SAVE_CLOSED 63
#define REALPLAY_MSG_SAVE_FAILED 16  // 16 bytes: QK_ERROR_FILE, which save
#define REALPLAY_SAVE_STREAM 1
#define REALPLAY_SAVE_AVI 2
#define REALPLAY_SAVE_AUDIO 3
#define QK_ERROR_AUDIO_TYPE 0x0100002C

// ---- the save queue (realplay_save_queue.cpp) -------------------------------

// Starts the save thread and loads zovavi; 1, or 0 when the thread cannot
// start.
int realplay_save_queue_startup();
// A data entry for fp, or a drop counted as lost when more than the limit
// already waits. Copies the data. false, with nothing queued, once a write
// to fp has failed: the bytes are not the file's.
bool client_realplay_queue_data(const void *data, int len, FILE *fp);
// A close entry: the save thread closes fp after everything queued before,
// frees its write buffer and sends message 63 with the name (when given),
// unless the file could not be written.
void client_realplay_queue_close(FILE *fp, const char *name);
// A stream file of the live video fd: the save thread tells fd (message 16,
// once) when a write, flush or close of it fails.
void client_realplay_file_track(FILE *fp, handle_qk fd);
// A stream file that a writer outside the queue (the watermark writer) could
// not write: as a failed write of the queue, told once, its count becomes
// what the file holds. Takes no lock of the record.
void client_realplay_file_failed(FILE *fp);
// The bytes of fp that count as saved: counted, or after a failed write what
// reached the file. Exact once a flush of fp has returned.
uint64_t client_realplay_file_saved(FILE *fp, uint64_t counted);
// Message 16 to the live video fd (which: REALPLAY_SAVE_*), from the thread
// that sends message 63, in order with it; dropped once fd is gone. Takes no
// lock of the record: callable under save_mu and os_main_lock.
void client_realplay_report_save_failed(handle_qk fd, int which);
// Waits until everything queued for fp so far is in the file (fflush'ed).
void client_realplay_queue_flush(FILE *fp);
// Gives fp a full-buffering write buffer of REALPLAY_FILE_VBUF bytes, kept
// until the queue closes fp. A failed allocation ends the process.
void client_realplay_file_vbuf(FILE *fp);
// Closes a file that the queue never saw, with its write buffer.
void client_realplay_file_close_now(FILE *fp);

// zovavi's entry points, all set or all NULL.
struct realplay_avi_api {
  RV_AVICreatorCreate_fn create;
  RV_AVIStartRecord_fn start;
  RV_AVISetHeaderInfo_fn set_header;
  RV_AVIPutData_fn put;
  RV_AVIStopRecord_fn stop;
  RV_AVICreatorDelete_fn destroy;
};
// NULL when zovavi is missing (AVI saving off).
const realplay_avi_api *client_realplay_avi();

// ---- frame scanning (realplay_save_frames.cpp) ------------------------------

// save_auido_data: 1 done, 0 the end marker (nothing written), -1 bad
// arguments. Called with save_mu held.
int save_auido_data(netreal *r, const uint8_t *data, int size);
// The AVI writer: 1, -1 without the record head. save_mu held.
int client_realplay_put_avi(netreal *r, const uint8_t *data, int size);
// Forget the bytes a writer holds towards its next frame (save_mu held).
void client_realplay_avi_reset(netreal *r);
void client_realplay_audio_reset(netreal *r);
// The audio file could not be written: nothing more goes to it, told once
// (save_mu held).
void client_realplay_audio_failed(netreal *r);

// ---- the watermark writer (realplay_save_watermark.cpp) ---------------------

struct realplay_watermark;
// Made for an open save file whose head is written; NULL (logged) when the
// ring or the mark cannot be made. The file stays the caller's.
realplay_watermark *realplay_watermark_start(FILE *fp, const char *name, const uint8_t *mark);
// Into the ring; false when it is full (the bytes are lost, logged).
bool realplay_watermark_put(realplay_watermark *w, const uint8_t *data, int size);
// Drains what the ring holds into the file, ends the thread and frees the
// writer; the file is left open for the caller to close.
void realplay_watermark_stop(realplay_watermark *w);

// ---- seams (the library's own tests) ----------------------------------------

void client_realplay_set_save_limit(uint64_t bytes);
// Bytes waiting in the queue and bytes dropped so far.
void client_realplay_save_counts(uint64_t *waiting, uint64_t *lost);
// Entries (data, closes, flush marks) waiting in the queue.
size_t client_realplay_save_entries();
// Holds the save thread (entries wait in the queue) or lets it go on.
void client_realplay_save_hold(bool hold);
// Turns AVI saving off as if zovavi were missing, or back on.
void client_realplay_avi_enable(bool on);
// The wait of client_sdk_capture_bmp_ex for its picture (10 s).
void client_capture_set_wait_ms(int ms);

#endif
