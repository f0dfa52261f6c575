// An upload's link and sending thread: requesting, accepting, sending, and
// the hand-over that lets the timer and the stop exports replace or end
// them while link events and the sender run.
#include "upload_internal.h"

bool upload_thread_start(upload_common *up, os_thread_func fn) {
  // The caller holds thread_mu.
  if (up->closing) return false;
  if (up->thread_live) return true;  // one sender per upload
  up->running = 1;
  if (!os_thread_create(&up->thread_id, 0, fn, up)) {
    up->running = 0;
    OS_LOG_E("!os_thread_create");
    return false;
  }
  up->thread_live = true;
  return true;
}

void upload_thread_stop(upload_common *up) {
  os_thread_t t = 0;
  bool live;
  {
    std::lock_guard<std::mutex> g(up->thread_mu);
    up->running = 0;
    live = up->thread_live;
    t = up->thread_id;
    up->thread_live = false;
  }
  if (live) os_thread_join(&t);
}

mslink_t *upload_detach_link(upload_common *up) {
  std::lock_guard<std::mutex> g(up->thread_mu);
  mslink_t *link = up->mslink.exchange(nullptr);
  if (link != nullptr) mslink_set_udata(link, nullptr);
  return link;
}

void upload_close_file(upload_common *up) {
  if (up->src_fp != nullptr) fclose(up->src_fp);
  up->src_fp = nullptr;
}

bool upload_send_until_out(upload_common *up, MpPackage *pkg, int retry_ms) {
  // A lost link fails every try until the timer replaces it: the first
  // failure is logged at once, the others counted in one line at the end.
  int failed = 0;
  bool out = false;
  for (;;) {
    if (ms_send_package(up->mslink.load(), pkg)) {
      out = true;
      break;
    }
    int err = ms_get_last_error();
    // A full queue: the peer takes nothing in.
    if (err == MS_ERROR_TRY_AGAIN) up->waits_on_peer = UPLOAD_WAITS_SEND;
    if (err == QK_ERROR_TCP_SEND_ERR) {
      mslink_t *link = up->mslink.load();
      if (link != nullptr) ms_timeout(link);
      if (failed++ == 0) OS_LOG_E("err == QK_ERROR_TCP_SEND_ERR");
    }
    if (!up->running) break;
    os_sleep(retry_ms);
  }
  up->waits_on_peer = UPLOAD_WAITS_NONE;
  if (failed > 1) OS_LOG_E("err == QK_ERROR_TCP_SEND_ERR: %d tries of one package", failed);
  return out;
}

void upload_watch_stall(upload_common *up, bool awaits_answer) {
  int waits = awaits_answer                             ? UPLOAD_WAITS_SEND
              : up->head.status == CLIENT_NET_STATUS_OK ? up->waits_on_peer.load()
                                                        : UPLOAD_WAITS_NONE;
  // Held at the window, only a count that frees some of it is progress: a
  // peer that reports only progress would keep the sender there for good.
  bool at_window = waits == UPLOAD_WAITS_COUNT && up->sent_window;
  // Otherwise any byte the link moves either way is life: a peer that
  // reads slowly and sends nothing back (it need not count) keeps the
  // sender waiting on a full queue almost all the time, yet takes its data.
  // The link is the object's while op_mu is held.
  uint64_t mark = at_window ? upload_window_counted(up->sent_window.get())
                            : up->heard.load() + uint64_t(mslink_get_io_bytes(up->mslink.load()));
  // A mark of the other kind says nothing: the count starts again.
  bool comparable = waits == up->watched || (up->watched == UPLOAD_WAITS_NONE && !at_window);
  if (waits == UPLOAD_WAITS_NONE || !comparable || mark != up->mark_seen) {
    up->watched = waits;
    up->mark_seen = mark;
    up->stall_ticks = 0;
    return;
  }
  if (++up->stall_ticks < UPLOAD_RETRY_TICKS) return;
  if (at_window)
    OS_LOG_E("no count for %d passes while the sender waits at the window: link dropped", up->stall_ticks);
  else
    OS_LOG_E("upload link silent for %d passes while %s waits: dropped", up->stall_ticks,
             awaits_answer ? "the request" : "its sender");
  up->stall_ticks = 0;
  std::lock_guard<std::mutex> g(up->thread_mu);
  if (mslink_t *link = up->mslink.load()) ms_timeout(link);
}

