// A server stopped while its clients come and go: requests queued for
// workers, handlers running, clients that leave mid-request, replies half
// written. The loops outlive the workers for a moment while they stop, and
// a request they finish then must be neither queued where no worker takes
// it (its job is never freed) nor run by a worker of another server of the
// port (it would answer on a loop already freed).
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_util.h"
#include "support/http_load.h"

// LeakSanitizer's check on demand, where it runs (null elsewhere).
extern "C" __attribute__((weak)) int __lsan_do_recoverable_leak_check();

namespace {

using namespace std::chrono_literals;

const char kOk[] = "ok";

// Nothing the process allocated is unreachable now.
void expect_no_leaks() {
  if (&__lsan_do_recoverable_leak_check != nullptr) {
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  }
}

// Clients that keep coming while the server stops: half of them send
// their whole request and wait a moment for the reply, reading it whole
// when it comes and leaving otherwise (their requests queued, or in a
// handler); the other half leave half-way through their body. What the
// readers got, by kind.
struct stop_flood {
  std::atomic<bool> on{true};
  std::atomic<int> sent{0}, ok{0}, refused{0}, closed{0}, wrong{0};
  std::vector<std::thread> threads;

  void start(int port, int clients) {
    for (int c = 0; c < clients; c++)
      threads.emplace_back([this, port, c] {
        const std::string get = zovtest::closing_request("GET", "/a");
        const std::string half =
            "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n" + std::string(2048, 'x');
        for (int k = c; on; k++) {
          int fd = zovtest::load_connect(port);
          if (fd < 0) {
            // The port is closed once its last server is gone.
            std::this_thread::sleep_for(1ms);
            continue;
          }
          sent++;
          struct pollfd p = {fd, POLLIN, 0};
          if (k % 2 == 0 && zovtest::load_send(fd, get) && poll(&p, 1, 100) > 0) {
            std::string got = zovtest::load_read(fd, 10000);
            if (got.empty())
              closed++;
            else if (got.rfind("HTTP/1.1 503", 0) == 0)
              refused++;
            else if (got.rfind("HTTP/1.1 200", 0) == 0 && got.size() >= 4 &&
                     got.compare(got.size() - 4, 4, "\r\nok") == 0)
              ok++;
            else if (wrong++ == 0)
              ADD_FAILURE() << "reply: " << got.substr(0, 200);
          } else if (k % 2 != 0) {
            zovtest::load_send(fd, half);
          }
          close(fd);
        }
      });
  }
  void stop() {
    on = false;
    for (auto &t : threads) t.join();
    threads.clear();
  }
};

// Replies with the result of stopping the server arg points to.
struct stopper {
  std::atomic<intptr_t> target{-1};
};
void stop_handler(struct evhttp_request *req, void *arg) {
  int r = http_server_svr_destroy(static_cast<stopper *>(arg)->target);
  std::string text = std::to_string(r);
  http_server_send_reply(req, text.data(), static_cast<int>(text.size()), 200, "ok");
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

// Each round: every worker held by a handler, requests queued behind them,
// clients coming and leaving; the server is stopped, and its handlers let
// go once the loops refuse what they finish (503). Every request the
// stopped server took is freed, a reply that comes is whole, and a server
// left on the port serves on.
TEST_F(HttpServerTest, StopWithRequestsQueuedAndClientsLeavingFreesEveryRequest) {
  struct {
    const char *name;
    bool sibling;     // a second server on the port, which stays
    int stoppers;     // threads that stop the server at once
    bool by_handler;  // stopped from a handler of another port's server
  } cases[] = {
      {"one server", false, 1, false},
      {"a server of two on the port", true, 1, false},
      {"two threads stop it at once", false, 2, false},
      {"a handler of another port stops it", true, 1, true},
  };
  constexpr int kRounds = 8, kWorkers = 4;
  intptr_t other = make_server(10, 3);
  stopper st;
  ASSERT_EQ(http_server_set_cb(other, "/stop", stop_handler, &st), 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds && !HasFailure(); round++) {
      intptr_t svr = make_server(10, kWorkers);
      const int port = port_of(svr);
      intptr_t sibling = -1;
      if (c.sibling) {
        sibling = http_server_svr_create(port, 10, kWorkers);
        ASSERT_NE(sibling, -1);
        servers_.push_back(sibling);
      }
      gate &g = make_gate();
      ASSERT_EQ(http_server_set_cb(svr, "/gate", gate_handler, &g), 1);
      ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, const_cast<char *>(kOk)), 1);
      // Every worker of the port held: what comes next waits in the queue.
      const int held = kWorkers * (c.sibling ? 2 : 1);
      std::vector<std::thread> holders;
      for (int i = 0; i < held; i++) holders.emplace_back([port] { http_call(port, "GET", "/gate"); });
      // From here on every thread started is joined, whatever fails.
      EXPECT_TRUE(g.wait_inside(held, 10000));
      stop_flood flood;
      flood.start(port, 6);
      EXPECT_TRUE(wait_until([&] { return flood.sent >= 12; }, 10s));
      forget(svr);
      std::atomic<int> stopped{0}, refused_stops{0};
      std::vector<std::thread> stopping;
      if (c.by_handler) {
        st.target = svr;
        stopping.emplace_back([&] {
          http_reply r = http_call(port_of(other), "GET", "/stop");
          (r.body == "1" ? stopped : refused_stops)++;
        });
      } else {
        for (int i = 0; i < c.stoppers; i++)
          stopping.emplace_back([&] { (http_server_svr_destroy(svr) == 1 ? stopped : refused_stops)++; });
      }
      // The server's loops refuse what they finish once its workers are
      // gone; the held handlers then end, and the loops stop.
      wait_until([&] { return flood.refused > 0; }, 3s);
      g.release();
      for (auto &t : stopping) t.join();
      EXPECT_EQ(stopped, 1);
      EXPECT_EQ(refused_stops, c.stoppers - 1);
      if (c.sibling) {
        // The server left on the port serves on.
        EXPECT_TRUE(wait_until([&] { return http_call(port, "GET", "/a").body == kOk; }, 10s));
      }
      flood.stop();
      for (auto &t : holders) t.join();
      EXPECT_EQ(flood.wrong, 0);
      if (sibling != -1) {
        EXPECT_EQ(http_server_svr_destroy(sibling), 1);
        forget(sibling);
      }
    }
    expect_no_leaks();
  }
}

