// TCP clients and servers. Each client runs one thread of its own that
// connects, waits for data and calls the client's callbacks, so the callbacks
// of one client never overlap.
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "os_net.h"
#include "zovos.h"

using zovos::Holders;
using zovos::LoopThread;
using zovos::Waker;

namespace {
constexpr int kDefaultConnectMs = 5000;
}

struct os_tcp_client {
  std::mutex mx;       // fields below, the thread handle
  std::mutex send_mx;  // one sender at a time
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
  os_tcp_client_cb on_connect = nullptr, on_disconnect = nullptr, on_read = nullptr;
  void *u_connect = nullptr, *u_disconnect = nullptr, *u_read = nullptr;
  int fd = -1;
  int connect_ms = kDefaultConnectMs;
  bool accepted = false;  // fd came from a server
  bool again = false;     // open() asked from inside a callback
  std::atomic<bool> stop{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> eof{false};
  std::atomic<bool> send_cancel{false};  // os_tcp_client_cancel_send, until the next link
  // Reads made through os_tcp_client_read, so the loop knows whether the
  // read callback looked at the socket during a wake-up.
  std::atomic<unsigned> reads{0};
  std::atomic<bool> active{false};  // the thread has not finished its work
  Waker waker;
  LoopThread loop;
  Holders holders;
  sockaddr_in peer{};
};

namespace {

void drop_fd(os_tcp_client_t *c);

void let_go(os_tcp_client_t *c) {
  if (!c->holders.drop()) return;
  drop_fd(c);
  // A send on another thread may still be letting go of the client.
  { std::lock_guard<std::mutex> s(c->send_mx); }
  delete c;
}

using held = zovos::Held<os_tcp_client_t, let_go>;

void call(os_tcp_client_t *c, os_tcp_client_cb os_tcp_client::*cb, void *os_tcp_client::*user) {
  os_tcp_client_cb f;
  void *u;
  {
    std::lock_guard<std::mutex> g(c->mx);
    f = c->*cb;
    u = c->*user;
  }
  if (f && !c->stop) f(c, u);
}

void drop_fd(os_tcp_client_t *c) {
  int fd;
  {
    std::lock_guard<std::mutex> g(c->mx);
    fd = c->fd;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);  // wakes a blocked sender
  }
  if (fd < 0) return;
  std::lock_guard<std::mutex> s(c->send_mx);
  std::lock_guard<std::mutex> g(c->mx);
  close(c->fd);
  c->fd = -1;
  c->connected = false;
}

// Returns the connected socket or -1.
int connect_out(os_tcp_client_t *c) {
  sockaddr_in remote, local;
  std::string rip, lip;
  int rport, lport, ms;
  {
    std::lock_guard<std::mutex> g(c->mx);
    rip = c->remote_ip;
    rport = c->remote_port;
    lip = c->local_ip;
    lport = c->local_port;
    ms = c->connect_ms;
  }
  if (rip.empty() || !zovos::make_addr(rip, rport, remote)) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (!lip.empty() || lport) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!zovos::make_addr(lip, lport, local) || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  if (connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
    if (errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {c->waker.fd(), POLLIN, 0}};
    int64_t end = os_time_ms() + ms;
    for (;;) {
      int left = static_cast<int>(end - os_time_ms());
      if (left <= 0 || c->stop) {
        close(fd);
        return -1;
      }
      int r = poll(p, 2, left);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        close(fd);
        return -1;
      }
      if (p[1].revents) {
        c->waker.drain();
        continue;  // stop is checked at the top
      }
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->peer = remote;
  return fd;
}

// Waits for data and hands it to the read callback until the link ends or
// the client is stopped. Returns true when the link was lost.
bool serve(os_tcp_client_t *c, int fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {c->waker.fd(), POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (c->stop) return false;
    if (r < 0) return true;
    if (p[1].revents) {
      c->waker.drain();
      continue;
    }
    if (!p[0].revents) continue;
    os_tcp_client_cb f;
    {
      std::lock_guard<std::mutex> g(c->mx);
      f = c->on_read;
    }
    unsigned reads_before = c->reads.load(std::memory_order_relaxed);
    if (f) {
      call(c, &os_tcp_client::on_read, &os_tcp_client::u_read);
    } else {
      char sink[4096];
      while (os_tcp_client_read(c, sink, sizeof sink) > 0) {
      }
    }
    if (c->stop) return false;
    if (c->eof) return true;
    // A callback that read has seen the socket's state: an end that follows
    // wakes the next poll and reads as 0. Only one that did not read needs
    // the probe, or a closed peer would spin this loop.
    if (c->reads.load(std::memory_order_relaxed) != reads_before) continue;
    char probe;
    ssize_t n = recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
}

void run(os_tcp_client_t *c) {
  for (;;) {
    int fd;
    bool accepted;
    {
      std::lock_guard<std::mutex> g(c->mx);
      fd = c->fd;
      accepted = c->accepted;
      c->again = false;
    }
    if (!accepted || fd < 0) {
      fd = connect_out(c);
      if (fd < 0) {
        call(c, &os_tcp_client::on_disconnect, &os_tcp_client::u_disconnect);
      } else {
        std::lock_guard<std::mutex> g(c->mx);
        c->fd = fd;
      }
    }
    if (fd >= 0) {
      c->eof = false;
      c->send_cancel = false;
      c->connected = true;
      call(c, &os_tcp_client::on_connect, &os_tcp_client::u_connect);
      bool lost = c->stop ? false : serve(c, fd);
      drop_fd(c);
      if (lost) call(c, &os_tcp_client::on_disconnect, &os_tcp_client::u_disconnect);
    }
    std::lock_guard<std::mutex> g(c->mx);
    c->accepted = false;
    if (c->stop || !c->again) break;
  }
  {
    std::lock_guard<std::mutex> g(c->mx);
    c->active = false;
  }
  let_go(c);  // the thread's own hold
}

// Ends the client's thread. From the thread itself it only asks it to end.
void stop_thread(os_tcp_client_t *c) {
  c->stop = true;
  c->waker.wake();
  {
    std::lock_guard<std::mutex> g(c->mx);
    if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
  }
  c->loop.join();
}

}  // namespace

extern "C" {

ZOV_API os_tcp_client_t *os_tcp_client_create(void) {
  auto *c = new (std::nothrow) os_tcp_client_t;
  if (c && c->waker.fd() < 0) {
    delete c;
    return nullptr;
  }
  return c;
}

ZOV_API void os_tcp_client_destroy(os_tcp_client_t *c) {
  if (!c) return;
  {
    held h(c);
    stop_thread(c);
    // From the client's own thread: it runs on alone and lets go when it
    // ends. Otherwise the thread has ended, unless another caller is still
    // joining it; that caller then frees the client.
    if (c->loop.is_self())
      c->loop.detach();
    else
      drop_fd(c);
  }
  let_go(c);  // the owner's hold
}

ZOV_API int os_tcp_client_set_remote(os_tcp_client_t *c, const char *ip, int port) {
  sockaddr_in a;
  if (!c || !ip || !zovos::make_addr(ip, port, a)) return 0;
  std::lock_guard<std::mutex> g(c->mx);
  c->remote_ip = ip;
  c->remote_port = port;
  return 1;
}

ZOV_API int os_tcp_client_set_local(os_tcp_client_t *c, const char *ip, int port) {
  sockaddr_in a;
  if (!c || !zovos::make_addr(ip ? ip : "", port, a)) return 0;
  std::lock_guard<std::mutex> g(c->mx);
  c->local_ip = ip ? ip : "";
  c->local_port = port;
  return 1;
}

ZOV_API int os_tcp_client_bind_connect(os_tcp_client_t *c, os_tcp_client_cb cb, void *user) {
  if (!c) return 0;
  std::lock_guard<std::mutex> g(c->mx);
  c->on_connect = cb;
  c->u_connect = user;
  return 1;
}

ZOV_API int os_tcp_client_bind_disconnect(os_tcp_client_t *c, os_tcp_client_cb cb, void *user) {
  if (!c) return 0;
  std::lock_guard<std::mutex> g(c->mx);
  c->on_disconnect = cb;
  c->u_disconnect = user;
  return 1;
}

ZOV_API int os_tcp_client_bind_read(os_tcp_client_t *c, os_tcp_client_cb cb, void *user) {
  if (!c) return 0;
  std::lock_guard<std::mutex> g(c->mx);
  c->on_read = cb;
  c->u_read = user;
  return 1;
}

ZOV_API int os_tcp_client_open(os_tcp_client_t *c, int timeout_ms) {
  if (!c) return 0;
  held h(c);
  if (c->loop.is_self()) {
    // From inside a callback: the client's thread starts a new link once
    // the callback returns.
    std::lock_guard<std::mutex> g(c->mx);
    if (c->stop) return 0;
    c->again = true;
    if (timeout_ms > 0) c->connect_ms = timeout_ms;
    return 1;
  }
  if (c->loop.running()) {
    // A link or a connect under way refuses a second open; a thread whose
    // link has ended is collected first.
    if (c->active) return 0;
    c->loop.join();
  }
  std::lock_guard<std::mutex> g(c->mx);
  if (!c->accepted && c->remote_ip.empty()) return 0;
  c->stop = false;
  c->again = false;
  c->connect_ms = timeout_ms > 0 ? timeout_ms : kDefaultConnectMs;
  c->waker.drain();
  c->active = true;
  c->holders.take();  // the thread's, let go when it ends
  bool started = false;
  try {
    started = c->loop.start([c] { run(c); });
  } catch (...) {
  }
  if (!started) {
    c->active = false;
    c->holders.drop();  // never the last: this call holds it too
  }
  return started ? 1 : 0;
}

ZOV_API int os_tcp_client_close(os_tcp_client_t *c) {
  if (!c) return 0;
  held h(c);
  stop_thread(c);
  if (!c->loop.is_self()) drop_fd(c);
  return 1;
}

ZOV_API int os_tcp_client_read(os_tcp_client_t *c, void *buf, int size) {
  if (!c || !buf || size <= 0) return -1;
  int fd;
  {
    std::lock_guard<std::mutex> g(c->mx);
    fd = c->fd;
  }
  if (fd < 0) return -1;
  c->reads.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      c->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    c->eof = true;
    return -1;
  }
}

namespace {

// Sends the pieces in order as one run. With wait, a full socket is waited
// for; a peer that stops reading for this long is treated as gone. Returns the
// bytes sent (all of them when waiting), -1 when the link fails, -2 when it
// is not up.
long send_pieces(os_tcp_client_t *c, const iovec *pieces, int count, bool wait) {
  long total = 0;
  for (int i = 0; i < count; i++) {
    if (pieces[i].iov_len > 0 && pieces[i].iov_base == nullptr) return -1;
    total += long(pieces[i].iov_len);
  }
  if (total > INT32_MAX) return -1;
  std::lock_guard<std::mutex> s(c->send_mx);
  int fd;
  {
    std::lock_guard<std::mutex> g(c->mx);
    fd = c->fd;
  }
  if (fd < 0 || !c->connected) return -2;
  // The caller's array stays as it is: a partial send advances a copy.
  iovec few[8];
  std::vector<iovec> many;
  iovec *left = few;
  if (count > 8) {
    many.assign(pieces, pieces + count);
    left = many.data();
  } else {
    std::copy(pieces, pieces + count, few);
  }
  size_t n_left = size_t(count);
  size_t first = 0;
  long done = 0;
  while (done < total) {
    while (first < n_left && left[first].iov_len == 0) first++;
    msghdr m{};
    m.msg_iov = left + first;
    m.msg_iovlen = std::min<size_t>(n_left - first, IOV_MAX);
    ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += n;
      for (size_t k = first; n > 0; k++) {
        size_t step = std::min<size_t>(size_t(n), left[k].iov_len);
        left[k].iov_base = static_cast<char *>(left[k].iov_base) + step;
        left[k].iov_len -= step;
        n -= ssize_t(step);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait) break;
      // Ten seconds for a peer to take more, looked at in slices so that an
      // owner who has given the link up is not kept waiting for them. The
      // socket wakes a writer only once a third of its buffer is free: a
      // peer that takes less at a time still drains the unsent bytes, and
      // each byte it takes starts the ten seconds again.
      int r = 0;
      pollfd pf = {fd, POLLOUT, 0};
      int unsent = -1;
      for (int waited = 0; r == 0 && waited < 10000 && !c->send_cancel; waited += 50) {
        r = poll(&pf, 1, 50);
        int now = -1;
        if (r == 0 && ioctl(fd, TIOCOUTQ, &now) == 0 && unsent >= 0 && now < unsent) waited = 0;
        if (now >= 0) unsent = now;
      }
      if (r > 0 && !(pf.revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
      if (r < 0 && errno == EINTR) continue;
    }
    return -1;
  }
  return done;
}

}  // namespace

ZOV_API int os_tcp_client_send(os_tcp_client_t *c, const void *data, int len) {
  if (!c || !data || len <= 0) return 0;
  iovec one = {const_cast<void *>(data), size_t(len)};
  long n = send_pieces(c, &one, 1, true);
  return n == len ? len : n == -2 ? 0 : -1;
}

ZOV_API int os_tcp_client_try_send(os_tcp_client_t *c, const void *data, int len) {
  if (!c || !data || len <= 0) return -1;
  iovec one = {const_cast<void *>(data), size_t(len)};
  long n = send_pieces(c, &one, 1, false);
  return n < 0 ? -1 : int(n);
}

ZOV_API int os_tcp_client_sendv(os_tcp_client_t *c, const struct iovec *pieces, int count) {
  if (!c || !pieces || count <= 0) return 0;
  long n = send_pieces(c, pieces, count, true);
  return n > 0 ? int(n) : n == -1 ? -1 : 0;
}

ZOV_API int os_tcp_client_try_sendv(os_tcp_client_t *c, const struct iovec *pieces, int count) {
  if (!c || !pieces || count <= 0) return -1;
  long n = send_pieces(c, pieces, count, false);
  return n < 0 ? -1 : int(n);
}

ZOV_API void os_tcp_client_cancel_send(os_tcp_client_t *c) {
  if (c) c->send_cancel = true;
}

ZOV_API int os_tcp_client_is_connected(os_tcp_client_t *c) {
  return c && c->connected ? 1 : 0;
}

ZOV_API int os_tcp_client_get_peer(os_tcp_client_t *c, char ip[16], int *port) {
  if (!c) return 0;
  std::lock_guard<std::mutex> g(c->mx);
  zovos::addr_text(c->peer, ip, port);
  return 1;
}

}  // extern "C"

// ---- servers --------------------------------------------------------------

struct os_tcp_server {
  std::mutex mx;
  std::string ip;
  int port = 0;
  os_tcp_accept_cb on_accept = nullptr;
  void *u_accept = nullptr;
  int fd = -1;
  std::atomic<bool> stop{false};
  Waker waker;
  LoopThread loop;
};

namespace {

void accept_loop(os_tcp_server_t *s) {
  for (;;) {
    pollfd p[2] = {{s->fd, POLLIN, 0}, {s->waker.fd(), POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (s->stop) return;
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd = accept4(s->fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) os_sleep(50);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    os_tcp_accept_cb f;
    void *u;
    {
      std::lock_guard<std::mutex> g(s->mx);
      f = s->on_accept;
      u = s->u_accept;
    }
    os_tcp_client_t *c = f ? os_tcp_client_create() : nullptr;
    if (!c) {
      close(fd);
      continue;
    }
    c->fd = fd;
    c->accepted = true;
    c->connected = true;
    c->peer = peer;
    f(s, c, u);
  }
}

}  // namespace

extern "C" {

ZOV_API os_tcp_server_t *os_tcp_server_create(void) {
  auto *s = new (std::nothrow) os_tcp_server_t;
  if (s && s->waker.fd() < 0) {
    delete s;
    return nullptr;
  }
  return s;
}

ZOV_API void os_tcp_server_destroy(os_tcp_server_t *s) {
  if (!s) return;
  os_tcp_server_close(s);
  delete s;
}

ZOV_API int os_tcp_server_set_local(os_tcp_server_t *s, const char *ip, int port) {
  sockaddr_in a;
  if (!s || !zovos::make_addr(ip ? ip : "", port, a)) return 0;
  std::lock_guard<std::mutex> g(s->mx);
  s->ip = ip ? ip : "";
  s->port = port;
  return 1;
}

ZOV_API int os_tcp_server_bind_accept(os_tcp_server_t *s, os_tcp_accept_cb cb, void *user) {
  if (!s) return 0;
  std::lock_guard<std::mutex> g(s->mx);
  s->on_accept = cb;
  s->u_accept = user;
  return 1;
}

ZOV_API int os_tcp_server_open(os_tcp_server_t *s) {
  if (!s || s->loop.running()) return 0;
  sockaddr_in a;
  if (!zovos::make_addr(s->ip, s->port, a)) return 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return 0;
  }
  s->fd = fd;
  s->stop = false;
  s->waker.drain();
  bool started = false;
  try {
    started = s->loop.start([s] { accept_loop(s); });
  } catch (...) {
  }
  if (!started) {
    close(fd);
    s->fd = -1;
  }
  return started ? 1 : 0;
}

ZOV_API int os_tcp_server_close(os_tcp_server_t *s) {
  if (!s) return 0;
  s->stop = true;
  s->waker.wake();
  s->loop.join();
  int fd;
  {
    std::lock_guard<std::mutex> g(s->mx);
    fd = s->fd;
    s->fd = -1;
  }
  if (fd >= 0) close(fd);
  return 1;
}

ZOV_API int os_tcp_server_get_port(os_tcp_server_t *s) {
  if (!s || s->fd < 0) return 0;
  sockaddr_in a;
  socklen_t len = sizeof a;
  if (getsockname(s->fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
  int port = 0;
  zovos::addr_text(a, nullptr, &port);
  return port;
}

}  // extern "C"
