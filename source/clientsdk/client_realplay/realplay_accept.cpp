// The packages of a live link: the accept that opens the stream and makes
// the local player, the refusal, the data path and command replies.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "client_media_link.h"
#include "client_realplay.h"

namespace {

// Turns the packages of a live link into a playing stream. The accept stores the video head, makes
// a local player when a window or decoding is wanted, then sends the get-resource package. Each
// data package after that goes to the save, the raw-data function, the frame function, the audio
// save and the player, in that order. The head has to be stored before the save and the player use
// it. With input buffering on, packages the player refuses wait in ls_input, which both the data
// path and a timer drain.
std::atomic<int> s_input_period{100};

// Low byte first, whatever the host's order or the alignment of p: the bytes 34 12 give 0x1234.
uint16_t u16_at(const uint8_t *p) {
  return uint16_t(p[0] | p[1] << 8);
}

// Steps 3 and 4 of making a player: the kept settings it needs before it
// plays, then open and play. Whether play worked.
bool setup_and_play(netreal *r, handle_qk p) {
  // The accept holds player_mu here, so a function and its user value stay a pair between the test
  // and the call.
  if (r->yuv_v3_func && !client_player_set_yuv_callback_v3(p, r->yuv_v3_func, r->yuv_v3_usr))
    OS_LOG_E("!client_player_set_yuv_callback_v3");
  if (r->draw_func && !client_player_rigister_draw_func(p, r->draw_func, r->draw_usr))
    OS_LOG_E("!client_player_rigister_draw_func");
  if (r->draw_func_ex &&
      !client_player_rigister_draw_func_ex(p, r->draw_func_ex, r->draw_usr_ex,
                                           reinterpret_cast<intptr_t>(r->draw_user_cmd), r->draw_user_len))
    OS_LOG_E("!client_player_rigister_draw_func_ex");
  if (r->throw_b_frame && !client_player_throw_b_frame(p, r->throw_b_frame)) OS_LOG_E("!client_player_throw_b_frame");
  // A failed open is only logged and play is still tried; the result of this function rests on
  // client_player_play alone.
  if (!client_player_open_stream(p, r->file_head, r->file_head_size, 0, 0)) OS_LOG_E("!client_player_open_stream");
  if (r->buf_num && !client_player_set_display_buf(p, r->buf_num)) OS_LOG_E("!client_player_set_display_buf");
  if (!client_player_set_display_device(p, client_display_device())) OS_LOG_E("!client_player_set_display_device");
  if (client_player_play(p, r->info.hPlayWnd)) return true;
  OS_LOG_E("!client_player_play");
  return false;
}

// Call with player_mu held. A result of -1 is stored as "no player", so a later accept tries
// again.
handle_qk make_player(netreal *r, int video_type, int player_type) {
  bool table_process = client_decode_live_process(video_type);
  handle_qk p =
      table_process || r->force_process ? client_player_create_ex(player_type, 1) : client_player_create(player_type);
  if (p == -1) OS_LOG_E("netreal->playerfd == -1");
  if (!client_player_set_opt(p, 0, r->is_decode)) OS_LOG_E("!client_player_set_opt(0)");
  // -1 stands for not set, which leaves 0 usable as a real option value.
  if (r->player_opt1 != -1 && !client_player_set_opt(p, 1, r->player_opt1)) OS_LOG_E("!client_player_set_opt(1)");
  // Only the table's choice leads to a second try; a player that is in a process through
  // force_process alone is kept as it is.
  if (!setup_and_play(r, p) && table_process) {
    // A process player that cannot play is replaced once.
    client_player_destroy_ex(p, 1);
    p = client_player_create_ex(player_type, 1);
    if (p == -1) OS_LOG_E("netreal->playerfd == -1");
    setup_and_play(r, p);
  }
  // Runs after the possible replacement, so the settings reach the player that is kept.
  client_realplay_apply_settings(r, p);
  return p;
}

// Runs on every accept that gets this far, so a player kept from an earlier accept is registered
// again.
void register_notifies(netreal *r, handle_qk p) {
  if (r->draw_notify_func) {
    realplay_notify_reg reg{12, r->draw_notify_func, r->draw_notify_usr};
    if (!client_player_play_control(p, CTRL_REGIST_DRAW_NOTIFY, &reg, 12, nullptr))
      OS_LOG_E("!client_player_play_control(CTRL_REGIST_DRAW_NOTIFY)");
  }
  if (r->usr_notify_func) {
    realplay_notify_reg reg{12, r->usr_notify_func, r->usr_notify_usr};
    if (!client_player_play_control(p, CTRL_REGIST_USERDATA_NOTIFY, &reg, 12, nullptr))
      OS_LOG_E("!client_player_play_control(CTRL_REGIST_USERDATA_NOTIFY)");
  }
}

void on_accept(netreal *r, MpPackage *pkg) {
  // on_data sets this status with the first data package, so a second accept cannot swap the head
  // under a running stream.
  if (r->head.status == CLIENT_NET_STATUS_OK) {
    OS_LOG_COUNT_E("netreal->status == CLIENT_NET_STATUS_OK");
    return;
  }
  // The length counts the attribute's own 4-byte header, and two 16-bit types precede the head: a
  // 40-byte head arrives as 48. An empty package gives 0 and fails the test below, whose upper
  // bound of 520 keeps the copy inside file_head.
  int len = pkg->size < 1 ? 0 : mp_attr_len(pkg->attr[0]);
  if (len < 8 || len > 8 + MAX_VIDEO_HEAD_LEN) {
    OS_LOG_COUNT_E(
        "attr_data->head.len < sizeof(MpAttrData) + sizeof(MPRealplayAcceptData)|| attr_data->head.len > "
        "sizeof(MpAttrData) + sizeof(MPRealplayAcceptData) + MAX_VIDEO_HEAD_LEN");
    return;
  }
  const uint8_t *d = mp_attr_data(pkg->attr[0]);
  uint16_t video_type = u16_at(d), sub_type = u16_at(d + 2);
  int head_size = len - 8;
  // Read once, so every callback of this accept carries the same handle even if a stop sets
  // head.fd to -1 meanwhile.
  handle_qk fd = r->head.fd;
  if (fd == -1) return;

  // The zero filling lets a short head be examined without reading past its end; a head of 6 bytes
  // or fewer gives frame type 0 and leaves split_frames off.
  uint8_t rec[88] = {};
  memcpy(rec, d + 4, size_t(std::min(head_size, 88)));
  int ft = u16_at(rec + 6);
  r->split_frames = is_known_frame_type(rec) && (ft == 21 || ft == 23) ? 1 : 0;

  // Type 80 with sub type 3 asks for player type 83; sub types 0 and 0xFFFF leave it at 80. The
  // process table is still looked up with the plain video type.
  int player_type = video_type;
  if (video_type == 80 && sub_type != 0 && sub_type != 0xFFFF) player_type = 80 + sub_type;
  handle_qk player;
  {
    std::lock_guard<std::mutex> g(r->player_mu);
    memcpy(r->file_head, d + 4, size_t(head_size));
    r->file_head_size = head_size;
    r->video_type = video_type;
    r->head_known = 1;
  }
  client_realplay_save_on_accept(r);
  {
    std::lock_guard<std::mutex> g(r->player_mu);
    // A player from an earlier accept is kept. head.fd is tested again because a stop may have
    // come since the first test, and a stopped record should get no new player.
    if ((r->info.hPlayWnd != 0 || r->is_decode) && r->playerfd == -1 && r->head.fd != -1)
      r->playerfd = make_player(r, video_type, player_type);
    player = r->playerfd;
    register_notifies(r, player);
  }

  client_realdata_func rf = r->realdata_func;
  intptr_t ru = r->realdata_usr;
  // A second attribute carries the decrypt key. Its length includes the 4-byte header and one
  // trailing byte that is not passed on, so a 16-byte key arrives as 21. The raw-data function
  // gets the key (type 3) before the head (type 1).
  if (pkg->size == 2) {
    uint8_t *a = pkg->attr[1];
    int key_len = mp_attr_len(a) - 5;
    if (mp_attr_type(a) != MP_TYPE_PASSWORD || key_len < 0) {
      OS_LOG_E("attr_password->head.type != MP_TYPE_PASSWORD");
    } else {
      if (!mp_check_attr_password(a)) OS_LOG_E("!mp_check_attr_password");
      const uint8_t *key = mp_attr_data(a);
      if ((r->info.hPlayWnd != 0 || r->is_decode) && player != -1 &&
          !client_player_set_video_decrypt_key(player, key, key_len))
        OS_LOG_E("!client_player_set_video_decrypt_key");
      if (rf) rf(fd, 3, key, key_len, ru);
    }
  }
  if (rf) rf(fd, 1, r->file_head, head_size, ru);
  // A new accept starts frame cutting afresh and lets the head go out again. Buffer, length and
  // remainder are cleared together, or the rest of a frame from the previous link would be joined
  // to the new data.
  if (r->h264_func.load() != nullptr) {
    r->h264_head_sent = 0;
    free(r->h264_state.v_frame_buf);
    r->h264_state.v_frame_buf = nullptr;
    r->h264_state.len = 0;
    r->h264_state.frame_left = 0;
  }
  {
    std::lock_guard<std::mutex> g(r->player_mu);
    if (r->display_face[0] != -1 && r->display_face[1] != -1 &&
        !client_player_set_display_face(r->playerfd, r->display_face[0], r->display_face[1]))
      OS_LOG_E("!client_player_set_display_face");
  }

  uint8_t buf[64];
  MpPackage out;
  if (!mp_build_package_get_res(buf, sizeof buf, MODULE_VS, MODULE_CLIENT_SDK, &out)) {
    OS_LOG_E("!mp_build_package_get_res");
    return;
  }
  // mslink changes under this lock, so holding it across the send keeps the link from being
  // exchanged between the read and its use. It is released before message 7, which may run
  // application code.
  os_main_lock();
  mslink_t *link = r->mslink;
  bool sent = link != nullptr && ms_send_package(link, &out);
  os_main_unlock();
  if (!sent) {
    OS_LOG_E("!ms_send_package(mslink, &send_package)");
    return;
  }
  // A failed key-frame command is only logged; message 7 depends on the get-resource package
  // having been sent.
  if (!client_sdk_make_key_frame_ex(fd)) OS_LOG_E("!client_sdk_make_key_frame_ex");
  client_realplay_notify(r, 7, nullptr, 0);
}

void on_refuse(netreal *r, MpPackage *pkg) {
  if (pkg->size < 2) {
    OS_LOG_E("package->size < 2");
    return;
  }
  // The reason fills the first four bytes and the rest stay zero; an attribute with less than four
  // bytes of data reports reason 0.
  uint8_t rec[16] = {};
  if (mp_attr_data_len(pkg->attr[0]) >= 4) memcpy(rec, mp_attr_data(pkg->attr[0]), 4);
  client_realplay_notify(r, 8, rec, sizeof rec);
  // Leaving OK stops the input timer from feeding the player and makes the next data package send
  // message 69 again.
  if (r->head.status == CLIENT_NET_STATUS_OK) {
    OS_LOG_I("realplay refused, status OK -> 0");
    r->head.status = 0;
  }
}

void deliver_frames(netreal *r, handle_qk fd, const uint8_t *data, int size) {
  stream_frame_func f = r->h264_func;
  if (f == nullptr) return;
  intptr_t usr = r->h264_usr;
  int mode = r->h264_mode;
  if (r->split_frames || mode == 1) {
    // The exchange tests and sets in one step, so the head goes out once per accept, ahead of the
    // first data.
    if (!r->h264_head_sent.exchange(1)) f(fd, 0xFFEE, r->file_head, r->file_head_size, usr);
  }
  if (r->split_frames) {
    r->h264_state.mode = mode;
    deliver_stream_frames(fd, data, size, f, usr, &r->h264_state);
  } else if (mode == 1) {
    uint32_t now = uint32_t(time(nullptr));
    // Without frame cutting, mode 1 marks at most one package a second with type 0 and the others
    // with type 1. After a 0 at second 100, a package still in second 100 gets 1 and one in 101
    // gets 0. The second test covers a clock set back, which would otherwise hold back the 0 until
    // it caught up.
    if (now >= r->h264_last_time + 1 || now < r->h264_last_time) {
      f(fd, 0, nullptr, size, usr);
      r->h264_last_time = now;
    } else {
      f(fd, 1, nullptr, size, usr);
    }
    f(fd, 0xFF, data, size, usr);
  } else {
    f(fd, CLIENT_NET_TYPE_REALPLAY + 16, data, size, usr);
  }
}

void on_input_timer(void *arg) {
  // arg is the handle, not the record's address, so a timer that fires after a stop finds no
  // object instead of freed memory.
  client_object *o = client_obj_acquire(reinterpret_cast<handle_qk>(arg));
  if (o == nullptr) return;
  client_obj_ref ref(o);
  if (o->head.type != CLIENT_NET_TYPE_REALPLAY) return;
  netreal *r = static_cast<netreal *>(o);
  if (r->head.status == CLIENT_NET_STATUS_OK) client_realplay_flush_input(r);
}

void buffer_input(netreal *r, const uint8_t *data, int size) {
  {
    std::lock_guard<std::mutex> g(r->input_mu);
    // The fd test keeps a handler that runs on after a stop from creating a timer for a closed
    // record.
    if (r->input_timer == nullptr && r->head.fd != -1) {
      r->input_timer = os_timer_create(on_input_timer, s_input_period, reinterpret_cast<void *>(r->handle));
      if (r->input_timer == nullptr) OS_LOG_E("netreal->input_timer == NULL");
    }
    // Tested before the push: at 10,000 entries one more is taken, at 10,001 the new package is
    // dropped and the older ones stay.
    if (r->ls_input.size() > REALPLAY_INPUT_MAX) {
      OS_LOG_E("lssize > 10000");
      return;
    }
    uint8_t *copy = static_cast<uint8_t *>(malloc(size_t(size)));
    if (copy == nullptr) OS_LOG_F("input == NULL");
    memcpy(copy, data, size_t(size));
    r->ls_input.push_back({size, copy});
  }
  // Outside the block above because the flush takes input_mu itself, and a std::mutex cannot be
  // locked twice by one thread.
  client_realplay_flush_input(r);
}

void on_data(netreal *r, MpPackage *pkg) {
  if (r->head.status != CLIENT_NET_STATUS_OK) {
    r->head.status = CLIENT_NET_STATUS_OK;
    client_realplay_notify(r, 69, nullptr, 0);
  }
  if (pkg->size < 1 || mp_attr_len(pkg->attr[0]) <= 4) {
    OS_LOG_COUNT_E("attr_data->head.len <= sizeof(MpAttrData)");
    return;
  }
  const uint8_t *data = mp_attr_data(pkg->attr[0]);
  int size = mp_attr_len(pkg->attr[0]) - 4;
  handle_qk fd = r->head.fd;
  if (fd == -1) return;
  r->no_data_ticks = 0;
  r->rate_bytes += uint64_t(size);
  // A false result ends the package here for the callbacks and the player too, though it has
  // already been counted in the rate.
  if (!client_realplay_save_on_data(r, data, size)) return;
  client_realdata_func rf = r->realdata_func;
  if (rf) rf(fd, 2, data, size, r->realdata_usr);
  deliver_frames(r, fd, data, size);
  client_realplay_audio_on_data(r, data, size);
  handle_qk player = r->playerfd;
  if (player == -1) return;
  // Without buffering the package is offered once and the player's answer is not looked at.
  if (!r->input_buffering) {
    client_player_input_data(player, data, size);
    return;
  }
  buffer_input(r, data, size);
}

}  // namespace

