/*
 * zovavi - turns a live stream of 32-byte-headed stream frames into an AVI
 * file (RIFF AVI 1.0 with an idx1 index). The client library loads it by name
 * from the service folder (libzovavi.so) and resolves these entry points; the
 * file layout is written down in docs/protocols/avi-file.md.
 *
 * A conversion is named by an id that Create hands out (ids start at 1 and
 * are never reused); an unknown or deleted id is refused with
 * ZOVAVI_ERR_ID, never dereferenced. Every entry point may be called from any
 * thread; calls on one conversion are serialised inside the library, and a
 * Delete while another call runs on the same id waits for nothing: the
 * running call finishes on the conversion, which is freed after it.
 *
 * Results: 0 for success, else one of the ZOVAVI_ERR_* numbers (Create gives
 * the id, or -1).
 */
#ifndef ZOVAVI_H
#define ZOVAVI_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZOVAVI_API __attribute__((visibility("default")))
#else
#define ZOVAVI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ZOVAVI_ERR_ID 1    /* no conversion of that id */
#define ZOVAVI_ERR_ARG 2   /* missing or malformed argument */
#define ZOVAVI_ERR_STATE 3 /* not recording, or already recording */
#define ZOVAVI_ERR_OPEN 4  /* the file could not be created */
#define ZOVAVI_ERR_WRITE 5 /* the file could not be written */
#define ZOVAVI_ERR_FRAME 6 /* not one whole, sound stream frame */
#define ZOVAVI_ERR_FULL 7  /* the frame would take the file past 2 GiB */

/* The largest record head kept (the file head of a live stream). */
#define ZOVAVI_HEAD_MAX 512

/* Once per process; 0. Later calls change nothing. */
ZOVAVI_API int RV_AVICreatorInit(void);
/* A new conversion: its id, or -1 when no memory. */
ZOVAVI_API int RV_AVICreatorCreate(void);
/* Creates (or empties) the file and reserves its headers. ZOVAVI_ERR_OPEN,
 * the file left as it is, when the name is a link, a fifo or a device, or a
 * file of another user or with another name. */
ZOVAVI_API int RV_AVIStartRecord(int id, const char *filename);
/* Keeps the stream's record head (at most ZOVAVI_HEAD_MAX bytes; a longer one
 * is cut); it is stored in the file as the video stream's 'strd' chunk. May
 * come before or after StartRecord, but before StopRecord. */
ZOVAVI_API int RV_AVISetHeaderInfo(int id, const void *head, int size);
/* One whole stream frame, its 32-byte header included (size equals the
 * header's frame size): the video part becomes a '00dc' chunk, the audio part
 * (if any) one '01wb' chunk. A refused frame leaves the file as it was. */
ZOVAVI_API int RV_AVIPutData(int id, const void *frame, int size);
/* Writes the index and the final headers and closes the file. A conversion
 * whose file failed gives ZOVAVI_ERR_WRITE but is closed all the same. */
ZOVAVI_API int RV_AVIStopRecord(int id);
/* Frees the conversion; a file still open is finished as by StopRecord. */
ZOVAVI_API int RV_AVICreatorDelete(int id);

/* The entry points as the loader resolves them. */
typedef int (*RV_AVICreatorInit_fn)(void);
typedef int (*RV_AVICreatorCreate_fn)(void);
typedef int (*RV_AVIStartRecord_fn)(int id, const char *filename);
typedef int (*RV_AVISetHeaderInfo_fn)(int id, const void *head, int size);
typedef int (*RV_AVIPutData_fn)(int id, const void *frame, int size);
typedef int (*RV_AVIStopRecord_fn)(int id);
typedef int (*RV_AVICreatorDelete_fn)(int id);

#ifdef __cplusplus
}
#endif

#endif
