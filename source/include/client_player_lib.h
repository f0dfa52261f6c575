/* The binary interface between the client library and a player library (a
 * decoder and renderer loaded by path into a numbered slot).
 *
 * A player library exports two required entry points, create_player and
 * get_file_head_size, and three optional ones, init_player_lib,
 * init_player_lib_ex and get_player_function. The player object it creates
 * begins with struct client_player; its func word points to the library's
 * table of 94 functions, struct client_player_func. Members named for the
 * library level (43, 44, 45, 73, 85, 92) are called on the table that
 * get_player_function returns, without a player; every other member gets the
 * player object as its first argument, except the two group members (86, 87),
 * which get (group_index, player).
 *
 * Decoded pictures reach a client_player_yuv_func as three planes of 4:2:0
 * video in the order Y, Cb, Cr: y is width x height bytes (row length width),
 * cb and cr are (width / 2) x (height / 2) bytes each (row length width / 2).
 * The JPEG encoder and the picture writers read them in that order.
 *
 * There is one calling convention on this target; CLIENT_PLAYER_CALL marks
 * where the interface fixes it. Window handles and every value that may carry
 * an address are pointer-sized (intptr_t).
 */
#ifndef ZOV_CLIENT_PLAYER_LIB_H
#define ZOV_CLIENT_PLAYER_LIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLIENT_PLAYER_CALL

/* Bit of client_player.type that marks a player hosted by a player process. */
#define CLIENT_PLAYER_PROCESS_BIT 0x80000000u

/* The leading words of every player object; a library lays out the rest. */
typedef struct client_player {
  /* In-process player: the library's const struct client_player_func *.
   * Process player: its process record, NULL once that is gone. */
  void *func;
  uint32_t type;     /* player type (slot index); CLIENT_PLAYER_PROCESS_BIT for a process player */
  int32_t status;    /* read by client_player_get_status */
  int32_t direction; /* 1 = backward, anything else forward */
  int32_t reserved;  /* not used by the client library */
  int32_t speed;     /* read by client_player_get_speed for process players */
  intptr_t hwnd;     /* window given to client_player_play */
} client_player;

/* Four 32-bit coordinates, as the zoom members take them. */
typedef struct client_player_rect {
  int32_t left, top, right, bottom;
} client_player_rect;

/* Messages of a player (7, 8, 9, 0xAA04 among them); player is the object's
 * address as the library knows it. */
typedef int(CLIENT_PLAYER_CALL *client_player_mess_func)(intptr_t player, int msg, void *data, int len, intptr_t usr);
/* One decoded picture, planes Y, Cb, Cr (see above). */
typedef void(CLIENT_PLAYER_CALL *client_player_yuv_func)(const uint8_t *y, const uint8_t *cb, const uint8_t *cr,
                                                         int width, int height, intptr_t usr);
/* One block of captured PCM audio of the library-level capture. */
typedef void(CLIENT_PLAYER_CALL *client_player_pcm_func)(const void *data, int len, intptr_t usr);

