/*
 * zovwave - PCM sound capture and playback for talk audio.
 *
 * Audio is interleaved signed little-endian PCM. Every size here (block_bytes,
 * len) is in BYTES: a block of 640 bytes at 8000 Hz, 16 bits, one channel is
 * 320 samples, 40 ms of sound.
 *
 * Handles are small positive numbers, -1 for failure. A capture calls its
 * callback on the capture's own thread once per captured block; after
 * wave_in_stop returns no callback of that capture runs. Playback queues the
 * blocks it takes and plays them in order on its own thread.
 *
 * Two builds carry this interface: the ALSA one of the library, and the
 * simulator of the tests (tests/sim/zovwave), which feeds capture blocks from
 * a table and records what it is asked to play.
 */
#ifndef ZOV_ZOVWAVE_H
#define ZOV_ZOVWAVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* (capture handle, block, its length in bytes, user value of wave_in_start) */
typedef void (*wave_in_callback)(int handle, const void *data, int len, intptr_t user);

/* Nonzero once wave_startup succeeded. */
int wave_is_startup(void);
/* Nonzero on success; a second call changes nothing. */
int wave_startup(void);

/* Starts capturing blocks of block_bytes; channels 1 or 2, bits 8 or 16,
 * block_bytes a positive multiple of one frame. The handle, or -1. */
int wave_in_start(int channels, int samples_per_sec, int bits, int block_bytes, wave_in_callback callback,
                  intptr_t user);
/* Starts playback; the handle, or -1. */
int wave_out_start(int channels, int samples_per_sec, int bits);
/* Nonzero when the block was queued (a full queue or an unknown handle
 * refuses it). */
int wave_out_push_data(int handle, const void *data, int len);
void wave_in_stop(int handle);
void wave_out_stop(int handle);

/* Multiplies the 16-bit samples of the block in place by times, clipping at
 * the sample range; an odd last byte is left alone. */
void wave_raise_volume(void *data, int len, int times);

#ifdef __cplusplus
}
#endif

#endif
