// Links: one TCP client (events on its thread) and one writer thread each.
//
// A link is shared by its owner (until ms_stop_res), its writer thread and
// any zovos callback running on it; the last one to let go frees it, so a
// writer stuck on a stalled peer never touches freed memory.
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "ms_internal.h"

struct mslink {
  std::atomic<int> refs{1};
  os_tcp_client_t *client = nullptr;
  int module = 0;
  std::atomic<void *> udata{nullptr};
  std::vector<uint8_t> request;

  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::vector<uint8_t>> queue;
  size_t queue_max = 256;
  bool have_nonce = false;
  uint8_t nonce[MS_NONCE_LEN] = {};

  std::atomic<bool> stopped{false};
  std::atomic<bool> down{false};
  std::atomic<bool> timed_out{false};
  std::recursive_mutex ev_mu;  // one event of a link at a time
  std::vector<uint8_t> rbuf;
  std::atomic<int64_t> io_bytes{0};
};

namespace {

std::atomic<int> g_links{0};
// Every link not yet freed, so that ms_cleanup can reach them.
std::mutex g_live_mu;
std::unordered_set<mslink *> g_live;

void link_release(mslink *l) {
  if (l->refs.fetch_sub(1) != 1) return;
  {
    std::lock_guard<std::mutex> g(g_live_mu);
    g_live.erase(l);
  }
  os_tcp_client_destroy(l->client);
  delete l;
  g_links--;
}

void deliver(mslink *l, int event, MpPackage *pkg) {
  std::lock_guard<std::recursive_mutex> g(l->ev_mu);
  if (l->stopped) return;
  if (event == MS_EVENT_DISCONNECT) {
    if (l->down.exchange(true)) return;
    { std::lock_guard<std::mutex> q(l->qmu); }  // the writer is either waiting or sees `down`
    l->qcv.notify_all();
  } else if (l->down) {
    return;
  }
  ms_event_func f = ms_binding(l->module);
  if (f != nullptr) f(l, event, pkg);
}

void link_fail(mslink *l) {
  if (l->down || l->stopped) return;
  os_tcp_client_close(l->client);
  deliver(l, MS_EVENT_DISCONNECT, nullptr);
}

// The password key of every password attribute becomes this link's proof.
void seal_passwords(mslink *l, std::vector<uint8_t> &bytes) {
  MpPackage pkg;
  if (mp_parase_package(bytes.data(), int(bytes.size()), &pkg) != 0 || pkg.head == nullptr) return;
  for (int i = 0; i < pkg.size; i++) {
    uint8_t *a = pkg.attr[i];
    if (mp_attr_type(a) != MP_TYPE_PASSWORD || mp_attr_len(a) != MP_ATTR_PASSWORD_LEN) continue;
    uint8_t proof[MP_PASSWORD_KEY_LEN];
    mp_password_proof(l->nonce, mp_attr_data(a), proof);
    memcpy(mp_attr_data(a), proof, sizeof proof);
  }
}

void *writer_main(void *arg) {
  mslink *l = static_cast<mslink *>(arg);
  for (;;) {
    std::vector<uint8_t> bytes;
    {
      std::unique_lock<std::mutex> g(l->qmu);
      l->qcv.wait(g, [l] { return l->stopped || l->down || l->timed_out || (l->have_nonce && !l->queue.empty()); });
      if (l->stopped || l->down) break;
      if (l->timed_out) {
        g.unlock();
        link_fail(l);
        break;
      }
      bytes = std::move(l->queue.front());
      l->queue.pop_front();
    }
    seal_passwords(l, bytes);
    if (os_tcp_client_send(l->client, bytes.data(), int(bytes.size())) != int(bytes.size())) {
      link_fail(l);
      break;
    }
    l->io_bytes += int64_t(bytes.size());
  }
  link_release(l);
  return nullptr;
}

void on_disconnect(os_tcp_client_t *, void *user) {
  mslink *l = static_cast<mslink *>(user);
  l->refs++;
  deliver(l, MS_EVENT_DISCONNECT, nullptr);
  link_release(l);
}

// Returns false when the link must be dropped.
bool take_greeting(mslink *l) {
  if (l->rbuf.size() < MS_GREETING_LEN) return true;
  if (memcmp(l->rbuf.data(), "ZMLK", 4) != 0) return false;
  {
    std::lock_guard<std::mutex> g(l->qmu);
    memcpy(l->nonce, l->rbuf.data() + 4, MS_NONCE_LEN);
    l->have_nonce = true;
    l->queue.push_front(l->request);
  }
  l->rbuf.erase(l->rbuf.begin(), l->rbuf.begin() + MS_GREETING_LEN);
  l->qcv.notify_all();
  deliver(l, MS_EVENT_CONNECT, nullptr);
  return true;
}

void on_read(os_tcp_client_t *client, void *user) {
  mslink *l = static_cast<mslink *>(user);
  l->refs++;
  uint8_t tmp[65536];
  for (;;) {
    int n = os_tcp_client_read(client, tmp, sizeof tmp);
    if (n <= 0) break;
    l->io_bytes += n;
    l->rbuf.insert(l->rbuf.end(), tmp, tmp + n);
  }
  bool had_nonce;
  {
    std::lock_guard<std::mutex> g(l->qmu);
    had_nonce = l->have_nonce;
  }
  if (!had_nonce && !take_greeting(l)) {
    link_fail(l);
    link_release(l);
    return;
  }
  bool greeted;
  {
    std::lock_guard<std::mutex> g(l->qmu);
    greeted = l->have_nonce;
  }
  if (greeted) {
    size_t off = 0;
    while (off < l->rbuf.size() && !l->stopped && !l->down) {
      MpPackage pkg;
      int skip = mp_parase_package(l->rbuf.data() + off, int(l->rbuf.size() - off), &pkg);
      off += size_t(skip);
      if (pkg.head == nullptr) break;
      size_t len = size_t(mp_get_length(&pkg));
      deliver(l, MS_EVENT_PACKAGE, &pkg);
      off += len;
    }
    l->rbuf.erase(l->rbuf.begin(), l->rbuf.begin() + std::min(off, l->rbuf.size()));
  }
  link_release(l);
}

mslink *open_link(const char *ip, uint16_t port, const MpPackage *req) {
  if (!ms_started() || ip == nullptr || req == nullptr || req->head == nullptr) {
    ms_set_error(MS_ERROR_SEND);
    return nullptr;
  }
  if (g_links.fetch_add(1) >= ms_max_links()) {
    g_links--;
    ms_set_error(MS_ERROR_MORE_NUM);
    return nullptr;
  }
  mslink *l = new mslink;
  l->module = mp_get_module_s(req);
  l->request.assign(req->head, req->head + mp_get_length(req));
  l->client = os_tcp_client_create();
  if (l->client == nullptr || !os_tcp_client_set_remote(l->client, ip, port)) {
    if (l->client) os_tcp_client_destroy(l->client);
    delete l;
    g_links--;
    ms_set_error(MS_ERROR_SEND);
    return nullptr;
  }
  os_tcp_client_bind_read(l->client, on_read, l);
  os_tcp_client_bind_disconnect(l->client, on_disconnect, l);
  l->refs++;  // the writer's share
  os_thread_t th;
  if (!os_thread_create(&th, 0, writer_main, l)) {
    os_tcp_client_destroy(l->client);
    delete l;
    g_links--;
    ms_set_error(MS_ERROR_SEND);
    return nullptr;
  }
  os_thread_detach(th);
  {
    std::lock_guard<std::mutex> g(g_live_mu);
    g_live.insert(l);
  }
  if (!os_tcp_client_open(l->client, -1)) deliver(l, MS_EVENT_DISCONNECT, nullptr);
  return l;
}

}  // namespace

