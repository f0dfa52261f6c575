// UDP endpoints with a receive thread each.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "os_net.h"
#include "zovos.h"

struct os_udp_client {
  std::mutex mx;
  std::string local_ip;
  int local_port = 0;
  int recv_buf = 0;
  os_udp_client_cb on_read = nullptr;
  void *u_read = nullptr;
  int fd = -1;
  std::atomic<bool> stop{false};
  zovos::Waker waker;
  zovos::LoopThread loop;
  zovos::Holders holders;
};

namespace {

void let_go(os_udp_client_t *c) {
  if (!c->holders.drop()) return;
  if (c->fd >= 0) close(c->fd);
  delete c;
}

using held = zovos::Held<os_udp_client_t, let_go>;

void run(os_udp_client_t *c) {
  // stop is looked at before every wait: a client destroyed from its own
  // callback must end here, not sleep in poll holding its port.
  while (!c->stop) {
    pollfd p[2] = {{c->fd, POLLIN, 0}, {c->waker.fd(), POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (c->stop) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!(p[0].revents & POLLIN)) continue;
    os_udp_client_cb f;
    void *u;
    {
      std::lock_guard<std::mutex> g(c->mx);
      f = c->on_read;
      u = c->u_read;
    }
    if (f) {
      f(c, u);
    } else {
      char sink[4096];
      char ip[16];
      int port;
      while (os_udp_client_read(c, sink, sizeof sink, ip, &port) > 0) {
      }
    }
  }
  {
    std::lock_guard<std::mutex> g(c->mx);
    if (c->fd >= 0) {
      close(c->fd);
      c->fd = -1;
    }
  }
  let_go(c);  // the thread's own hold
}

}  // namespace

extern "C" {

ZOV_API os_udp_client_t *os_udp_client_create(void) {
  auto *c = new (std::nothrow) os_udp_client_t;
  if (c && c->waker.fd() < 0) {
    delete c;
    return nullptr;
  }
  return c;
}

ZOV_API void os_udp_client_destroy(os_udp_client_t *c) {
  if (!c) return;
  // From the client's own thread: it runs on alone and lets go when it
  // ends. Otherwise the thread has ended, unless another caller is still
  // joining it; that caller then frees the client.
  os_udp_client_close(c);
  if (c->loop.is_self()) c->loop.detach();
  let_go(c);  // the owner's hold
}

ZOV_API int os_udp_client_set_local(os_udp_client_t *c, const char *ip, int port) {
  sockaddr_in a;
  if (!c || !zovos::make_addr(ip ? ip : "", port, a)) return 0;
  std::lock_guard<std::mutex> g(c->mx);
  c->local_ip = ip ? ip : "";
  c->local_port = port;
  return 1;
}

ZOV_API int os_udp_client_bind_read(os_udp_client_t *c, os_udp_client_cb cb, void *user) {
  if (!c) return 0;
  std::lock_guard<std::mutex> g(c->mx);
  c->on_read = cb;
  c->u_read = user;
  return 1;
}

ZOV_API int os_udp_client_set_recv_buf(os_udp_client_t *c, int bytes) {
  if (!c || bytes < 0) return 0;
  std::lock_guard<std::mutex> g(c->mx);
  c->recv_buf = bytes;
  return 1;
}

ZOV_API int os_udp_client_open(os_udp_client_t *c) {
  if (!c || c->loop.is_self()) return 0;
  held h(c);
  if (c->loop.running()) {
    // Closed from inside its own callback: collect the ended thread.
    if (!c->stop) return 0;
    c->loop.join();
  }
  if (c->fd >= 0) return 0;
  sockaddr_in a;
  int recv_buf;
  {
    std::lock_guard<std::mutex> g(c->mx);
    if (!zovos::make_addr(c->local_ip, c->local_port, a)) return 0;
    recv_buf = c->recv_buf;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  if (recv_buf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_buf, sizeof recv_buf);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  c->fd = fd;
  c->stop = false;
  c->waker.drain();
  c->holders.take();  // the thread's, let go when it ends
  bool started = false;
  try {
    started = c->loop.start([c] { run(c); });
  } catch (...) {
  }
  if (!started) {
    c->holders.drop();  // never the last: this call holds it too
    close(fd);
    c->fd = -1;
  }
  return started ? 1 : 0;
}

ZOV_API int os_udp_client_close(os_udp_client_t *c) {
  if (!c) return 0;
  held h(c);
  c->stop = true;
  c->waker.wake();
  if (c->loop.is_self()) return 1;  // the thread ends after its callback
  c->loop.join();
  std::lock_guard<std::mutex> g(c->mx);
  if (c->fd >= 0) {
    close(c->fd);
    c->fd = -1;
  }
  return 1;
}

ZOV_API int os_udp_client_send(os_udp_client_t *c, const void *data, int len, const char *ip, int port) {
  sockaddr_in to;
  if (!c || !data || len < 0 || !ip || !zovos::make_addr(ip, port, to)) return -1;
  std::lock_guard<std::mutex> g(c->mx);
  if (c->fd < 0) return -1;
  for (;;) {
    ssize_t n = sendto(c->fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p = {c->fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) > 0) continue;
    }
    return -1;
  }
}

ZOV_API int os_udp_client_read(os_udp_client_t *c, void *buf, int size, char ip[16], int *port) {
  if (!c || !buf || size <= 0) return -1;
  int fd;
  {
    std::lock_guard<std::mutex> g(c->mx);
    fd = c->fd;
  }
  if (fd < 0) return -1;
  for (;;) {
    sockaddr_in from;
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
    if (n >= 0) {
      zovos::addr_text(from, ip, port);
      // An empty datagram still counts as one, but reads as "nothing".
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

ZOV_API int os_udp_client_get_port(os_udp_client_t *c) {
  if (!c) return 0;
  std::lock_guard<std::mutex> g(c->mx);
  if (c->fd < 0) return 0;
  sockaddr_in a;
  socklen_t len = sizeof a;
  if (getsockname(c->fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
  int port = 0;
  zovos::addr_text(a, nullptr, &port);
  return port;
}

}  // extern "C"
