// The live-video timer (receive rate, re-requests, no-data reports) and the
// RTSP check that re-opens RTSP players that stopped playing. Both walk a
// snapshot of their list with a reference on each record, so that messages
// go out with no list lock held: a handler may stop its object, which then
// stays allocated until the walk lets go of it.
#include <stdio.h>

#include <condition_variable>
#include <thread>

#include "client_module_timer.h"
#include "client_realplay.h"
#include "scratch_buffer.h"

namespace {

client_module_timer s_realplay_tm(1000, "s_realplay_tm");
std::atomic<int> s_period{1000};  // the RTSP check's pass too
std::atomic<bool> s_rtsp_started{false};

// The RTSP check's sleep, which a new period cuts short as the timer's does:
// a check asleep for a long period would otherwise keep it long after.
// Never destroyed: the check's thread runs until the process ends.
struct rtsp_clock {
  std::mutex mu;
  std::condition_variable changed;
  unsigned generation = 0;
};
rtsp_clock &rtsp_check_clock() {
  static rtsp_clock *clock = new rtsp_clock;
  return *clock;
}

void rerequest(netreal *r) {
  os_main_lock();
  mslink_t *old = r->mslink.exchange(nullptr);
  if (old) mslink_set_udata(old, nullptr);
  os_main_unlock();
  // Commands still waiting on the old link are answered on no other.
  command_session_stop_link(old);
  handle_qk player;
  {
    std::lock_guard<std::mutex> g(r->player_mu);
    player = r->playerfd.exchange(-1);
  }
  // The accept of the new link makes a new player.
  if (player != -1 && !client_player_destroy(player)) OS_LOG_E("!client_player_destroy(netreal->playerfd)");
  r->tick = 0;
  if (r->head.fd == -1) return;
  client_realplay_notify(r, 6, nullptr, 0);
  zov::scratch_buffer<uint8_t, MP_MAX_PACKAGE_LEN> buf;
  MpPackage pkg;
  const char *why = nullptr;
  uint16_t channel = uint16_t(r->info.stream_type != 0 ? (r->info.ch | 0x8000) : r->info.ch);
  if (!client_realplay_build_request(r, channel, buf.data(), buf.size, &pkg, &why)) {
    OS_LOG_E("%s", why);
    return;
  }
  client_realplay_request(r, &pkg);
}

void on_realplay_timer(void *) {
  client_realplay_save_on_timer();
  int lost_limit = client_realplay_lost_frame_time();
  for (netreal *r : client_realplay_list().snapshot()) {
    if (r->head.fd != -1) {
      char rate[32];
      int n = snprintf(rate, sizeof rate, "%.1fKB/S", double(r->rate_bytes.exchange(0)) / 1024.0);
      client_realplay_notify(r, 108, rate, n + 1);
    }
    if (r->head.status == CLIENT_NET_STATUS_OK) {
      r->tick = 0;
    } else if (++r->tick >= 10 && r->head.fd != -1) {
      rerequest(r);
    }
    if (lost_limit > 0 && ++r->no_data_ticks >= lost_limit && r->head.fd != -1) {
      r->no_data_ticks = 0;
      client_realplay_notify(r, 67, nullptr, 0);
    }
    client_obj_release(r);
  }
}

void reopen_rtsp(netreal *r) {
  client_realplay_notify(r, 6, nullptr, 0);
  handle_qk old;
  {
    std::lock_guard<std::mutex> g(r->player_mu);
    old = r->playerfd.exchange(-1);
  }
  if (old != -1 && !client_player_destroy(old)) OS_LOG_E("!client_player_destroy(playfd)");
  handle_qk p = client_player_create(REALPLAY_VIDEO_TYPE_RTSP);
  if (p == -1) {
    OS_LOG_E("netreal->playerfd == -1");
    return;
  }
  if (!client_player_set_mess_callback(p, client_realplay_rtsp_on_player_message, r->handle))
    OS_LOG_E("client_player_set_mess_callback failed");
  int sound_on;
  void *draw_func;
  intptr_t draw_usr;
  {
    std::lock_guard<std::mutex> g(r->player_mu);
    sound_on = r->sound_on;
    draw_func = r->draw_func;
    draw_usr = r->draw_usr;
  }
  if (!client_player_open_file(p, r->rtsp_url))
    OS_LOG_E("!client_player_open_file file_path:%s", client_realplay_mask_url(r->rtsp_url).c_str());
  else if (!client_player_play(p, r->info.hPlayWnd))
    OS_LOG_E("!client_player_play(playfd, netreal->info.hPlayWnd)");
  else if (sound_on && !client_player_play_sound(p))
    OS_LOG_E("!client_player_play(netreal->playerfd)");
  else if (draw_func && !client_player_rigister_draw_func(p, draw_func, draw_usr))
    OS_LOG_E("!client_sdk_rigister_draw_func(netreal->fd, netreal->draw_func,netreal->draw_usr)");
  bool keep;
  {
    std::lock_guard<std::mutex> g(r->player_mu);
    keep = r->head.fd != -1 && r->playerfd == -1;
    if (keep) r->playerfd = p;
  }
  // Stopped meanwhile: nobody else will destroy this one.
  if (!keep) client_player_destroy(p);
}

void rtsp_check_pass() {
  for (netreal *r : client_rtsp_list().snapshot()) {
    if (r->head.status == CLIENT_NET_STATUS_OK) {
      r->tick = 0;
    } else if (++r->tick > 9) {
      if (r->head.fd != -1) reopen_rtsp(r);
      r->tick = 0;
    }
    client_obj_release(r);
  }
}

void on_rtsp_chk_timer() {
  rtsp_clock &clock = rtsp_check_clock();
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(clock.mu);
      unsigned seen = clock.generation;
      // A new period starts its pass from when it is set.
      if (clock.changed.wait_for(lk, std::chrono::milliseconds(s_period.load()),
                                 [&] { return clock.generation != seen; }))
        continue;
    }
    rtsp_check_pass();
  }
}

}  // namespace

void client_realplay_set_timer_period(int ms) {
  if (ms <= 0) return;
  {
    rtsp_clock &clock = rtsp_check_clock();
    std::lock_guard<std::mutex> g(clock.mu);
    s_period = ms;
    clock.generation++;
  }
  rtsp_check_clock().changed.notify_all();
  s_realplay_tm.set_period(ms);
}

bool client_realplay_timer_startup() {
  if (!s_realplay_tm.start(on_realplay_timer)) return false;
  if (!s_rtsp_started.exchange(true)) {
    // Runs until the process ends, as the timer does.
    std::thread(on_rtsp_chk_timer).detach();
  }
  return true;
}
