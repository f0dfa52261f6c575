// Download objects: start-up, the list s_ls_download_chs with its 1000 ms
// timer, creation, lookup, the stop and the status exports.
#include <string.h>

#include <algorithm>

#include "download_internal.h"

namespace {

// Never destroyed: link threads and the timer walk it until the process ends.
struct download_list {
  std::mutex mu;
  std::vector<NetDownload *> objs;
};
download_list &s_ls_download_chs = *new download_list;

std::mutex s_tm_mu;
os_timer_t *s_download_tm = nullptr;
int s_tm_period = 1000;

void destroy_download(client_object *o) {
  NetDownload *p = static_cast<NetDownload *>(o);
  if (p->fp != nullptr) fclose(p->fp);
  delete p;
}

std::vector<NetDownload *> snapshot() {
  std::lock_guard<std::mutex> g(s_ls_download_chs.mu);
  std::vector<NetDownload *> out;
  for (NetDownload *p : s_ls_download_chs.objs) {
    p->refs++;
    out.push_back(p);
  }
  return out;
}

// A link that stands but has brought nothing for the stall bound while data
// was due: stopped as a lost link is (message 17). False when the download
// had no link left to drop.
bool drop_stalled_link(NetDownload *p) {
  mslink_t *link;
  {
    std::lock_guard<std::mutex> g(p->op_mu);
    if (p->head.fd == -1) return false;
    link = download_detach_link(p);
  }
  if (link == nullptr) return false;
  OS_LOG_E("no data for %d passes of the timer, link dropped", kDownloadStallPasses);
  download_stop_link(link);
  p->head.status = 0;
  download_flush_file(p);
  client_download_notify(p, DOWN_MSG_LINK_LOST, nullptr, 0);
  return true;
}

void tick(NetDownload *p) {
  if (p->head.fd == -1 || p->failed) return;
  // What came since the last tick reaches the disk: a file watched while it
  // downloads lags by a tick at most.
  download_flush_file(p);
  if (p->failed) return;
  // Data is due while it flows and the download neither waits paused nor
  // has its end; a server that holds the link and sends nothing more is
  // asked again as after a lost link, at once, the bound being long past
  // the lost link's wait.
  bool due = p->head.status == CLIENT_NET_STATUS_OK && !p->paused && !p->finished;
  if (p->stall.pass(due, kDownloadStallPasses) && drop_stalled_link(p)) {
    p->tick = 0;
    if (!p->failed && !download_request_again(p, true)) OS_LOG_E("download again failed, next tick");
    return;
  }
  // A download that has its end is complete: a server may close the link
  // once it is done, and asking again would let a restarted server's
  // new-file answer start the finished file over.
  if (p->head.status == CLIENT_NET_STATUS_OK || p->paused || p->finished) {
    p->tick = 0;
    return;
  }
  if (++p->tick < 10) return;
  p->tick = 0;
  if (!download_request_again(p, true)) OS_LOG_E("download again failed, next tick");
}

void on_download_timer(void *) {
  client_download_timer_pass();
}

}  // namespace

void client_download_timer_pass() {
  for (NetDownload *p : snapshot()) {
    tick(p);
    client_obj_release(p);
  }
}

int client_download_startup() {
  std::lock_guard<std::mutex> g(s_tm_mu);
  if (s_download_tm == nullptr) s_download_tm = os_timer_create(on_download_timer, s_tm_period, nullptr);
  if (s_download_tm == nullptr) {
    OS_LOG_E("s_download_tm == NULL");
    client_set_error(QK_ERROR_TIMER);
    return 0;
  }
  return 1;
}

void client_download_set_timer_period(int ms) {
  std::lock_guard<std::mutex> g(s_tm_mu);
  s_tm_period = ms;
  if (s_download_tm != nullptr) {
    os_timer_destroy(s_download_tm);
    s_download_tm = os_timer_create(on_download_timer, s_tm_period, nullptr);
  }
}

void client_download_notify(NetDownload *p, int msg, const void *data, int len) {
  client_sdk_notify_object(p, msg, const_cast<void *>(data), len);
}

void client_download_notify_complete(NetDownload *p) {
  char text[160];
  int n = snprintf(text, sizeof text, "{\"is_qk_record\":%d,\"download_fd\": %lld,\"video_mode\":%d}",
                   p->is_own_record ? 1 : 0, static_cast<long long>(p->head.fd), int(p->video_mode));
  client_download_notify(p, DOWN_MSG_COMPLETE, text, n + 1);
}

