// Input no proper client sends, over raw sockets: each gets an error reply or
// a timed close, and the server keeps serving.
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "http_test_util.h"

namespace {

char kA[] = "a";

std::string status_line(const std::string &raw) {
  return raw.substr(0, raw.find("\r\n"));
}

// Answered and closed at once, long before the server's time-out would close
// them: a connection left open after its reply would be held for a minute.
TEST_F(HttpServerTest, ConnectAndDisagreeingLengthsAreAnsweredAndClosed) {
  intptr_t svr = make_server(60, 3);
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/echo", echo_handler, nullptr), 1);
  struct {
    const char *name;
    std::string bytes;
    const char *status;
  } cases[] = {
      {"CONNECT", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
       "HTTP/1.1 400 Bad Request"},
      {"two lengths, case differs",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: 3\r\nCONTENT-LENGTH: 30\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"the same length twice",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 ok"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    // Well within the time-out: only a close after the reply ends it.
    std::string raw = raw_exchange(port, c.bytes, 10000, &closed);
    EXPECT_TRUE(closed) << raw;
    EXPECT_EQ(status_line(raw).rfind(c.status, 0), 0u) << raw;
  }
}

TEST_F(HttpServerTest, BadRequestsGetErrorReplyOrTimedClose) {
  intptr_t svr = make_server(1, 3);
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, kA), 1);
  ASSERT_EQ(http_server_set_cb(svr, "/echo", echo_handler, nullptr), 1);
  const std::string big(100 * 1024, 'x');
  struct {
    const char *name;
    std::string bytes;
    const char *status;  // start of the expected status line; "" for a close without reply
  } cases[] = {
      {"garbage line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no version", "GET /a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET /a HTTP/x.y\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"unknown method", "BREW /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"header without colon", "GET /a HTTP/1.1\r\nHost t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"request line too long", "GET /" + big + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"headers too long", "GET /a HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"negative content length", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"body above limit", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"chunked body above limit",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
           std::string(0x200000, 'y') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"bad chunk size",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 4"},
      {"silent client", "", ""},
      {"half-sent line", "GET /a HT", ""},
      {"half-sent headers", "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
      {"half-sent body", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    std::string raw = raw_exchange(port, c.bytes, 10000, &closed);
    EXPECT_TRUE(closed) << "the server must end the connection";
    if (*c.status == '\0') {
      EXPECT_EQ(raw, "");
    } else {
      EXPECT_EQ(status_line(raw).rfind(c.status, 0), 0u) << status_line(raw);
    }
    EXPECT_EQ(http_call(port, "GET", "/a").body, "a");
  }
}

// Silent and half-sent connections wait for their time-out in the event
// loops, not in workers: a proper request still gets through.
TEST_F(HttpServerTest, IdleConnectionsDoNotHoldWorkers) {
  intptr_t svr = make_server(30, 3);
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, kA), 1);
  const char *partial[] = {"", "GET /a HT", "POST /a HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"};
  std::vector<int> idle;
  for (int i = 0; i < 12; i++) {
    int fd = raw_connect(port);
    ASSERT_GE(fd, 0);
    const char *bytes = partial[i % 3];
    ASSERT_EQ(send(fd, bytes, strlen(bytes), MSG_NOSIGNAL), static_cast<ssize_t>(strlen(bytes)));
    idle.push_back(fd);
  }
  for (int i = 0; i < 6; i++) EXPECT_EQ(http_call(port, "GET", "/a").body, "a");
  for (int fd : idle) close(fd);
}

TEST_F(HttpServerTest, BodyLimitIsSettableAndChecked) {
  intptr_t big = make_server();
  ASSERT_EQ(http_server_set_cb(big, "/echo", echo_handler, nullptr), 1);
  EXPECT_EQ(http_server_set_max_body_size(0), 0);
  EXPECT_EQ(http_server_set_max_body_size(-1), 0);
  ASSERT_EQ(http_server_set_max_body_size(1000), 1);
  intptr_t small = make_server();
  ASSERT_EQ(http_server_set_cb(small, "/echo", echo_handler, nullptr), 1);
  ASSERT_EQ(http_server_set_max_body_size(1024 * 1024), 1);

  struct {
    intptr_t svr;
    size_t size;
    long status;
  } cases[] = {
      {small, 1000, 200},
      {small, 1001, 413},
      {big, 1024 * 1024, 200},
      {big, 1024 * 1024 + 1, 413},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    http_reply r = http_call(port_of(c.svr), "POST", "/echo", std::string(c.size, 'z'));
    if (c.status == 413 && !r.ok) {
      // The 413 goes out from the declared length and the connection closes
      // with the body unread: a client still sending it may meet the reset
      // instead (docs/http_server.md).
      EXPECT_TRUE(r.error == CURLE_SEND_ERROR || r.error == CURLE_RECV_ERROR) << r.error;
      continue;
    }
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_NE(r.body.find(";len=" + std::to_string(c.size) + ";"), std::string::npos);
    }
  }
}

// Sends a reply far larger than a socket buffer once its gate opens.
void big_reply_handler(struct evhttp_request *req, void *arg) {
  auto *g = static_cast<gate *>(arg);
  {
    std::unique_lock lk(g->lock);
    g->inside++;
    g->cv.notify_all();
    g->cv.wait(lk, [&] { return g->open; });
  }
  std::string big(8 * 1024 * 1024, 'r');
  http_server_send_reply(req, big.data(), static_cast<int>(big.size()), 200, "ok");
}

TEST_F(HttpServerTest, ClientGoneBeforeReplyCostsOnlyItsConnection) {
  intptr_t svr = make_server();
  int port = port_of(svr);
  gate &g = make_gate();
  ASSERT_EQ(http_server_set_cb(svr, "/big", big_reply_handler, &g), 1);
  ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, kA), 1);
  int fd = raw_connect(port);
  ASSERT_GE(fd, 0);
  const char req[] = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(req) - 1));
  ASSERT_TRUE(g.wait_inside(1, 5000));
  close(fd);
  g.release();
  for (int i = 0; i < 6; i++) EXPECT_EQ(http_call(port, "GET", "/a").body, "a");
}

}  // namespace
