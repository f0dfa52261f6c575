// Limits that keep slow or greedy clients from taking the server away from
// everybody else (see also http_server_shortage_test.cpp).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "http_test_util.h"

namespace {

char kA[] = "a";
const std::string kGet = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string body_of(const std::string &raw) {
  size_t at = raw.find("\r\n\r\n");
  return at == std::string::npos ? "" : raw.substr(at + 4);
}

// Sends one piece every step_ms until the server closes the connection or
// limit_ms passes; returns how long the connection lasted, counted from
// start, taken before the connect: the server's deadlines start at its
// accept, and a busy client may get to its first byte well after that. The
// end is read once the close is seen, never before the wait that saw it: a
// busy client may sleep through the close.
std::chrono::milliseconds trickle(int fd, const std::vector<std::string> &pieces, int step_ms, int limit_ms,
                                  std::chrono::steady_clock::time_point start) {
  auto lasted = [start] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  size_t next = 0;
  for (;;) {
    if (const auto so_far = lasted(); so_far.count() >= limit_ms) return so_far;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, step_ms) > 0) {
      char buf[256];
      if (recv(fd, buf, sizeof(buf), 0) <= 0) return lasted();
      continue;
    }
    const std::string &piece = pieces[std::min(next++, pieces.size() - 1)];
    if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return lasted();
  }
}

TEST_F(HttpServerTest, TricklingClientIsCutOffAtTheRequestDeadline) {
  // The idle time-out (10 s) never fires while bytes keep coming; the
  // deadline for the whole request does.
  ASSERT_EQ(http_server_set_request_deadline(600), 1);
  intptr_t svr = make_server(10, 3);
  ASSERT_EQ(http_server_set_request_deadline(0), 1);
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, kA), 1);
  struct {
    const char *name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"head line by line", {"GET /a HTTP/1.1\r\n", "X-Slow: 1\r\n"}},
      {"body byte by byte", {"POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n", "x"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    int fd = raw_connect(port);
    ASSERT_GE(fd, 0);
    auto lasted = trickle(fd, c.pieces, 100, 8000, start);
    close(fd);
    EXPECT_GE(lasted.count(), 300) << "cut off long before the deadline";
    EXPECT_LT(lasted.count(), 5000) << "the trickling client kept its connection";
  }
  // A request that arrives in time is served as before.
  EXPECT_EQ(http_call(port, "GET", "/a").body, "a");
  bool closed = false;
  EXPECT_EQ(body_of(raw_exchange(port, kGet, 5000, &closed)), "a");
}

TEST_F(HttpServerTest, UnfinishedHeadHasADeadlineOfItsOwn) {
  // A client that sent its whole head holds a request, and keeps the request
  // deadline for its body; one still sending its head goes much sooner.
  ASSERT_EQ(http_server_set_head_deadline(500), 1);
  ASSERT_EQ(http_server_set_request_deadline(4000), 1);
  intptr_t svr = make_server(10, 3);
  ASSERT_EQ(http_server_set_head_deadline(0), 1);
  ASSERT_EQ(http_server_set_request_deadline(0), 1);
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, kA), 1);
  struct {
    const char *name;
    std::vector<std::string> pieces;
    int at_least_ms, below_ms;
  } cases[] = {
      {"head line by line", {"GET /a HTTP/1.1\r\n", "X-Slow: 1\r\n"}, 300, 2500},
      {"head byte by byte", {"G", "E"}, 300, 2500},
      {"body byte by byte", {"POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n", "x"}, 3000, 8000},
      {"body after a head of bare LFs",
       {"POST /a HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 100000\n\n", "x"},
       3000,
       8000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    int fd = raw_connect(port);
    ASSERT_GE(fd, 0);
    auto lasted = trickle(fd, c.pieces, 100, 10000, start);
    close(fd);
    EXPECT_GE(lasted.count(), c.at_least_ms) << "cut off before its deadline";
    EXPECT_LT(lasted.count(), c.below_ms) << "kept past its deadline";
  }
  bool closed = false;
  EXPECT_EQ(body_of(raw_exchange(port, kGet, 5000, &closed)), "a");
}

// However small the budget, a body within the body limit is taken when no
// other body is held.
TEST_F(HttpServerTest, LoneBodyWithinTheLimitIsTakenWhateverTheBudget) {
  intptr_t svr = make_server(10, 3);
  ASSERT_EQ(http_server_set_cb(svr, "/echo", echo_handler, nullptr), 1);
  // The budget is the process's, from the call on: the default is back for
  // the tests after this one however this one ends.
  ASSERT_EQ(http_server_set_body_budget(1), 1);
  struct restore {
    ~restore() { http_server_set_body_budget(64 * 1024 * 1024); }
  } restore_default;
  const std::string body(1024 * 1024 - 1, 'b');
  for (int i = 0; i < 3; i++) {
    http_reply r = http_call(port_of(svr), "POST", "/echo", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(";len=1048575;"), std::string::npos);
  }
}

TEST_F(HttpServerTest, DeadlineAndAddressLimitSettersCheckTheirValues) {
  EXPECT_EQ(http_server_set_head_deadline(-1), 0);
  EXPECT_EQ(http_server_set_body_budget(0), 0);
  EXPECT_EQ(http_server_set_body_budget(-1), 0);
  EXPECT_EQ(http_server_set_request_deadline(-1), 0);
  EXPECT_EQ(http_server_set_max_conns_per_addr(0), 0);
  EXPECT_EQ(http_server_set_max_conns_per_addr(-5), 0);
}

// Sends a request on fd and returns the body of the reply, "" when the
// connection was closed without one.
std::string ask(int fd) {
  if (send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL) < 0) return "";
  bool closed = false;
  return body_of(raw_read_all(fd, 5000, &closed));
}

TEST_F(HttpServerTest, OneAddressHoldsABoundedNumberOfConnections) {
  ASSERT_EQ(http_server_set_max_conns_per_addr(4), 1);
  intptr_t svr = make_server(10, 3);
  ASSERT_EQ(http_server_set_max_conns_per_addr(256), 1);
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, kA), 1);

  std::vector<int> held;
  for (int i = 0; i < 4; i++) held.push_back(raw_connect_from("127.0.0.1", port));
  for (int fd : held) ASSERT_GE(fd, 0);

  // A loop counts a connection just after accepting it, so a later one may
  // be counted first and an earlier one refused in its place: such a held
  // connection is opened again until all four stand and a fifth is refused.
  auto server_closed = [](int fd) {
    struct pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  bool refused = false;
  for (int i = 0; i < 100 && !refused; i++) {
    for (int &fd : held) {
      if (!server_closed(fd)) continue;
      close(fd);
      fd = raw_connect_from("127.0.0.1", port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int fifth = raw_connect_from("127.0.0.1", port);
    refused = ask(fifth).empty();
    close(fifth);
    for (int fd : held) refused = refused && !server_closed(fd);
  }
  EXPECT_TRUE(refused) << "a fifth connection from one address is served";
  // Another address is not affected.
  int other = raw_connect_from("127.0.0.2", port);
  ASSERT_GE(other, 0);
  EXPECT_EQ(ask(other), "a");
  close(other);
  // A closed connection frees its place.
  close(held[2]);
  held.erase(held.begin() + 2);
  bool served = false;
  for (int i = 0; i < 50 && !served; i++) {
    int fd = raw_connect_from("127.0.0.1", port);
    served = ask(fd) == "a";
    close(fd);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  for (int fd : held) close(fd);
}

}  // namespace
