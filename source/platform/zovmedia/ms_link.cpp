// Links: one TCP client (events on its thread) and one writer thread each.
//
// A link is shared by its owner (until ms_stop_res), its writer thread and
// any zovos callback running on it; the last one to let go frees it, so a
// writer stuck on a stalled peer never touches freed memory.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ms_internal.h"

// Grows without zero-filling: read buffers are resized ahead of each read
// and the bytes are overwritten by the socket at once.
template <typename T>
struct uninit_allocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = uninit_allocator<U>;
  };
  uninit_allocator() = default;
  template <typename U>
  uninit_allocator(const uninit_allocator<U> &) {}
  template <typename U>
  void construct(U *p) {
    ::new (static_cast<void *>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

struct mslink {
  std::atomic<int> refs{1};
  os_tcp_client_t *client = nullptr;
  int module = 0;
  std::atomic<void *> udata{nullptr};
  std::vector<uint8_t> request;

  std::mutex qmu;
  std::condition_variable qcv;
  // Packages waiting for the writer; `raw` bytes are the rest of a package
  // that a caller began to send itself, already sealed.
  struct queued {
    std::vector<uint8_t> bytes;
    bool raw;
  };
  std::deque<queued> queue;
  bool sending = false;  // a caller or the writer is on the socket
  size_t queue_max = 256;
  bool have_nonce = false;
  uint8_t nonce[MS_NONCE_LEN] = {};

  std::atomic<bool> stopped{false};
  std::atomic<bool> closing{false};  // stop asked: no new sends, the queue drains
  std::atomic<bool> down{false};
  std::atomic<bool> timed_out{false};
  std::atomic<bool> failing{false};
  std::recursive_mutex ev_mu;  // one event of a link at a time
  std::vector<uint8_t, uninit_allocator<uint8_t>> rbuf;
  size_t rstart = 0;  // rbuf's bytes before this are parsed already
  std::atomic<int64_t> io_bytes{0};
};

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// How long a stop waits for the queue to reach a peer that reads slowly:
// 1000 ms. A test that must never see a drain cut short on a loaded machine
// sets ZOV_TEST_MS_STOP_DRAIN_MS (1..3,600,000 ms) before its first stop;
// it is read once, kept out of the library's interface, and read only by a
// build with tests (ZOV_TEST_SETTINGS).
int stop_drain_ms() {
#ifdef ZOV_TEST_SETTINGS
  static const int ms = [] {
    const char *v = getenv("ZOV_TEST_MS_STOP_DRAIN_MS");
    char *end = nullptr;
    long n = v != nullptr ? strtol(v, &end, 10) : 0;
    return v != nullptr && *v != 0 && *end == 0 && n >= 1 && n <= 3600000 ? int(n) : 1000;
  }();
  return ms;
#else
  return 1000;
#endif
}
std::atomic<int> g_links{0};
// Every link not yet freed, so that ms_cleanup can reach them. Never
// destroyed: link threads still let go of their links while the process
// exits.
struct live_links {
  std::mutex mu;
  std::unordered_set<mslink *> set;
};
live_links &g_live_links = *new live_links;
std::mutex &g_live_mu = g_live_links.mu;
std::unordered_set<mslink *> &g_live = g_live_links.set;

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
  // A link being stopped tells its owner nothing more, while its queue
  // drains.
  if (l->closing) return;
  ms_event_func f = ms_binding(l->module);
  if (f != nullptr) f(l, event, pkg);
}

void link_fail(mslink *l) {
  // The writer, the link's own thread and ms_cleanup may all fail a link;
  // one of them closes it.
  if (l->down || l->stopped || l->failing.exchange(true)) return;
  os_tcp_client_close(l->client);
  deliver(l, MS_EVENT_DISCONNECT, nullptr);
}

// The credential attribute of a package: the password slot (attribute 2) of
// a resource request or a command, when it has the password's shape. Only
// that one is sealed; a password-typed attribute anywhere else (a stream's
// decrypt key, say) is data and leaves as it is.
uint8_t *credential_attr(const MpPackage &pkg) {
  int code = mp_get_code(&pkg);
  if ((code != MP_CODE_REQ_RES && code != MP_CODE_SEND_COMMAND_CHS) || pkg.size <= 2) return nullptr;
  uint8_t *a = pkg.attr[2];
  if (mp_attr_type(a) != MP_TYPE_PASSWORD || mp_attr_len(a) != MP_ATTR_PASSWORD_LEN) return nullptr;
  return a;
}

// The password key of the credential attribute becomes this link's proof.
void seal_passwords(mslink *l, std::vector<uint8_t> &bytes) {
  MpPackage pkg;
  if (mp_parase_package(bytes.data(), int(bytes.size()), &pkg) != 0 || pkg.head == nullptr) return;
  uint8_t *a = credential_attr(pkg);
  if (a == nullptr) return;
  uint8_t proof[MP_PASSWORD_KEY_LEN];
  mp_password_proof(l->nonce, mp_attr_data(a), proof);
  memcpy(mp_attr_data(a), proof, sizeof proof);
}

void *writer_main(void *arg) {
  mslink *l = static_cast<mslink *>(arg);
  for (;;) {
    mslink::queued item;
    {
      std::unique_lock<std::mutex> g(l->qmu);
      l->qcv.wait(g, [l] {
        return l->stopped || l->down || l->timed_out || (l->have_nonce && !l->queue.empty() && !l->sending);
      });
      if (l->stopped || l->down) break;
      if (l->timed_out) {
        g.unlock();
        link_fail(l);
        break;
      }
      item = std::move(l->queue.front());
      l->queue.pop_front();
      l->sending = true;
    }
    if (!item.raw) seal_passwords(l, item.bytes);
    bool ok = os_tcp_client_send(l->client, item.bytes.data(), int(item.bytes.size())) == int(item.bytes.size());
    {
      std::lock_guard<std::mutex> g(l->qmu);
      l->sending = false;
    }
    if (!ok) {
      link_fail(l);
      break;
    }
    l->io_bytes += int64_t(item.bytes.size());
  }
  link_release(l);
  return nullptr;
}

// Where the proof goes in a package: the data of a credential with a key;
// -1 for one that is all zero, which goes out as it is.
int seal_offset(const MpPackage *pkg) {
  const uint8_t *a = credential_attr(*pkg);
  if (a == nullptr) return -1;
  for (int k = 0; k < MP_PASSWORD_KEY_LEN; k++)
    if (a[MP_ATTR_HEAD_LEN + k] != 0) return int(a + MP_ATTR_HEAD_LEN - pkg->head);
  return -1;
}

// Calls emit(bytes, n) for the pieces of a package in wire order: its own
// buffer, with the stretch taken from the caller's memory and, when given,
// the proof in place of the credential's key.
template <class Emit>
void package_pieces(const MpPackage &pkg, const MsGather *g, int seal_at, const uint8_t *proof, Emit emit) {
  struct cut {
    int at, len;
    const uint8_t *from;
  } cuts[2];
  int n = 0;
  if (g != nullptr && g->len > 0) cuts[n++] = {g->offset, g->len, static_cast<const uint8_t *>(g->data)};
  if (proof != nullptr && seal_at >= 0) cuts[n++] = {seal_at, MP_PASSWORD_KEY_LEN, proof};
  if (n == 2 && cuts[1].at < cuts[0].at) std::swap(cuts[0], cuts[1]);
  int at = 0;
  for (int i = 0; i < n; i++) {
    if (cuts[i].at > at) emit(pkg.head + at, cuts[i].at - at);
    emit(cuts[i].from, cuts[i].len);
    at = cuts[i].at + cuts[i].len;
  }
  int len = mp_get_length(&pkg);
  if (len > at) emit(pkg.head + at, len - at);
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
    l->queue.push_front({l->request, false});
  }
  l->rbuf.erase(l->rbuf.begin(), l->rbuf.begin() + MS_GREETING_LEN);
  l->qcv.notify_all();
  deliver(l, MS_EVENT_CONNECT, nullptr);
  return true;
}

