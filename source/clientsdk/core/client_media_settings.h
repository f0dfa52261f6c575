// What the player-settings exports need of a media object kind (live video,
// playback): its player, where it keeps each setting, its stream head and its
// list of picture functions. A kind registers one client_media_kind; the
// exports switch on the object's kind through that table and never cast an
// object of a kind that did not register.
#ifndef ZOV_CLIENT_MEDIA_SETTINGS_H
#define ZOV_CLIENT_MEDIA_SETTINGS_H

#include <stdint.h>

#include <mutex>
#include <utility>
#include <vector>

#include "client_internal.h"
#include "client_player_settings.h"

enum media_setting_id {
  MEDIA_SET_DRAW,            // func, usr
  MEDIA_SET_DRAW_NOTIFY,     // func, usr
  MEDIA_SET_USRDATA_NOTIFY,  // func, usr
  MEDIA_SET_DRAW_EX,         // func, usr, data/len: the command bytes (copy them)
  MEDIA_SET_SOUND,           // value 1 on, 0 off
  MEDIA_SET_VOLUME,          // value
  MEDIA_SET_YUV,             // func, usr
  MEDIA_SET_YUV_EX,          // func, usr
  MEDIA_SET_YUV_EX3,         // func, usr (client_sdk_set_yuv_callback_ex2)
  MEDIA_SET_YUV_V3,          // func, usr (client_sdk_set_callback_v3)
  MEDIA_SET_PLAY_MODE_RULE,  // value
  MEDIA_SET_LOCAL_OSD,       // data: a client_local_osd
  MEDIA_SET_H264,            // func, usr, value: the mode flag
};

struct media_setting {
  media_setting_id id;
  void *func = nullptr;
  intptr_t usr = 0;
  int value = 0;
  const void *data = nullptr;
  int len = 0;
};

// Where an object keeps its picture functions: the list with its own lock,
// and the dispatcher handed to its player (under the settings lock), NULL
// while none is.
struct media_yuv_ref {
  std::mutex *mu;
  std::vector<std::pair<client_player_yuv_func, intptr_t>> *funcs;
  client_player_yuv_func *dispatcher;
};

struct client_media_kind {
  // Live video: the five settings that call the player anyway (sound on/off,
  // volume, the first two picture callbacks) are refused without a player.
  bool player_required_rows;
  // Live video: keeps the local OSD.
  bool keeps_osd;
  // The lock under which the object's player is made and handed the kept
  // settings; the exports hold it (inside os_main_lock) from reading the
  // player to keeping the setting, so a player made meanwhile misses none.
  std::mutex *(*settings_mu)(client_object *obj);
  // The object's player handle, -1 when it has none.
  handle_qk (*player)(client_object *obj);
  // Keeps a setting in the object (settings_mu held).
  void (*keep)(client_object *obj, const media_setting &s);
  int (*video_type)(client_object *obj);
  int (*head_size)(client_object *obj);
  // After the head callback was kept (settings_mu held): when the head is to
  // go to it at once, copies it, marks it delivered and gives true.
  bool (*take_head)(client_object *obj, std::vector<uint8_t> *head);
  void (*yuv_list)(client_object *obj, media_yuv_ref *out);
};

// Registers the table of an object kind (the kind's start-up; never undone).
void client_media_kind_register(int kind, const client_media_kind *ops);
// The table of a kind, or NULL.
const client_media_kind *client_media_kind_of(int kind);

// The dispatcher handed to players for objects with picture functions
// (client_player_reg_yuv_callback_ex); its user value is the object's
// handle, so a picture for a freed object is dropped. Calls the functions
// outside the list's lock.
void client_yuv_dispatch(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int width, int height, intptr_t usr);

// A BMP file (54 bytes of headers, B, G, R rows bottom-up, each padded to 4
// bytes) of a 4:2:0 picture given as planes Y, Cr, Cb back to back (the
// converter's order). *len: capacity on entry, bytes written on success.
// 0 when the capacity is short (nothing written) or the size is not even.
uint32_t client_bmp_size(int width, int height);
int client_bmp_from_yuv420(const uint8_t *y_cr_cb, int width, int height, uint8_t *out, uint32_t *len);

#endif
