/* The test player library: a player library whose every table call goes to a
 * trace, with settable results. Built in variants from one source:
 *   full        every entry point and table member
 *   min         only create_player and get_file_head_size; only the members
 *               every library must fill
 *   noinit      no init_player_lib / init_player_lib_ex
 *   initexfail  init_player_lib_ex gives 0
 *   nohead      no get_file_head_size
 * The trace is kept in the library (tp_trace_*) only while a test has
 * switched recording on (tp_set_recording): the full variant also stands in
 * for a real player in release builds, where nothing reads it. When the
 * environment setting TEST_PLAYER_TRACE names a file, every call is appended
 * to it as one line: "<slot> <arg> <arg> ...", arguments in decimal as the
 * member got them. Nothing else the library keeps grows with the calls it
 * gets. The control functions below are reached with dlsym on the loaded
 * variant.
 */
#ifndef ZOV_TEST_PLAYER_H
#define ZOV_TEST_PLAYER_H

#include <stdint.h>

#define TP_MAX_ARGS 10
/* The type word the library gives its players (create keeps it). */
#define TP_OWN_TYPE 0x7e57
#define TP_HEAD_SIZE 40
#define TP_ENCODER_ULAW 3
/* play_control code that makes the member call the player's message callback
 * before it returns (data: the int message number). */
#define TP_CONTROL_EMIT 0x7001

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tp_call {
  int slot;
  int nargs;
  intptr_t args[TP_MAX_ARGS];
} tp_call;

/* 1: every table call from now on is added to the trace; 0 (the state the
 * library loads in): none is, and the trace is emptied and freed. */
typedef void (*tp_set_recording_fn)(int on);
typedef int (*tp_trace_count_fn)(void);
typedef int (*tp_trace_get_fn)(int index, tp_call *out);
/* Clears the trace, sets every result back to its default (1; 0 for the
 * members that report success as 0) and forgets recorded pushes. */
typedef void (*tp_reset_fn)(void);
typedef void (*tp_set_result_fn)(int slot, intptr_t result);
/* Players created and not yet destroyed. */
typedef int (*tp_alive_fn)(void);
/* The last stream head given to open_stream: its length, copied up to cap. */
typedef int (*tp_head_fn)(intptr_t player, void *buf, int cap);
/* Bytes given to input_data and their FNV-1a 64 hash. */
typedef int64_t (*tp_input_bytes_fn)(intptr_t player);
typedef uint64_t (*tp_input_hash_fn)(intptr_t player);
/* Calls the player's message callback with msg (and no data); 0 when none. */
typedef int (*tp_emit_message_fn)(intptr_t player, int msg);
/* Calls every picture callback of the player with a width x height picture
 * whose Y plane is 0x10, Cb 0x80 and Cr 0xF0; the number of calls. */
typedef int (*tp_emit_yuv_fn)(intptr_t player, int width, int height);
/* How often each entry point ran; init_ex's last arguments. */
typedef int (*tp_entry_calls_fn)(const char *entry);
typedef void (*tp_init_ex_args_fn)(int *is_set_dec, int *dec_type, int *dec_maxcont);
/* direction and hwnd of the player when its play member last ran. */
typedef void (*tp_play_state_fn)(int *direction, intptr_t *hwnd);
/* Bytes pushed with the library-level pc_audio_push_data. */
typedef int64_t (*tp_pushed_bytes_fn)(void);
/* Blocks the library-level capture delivered. */
typedef int (*tp_captured_blocks_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
