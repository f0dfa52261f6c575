// The data path of a playback: the queue of waiting items, the delivery loop
// that hands them in order to the player and the callbacks, and the flow
// report by which the platform paces the stream.
//
// One thread delivers at a time (the `delivering` flag); it takes an item
// under the queue lock and calls the player and the callbacks with no lock
// held, so a callback may stop its own playback. A held item goes back to
// the front of the queue before anything else can be taken.
#include <string.h>
#include <time.h>

#include "hardplay_internal.h"

namespace {

enum class step { done, held, ended };

void put_back(NetHardplay *p, hplay_buf &&item) {
  std::lock_guard<std::mutex> g(p->queue_mu);
  p->queue.push_front(std::move(item));
}

void deliver_end(NetHardplay *p) {
  if (p->is_set_pos) return;
  handle_qk fd = p->handle;
  static const char empty[] = "";
  if (client_hplay_data_func f = p->hdata_func) f(fd, VIDEO_DATA_TYPE_PLAYBACKOVER, empty, 0, p->hdata_usr);
  if (client_hplay_data_func f = p->data_func; f && f(fd, VIDEO_DATA_TYPE_PLAYBACKOVER, empty, 0, p->data_usr) != 0)
    OS_LOG_E("VIDEO_DATA_TYPE_PLAYBACKOVER err");
  if (hplay_stream_func f = p->stream_func)
    f(fd, VIDEO_DATA_TYPE_PLAYBACKOVER, reinterpret_cast<const uint8_t *>(empty), 0, p->stream_usr);
  handle_qk player = p->playerfd;
  if (player != -1) client_player_set_vod_player_over(player, 1);
}

void deliver_stream(NetHardplay *p, handle_qk fd, const uint8_t *d, int n) {
  hplay_stream_func f = p->stream_func;
  if (f == nullptr) return;
  intptr_t usr = p->stream_usr;
  if (!p->head_sent.exchange(true)) f(fd, HPLAY_STREAM_HEAD, p->media_head, p->head_len, usr);
  if (p->frame_parse) {
    p->stream_state.mode = p->stream_mode;
    deliver_stream_frames(fd, d, n, f, usr, &p->stream_state);
    return;
  }
  int64_t now = int64_t(time(nullptr));
  if (now != p->last_second) {
    f(fd, 0, nullptr, 0, usr);
    p->last_second = now;
  } else {
    f(fd, 1, nullptr, 0, usr);
  }
  f(fd, HPLAY_STREAM_MEDIA, d, n, usr);
  if (p->stream_mode == 2) f(fd, HPLAY_STREAM_AGAIN, d, n, usr);
}

step deliver_one(NetHardplay *p) {
  // The callbacks below are the playback's: none starts once it is released,
  // and the release waits for one that runs.
  client_callback_scope cb(p);
  if (!cb) return step::ended;
  hplay_buf item;
  {
    std::lock_guard<std::mutex> g(p->queue_mu);
    if (p->queue.empty()) return step::done;
    item = std::move(p->queue.front());
    p->queue.pop_front();
  }
  if (item.data.empty()) {
    deliver_end(p);
    return step::ended;
  }
  handle_qk fd = p->handle;
  const uint8_t *d = item.data.data();
  int n = int(item.data.size());
  bool media = item.type == RECV_DATA_TYPE_MEDIA;
  handle_qk player = p->playerfd;
  // The player is fed once per item: a data callback that holds the item
  // after the player took it must not make the player see it twice.
  if (media && !item.fed && (p->play_flag || p->hwnd != 0) && player != -1) {
    if (!client_player_input_data(player, d, n)) {
      put_back(p, std::move(item));
      return step::held;
    }
    item.fed = true;
  }
  if (client_hplay_data_func f = p->data_func; f && f(fd, item.type, d, n, p->data_usr) != 0) {
    put_back(p, std::move(item));
    return step::held;
  }
  // Heads, slice information and analysis results are the data callback's.
  if (!media) return step::done;
  if (client_hplay_data_func f = p->hdata_func) f(fd, RECV_DATA_TYPE_MEDIA, d, n, p->hdata_usr);
  deliver_stream(p, fd, d, n);
  {
    std::lock_guard<std::mutex> g(p->save_mu);
    if (p->save_fp != nullptr && !p->save_failed && fwrite(d, 1, size_t(n), p->save_fp) != size_t(n))
      hardplay_save_failed(p, "fwrite(save_fp)");
  }
  p->played_bytes += uint64_t(n);
  return step::done;
}

// false once an item was held, the end reached or the session released.
bool deliver_run(NetHardplay *p) {
  for (;;) {
    switch (deliver_one(p)) {
      case step::done:
        if (hardplay_queue_size(p) == 0) return true;
        break;
      case step::held:
      case step::ended:
        return false;
    }
  }
}

}  // namespace

void hardplay_queue_push(NetHardplay *p, uint16_t type, const uint8_t *data, size_t len) {
  hplay_buf b;
  b.type = type;
  if (len > 0) b.data.assign(data, data + len);
  std::lock_guard<std::mutex> g(p->queue_mu);
  p->queue.push_back(std::move(b));
}

void hardplay_queue_clear(NetHardplay *p) {
  std::deque<hplay_buf> old;
  {
    std::lock_guard<std::mutex> g(p->queue_mu);
    old.swap(p->queue);
  }
}

size_t hardplay_queue_size(NetHardplay *p) {
  std::lock_guard<std::mutex> g(p->queue_mu);
  return p->queue.size();
}

void hardplay_deliver(NetHardplay *p) {
  for (;;) {
    bool idle = false;
    if (!p->delivering.compare_exchange_strong(idle, true)) return;
    bool drained = deliver_run(p);
    p->delivering = false;
    // An item queued while this thread was finishing found the flag still
    // set and left it here: look once more before going.
    if (!drained || hardplay_queue_size(p) == 0) return;
  }
}

int hardplay_flow_report(NetHardplay *p) {
  return hardplay_flow_report_count(p, p->hold ? HPLAY_HOLD_COUNT : uint32_t(hardplay_queue_size(p)));
}

int hardplay_flow_report_count(NetHardplay *p, uint32_t n) {
  if (p->head.fd == -1) return 0;  // released meanwhile (a callback stopped it)
  uint8_t buf[64];
  MpPackage pkg;
  if (!mp_build_package_get_res(buf, sizeof buf, MODULE_VS, MODULE_CLIENT_SDK, &pkg) ||
      mp_add_attr_u32(&pkg, MP_TYPE_SESSION_ID, n) == nullptr) {
    OS_LOG_E("!mp_build_package_get_res_by_session");
    return 0;
  }
  os_main_lock();
  mslink_t *link = p->mslink;
  int ok = link != nullptr && ms_send_package(link, &pkg);
  os_main_unlock();
  if (!ok) OS_LOG_E("!ms_send_package(flow report)");
  return ok;
}
