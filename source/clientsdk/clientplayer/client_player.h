/*
 * zovclient players: player libraries loaded by path into 200 numbered slots
 * (one per player type), players created from them and driven through the
 * client_player_* exports, and PC talk audio.
 *
 * Player handles are numbers checked against the library's table of live
 * objects; -1, 0, unknown and destroyed handles are refused with the export's
 * failure value and never reach a library. For a live in-process player an
 * export returns the library's own result unchanged. Types outside 0..199 are
 * refused by every export that takes a type.
 *
 * The exports that call one member of a player library's table are declared
 * from the table in client_player_slots.h: their parameters, failure values
 * and the process-player answers are listed there.
 */
#ifndef ZOV_CLIENT_PLAYER_H
#define ZOV_CLIENT_PLAYER_H

#include <stdint.h>

#include "client_mess.h"
#include "client_player_lib.h"
#include "client_player_slots.h"

#if defined(__GNUC__)
#define CLIENT_PLAYER_API __attribute__((visibility("default")))
#else
#define CLIENT_PLAYER_API
#endif

#define MAX_PLAYER_LIB_NUM 200

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the library at path into slot type: 1, or 0 when the type is out of
 * range, the library cannot be opened or lacks create_player or
 * get_file_head_size, or its start-up (init_player_lib, or init_player_lib_ex
 * when is_set_dec is nonzero) gives 0. A failed load leaves the slot empty. */
CLIENT_PLAYER_API int client_player_set_lib_ex(int type, const char *path, int is_set_dec, int dec_type,
                                               int dec_maxcont);
CLIENT_PLAYER_API int client_player_set_lib(int type, const char *path);
/* The library's get_file_head_size; -1 for a bad type or an empty slot. */
CLIENT_PLAYER_API int client_player_get_head_length(int type);

/* An in-process player: its handle, or -1. create keeps the type word the
 * library gave the object; create_ex sets it to the slot index. A nonzero flag
 * asks for a player process; without one the player is made in-process. */
CLIENT_PLAYER_API handle_qk client_player_create(int type);
CLIENT_PLAYER_API handle_qk client_player_create_ex(int type, int flag);
/* Hands the player to the library's destroy member with flag (1 for
 * client_player_destroy) and returns its result; 0 for a refused handle. A call
 * still running on the player finishes first: the library then gets the player
 * when that call ends, and the export returns 1. */
CLIENT_PLAYER_API int client_player_destroy_ex(handle_qk playerfd, int flag);
CLIENT_PLAYER_API int client_player_destroy(handle_qk playerfd);

/* Words of the player object; -1 for a refused handle. */
CLIENT_PLAYER_API int client_player_get_type(handle_qk playerfd);
CLIENT_PLAYER_API int client_player_get_status(handle_qk playerfd);
CLIENT_PLAYER_API int client_player_get_direction(handle_qk playerfd);
/* One frame backward when the direction is 1 (backward), else forward. */
CLIENT_PLAYER_API int client_player_one_by_one(handle_qk playerfd);
/* Option 1 stores the played time (get_played_time_ex) in *value and gives 0;
 * other options give 0 and leave *value; -1 for a refused handle, NULL value,
 * a process player or an empty member. */
CLIENT_PLAYER_API int client_player_get_opt(handle_qk playerfd, int opt, int *value);
/* Process players only; an in-process player gives 0. */
CLIENT_PLAYER_API int client_player_set_local_osd(handle_qk playerfd, int a, int b, int c, const char *text);
/* Ends idle player processes (flag 0) or all of them; 0 while there are none. */
CLIENT_PLAYER_API int client_player_release_all_decode_process(int flag);
/* The library's clean-up: ends idle player processes and removes the player
 * socket folder when no process still serving a player needs it. The folder
 * is removed at exit in any case. */
__attribute__((visibility("hidden"))) void client_player_cleanup(void);

#define CP_DECLARE_PLAYER(slot, name, member, ret, fail, test, empty, nulllog, proc, badlog, hook, params, call) \
  CLIENT_PLAYER_API ret client_player_##name params;
CLIENT_PLAYER_SLOTS(CP_DECLARE_PLAYER)
#undef CP_DECLARE_PLAYER
/* set_lib_volume serves the library's own device talk and is not exported. */
#define CP_API_1 CLIENT_PLAYER_API
#define CP_API_0 __attribute__((visibility("hidden")))
#define CP_DECLARE_LIB(slot, name, ret, fail, test, logmiss, exported, params, call) \
  CP_API_##exported ret client_player_##name params;
CLIENT_PLAYER_LIB_SLOTS(CP_DECLARE_LIB)
#undef CP_DECLARE_LIB

/* PC talk: one session per process. Captured blocks (640 bytes of 16-bit mono
 * PCM each) go to callback on the audio layer's capture thread; a block
 * without data is never handed on. start gives 1 when talk runs (a second
 * start keeps the first callback), 0 on failure with nothing left running. */
typedef void (*client_player_talk_callback)(const void *data, int len, intptr_t user);
CLIENT_PLAYER_API int client_player_pc_talk_start(client_player_talk_callback callback, intptr_t user);
CLIENT_PLAYER_API int client_player_pc_talk_start_ex(int samples_per_sec, int bits,
                                                     client_player_talk_callback callback, intptr_t user);
/* 1 always. */
CLIENT_PLAYER_API int client_player_pc_talk_stop(void);
/* 1 when the block was queued for playback; 0 while talk is stopped. */
CLIENT_PLAYER_API int client_player_pc_talk_push_data(const void *data, int len);
/* Amplifies 16-bit samples in place by times (1..16): 1, or 0 when refused. */
CLIENT_PLAYER_API int client_player_pc_talk_raise_volume(void *data, int len, int times);

#ifdef __cplusplus
}
#endif

#endif
