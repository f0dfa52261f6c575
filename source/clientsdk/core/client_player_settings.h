/*
 * Player settings on media handles (part of clientsdk.h): callbacks, sound
 * and the like set on a live video or a playback rather than on its player.
 * Each export finds the object, hands the setting to the object's player when
 * it has one and keeps it in the object, so that a player made later (at the
 * stream's accept) gets it too. Also the process-decode table, several
 * picture callbacks per object, the stream head callback and a one-shot BMP
 * capture of a live picture.
 *
 * Results: 1 for success, 0 for failure (get_realplayer: the player handle or
 * -1). A handle that is 0, -1, unknown, freed or of a kind the export does
 * not serve sets QK_ERROR_BAD_HANDLE; a player that refuses sets
 * QK_ERROR_PLAYER. Where an object has no player yet, the settings that are
 * kept give 1 without calling one, except on a live video: sound on and off,
 * the volume and the first two picture callbacks are then refused like a
 * refusing player and not kept.
 */
#ifndef ZOV_CLIENT_PLAYER_SETTINGS_H
#define ZOV_CLIENT_PLAYER_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

#include "client_mess.h"
#include "client_player_lib.h"

#if defined(__GNUC__)
#define CLIENT_SETTINGS_API __attribute__((visibility("default")))
#else
#define CLIENT_SETTINGS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QK_ERROR_PLAYER
#define QK_ERROR_PLAYER 0x01000016
#endif

/* One item of the process-decode table, which has an entry per video type
 * 0..199: a nonzero real_play makes live videos of that type decode in a
 * player process, a nonzero hard_play does the same for playbacks. */
typedef struct client_process_decode_info {
  int32_t video_type;
  int32_t real_play;
  int32_t hard_play;
  int32_t reserved;
} client_process_decode_info;

/* The draw-notify and user-data-notify registrations, handed to the player as
 * they are (play-control codes 5 and 4). size: sizeof(client_notify_record). */
typedef struct client_notify_record {
  int32_t size;
  void *func;
  intptr_t usr;
} client_notify_record;

#define CTRL_REGIST_USERDATA_NOTIFY 4
#define CTRL_REGIST_DRAW_NOTIFY 5

/* client_sdk_set_callback_v3: type 1 is the picture callback; 2 to 5 are
 * accepted and change nothing. */
typedef struct client_callback_item {
  int32_t type;
  void *func;
  intptr_t usr;
} client_callback_item;

/* A live video's on-screen text, as a player process takes it. */
typedef struct client_local_osd {
  int32_t value[3]; /* value[0] == 0: not set */
  char text[260];
} client_local_osd;

/* The picture of client_sdk_capture_bmp_ex: a BMP file (14 + 40 bytes of
 * headers, 24-bit B, G, R pixels, bottom row first, each row padded to 4
 * bytes) in image[]. image_len: capacity of image[] on entry, bytes written
 * on success. */
/* image[] is a C99 flexible array member; C++ has none in its standard, and
 * GCC and Clang take it as their extension, quietly so that a program built
 * with -Wpedantic -Werror still compiles this header. The record is 16 bytes
 * with image[] right behind them, in C and C++ alike: callers allocate
 * sizeof(client_pic_info) + their room. */
#ifdef __cplusplus
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
typedef struct client_pic_info {
  uint32_t width;
  uint32_t height;
  uint32_t flag; /* 1 once a picture was written */
  uint32_t image_len;
  uint8_t image[];
} client_pic_info;
#ifdef __cplusplus
#pragma GCC diagnostic pop
static_assert(sizeof(client_pic_info) == 16 && offsetof(client_pic_info, image) == 16,
              "client_pic_info: 16 bytes, image[] behind them");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(client_pic_info) == 16 && offsetof(client_pic_info, image) == 16,
               "client_pic_info: 16 bytes, image[] behind them");
#endif

/* The stream head delivered to a head callback, with the head as data. */
#define CLIENT_H264_HEAD_TYPE 0xFFEE

typedef int (*client_h264_func)(handle_qk fd, int type, const uint8_t *data, int len, intptr_t usr);

CLIENT_SETTINGS_API handle_qk client_sdk_get_realplayer(handle_qk fd);
CLIENT_SETTINGS_API int client_sdk_rigister_draw_func(handle_qk fd, void *func, intptr_t usr);
CLIENT_SETTINGS_API int client_sdk_rigister_draw2_func(handle_qk fd, const client_notify_record *notify);
CLIENT_SETTINGS_API int client_sdk_rigister_usrdata_func(handle_qk fd, const client_notify_record *notify);
/* The command bytes are copied; cmd_len >= 0. */
CLIENT_SETTINGS_API int client_sdk_rigister_draw_func_ex(handle_qk fd, void *func, intptr_t usr, const void *cmd,
                                                         int cmd_len);