void on_read(os_tcp_client_t *client, void *user) {
  mslink *l = static_cast<mslink *>(user);
  l->refs++;
  // Read straight into the buffer's tail: each byte is copied once from the
  // socket and parsed where it lies. One read per pass: a short read drained
  // the socket, and a full one is parsed before more is read, so a peer that
  // sends as fast as we read cannot grow the buffer without end before a
  // single package is delivered. The socket is polled level-triggered, so
  // the rest is read at the next pass.
  {
    // Parsed bytes are dropped only when the next read would not fit: the
    // rest of a package read in part is moved once per buffer, not per read.
    if (l->rstart > 0 && l->rbuf.size() + kReadChunk > l->rbuf.capacity()) {
      l->rbuf.erase(l->rbuf.begin(), l->rbuf.begin() + long(l->rstart));
      l->rstart = 0;
    }
    size_t used = l->rbuf.size();
    l->rbuf.resize(used + kReadChunk);
    int n = os_tcp_client_read(client, l->rbuf.data() + used, int(kReadChunk));
    l->rbuf.resize(used + size_t(n > 0 ? n : 0));
    if (n > 0) l->io_bytes += n;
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
    size_t off = l->rstart;
    while (off < l->rbuf.size() && !l->closing && !l->down) {
      MpPackage pkg;
      int skip = mp_parase_package(l->rbuf.data() + off, int(l->rbuf.size() - off), &pkg);
      off += size_t(skip);
      if (pkg.head == nullptr) break;
      size_t len = size_t(mp_get_length(&pkg));
      deliver(l, MS_EVENT_PACKAGE, &pkg);
      off += len;
    }
    if (off >= l->rbuf.size()) {
      l->rbuf.clear();
      l->rstart = 0;
    } else {
      l->rstart = off;
    }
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

// With nothing queued and nobody on the socket, the caller sends the packages
// itself, as far as the socket takes them without waiting, in one gathered
// write; the writer thread only takes over what is left. That saves a thread
// hand-over and a copy on every package of a quiet link, while a stalled peer
// still never blocks the caller (the rest waits in the queue, and the queue's
// limit still holds). A credential is sealed in a proof of the caller's own,
// so the caller's package stays as it was handed in.
int ms_send_packages_gather(mslink_t *link, const MpPackage *pkgs, const MsGather *stretches, int count) {
  if (link == nullptr || pkgs == nullptr || count <= 0 || link->down || link->closing) {
    ms_set_error(MS_ERROR_SEND);
    return 0;
  }
  std::vector<int> seal_at(size_t(count), -1);
  bool seal = false;
  for (int i = 0; i < count; i++) {
    if (pkgs[i].head == nullptr) {
      ms_set_error(MS_ERROR_SEND);
      return 0;
    }
    seal_at[size_t(i)] = seal_offset(&pkgs[i]);
    seal = seal || seal_at[size_t(i)] >= 0;
    const MsGather *st = stretches ? &stretches[i] : nullptr;
    if (st == nullptr || st->len == 0) continue;
    int len = mp_get_length(&pkgs[i]);
    bool inside = st->offset >= 0 && st->len > 0 && st->data != nullptr && st->offset <= len - st->len;
    // The proof replaces bytes of the package's own buffer, never the caller's.
    bool clear = seal_at[size_t(i)] < 0 || st->offset >= seal_at[size_t(i)] + MP_PASSWORD_KEY_LEN ||
                 st->offset + st->len <= seal_at[size_t(i)];
    if (!inside || !clear) {
      ms_set_error(MS_ERROR_SEND);
      return 0;
    }
  }
  std::unique_lock<std::mutex> g(link->qmu);
  if (!link->have_nonce) {  // not connected yet
    ms_set_error(MS_ERROR_SEND);
    return 0;
  }
  if (!link->queue.empty() || link->sending || link->timed_out) {
    if (link->queue.size() + size_t(count) > link->queue_max) {
      ms_set_error(MS_ERROR_TRY_AGAIN);
      return 0;
    }
    for (int i = 0; i < count; i++) {
      std::vector<uint8_t> bytes;
      bytes.reserve(size_t(mp_get_length(&pkgs[i])));
      package_pieces(pkgs[i], stretches ? &stretches[i] : nullptr, -1, nullptr,
                     [&](const uint8_t *p, int n) { bytes.insert(bytes.end(), p, p + n); });
      link->queue.push_back({std::move(bytes), false});
    }
    g.unlock();
    link->qcv.notify_all();
    return 1;
  }
  link->sending = true;
  g.unlock();
  std::vector<uint8_t> proofs(seal ? size_t(count) * MP_PASSWORD_KEY_LEN : 0);
  std::vector<iovec> pieces;
  pieces.reserve(size_t(count) * 3);
  long total = 0;
  for (int i = 0; i < count; i++) {
    uint8_t *proof = nullptr;
    if (seal_at[size_t(i)] >= 0) {
      proof = proofs.data() + size_t(i) * MP_PASSWORD_KEY_LEN;
      mp_password_proof(link->nonce, pkgs[i].head + seal_at[size_t(i)], proof);
    }
    package_pieces(
        pkgs[i], stretches ? &stretches[i] : nullptr, seal_at[size_t(i)], proof, [&](const uint8_t *p, int n) {
          // Pieces that lie back to back go out as one.
          if (!pieces.empty() && static_cast<const uint8_t *>(pieces.back().iov_base) + pieces.back().iov_len == p)
            pieces.back().iov_len += size_t(n);
          else
            pieces.push_back({const_cast<uint8_t *>(p), size_t(n)});
          total += n;
        });
  }
  int sent = os_tcp_client_try_sendv(link->client, pieces.data(), int(pieces.size()));
  // What the socket did not take is copied, sealed already, for the writer.
  std::vector<uint8_t> rest;
  if (sent >= 0 && sent < total) {
    rest.reserve(size_t(total - sent));
    size_t skip = size_t(sent);
    for (const iovec &v : pieces) {
      const uint8_t *p = static_cast<const uint8_t *>(v.iov_base);
      size_t n = v.iov_len;
      size_t drop = std::min(skip, n);
      skip -= drop;
      rest.insert(rest.end(), p + drop, p + n);
    }
  }
  g.lock();
  link->sending = false;
  if (sent < 0) {
    // The writer drops the link: the caller may hold locks its events take.
    link->timed_out = true;
    g.unlock();
    link->qcv.notify_all();
    ms_set_error(MS_ERROR_SEND);
    return 0;
  }
  link->io_bytes += sent;
  if (!rest.empty()) link->queue.push_front({std::move(rest), true});
  bool wake = !link->queue.empty();
  g.unlock();
  if (wake) link->qcv.notify_all();
  return 1;
}

int ms_send_packages(mslink_t *link, const MpPackage *pkgs, int count) {
  return ms_send_packages_gather(link, pkgs, nullptr, count);
}

int ms_send_package(mslink_t *link, const MpPackage *pkg) {
  return ms_send_packages(link, pkg, 1);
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
  // A writer held by a peer that reads nothing gives the link up now.
  os_tcp_client_cancel_send(link->client);
}

void ms_stop_res(mslink_t *link) {
  if (link == nullptr || link->closing.exchange(true)) return;
  // What was handed in before the stop still goes out: a closing command
  // (stop_playback, say) is the last thing the platform must hear, and it
  // may wait in the queue behind a full socket. A peer that does not read
  // gets a bounded wait, then the rest is dropped.
  {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stop_drain_ms());
    std::unique_lock<std::mutex> g(link->qmu);
    while (!link->down && !link->timed_out && link->have_nonce && (!link->queue.empty() || link->sending) &&
           std::chrono::steady_clock::now() < until)
      link->qcv.wait_for(g, std::chrono::milliseconds(5));
  }
  link->stopped = true;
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