upload_push upload_push_chunk(upload_common *up, std::vector<uint8_t> &buf, int retry_ms, uint64_t left, size_t *len) {
  std::vector<uint8_t> chunk = upload_read_chunk(up->src_fp, up->upload_data_lst.get(), left);
  if (chunk.empty()) {
    if (up->src_fp != nullptr && left != UINT64_MAX && left > 0) {
      // The file shrank after it was sized: what was announced never comes.
      OS_LOG_E("source file ended %llu bytes early", static_cast<unsigned long long>(left));
      up->source_short = 1;
      return upload_push::source_short;
    }
    upload_nap(up, 5);
    return upload_push::empty;
  }
  MpPackage pkg;
  if (!mp_build_package_push_res(buf.data(), int(buf.size()), up->module, up->module_s, chunk.data(), int(chunk.size()),
                                 &pkg)) {
    OS_LOG_E("!mp_build_package_push_res");
    upload_unread_chunk(up->src_fp, up->upload_data_lst.get(), std::move(chunk));
    return upload_push::build_failed;
  }
  if (!upload_send_until_out(up, &pkg, retry_ms)) {
    // Stopped before it went out: the next sender, or a resume's count
    // check, finds it where it was taken from.
    upload_unread_chunk(up->src_fp, up->upload_data_lst.get(), std::move(chunk));
    return upload_push::stopped;
  }
  *len = chunk.size();
  upload_window_keep(up->sent_window.get(), std::move(chunk));
  return upload_push::sent;
}

bool upload_end_short_source(upload_common *up) {
  if (!up->source_short || up->short_told) return false;
  up->short_told = true;
  mslink_t *link = upload_detach_link(up);
  upload_thread_stop(up);
  if (link != nullptr) ms_stop_res(link);
  upload_close_file(up);
  return true;
}

void upload_notify_ended(upload_common *up, int msg) {
  uint8_t rec[UPLOAD_REFUSAL_LEN];
  upload_refusal_serialize(QK_ERROR_SEND_CMD, rec);
  client_upload_notify(up, msg, rec, sizeof rec);
}

mslink_t *upload_first_request(upload_common *up, MpPackage *pkg) {
  os_main_lock();
  mslink_t *link;
  {
    std::lock_guard<std::mutex> op(up->op_mu);
    link = upload_request(up, pkg);
  }
  os_main_unlock();
  return link;
}

bool upload_accept(upload_common *up) {
  uint8_t buf[64];
  MpPackage pkg;
  if (!mp_build_package_get_res(buf, sizeof buf, up->module, up->module_s, &pkg)) {
    OS_LOG_E("!mp_build_package_get_res");
    return false;
  }
  if (!ms_send_package(up->mslink.load(), &pkg)) {
    OS_LOG_E("!ms_send_package(netup->mslink, &send_package)");
    return false;
  }
  return true;
}

mslink_t *upload_request(upload_common *up, MpPackage *pkg) {
  mslink_t *link =
      up->by_id ? ms_request_res_by_id_ex(up->dev_sup_id, pkg, 0) : ms_request_res_by_addr(up->ip, up->port, pkg, 0);
  if (link == nullptr) {
    OS_LOG_E("mslink == NULL");
    return nullptr;
  }
  std::lock_guard<std::mutex> g(up->thread_mu);
  up->mslink = link;
  mslink_set_udata(link, reinterpret_cast<void *>(up->handle));
  return link;
}

void upload_refusal_record(MpPackage *pkg, uint8_t out[UPLOAD_REFUSAL_LEN]) {
  uint32_t code = 0;
  if (pkg->size > 0) mp_attr_get_u32(pkg->attr[0], &code);
  upload_refusal_serialize(code, out);
}

bool upload_begin_close(upload_common *up) {
  os_main_lock();
  bool first = client_obj_unregister(up);
  os_main_unlock();
  // A close that is not the first still returns only once no callback of
  // the upload runs.
  if (!first) client_obj_await_callbacks(up);
  return first;
}

void upload_close(upload_common *up, void (*end)(upload_common *)) {
  std::lock_guard<std::mutex> op(up->op_mu);
  {
    std::lock_guard<std::mutex> g(up->thread_mu);
    up->closing = true;
  }
  upload_thread_stop(up);
  if (end != nullptr) end(up);
  mslink_t *link = upload_detach_link(up);
  if (link != nullptr) ms_stop_res(link);
  upload_close_file(up);
  client_obj_await_callbacks(up);
}

void upload_nap(upload_common *up, int ms) {
  while (ms > 0 && up->running) {
    int step = ms < 10 ? ms : 10;
    os_sleep(step);
    ms -= step;
  }
}
