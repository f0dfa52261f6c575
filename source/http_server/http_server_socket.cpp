// The port table: one listening socket per port, shared and counted.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "http_server_internal.h"
#include "zovos.h"

static http_socket *s_socket_array;

bool http_socket_table_init() {
  if (s_socket_array != nullptr) return true;
  s_socket_array = new (std::nothrow) http_socket[MAX_SOCKET_NUM + 1];
  return s_socket_array != nullptr;
}

http_socket *http_socket_of(int port) {
  if (port < 0 || port > MAX_SOCKET_NUM || s_socket_array == nullptr) return nullptr;
  return &s_socket_array[port];
}

// A listening, non-blocking socket on port, or -1. A port held by another
// process fails only the server that wanted it: the module that asked for it
// fails its start, and the other modules of the process go on serving.
static int http_socket_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    OS_LOG_E("fd < 0");
    return -1;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));

  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int ret = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
  if (ret != 0) {
    int err = errno;
    close(fd);
    OS_LOG_E("server %d port use: %s", port, strerror(err));
    return -1;
  }
  if (listen(fd, SOMAXCONN) < 0) {
    close(fd);
    OS_LOG_E("ret < 0");
    return -1;
  }
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int http_socket_port(int fd) {
  struct sockaddr_in addr = {};
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

static http_routes *http_routes_new() {
  return new (std::nothrow) http_routes;
}

http_socket *bind_http_socket(int port) {
  if (port == 0) {
    // A free port is never shared: the kernel hands out a port nobody holds,
    // so its entry is unbound and becomes this socket's.
    int fd = http_socket_open(0);
    if (fd < 0) return nullptr;
    http_socket *entry = http_socket_of(http_socket_port(fd));
    http_routes *routes = http_routes_new();
    if (entry == nullptr || routes == nullptr) {
      OS_LOG_E("getsockname(fd) failed");
      delete routes;
      close(fd);
      return nullptr;
    }
    std::lock_guard lock(entry->lock);
    if (entry->sfd != -1) {
      OS_LOG_E("entry->sfd != -1");
      delete routes;
      close(fd);
      return nullptr;
    }
    entry->sfd = fd;
    entry->ref = 1;
    entry->routes.reset(routes);
    entry->addrs = std::make_shared<http_addr_counts>();
    return entry;
  }

  http_socket *entry = http_socket_of(port);
  if (entry == nullptr) return nullptr;
  std::lock_guard lock(entry->lock);
  if (entry->sfd == -1) {
    http_routes *routes = http_routes_new();
    if (routes == nullptr) {
      OS_LOG_E("routes == NULL");
      return nullptr;
    }
    int fd = http_socket_open(port);
    if (fd < 0) {
      delete routes;
      return nullptr;
    }
    entry->sfd = fd;
    entry->ref = 1;
    entry->routes.reset(routes);
    entry->addrs = std::make_shared<http_addr_counts>();
    return entry;
  }
  entry->ref++;
  return entry;
}

int unbind_http_socket(int port) {
  http_socket *entry = http_socket_of(port);
  if (entry == nullptr) {
    OS_LOG_E("port < 0 || port > MAX_SOCKET_NUM");
    return 0;
  }
  std::lock_guard lock(entry->lock);
  if (entry->ref > 0) {
    entry->ref--;
    if (entry->ref == 0 && entry->sfd != -1) {
      close(entry->sfd);
      entry->sfd = -1;
      entry->routes.reset();
      entry->addrs.reset();
      entry->pool.reset();
    }
  }
  return 1;
}