// Each setting is applied only if it was set, and a failure is logged without holding up the rest.
// Volume 0 counts as not set, while play_mode_rule uses -1 for that, so rule 0 is passed on.
void client_realplay_apply_settings(netreal *r, handle_qk p) {
  if (r->dec_func && !client_player_set_yuv_callback(p, r->dec_func, r->dec_usr))
    OS_LOG_E("client_player_set_dec_callback  error");
  if (r->dec_func_ex && !client_player_set_yuv_callback_ex(p, r->dec_func_ex, r->dec_usr_ex))
    OS_LOG_E("!client_player_set_yuv_callback_ex");
  if (r->yuv_ex3_func && !client_player_set_yuv_callback_ex3(p, r->yuv_ex3_func, r->yuv_ex3_usr))
    OS_LOG_E("!client_player_set_yuv_callback_ex3");
  client_mess_callback mf = r->mess_func;
  if (mf && !client_player_set_mess_callback(p, reinterpret_cast<client_player_mess_func>(mf), r->mess_usr))
    OS_LOG_E("!client_player_set_mess_callback");
  if (r->sound_on && !client_player_play_sound(p)) OS_LOG_E("!client_player_play_sound");
  if (r->volume != 0 && !client_player_set_volume(p, r->volume)) OS_LOG_E("!client_player_set_volume");
  if (r->play_mode_rule >= 0 && !client_player_set_play_mode_rule(p, r->play_mode_rule))
    OS_LOG_E("!client_player_set_play_mode_rule");
  if (r->local_osd.a != 0 &&
      !client_player_set_local_osd(p, r->local_osd.a, r->local_osd.b, r->local_osd.c, r->local_osd.text))
    OS_LOG_E("!client_player_set_local_osd");
  if (r->reg_yuv_func && !client_player_reg_yuv_callback_ex(p, r->reg_yuv_func, r->handle))
    OS_LOG_E("!client_player_reg_yuv_callback_ex");
}