typedef struct client_player_func {
  void *reserved0;
  int(CLIENT_PLAYER_CALL *client_player_destroy_ex)(client_player *p, int flag);
  int(CLIENT_PLAYER_CALL *client_player_rigister_draw_func)(client_player *p, void *draw_func, intptr_t draw_usr);
  int(CLIENT_PLAYER_CALL *client_player_get_speed)(client_player *p);
  void *reserved4;
  int(CLIENT_PLAYER_CALL *client_player_open_file)(client_player *p, const char *file_path);
  int(CLIENT_PLAYER_CALL *client_player_close)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_play)(client_player *p, intptr_t hwnd);
  int(CLIENT_PLAYER_CALL *client_player_stop)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_pause)(client_player *p, int pause);
  int(CLIENT_PLAYER_CALL *client_player_fast)(client_player *p); /* 10 */
  int(CLIENT_PLAYER_CALL *client_player_max_fast_no_lost_frame)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_normal)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_slow)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_set_play_pos)(client_player *p, int pos);
  int(CLIENT_PLAYER_CALL *client_player_get_play_pos)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_set_volume)(client_player *p, int volume);
  int(CLIENT_PLAYER_CALL *client_player_play_sound)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_stop_sound)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_open_stream)(client_player *p, const void *file_head, int file_head_size,
                                                     int mode, int stream_type);
  int(CLIENT_PLAYER_CALL *client_player_input_data)(client_player *p, const void *data, int len); /* 20 */
  int(CLIENT_PLAYER_CALL *client_player_close_stream)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_get_file_time)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_get_played_time)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_get_played_osd)(client_player *p, void *osd);
  int(CLIENT_PLAYER_CALL *client_player_get_played_frames)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_one_by_one_f)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_one_by_one_b)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_get_file_total_frames)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_get_current_frame_rate)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_set_played_time)(client_player *p, int time); /* 30 */
  int(CLIENT_PLAYER_CALL *client_player_set_played_frame)(client_player *p, int frame);
  int(CLIENT_PLAYER_CALL *client_player_set_stream_open_mode)(client_player *p, int mode);
  void *reserved33;
  int(CLIENT_PLAYER_CALL *client_player_set_display_buf)(client_player *p, int buf_num);
  int(CLIENT_PLAYER_CALL *client_player_throw_b_frame)(client_player *p, int throw_b_frame);
  int(CLIENT_PLAYER_CALL *client_player_set_color)(client_player *p, int a, int b, int c, int d);
  int(CLIENT_PLAYER_CALL *client_player_get_color)(client_player *p, int *a, int *b, int *c, int *d);
  int(CLIENT_PLAYER_CALL *client_player_support_change_color)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_cap_bmp)(client_player *p, const char *filename);
  int(CLIENT_PLAYER_CALL *client_player_cap_jpeg)(client_player *p, const char *filename); /* 40 */
  int(CLIENT_PLAYER_CALL *client_player_get_video_size)(client_player *p, int *width, int *height);
  int(CLIENT_PLAYER_CALL *client_player_reset_buffer)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_pc_audio_start)(void *audio_param, client_player_pcm_func callback,
                                                        intptr_t user);
  int(CLIENT_PLAYER_CALL *client_player_pc_audio_stop)(void);
  int(CLIENT_PLAYER_CALL *client_player_pc_audio_push_data)(const void *data, int len);
  int(CLIENT_PLAYER_CALL *client_player_set_yuv_callback)(client_player *p, client_player_yuv_func func, intptr_t usr);
  int(CLIENT_PLAYER_CALL *client_player_set_display_device)(client_player *p, int device);
  int(CLIENT_PLAYER_CALL *client_player_draw_polygon_on_local_video)(client_player *p, intptr_t a, intptr_t b,
                                                                     intptr_t c);
  int(CLIENT_PLAYER_CALL *client_player_set_mess_callback)(client_player *p, client_player_mess_func mess_func,
                                                           intptr_t mess_usr);
  int(CLIENT_PLAYER_CALL *client_player_set_video_decrypt_key)(client_player *p, const void *key, int len); /* 50 */
  int(CLIENT_PLAYER_CALL *client_player_get_video_decrypt_key)(client_player *p, char *out, int size);
  int(CLIENT_PLAYER_CALL *client_player_rigister_draw_func_ex)(client_player *p, void *func, intptr_t usr, intptr_t cmd,
                                                               int len);
  int(CLIENT_PLAYER_CALL *client_player_add_ezoom)(client_player *p, intptr_t hwnd, const client_player_rect *rect,
                                                   intptr_t a, int *index);
  int(CLIENT_PLAYER_CALL *client_player_set_ezoom)(client_player *p, int index, client_player_rect rect);
  int(CLIENT_PLAYER_CALL *client_player_remove_ezoom)(client_player *p, int index);
  int(CLIENT_PLAYER_CALL *client_player_set_yuv_callback_ex)(client_player *p, client_player_yuv_func func,
                                                             intptr_t usr);
  int(CLIENT_PLAYER_CALL *client_player_set_yuv_callback_ex2)(client_player *p, client_player_yuv_func func,
                                                              intptr_t usr);
  int(CLIENT_PLAYER_CALL *client_player_get_begin_end_frame)(client_player *p, intptr_t a, intptr_t b);
  int(CLIENT_PLAYER_CALL *client_player_get_mark)(client_player *p, intptr_t a, intptr_t b);
  int(CLIENT_PLAYER_CALL *client_player_seek_mark)(client_player *p, intptr_t a); /* 60 */
  int(CLIENT_PLAYER_CALL *client_player_set_play_mode_rule)(client_player *p, int play_mode_rule);
  int(CLIENT_PLAYER_CALL *client_player_set_vod_player_over)(client_player *p, intptr_t a);
  /* 0 for success; rect: left, top, right, bottom */
  int(CLIENT_PLAYER_CALL *client_player_set_src_rect)(client_player *p, const double *rect);
  /* 0 for success */
  int(CLIENT_PLAYER_CALL *client_player_set_frame_buf_size)(client_player *p, intptr_t a, intptr_t b);
  /* Called as (player, c, a, 0, 0, b, 0, 0) by client_player_ve_merge_video (player, a, b, c). */
  int(CLIENT_PLAYER_CALL *client_player_ve_combine)(client_player *p, intptr_t c, intptr_t a, intptr_t z1, intptr_t z2,
                                                    intptr_t b, intptr_t z3, intptr_t z4);
  int(CLIENT_PLAYER_CALL *client_player_ve_segment_to_file)(client_player *p, intptr_t a, intptr_t b, intptr_t c,
                                                            intptr_t d);
  int(CLIENT_PLAYER_CALL *client_player_ve_get_state)(client_player *p, intptr_t a, intptr_t b);
  int(CLIENT_PLAYER_CALL *client_player_ve_stop)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_get_played_time_ex)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_fast_backward)(client_player *p); /* 70 */
  int(CLIENT_PLAYER_CALL *client_player_input_data_ex)(client_player *p, intptr_t a, intptr_t b, intptr_t c);
  int(CLIENT_PLAYER_CALL *client_player_reset_playwnd)(client_player *p, intptr_t hwnd);
  /* Called as (pcm, a, b, c, d, e) by client_player_pc_encode_pcm (type, a, pcm, b, c, d, e). */
  int(CLIENT_PLAYER_CALL *client_player_pc_encode_pcm)(const void *pcm, intptr_t a, intptr_t b, intptr_t c, intptr_t d,
                                                       intptr_t e);
  intptr_t(CLIENT_PLAYER_CALL *client_player_get_playerfd)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_attach_file)(client_player *p, intptr_t a);
  int(CLIENT_PLAYER_CALL *client_player_get_play_cur_real_timestamp)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_set_play_pos_by_real_timestamp)(client_player *p, int timestamp);
  void *reserved78;
  int(CLIENT_PLAYER_CALL *client_player_set_play_direction)(client_player *p, int direction);
  int(CLIENT_PLAYER_CALL *client_player_playback_start_segment_to_file)(client_player *p, const char *savefile,
                                                                        int rectype); /* 80 */
  int(CLIENT_PLAYER_CALL *client_player_playback_stop_segment_to_file)(client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_get_cur_frame_target_data)(client_player *p, intptr_t a, intptr_t b);
  int(CLIENT_PLAYER_CALL *client_player_play_control)(client_player *p, int code, void *data, int size, void *out);
  int(CLIENT_PLAYER_CALL *client_player_reg_yuv_callback_ex)(client_player *p, client_player_yuv_func func,
                                                             intptr_t usr);
  int(CLIENT_PLAYER_CALL *client_player_set_lib_volume)(int volume);
  int(CLIENT_PLAYER_CALL *client_player_sysgroup_add)(int group_index, client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_syngroup_delete)(int group_index, client_player *p);
  int(CLIENT_PLAYER_CALL *client_player_set_yuv_callback_ex3)(client_player *p, client_player_yuv_func func,
                                                              intptr_t usr);
  int(CLIENT_PLAYER_CALL *client_player_set_yuv_callback_v3)(client_player *p, client_player_yuv_func func,
                                                             intptr_t usr);
  int(CLIENT_PLAYER_CALL *client_player_set_opt)(client_player *p, int opt, int value); /* 90 */
  int(CLIENT_PLAYER_CALL *client_player_set_display_face)(client_player *p, intptr_t a, intptr_t b);
  int(CLIENT_PLAYER_CALL *client_player_set_decoder_type)(intptr_t a, intptr_t b);
  int(CLIENT_PLAYER_CALL *client_player_set_play_speed)(client_player *p, int speed);
} client_player_func;