void ms_drop_all_links() {
  std::vector<mslink *> links;
  {
    std::lock_guard<std::mutex> g(g_live_mu);
    for (mslink *l : g_live) {
      // A link whose last share is being let go is on its way out already.
      int r = l->refs.load();
      while (r > 0 && !l->refs.compare_exchange_weak(r, r + 1)) {
      }
      if (r > 0) links.push_back(l);
    }
  }
  for (mslink *l : links) {
    link_fail(l);
    link_release(l);
  }
}

extern "C" {

mslink_t *ms_request_res_by_addr(const char *ip, uint16_t port, const MpPackage *req, int flags) {
  (void)flags;
  return open_link(ip, port, req);
}

mslink_t *ms_request_res_by_id_ex(const char *dev_sup_id, const MpPackage *req, int flags) {
  (void)flags;
  std::string ip;
  uint16_t port = 0;
  if (dev_sup_id == nullptr || !ms_route_lookup(dev_sup_id, &ip, &port)) {
    ms_set_error(MS_ERROR_SEND);
    return nullptr;
  }
  return open_link(ip.c_str(), port, req);
}

int ms_send_package(mslink_t *link, const MpPackage *pkg) {
  if (link == nullptr || pkg == nullptr || pkg->head == nullptr || link->down || link->stopped) {
    ms_set_error(MS_ERROR_SEND);
    return 0;
  }
  int len = mp_get_length(pkg);
  {
    std::lock_guard<std::mutex> g(link->qmu);
    if (!link->have_nonce) {  // not connected yet
      ms_set_error(MS_ERROR_SEND);
      return 0;
    }
    if (link->queue.size() >= link->queue_max) {
      ms_set_error(MS_ERROR_TRY_AGAIN);
      return 0;
    }
    link->queue.emplace_back(pkg->head, pkg->head + len);
  }
  link->qcv.notify_all();
  return 1;
}

// The writer drops the link: the caller may hold locks that the link's
// events take, so it must not wait for them here.
void ms_timeout(mslink_t *link) {
  if (link == nullptr) return;
  {
    std::lock_guard<std::mutex> g(link->qmu);
    link->timed_out = true;
  }
  link->qcv.notify_all();
}

void ms_stop_res(mslink_t *link) {
  if (link == nullptr || link->stopped.exchange(true)) return;
  {
    std::lock_guard<std::mutex> g(link->qmu);
    link->queue.clear();
  }
  link->qcv.notify_all();
  os_tcp_client_close(link->client);
  { std::lock_guard<std::recursive_mutex> g(link->ev_mu); }  // an event running elsewhere ends first
  link_release(link);
}

void mslink_set_udata(mslink_t *link, void *udata) {
  if (link) link->udata = udata;
}

void *mslink_get_udata(mslink_t *link) {
  return link ? link->udata.load() : nullptr;
}

int mslink_set_send_buf_num(mslink_t *link, int n) {
  if (link == nullptr || n < 1 || n > 65536) return 0;
  std::lock_guard<std::mutex> g(link->qmu);
  link->queue_max = size_t(n);
  return 1;
}

int64_t mslink_get_io_bytes(mslink_t *link) {
  return link ? link->io_bytes.load() : 0;
}

os_tcp_client_t *mslink_get_client(mslink_t *link) {
  return link ? link->client : nullptr;
}

}  // extern "C"