namespace {

constexpr size_t kBig = 8 * 1024 * 1024;

// A reply far larger than the sockets between server and client hold (the
// server's grows to 4 MiB).
void big_handler(struct evhttp_request *req, void *) {
  std::string big(kBig, 'b');
  http_server_send_reply(req, big.data(), static_cast<int>(big.size()), 200, "ok");
}

// A client that asks for the big reply and reads nothing: its socket holds
// little, so the server is left writing.
int slow_reader(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 64 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      !zovtest::load_send(fd, zovtest::closing_request("GET", "/big"))) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Replies half written when the server stops, to clients that read
// nothing and to one that left meanwhile: the stop waits for none of them,
// each reply that was on its way is cut (shorter than its length says, so
// that no client takes it for whole), and nothing of them is left behind.
TEST_F(HttpServerTest, StopWhileRepliesAreWrittenCutsThemAndFreesThem) {
  for (int round = 0; round < 2 && !HasFailure(); round++) {
    intptr_t svr = make_server(10, 3);
    const int port = port_of(svr);
    ASSERT_EQ(http_server_set_cb(svr, "/big", big_handler, nullptr), 1);
    std::vector<int> fds;
    for (int i = 0; i < 3; i++) {
      int fd = slow_reader(port);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    // The reply has begun to arrive at each.
    for (int fd : fds) {
      struct pollfd p = {fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 60000), 1);
    }
    close(fds.back());
    fds.pop_back();
    EXPECT_EQ(http_server_svr_destroy(svr), 1);
    forget(svr);
    for (int fd : fds) {
      std::string got = zovtest::load_read(fd, 20000);
      EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 100);
      EXPECT_LT(got.size(), kBig) << "a reply cut by the stop arrived whole";
      close(fd);
    }
  }
  expect_no_leaks();
}

namespace {

struct self_stop {
  intptr_t svr = -1;
  std::atomic<int> result{-1};
};

void self_stop_handler(struct evhttp_request *req, void *arg) {
  auto *s = static_cast<self_stop *>(arg);
  s->result = http_server_svr_destroy(s->svr);
  http_server_send_reply(req, kOk, 2, 200, "ok");
}

}  // namespace

// A handler that would stop a server whose stop waits for the handler
// itself (a quick one runs on the server's loop; the workers of every
// server of a port run the requests of all of them) is refused, its
// request is answered and the server serves on.
TEST_F(HttpServerTest, StopFromAHandlerTheStopWouldWaitForIsRefused) {
  struct {
    const char *name;
    bool quick;
    bool from_sibling;  // the route is set through the port's other server
  } cases[] = {{"quick handler", true, false}, {"worker, two servers on the port", false, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    intptr_t svr = make_server(10, 3);
    const int port = port_of(svr);
    self_stop s;
    s.svr = svr;
    intptr_t via = svr;
    if (c.from_sibling) {
      via = http_server_svr_create(port, 10, 3);
      ASSERT_NE(via, -1);
      servers_.push_back(via);
    }
    ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, const_cast<char *>(kOk)), 1);
    ASSERT_EQ(c.quick ? http_server_set_quick_cb(via, "/stop", self_stop_handler, &s)
                      : http_server_set_cb(via, "/stop", self_stop_handler, &s),
              1);
    http_reply r = http_call(port, "GET", "/stop");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(http_call(port, "GET", "/a").body, kOk);
  }
}
