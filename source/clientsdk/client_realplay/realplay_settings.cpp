// Live video's side of the player settings: where a live record keeps each
// setting (the exports are the core's), and the setter of the process-decode
// table that the accept reads.
#include <stdlib.h>
#include <string.h>

#include "client_media_settings.h"
#include "client_realplay.h"

namespace {

// The cast is unchecked, so only objects of the live kind may come here; registering k_live_kind
// under CLIENT_NET_TYPE_REALPLAY alone is what ensures it.
netreal *live(client_object *o) {
  return static_cast<netreal *>(o);
}

// Settings carry callbacks as void pointers. Nothing checks the signature, so F has to be the type
// the caller's function really has.
template <class F>
F as(void *func) {
  return reinterpret_cast<F>(func);
}

// Copies the command bytes, so the record does not depend on the caller's buffer. The new copy is
// complete before the old one is freed; a zero length leaves a null pointer and so drops the old
// command.
void keep_draw_cmd(netreal *r, const media_setting &s) {
  uint8_t *copy = nullptr;
  if (s.len > 0) {
    copy = static_cast<uint8_t *>(malloc((size_t)s.len));
    if (copy == nullptr) OS_LOG_F("draw_user_cmd == NULL");
    memcpy(copy, s.data, (size_t)s.len);
  }
  // The previous copy is the record's own; it goes now.
  free(r->draw_user_cmd);
  r->draw_user_cmd = copy;
  r->draw_user_len = s.len;
}

// Takes no lock itself: the caller has to hold player_mu, under which reopen_rtsp reads sound_on,
// draw_func and draw_usr. An id without a case changes nothing.
void keep(client_object *o, const media_setting &s) {
  netreal *r = live(o);
  switch (s.id) {
    case MEDIA_SET_DRAW:
      r->draw_func = s.func;
      r->draw_usr = s.usr;
      break;
    case MEDIA_SET_DRAW_NOTIFY:
      r->draw_notify_func = s.func;
      r->draw_notify_usr = s.usr;
      break;
    case MEDIA_SET_USRDATA_NOTIFY:
      r->usr_notify_func = s.func;
      r->usr_notify_usr = s.usr;
      break;
    case MEDIA_SET_DRAW_EX:
      r->draw_func_ex = s.func;
      r->draw_usr_ex = s.usr;
      keep_draw_cmd(r, s);
      break;
    case MEDIA_SET_SOUND:
      r->sound_on = s.value;
      break;
    case MEDIA_SET_VOLUME:
      // The cast keeps the low 16 bits, so only 0 to 65535 is stored unchanged.
      r->volume = (uint16_t)s.value;
      break;
    case MEDIA_SET_YUV:
      r->dec_func = as<client_player_yuv_func>(s.func);
      r->dec_usr = s.usr;
      break;
    case MEDIA_SET_YUV_EX:
      r->dec_func_ex = as<client_player_yuv_func>(s.func);
      r->dec_usr_ex = s.usr;
      break;
    case MEDIA_SET_YUV_EX3:
      r->yuv_ex3_func = as<client_player_yuv_func>(s.func);
      r->yuv_ex3_usr = s.usr;
      break;
    case MEDIA_SET_YUV_V3:
      r->yuv_v3_func = as<client_player_yuv_func>(s.func);
      r->yuv_v3_usr = s.usr;
      break;
    case MEDIA_SET_PLAY_MODE_RULE:
      r->play_mode_rule = s.value;
      break;
    case MEDIA_SET_LOCAL_OSD: {
      const client_local_osd *osd = static_cast<const client_local_osd *>(s.data);
      r->local_osd.a = osd->value[0];
      r->local_osd.b = osd->value[1];
      r->local_osd.c = osd->value[2];
      memcpy(r->local_osd.text, osd->text, sizeof r->local_osd.text);
      break;
    }
    case MEDIA_SET_H264:
      r->h264_usr = s.usr;
      r->h264_mode = s.value;
      r->h264_func = as<stream_frame_func>(s.func);
      break;
  }
}

// Fails, leaving head untouched, until a head of 1 to MAX_VIDEO_HEAD_LEN bytes is known. The size
// is read once, so the value checked is the value copied. h264_head_sent is set only on success.
bool take_head(client_object *o, std::vector<uint8_t> *head) {
  netreal *r = live(o);
  int size = r->file_head_size;
  if (!r->head_known || size <= 0 || size > MAX_VIDEO_HEAD_LEN) return false;
  head->assign(r->file_head, r->file_head + size);
  r->h264_head_sent = 1;
  return true;
}

// Filled by position: entries must stay in the member order of client_media_kind.
const client_media_kind k_live_kind = {
    true,
    true,
    [](client_object *o) { return &live(o)->player_mu; },
    [](client_object *o) { return live(o)->playerfd.load(); },
    keep,
    [](client_object *o) { return (int)live(o)->video_type.load(); },
    [](client_object *o) { return live(o)->file_head_size.load(); },
    take_head,
    [](client_object *o, media_yuv_ref *out) {
      // Hands out addresses inside the record, not copies, so they are good only while the record
      // is held.
      netreal *r = live(o);
      *out = {&r->regyuv_mu, &r->ls_regyuv_func, &r->reg_yuv_func};
    },
};

// The memcpy in keep takes its length from the record's text field and relies on the two layouts
// agreeing.
static_assert(sizeof(client_local_osd) == sizeof(realplay_local_osd), "the kept OSD is the caller's record");
static_assert(sizeof(client_process_decode_info) == sizeof(client_decode_info), "16-byte items");

}  // namespace

void client_realplay_settings_startup() {
  client_media_kind_register(CLIENT_NET_TYPE_REALPLAY, &k_live_kind);
}

extern "C" {

// Replaces the whole table. Bad arguments are refused before the clear, so the old table survives
// them. A refused item is only logged: with three items and the second refused, the first and
// third are set and the result is still 1.
CLIENT_SETTINGS_API int client_sdk_set_process_decode_info(const client_process_decode_info *items, int count) {
  if (items == nullptr || count <= 0) {
    OS_LOG_E("decode_info == NULL || size == 0");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  client_decode_table_clear();
  for (int i = 0; i < count; ++i) {
    const client_process_decode_info &it = items[i];
    // A negative type is skipped like one past the table.
    if (!client_decode_table_set({it.video_type, it.real_play, it.hard_play, it.reserved})) {
      OS_LOG_E("decode_info[i].video_type > MAX_PLAYER_LIB_NUM");
      continue;
    }
    OS_LOG_I("decode_info[%d] video_type %d hard_play %d real_play %d", i, it.video_type, it.hard_play, it.real_play);
  }
  return 1;
}

CLIENT_SETTINGS_API int client_sdk_release_all_decode_process(int flag) {
  return client_player_release_all_decode_process(flag);
}

}  // extern "C"