void client_realplay_on_link_event(client_object *obj, mslink_t *link, int event, MpPackage *pkg) {
  // The entries are positional: disconnect, accept, refusal, data. The cast below needs obj to be
  // a live-video record.
  static const media_link_handlers<netreal> events = {client_realplay_on_disconnect,
                                                      on_accept,
                                                      on_refuse,
                                                      on_data,
                                                      "netreal->mslink != link",
                                                      "netreal->status != CLIENT_NET_STATUS_OK"};
  media_link_dispatch(static_cast<netreal *>(obj), link, event, pkg, events);
}

void client_realplay_flush_input(netreal *r) {
  handle_qk p = r->playerfd;
  if (p == -1) {
    OS_LOG_E("realplay->playerfd == -1");
    return;
  }
  // Held across the player calls so that the timer and the data path cannot feed packages out of
  // order.
  std::lock_guard<std::mutex> g(r->input_mu);
  while (!r->ls_input.empty()) {
    realplay_input &in = r->ls_input.front();
    // A refused package stays at the front, and the next flush starts with it again.
    if (!client_player_input_data(p, in.data, in.size)) break;
    free(in.data);
    r->ls_input.pop_front();
  }
}

std::string client_realplay_mask_url(const char *url) {
  if (url == nullptr) return {};
  std::string s = url;
  size_t scheme = s.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t at = s.rfind('@');
  if (at == std::string::npos || at < start) return s;
  // A user name or a password may hold '/', '?' or '#' unescaped, so the
  // authority cannot be taken to end at the first of them. An '@' behind one
  // of them is in the path only when no ':' anywhere before that '@' could
  // start a password; masking too much of a log line is the lesser harm.
  size_t end = s.find_first_of("/?#", start);
  size_t colon = s.find(':', start);
  if (end < at && (colon == std::string::npos || colon > at)) return s;
  return s.substr(0, start) + "***" + s.substr(at);
}

void client_realplay_set_input_period(int ms) {
  // Zero and negative values are ignored. The period is read when a record's timer is created, so
  // this call does not alter timers that already run.
  if (ms > 0) s_input_period = ms;
}
