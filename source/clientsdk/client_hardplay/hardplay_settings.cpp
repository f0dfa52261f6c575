// Playback's side of the player settings on media handles: where a playback
// keeps each setting, its head for the head callback and its list of picture
// functions. The exports are the core's; the accept hands the kept settings
// to the player it makes (hardplay_link.cpp).
#include "client_media_settings.h"
#include "hardplay_internal.h"

namespace {

NetHardplay *play(client_object *o) {
  return static_cast<NetHardplay *>(o);
}

template <class F>
F as(void *func) {
  return reinterpret_cast<F>(func);
}

void keep(client_object *o, const media_setting &s) {
  NetHardplay *p = play(o);
  switch (s.id) {
    case MEDIA_SET_DRAW:
      p->draw_func = s.func;
      p->draw_usr = s.usr;
      break;
    case MEDIA_SET_DRAW_NOTIFY:
      p->draw_notify_func = s.func;
      p->draw_notify_usr = s.usr;
      break;
    case MEDIA_SET_USRDATA_NOTIFY:
      p->usrdata_notify_func = s.func;
      p->usrdata_notify_usr = s.usr;
      break;
    case MEDIA_SET_DRAW_EX: {
      p->draw_ex_func = s.func;
      p->draw_ex_usr = s.usr;
      const uint8_t *cmd = static_cast<const uint8_t *>(s.data);
      if (s.len > 0 && cmd != nullptr)
        p->draw_user_cmd.assign(cmd, cmd + s.len);
      else
        p->draw_user_cmd.clear();
      break;
    }
    case MEDIA_SET_SOUND:
      p->sound = s.value;
      break;
    case MEDIA_SET_VOLUME:
      p->volume = s.value;
      break;
    case MEDIA_SET_YUV:
      p->yuv_func = as<client_player_yuv_func>(s.func);
      p->yuv_usr = s.usr;
      break;
    case MEDIA_SET_YUV_EX:
      p->yuv_ex_func = as<client_player_yuv_func>(s.func);
      p->yuv_ex_usr = s.usr;
      break;
    case MEDIA_SET_YUV_EX3:
      p->yuv_ex3_func = as<client_player_yuv_func>(s.func);
      p->yuv_ex3_usr = s.usr;
      break;
    case MEDIA_SET_YUV_V3:
      p->yuv_v3_func = as<client_player_yuv_func>(s.func);
      p->yuv_v3_usr = s.usr;
      break;
    case MEDIA_SET_PLAY_MODE_RULE:
      p->play_mode_rule = s.value;
      break;
    case MEDIA_SET_LOCAL_OSD:  // live videos only
      break;
    case MEDIA_SET_H264:
      p->stream_usr = s.usr;
      p->stream_mode = s.value;
      p->stream_func = as<hplay_stream_func>(s.func);
      break;
  }
}

// A playback gives its head to the head callback at once when its caller
// already takes the head through the head-and-data callback.
bool take_head(client_object *o, std::vector<uint8_t> *head) {
  NetHardplay *p = play(o);
  std::lock_guard<std::recursive_mutex> g(p->mu);
  int len = p->head_len;
  if (p->hdata_func.load() == nullptr || len <= 0) return false;
  if (p->head_sent.exchange(true)) return false;
  head->assign(p->media_head, p->media_head + len);
  return true;
}

const client_media_kind k_playback_kind = {
    false,
    false,
    [](client_object *o) { return &play(o)->settings_mu; },
    [](client_object *o) { return play(o)->playerfd.load(); },
    keep,
    [](client_object *o) { return int(play(o)->video_type.load()); },
    [](client_object *o) { return int(play(o)->head_len.load()); },
    take_head,
    [](client_object *o, media_yuv_ref *out) {
      NetHardplay *p = play(o);
      *out = {&p->regyuv_mu, &p->ls_regyuv_func, &p->reg_yuv_func};
    },
};

}  // namespace

void client_hardplay_settings_startup() {
  client_media_kind_register(CLIENT_NET_TYPE_HARDPLAY, &k_playback_kind);
}
