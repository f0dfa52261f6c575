// Live-video records: lists, the process-decode table, creation, lookup,
// close and destruction, message delivery, link events and the start-up.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "client_media_link.h"
#include "client_realplay.h"

namespace {

// Never destroyed: link threads, the timer and the RTSP check walk them until
// the process ends.
realplay_list &s_ls_realplay_chs = *new realplay_list;
realplay_list &s_ls_rtsp_chs = *new realplay_list;

struct decode_entry {
  std::atomic<int32_t> live{0};
  std::atomic<int32_t> playback{0};
};
decode_entry s_decode_table[MAX_PLAYER_LIB_NUM];

std::atomic<bool> s_started{false};

void netreal_destroy(client_object *o) {
  netreal *r = static_cast<netreal *>(o);
  for (realplay_input &in : r->ls_input) free(in.data);
  free(r->draw_user_cmd);
  free(r->h264_state.v_frame_buf);
  free(r->avi_frame_buf);
  delete r;
}

}  // namespace

std::vector<netreal *> realplay_list::snapshot() {
  std::lock_guard<std::mutex> g(mu);
  std::vector<netreal *> out;
  out.reserve(objs.size());
  for (netreal *r : objs) {
    r->refs++;
    out.push_back(r);
  }
  return out;
}

bool realplay_list::remove(netreal *r) {
  std::lock_guard<std::mutex> g(mu);
  auto it = std::find(objs.begin(), objs.end(), r);
  if (it == objs.end()) return false;
  objs.erase(it);
  return true;
}

size_t realplay_list::size() {
  std::lock_guard<std::mutex> g(mu);
  return objs.size();
}

realplay_list &client_realplay_list() {
  return s_ls_realplay_chs;
}
realplay_list &client_rtsp_list() {
  return s_ls_rtsp_chs;
}

void client_decode_table_clear() {
  for (decode_entry &e : s_decode_table) {
    e.live = 0;
    e.playback = 0;
  }
}

bool client_decode_table_set(const client_decode_info &e) {
  if (e.video_type < 0 || e.video_type >= MAX_PLAYER_LIB_NUM) return false;
  s_decode_table[e.video_type].live = e.live_process;
  s_decode_table[e.video_type].playback = e.playback_process;
  return true;
}

bool client_decode_live_process(int video_type) {
  return video_type >= 0 && video_type < MAX_PLAYER_LIB_NUM && s_decode_table[video_type].live != 0;
}

bool client_decode_playback_process(int video_type) {
  return video_type >= 0 && video_type < MAX_PLAYER_LIB_NUM && s_decode_table[video_type].playback != 0;
}

namespace {

netreal *new_listed(realplay_list &list, bool rtsp) {
  netreal *r = new netreal;
  r->destroy = netreal_destroy;
  r->is_rtsp = rtsp ? 1 : 0;
  client_obj_register(r, CLIENT_NET_TYPE_REALPLAY);
  r->refs++;  // the caller's
  std::lock_guard<std::mutex> g(list.mu);
  list.objs.push_back(r);
  return r;
}

}  // namespace

netreal *client_realplay_new() {
  return new_listed(s_ls_realplay_chs, false);
}

netreal *client_realplay_new_rtsp() {
  return new_listed(s_ls_rtsp_chs, true);
}

netreal *client_realplay_from_fd(handle_qk playfd) {
  if (playfd == -1) {
    OS_LOG_E("playfd == -1");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return nullptr;
  }
  if (netreal *p = client_obj_acquire_as<netreal>(playfd, CLIENT_NET_TYPE_REALPLAY)) return p;
  OS_LOG_E("netreal == NULL");
  client_set_error(QK_ERROR_BAD_HANDLE);
  return nullptr;
}

int client_realplay_close(netreal *r, int flag) {
  if (r == nullptr) {
    OS_LOG_E("netreal == NULL");
    client_set_error(QK_ERROR_PARAM);
    return 0;
  }
  // Out of both lists first, so that neither the timer nor the RTSP check
  // picks the record up again; they hold references of their own while they
  // work on it.
  s_ls_realplay_chs.remove(r);
  s_ls_rtsp_chs.remove(r);
  // An RTSP record has no link; its stop runs without os_main_lock.
  if (!r->is_rtsp) os_main_lock();
  client_obj_unregister(r);
  mslink_t *link = r->mslink.exchange(nullptr);
  if (link) mslink_set_udata(link, nullptr);
  if (!r->is_rtsp) os_main_unlock();
  // Stopped outside os_main_lock: stopping waits for the link's running
  // event, whose handler may take that lock.
  command_session_stop_link(link);
  handle_qk player;
  {
    std::lock_guard<std::mutex> g(r->player_mu);
    player = r->playerfd.exchange(-1);
  }
  if (player != -1) client_player_destroy_ex(player, flag);
  os_timer_t *tm;
  {
    std::lock_guard<std::mutex> g(r->input_mu);
    tm = r->input_timer;
    r->input_timer = nullptr;
  }
  // The timer's callback resolves the handle, which is gone by now.
  if (tm) os_timer_destroy(tm);
  client_realplay_save_on_close(r);
  client_obj_await_callbacks(r);
  return 1;
}

void client_realplay_notify(netreal *r, int msg, const void *data, int len) {
  if (r == nullptr) {
    OS_LOG_E("type == NULL");
    return;
  }
  client_sdk_notify_object(r, msg, const_cast<void *>(data), len);
}

void client_realplay_on_disconnect(netreal *r, mslink_t *link) {
  if (media_link_lost(r, link)) client_realplay_notify(r, 9, nullptr, 0);
}

int client_realplay_startup() {
  if (s_started) return 1;
  if (!client_realplay_timer_startup()) return 0;
  s_started = true;
  client_realplay_settings_startup();
  return client_realplay_save_startup();
}
