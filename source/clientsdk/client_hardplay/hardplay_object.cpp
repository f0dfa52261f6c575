// Playback objects: start-up, the list of sessions, creation, lookup,
// release, the session thread and the library's 1000 ms playback timer.
#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "client_media_link.h"
#include "client_module_timer.h"
#include "hardplay_internal.h"

namespace {

// Never destroyed: link threads and the timer walk it until the process ends.
struct hardplay_list {
  std::mutex mu;
  std::vector<NetHardplay *> objs;
};
hardplay_list &s_ls_hardplay_chs = *new hardplay_list;

client_module_timer s_hardplay_tm(1000, "s_hardplay_tm");

void destroy_hardplay(client_object *o) {
  NetHardplay *p = static_cast<NetHardplay *>(o);
  {
    std::lock_guard<std::mutex> g(p->save_mu);
    // The handle is gone: nobody left to tell but the log.
    if (p->save_fp != nullptr && fclose(p->save_fp) != 0 && !p->save_failed) OS_LOG_E("fclose(save_fp) failed");
    p->save_fp = nullptr;
  }
  free(p->stream_state.v_frame_buf);
  delete p;
}

// Told here, with no lock held: the write that failed may have run on the
// link's thread, which a stop waits for, or under the save's lock.
void tell_save_failures(NetHardplay *p) {
  for (int n = p->save_fail_untold.exchange(0); n > 0; n--) {
    if (p->head.fd == -1) return;  // released: nobody to tell
    uint8_t rec[16] = {};
    media_put_u32(media_put_u32(rec, QK_ERROR_FILE), 1);
    hardplay_notify(p, HPLAY_MSG_SAVE_FAILED, rec, int(sizeof rec));
  }
}

// The session's worker: delivers what waits and reports the count every
// 100 ms while the stream flows. It holds a reference of its own, so the
// object lives until the release has stopped it.
void thread_play(NetHardplay *p) {
  for (;;) {
    tell_save_failures(p);
    if (p->head.status == CLIENT_NET_STATUS_OK) {
      hardplay_run_deferred(p);
      hardplay_deliver(p);
      hardplay_flow_report(p);
    }
    std::unique_lock<std::mutex> l(p->run_mu);
    if (p->run_cv.wait_for(l, std::chrono::milliseconds(100), [p] { return !p->run; })) break;
  }
  client_obj_release(p);
}

// A platform that keeps the link open and sends nothing more would hold the
// session for good: past the bound the link is stopped as a lost one. An
// analysis or slice session may be silent while the platform works, a held
// or paused one or one at its end owes nothing, and one whose player still
// has items to take is silent by the flow reports.
void watch_stall(NetHardplay *p) {
  mslink_t *link = p->mslink;
  bool due = link != nullptr && !p->slice_mode && !p->is_rec_analyze && !p->hold && !p->player_paused &&
             !p->play_over && hardplay_queue_size(p) == 0;
  if (!p->stall.pass(due, kHardplayStallPasses)) return;
  OS_LOG_E("no data for %d passes of the timer, link dropped", kHardplayStallPasses);
  if (media_link_lost(p, link)) hardplay_notify(p, HPLAY_MSG_LINK_LOST, nullptr, 0);
}

void on_hardplay_timer(void *) {
  hardplay_slice_tick();
  for (NetHardplay *p : hardplay_list_snapshot()) {
    if (p->head.fd != -1) watch_stall(p);
    if (p->head.fd != -1) {
      if (p->is_rec_analyze) {
        hardplay_analyze_tick(p);
      } else if (!p->slice_mode) {
        handle_qk player = p->playerfd;
        if (player != -1) p->played_time = client_player_get_played_time(player);
      }
    }
    client_obj_release(p);
  }
}

}  // namespace

int client_hardplay_startup() {
  client_hardplay_settings_startup();
  return s_hardplay_tm.start(on_hardplay_timer);
}

void client_hardplay_set_timer_period(int ms) {
  s_hardplay_tm.set_period(ms);
}

std::vector<NetHardplay *> hardplay_list_snapshot() {
  std::lock_guard<std::mutex> g(s_ls_hardplay_chs.mu);
  std::vector<NetHardplay *> out;
  out.reserve(s_ls_hardplay_chs.objs.size());
  for (NetHardplay *p : s_ls_hardplay_chs.objs) {
    p->refs++;
    out.push_back(p);
  }
  return out;
}

void hardplay_notify(NetHardplay *p, int msg, const void *data, int len) {
  client_sdk_notify_object(p, msg, const_cast<void *>(data), len);
}

void hardplay_save_failed(NetHardplay *p, const char *what) {
  OS_LOG_E("%s failed: the save file takes no more", what);
  if (p->save_failed) return;
  p->save_failed = true;
  p->save_fail_untold++;
}

NetHardplay *net_hardplay_new() {
  NetHardplay *p = new NetHardplay;
  p->destroy = destroy_hardplay;
  client_obj_register(p, CLIENT_NET_TYPE_HARDPLAY);
  p->refs += 2;  // the thread's and the caller's
  try {
    std::thread(thread_play, p).detach();
  } catch (const std::system_error &) {
    OS_LOG_E("os_thread_create(thread_play) failed");
    p->refs -= 2;
    p->run = false;
    client_obj_unregister(p);
    client_set_error(QK_ERROR_MEM_OUT);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(s_ls_hardplay_chs.mu);
  s_ls_hardplay_chs.objs.push_back(p);
  return p;
}

NetHardplay *net_hardplay_find(handle_qk fd) {
  if (fd == -1) {
    OS_LOG_E("hplayfd == -1");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return nullptr;
  }
  if (NetHardplay *p = client_obj_acquire_as<NetHardplay>(fd, CLIENT_NET_TYPE_HARDPLAY)) return p;
  OS_LOG_E("net_hardplay_find failed!");
  client_set_error(QK_ERROR_BAD_HANDLE);
  return nullptr;
}

void net_hardplay_release(NetHardplay *p, int keep) {
  hardplay_slice_unlist(p);
  {
    std::lock_guard<std::mutex> g(s_ls_hardplay_chs.mu);
    std::erase(s_ls_hardplay_chs.objs, p);
  }
  os_main_lock();
  bool first = client_obj_unregister(p);
  mslink_t *link = first ? p->mslink.exchange(nullptr) : nullptr;
  if (link != nullptr) mslink_set_udata(link, nullptr);
  os_main_unlock();
  if (!first) {
    // Another release is under way: this one too returns only once no
    // callback of the playback runs (its own excepted, when made from one).
    client_obj_await_callbacks(p);
    return;
  }
  // After the handle is gone, so that no group can take the session again.
  hardplay_group_leave(p);
  // Stopped outside os_main_lock: stopping waits for the link's running
  // event, whose handler may be waiting for that lock.
  command_session_stop_link(link);
  hardplay_queue_clear(p);
  os_main_lock();
  handle_qk player = p->playerfd.exchange(-1);
  os_main_unlock();
  if (player != -1) client_player_destroy_ex(player, keep);
  {
    std::lock_guard<std::mutex> g(p->run_mu);
    p->run = false;
  }
  p->run_cv.notify_all();
  client_obj_await_callbacks(p);
}