#define CLIENT_PLAYER_FUNC_SLOTS 94

/* Entry points, resolved by these names. */
typedef client_player *(CLIENT_PLAYER_CALL *client_player_create_fn)(void);
typedef int(CLIENT_PLAYER_CALL *client_player_head_size_fn)(void);
typedef int(CLIENT_PLAYER_CALL *client_player_init_fn)(void); /* 0 = failure */
typedef int(CLIENT_PLAYER_CALL *client_player_init_ex_fn)(int is_set_dec, int dec_type,
                                                          int dec_maxcont); /* 0 = failure */
typedef const client_player_func *(CLIENT_PLAYER_CALL *client_player_get_function_fn)(void);

#define CLIENT_PLAYER_ENTRY_CREATE "create_player"
#define CLIENT_PLAYER_ENTRY_HEAD_SIZE "get_file_head_size"
#define CLIENT_PLAYER_ENTRY_INIT "init_player_lib"
#define CLIENT_PLAYER_ENTRY_INIT_EX "init_player_lib_ex"
#define CLIENT_PLAYER_ENTRY_GET_FUNCTION "get_player_function"

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(client_player_func) == CLIENT_PLAYER_FUNC_SLOTS * sizeof(void *), "one pointer per slot");
static_assert(offsetof(client_player_func, client_player_destroy_ex) == 1 * sizeof(void *), "slot 1");
static_assert(offsetof(client_player_func, client_player_get_video_size) == 41 * sizeof(void *), "slot 41");
static_assert(offsetof(client_player_func, client_player_ve_combine) == 65 * sizeof(void *), "slot 65");
static_assert(offsetof(client_player_func, client_player_pc_encode_pcm) == 73 * sizeof(void *), "slot 73");
static_assert(offsetof(client_player_func, client_player_sysgroup_add) == 86 * sizeof(void *), "slot 86");
static_assert(offsetof(client_player_func, client_player_set_play_speed) == 93 * sizeof(void *), "slot 93");
static_assert(offsetof(client_player, type) == sizeof(void *), "type follows the table pointer");
static_assert(offsetof(client_player, speed) == sizeof(void *) + 16, "five 32-bit words follow the table pointer");
static_assert(offsetof(client_player, hwnd) % sizeof(void *) == 0, "window handle is pointer-aligned");
static_assert(sizeof(client_player) == offsetof(client_player, hwnd) + sizeof(intptr_t), "seven words, nothing after");
#else
_Static_assert(sizeof(client_player_func) == CLIENT_PLAYER_FUNC_SLOTS * sizeof(void *), "one pointer per slot");
#endif

#endif