CLIENT_SETTINGS_API int client_sdk_open_sound(handle_qk fd);
CLIENT_SETTINGS_API int client_sdk_close_sound(handle_qk fd);
/* Also on a device-talk handle: the talk's volume, and 1. */
CLIENT_SETTINGS_API int client_sdk_volume(handle_qk fd, uint16_t volume);
CLIENT_SETTINGS_API int client_sdk_set_yuv_callback(handle_qk fd, client_player_yuv_func func, intptr_t usr);
CLIENT_SETTINGS_API int client_sdk_set_yuv_callback_ex(handle_qk fd, client_player_yuv_func func, intptr_t usr);
CLIENT_SETTINGS_API int client_sdk_set_yuv_callback_ex2(handle_qk fd, client_player_yuv_func func, intptr_t usr);
/* Kept even when the player refuses it. */
CLIENT_SETTINGS_API int client_sdk_set_play_mode_rule(handle_qk fd, int rule);
/* Passed to the player, nothing kept; no player refuses (decrypt keys:
 * QK_ERROR_BAD_HANDLE, the others: QK_ERROR_PLAYER). A zoom id of -1 is
 * refused with QK_ERROR_PARAM. */
CLIENT_SETTINGS_API int client_sdk_set_video_decrypt_key(handle_qk fd, const void *key, int len);
CLIENT_SETTINGS_API int client_sdk_get_video_decrypt_key(handle_qk fd, char *buf, int len);
CLIENT_SETTINGS_API int client_sdk_add_ezoom(handle_qk fd, intptr_t hwnd, const client_player_rect *rect, intptr_t a,
                                             int *zoom_id);
CLIENT_SETTINGS_API int client_sdk_set_ezoom(handle_qk fd, int zoom_id, int left, int top, int right, int bottom);
CLIENT_SETTINGS_API int client_sdk_remove_ezoom(handle_qk fd, int zoom_id);
CLIENT_SETTINGS_API int client_sdk_get_video_size(handle_qk fd, int *width, int *height);
/* Live videos only; kept, and the player's result (1 without a player). */
CLIENT_SETTINGS_API int client_sdk_set_local_osd(handle_qk fd, const client_local_osd *osd);
/* The video type and head size of the stream's accept (0 before it). */
CLIENT_SETTINGS_API int client_sdk_get_video_type(handle_qk fd, int *type);
CLIENT_SETTINGS_API int client_sdk_get_head_size(handle_qk fd, int *size);

/* The first item with a function and a type of 1..5 is used; the rest are
 * not looked at. */
CLIENT_SETTINGS_API int client_sdk_set_callback_v3(handle_qk fd, const client_callback_item *items, int count);
/* Several picture functions per object, called in the order registered; a
 * function registered again keeps its place and takes the new user value. A
 * function may unregister itself (or another) from inside its call. NULL
 * func: 1, nothing done. */
CLIENT_SETTINGS_API int client_sdk_reg_yuv_callback_ex(handle_qk fd, client_player_yuv_func func, intptr_t usr);
CLIENT_SETTINGS_API int client_sdk_unreg_yuv_callback_ex(handle_qk fd, client_player_yuv_func func);
/* Frame callback of the stream; when the stream head is already known it is
 * delivered at once as (fd, CLIENT_H264_HEAD_TYPE, head, size, usr). */
CLIENT_SETTINGS_API int client_sdk_set_h264_callback_ex(handle_qk fd, client_h264_func func, intptr_t usr, int flag);
CLIENT_SETTINGS_API int client_sdk_set_h264_callback(handle_qk fd, client_h264_func func, intptr_t usr);

/* Replaces the whole table; items of a type outside 0..199 are skipped. */
CLIENT_SETTINGS_API int client_sdk_set_process_decode_info(const client_process_decode_info *items, int count);
CLIENT_SETTINGS_API int client_sdk_release_all_decode_process(int flag);

/* Opens a live video of the channel, waits up to 10 s for its first decoded
 * picture, writes it into pic_info as a BMP file and closes the video.
 * value1 and value2 are the first two words of the play information. */
CLIENT_SETTINGS_API int client_sdk_capture_bmp_ex(const char *dev_id, const char *username, const char *password,
                                                  const char *client_sup_id, const char *dev_sup_id, int channel,
                                                  int stream, int value1, int value2, client_pic_info *pic_info);

#ifdef __cplusplus
}
#endif

#endif
