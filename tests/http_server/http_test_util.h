// Clients and handlers shared by the HTTP server tests: libcurl for proper
// requests, raw sockets for bytes no proper client would send.
#ifndef ZOV_TESTS_HTTP_TEST_UTIL_H
#define ZOV_TESTS_HTTP_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http_server.h"

struct http_reply {
  bool ok = false;  // a reply arrived
  int error = 0;    // curl's code when none did
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  long local_port = 0;                                       // the client's side of the connection
  std::string header(const std::string &name) const;         // first value, "" when absent
};

// One request over a fresh connection (no keep-alive expected from the server).
http_reply http_call(int port, const std::string &method, const std::string &target, const std::string &body = "");

// Raw sockets on 127.0.0.1.
int raw_connect(int port);
// A raw socket to 127.0.0.1 from the local address local (any of 127/8;
// nullptr leaves the choice to the kernel).
int raw_connect_from(const char *local, int port);
// Reads until the peer closes or timeout_ms passes; *closed tells which.
std::string raw_read_all(int fd, int timeout_ms, bool *closed);
// Connects, sends bytes, and reads as raw_read_all does.
std::string raw_exchange(int port, const std::string &bytes, int timeout_ms, bool *closed);

// Replies 200 "ok" with the text that arg points to (a const char *).
void text_handler(struct evhttp_request *req, void *arg);
// Replies with what the command record holds:
// "type=<n>;host=<h>;port=<n>;len=<n>;q=<k>:<v>,...;body=<raw body bytes>".
void echo_handler(struct evhttp_request *req, void *arg);

// Holds handlers until opened; counts the ones inside. arg: a gate.
struct gate {
  std::mutex lock;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  // Waits until at least n handlers are inside; false after timeout_ms.
  bool wait_inside(int n, int timeout_ms);
  int count();
  void release();
};
void gate_handler(struct evhttp_request *req, void *arg);

// Starts the library and keeps the servers a test makes, destroying them at
// the end. Servers bind a free port, so tests never clash.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A server on a free port; fails the test when it cannot be made.
  intptr_t make_server(int timeout = 5, int workers = 3);
  int port_of(intptr_t svr) { return http_server_svr_get_port(svr); }
  void forget(intptr_t svr);
  // A gate that TearDown opens before it destroys the servers, so that a
  // failed test never leaves a worker waiting on it.
  gate &make_gate();

  std::vector<intptr_t> servers_;
  std::list<gate> gates_;
};

#endif