NetDownload *client_download_new() {
  NetDownload *p = new NetDownload;
  p->destroy = destroy_download;
  client_obj_register(p, CLIENT_NET_TYPE_DOWNLOAD);
  p->refs++;  // the caller's
  std::lock_guard<std::mutex> g(s_ls_download_chs.mu);
  s_ls_download_chs.objs.push_back(p);
  return p;
}

NetDownload *client_download_from_fd(handle_qk fd) {
  if (fd == -1) {
    OS_LOG_E("downfd == -1");
    client_set_error(QK_ERROR_BAD_HANDLE);
    return nullptr;
  }
  if (NetDownload *p = client_obj_acquire_as<NetDownload>(fd, CLIENT_NET_TYPE_DOWNLOAD)) return p;
  OS_LOG_E("netdown == NULL");
  client_set_error(QK_ERROR_BAD_HANDLE);
  return nullptr;
}

mslink_t *download_detach_link(NetDownload *p) {
  os_main_lock();
  mslink_t *link = p->mslink.exchange(nullptr);
  if (link != nullptr) mslink_set_udata(link, nullptr);
  os_main_unlock();
  return link;
}

void download_stop_link(mslink_t *link) {
  if (link == nullptr) return;
  command_session_fail_link(link);
  ms_stop_res(link);
}

void client_download_destroy(NetDownload *p) {
  {
    std::lock_guard<std::mutex> g(s_ls_download_chs.mu);
    std::erase(s_ls_download_chs.objs, p);
  }
  mslink_t *link = nullptr;
  bool first;
  {
    std::lock_guard<std::mutex> op(p->op_mu);
    os_main_lock();
    first = client_obj_unregister(p);
    os_main_unlock();
    if (first) link = download_detach_link(p);
  }
  if (!first) {
    // Another close is under way: this one too returns only once no
    // callback of the download runs (its own excepted, when made from one).
    client_obj_await_callbacks(p);
    return;
  }
  download_stop_link(link);
  // The link's thread is stopped; a message the timer or another thread is
  // still delivering ends before the stop returns, as for every close.
  client_obj_await_callbacks(p);
  download_close_file(p);
  download_avi_end(p);
  std::lock_guard<std::mutex> g(p->cb_mu);
  p->first_data.clear();
  p->first_data.shrink_to_fit();
}

extern "C" {

CLIENT_API int client_sdk_stop_download(handle_qk fd) {
  NetDownload *p = client_download_from_fd(fd);
  if (p == nullptr) {
    client_obj_await_closing(fd);
    return 0;
  }
  client_obj_ref r(p);
  client_download_destroy(p);
  return 1;
}

CLIENT_API int client_sdk_get_download_pos(handle_qk fd) {
  NetDownload *p = client_download_from_fd(fd);
  if (p == nullptr) return -1;
  client_obj_ref r(p);
  return p->position;
}

CLIENT_API int client_sdk_get_download_error_no(handle_qk fd) {
  NetDownload *p = client_download_from_fd(fd);
  if (p == nullptr) return -1;
  client_obj_ref r(p);
  return p->error_no;
}

CLIENT_API int client_sdk_get_download_filesize(handle_qk fd) {
  NetDownload *p = client_download_from_fd(fd);
  if (p == nullptr) return -1;
  client_obj_ref r(p);
  return int(uint32_t(uint64_t(p->file_size.load())));
}

CLIENT_API int64_t client_sdk_get_download_filesize_ex(handle_qk fd) {
  NetDownload *p = client_download_from_fd(fd);
  if (p == nullptr) return -1;
  client_obj_ref r(p);
  return p->file_size;
}

CLIENT_API int client_sdk_set_download_callback(handle_qk fd, client_download_data_func func, intptr_t usr) {
  NetDownload *p = client_download_from_fd(fd);
  if (p == nullptr) return 0;
  client_obj_ref r(p);
  std::vector<uint8_t> first;
  {
    std::lock_guard<std::mutex> g(p->cb_mu);
    p->data_func = func;
    p->data_usr = usr;
    if (func != nullptr && p->has_first) first = p->first_data;
  }
  if (func != nullptr && !first.empty()) {
    client_callback_scope cb(p);
    if (cb) func(fd, 0, first.data(), int(first.size()), p->position, usr);
  }
  return 1;
}

}  // extern "C"
