/* State shared by the source files of the HTTP server library. */
#ifndef ZOV_HTTP_SERVER_INTERNAL_H
#define ZOV_HTTP_SERVER_INTERNAL_H

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "http_server.h"

struct http_route {
  http_server_cb cb = nullptr;
  void *arg = nullptr;
};

// One table per port: every server on the port dispatches through it, so a
// route set through one server is served by the workers of all of them.
struct http_routes {
  std::shared_mutex lock;
  std::unordered_map<std::string, http_route> paths;
  http_route general;
};

// The general callback of every worker's HTTP object; arg is the port's
// http_routes.
void http_routes_dispatch(struct evhttp_request *req, void *arg);

// Looks up a live server and returns its port's route table, logging and
// returning null for -1, null and unknown handles.
std::shared_ptr<http_routes> http_server_routes_of(intptr_t svr);

// One entry per port number, found by direct index. The listening socket is
// shared by every server of the process on that port and closed when the
// last of them lets it go.
struct http_socket {
  std::mutex lock;
  int sfd = -1;
  int ref = 0;
  std::shared_ptr<http_routes> routes;
};

enum { MAX_SOCKET_NUM = 65535 };

// Allocates the socket table; false when it cannot.
bool http_socket_table_init();
// Binds port (0: a free port) or shares the socket already bound to it.
// Returns the port's entry with its count raised, or null.
http_socket *bind_http_socket(int port);
// Lowers the entry's count; the last user closes the socket. 0 for a bad port.
int unbind_http_socket(int port);
// The entry of port, or null outside 0..MAX_SOCKET_NUM.
http_socket *http_socket_of(int port);

extern std::atomic<bool> s_is_startup;

#endif
