// Servers, shared ports and worker pools, seen from clients on real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http_test_util.h"
#include "support/listen_port.h"

namespace {

const char kA[] = "a";

// Connects one client at a time and waits until its request is inside the
// gate, so that every new connection is accepted by a worker that is free.
// Returns the number of handlers inside once `clients` were sent.
int fill_workers(int port, gate &g, int clients, std::vector<std::thread> &threads) {
  for (int i = 0; i < clients; i++) {
    threads.emplace_back([port] { http_call(port, "GET", "/gate"); });
    if (!g.wait_inside(i + 1, 5000)) break;
  }
  return g.count();
}

TEST(HttpServerBeforeStartup, EverythingIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so that no other test has started the library.
  EXPECT_EXIT(
      {
        bool refused = http_server_svr_create(0, 5, 3) == -1 && http_server_svr_get(80) == -1 &&
                       http_server_svr_destroy(1234) == 0 &&
                       http_server_set_cb(1234, "/a", text_handler, nullptr) == 0 &&
                       http_sever_request_parse(nullptr) == nullptr && http_sever_httpcmd_destroy(nullptr) == 0 &&
                       http_server_send_reply(nullptr, "x", 1, 200, "ok") == 0;
        exit(refused ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpServerTest, StartupAndCleanupAreHarmlessToRepeat) {
  EXPECT_EQ(http_server_startup(), 1);
  EXPECT_EQ(http_server_cleanup(), 1);
  intptr_t svr = make_server();
  ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, const_cast<char *>(kA)), 1);
  EXPECT_EQ(http_server_cleanup(), 1);
  EXPECT_EQ(http_call(port_of(svr), "GET", "/a").body, "a");
}

TEST_F(HttpServerTest, CreateRefusesBadArguments) {
  struct {
    int port, timeout, workers;
  } cases[] = {{-1, 5, 3}, {65536, 5, 3}, {0, -1, 3}, {0, 5, 1025}};
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.port << " " << c.timeout << " " << c.workers);
    EXPECT_EQ(http_server_svr_create(c.port, c.timeout, c.workers), -1);
  }
}

TEST_F(HttpServerTest, FewerThanThreeWorkersBecomeThree) {
  for (int asked : {0, 1, 2}) {
    SCOPED_TRACE(asked);
    intptr_t svr = make_server(5, asked);
    int port = port_of(svr);
    gate &g = make_gate();
    ASSERT_EQ(http_server_set_cb(svr, "/gate", gate_handler, &g), 1);
    std::vector<std::thread> clients;
    EXPECT_EQ(fill_workers(port, g, 3, clients), 3);
    // A fourth request finds no free worker and waits in the backlog.
    clients.emplace_back([port] { http_call(port, "GET", "/gate"); });
    EXPECT_FALSE(g.wait_inside(4, 300));
    g.release();
    for (auto &t : clients) t.join();
  }
}

TEST_F(HttpServerTest, SlowHandlerBlocksOnlyItsOwnWorker) {
  intptr_t svr = make_server(5, 4);
  int port = port_of(svr);
  gate &g = make_gate();
  ASSERT_EQ(http_server_set_cb(svr, "/gate", gate_handler, &g), 1);
  ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, const_cast<char *>(kA)), 1);
  std::vector<std::thread> clients;
  ASSERT_EQ(fill_workers(port, g, 3, clients), 3);
  for (int i = 0; i < 20; i++) EXPECT_EQ(http_call(port, "GET", "/a").body, "a");
  g.release();
  for (auto &t : clients) t.join();
}

TEST_F(HttpServerTest, ServersOfOnePortShareSocketAndRoutes) {
  // Served again below once closed: a port of the helper, which no other
  // socket takes meanwhile the way one the kernel chose for port 0 may be.
  intptr_t first = -1;
  const int port =
      zovtest::start_on_listen_port([&](int p) { return (first = http_server_svr_create(p, 5, 3)) != -1; });
  ASSERT_NE(port, 0);
  servers_.push_back(first);
  intptr_t second = http_server_svr_create(port, 5, 3);
  ASSERT_NE(second, -1);
  servers_.push_back(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(http_server_svr_get(port), first);
  EXPECT_EQ(port_of(second), port);

  // Routes set through the first server reach all six workers: a worker of
  // the second server must not answer 404 for them.
  gate &g = make_gate();
  ASSERT_EQ(http_server_set_cb(first, "/gate", gate_handler, &g), 1);
  ASSERT_EQ(http_server_set_cb(first, "/a", text_handler, const_cast<char *>(kA)), 1);
  std::vector<std::thread> clients;
  EXPECT_EQ(fill_workers(port, g, 6, clients), 6);
  g.release();
  for (auto &t : clients) t.join();

  // The socket lives on with the second server, routes included.
  ASSERT_EQ(http_server_svr_destroy(first), 1);
  forget(first);
  EXPECT_EQ(http_server_svr_get(port), second);
  for (int i = 0; i < 10; i++) EXPECT_EQ(http_call(port, "GET", "/a").body, "a");

  ASSERT_EQ(http_server_svr_destroy(second), 1);
  forget(second);
  EXPECT_EQ(http_server_svr_get(port), -1);
  int fd = raw_connect(port);
  EXPECT_EQ(fd, -1) << "the port is still open after its last server went";
  if (fd >= 0) close(fd);

  // The port can be served again, starting from an empty route table.
  intptr_t again = http_server_svr_create(port, 5, 3);
  ASSERT_NE(again, -1);
  servers_.push_back(again);
  EXPECT_EQ(http_call(port, "GET", "/a").status, 404);
}

// A listener whose routes were set after it began to accept answered
// libevent's 404 to the requests of its first moments. Requests sent as
// soon as the port connects, before any route is set, are answered by
// their routes once the server starts.
TEST_F(HttpServerTest, StoppedServerServesOnlyOnceItsRoutesAreSet) {
  intptr_t svr = http_server_svr_create_stopped(0, 5, 3);
  ASSERT_NE(svr, -1);
  servers_.push_back(svr);
  int port = port_of(svr);
  ASSERT_GT(port, 0);
  const std::string get = "GET /r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> early;
  for (int i = 0; i < 20; i++) {
    int fd = raw_connect(port);
    ASSERT_GE(fd, 0) << "the port does not take connections before its start";
    ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    early.push_back(fd);
  }
  ASSERT_EQ(http_server_set_cb(svr, "/r", text_handler, const_cast<char *>(kA)), 1);
  EXPECT_EQ(http_server_svr_start(svr), 1);
  EXPECT_EQ(http_server_svr_start(svr), 1) << "a second start is harmless";
  for (int fd : early) {
    bool closed = false;
    std::string reply = raw_read_all(fd, 5000, &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ok\r\n", 0), 0u) << reply;
    EXPECT_TRUE(!reply.empty() && reply.back() == 'a') << reply;
    close(fd);
  }
  EXPECT_EQ(http_server_svr_start(-1), 0);
  EXPECT_EQ(http_server_svr_start(svr + 8), 0);
}

TEST_F(HttpServerTest, GetFindsOnlyLiveServers) {
  intptr_t svr = make_server();
  int port = port_of(svr);
  EXPECT_EQ(http_server_svr_get(port), svr);
  for (int bad : {-1, 65536}) EXPECT_EQ(http_server_svr_get(bad), -1);
  EXPECT_EQ(http_server_svr_get(0), -1);
  EXPECT_EQ(http_server_svr_get_port(-1), -1);
  EXPECT_EQ(http_server_svr_get_port(svr + 8), -1);
}

TEST_F(HttpServerTest, DestroyChecksItsHandle) {
  intptr_t svr = make_server();
  EXPECT_EQ(http_server_svr_destroy(-1), 0);
  EXPECT_EQ(http_server_svr_destroy(0), 1);
  EXPECT_EQ(http_server_svr_destroy(svr + 8), 0);
  EXPECT_EQ(http_server_svr_destroy(svr), 1);
  forget(svr);
  EXPECT_EQ(http_server_svr_destroy(svr), 0) << "a destroyed handle must be stale";
  EXPECT_EQ(http_server_set_cb(svr, "/a", text_handler, const_cast<char *>(kA)), 0);
}

TEST_F(HttpServerTest, DestroyWaitsForRunningHandler) {
  intptr_t svr = make_server();
  int port = port_of(svr);
  gate &g = make_gate();
  ASSERT_EQ(http_server_set_cb(svr, "/gate", gate_handler, &g), 1);
  std::thread client([port] { http_call(port, "GET", "/gate"); });
  ASSERT_TRUE(g.wait_inside(1, 5000));
  std::atomic<int> result{-1};
  std::thread destroyer([&] { result = http_server_svr_destroy(svr); });
  forget(svr);
  g.release();
  destroyer.join();
  client.join();
  EXPECT_EQ(result, 1);
}

// A handler destroying its own server would wait for itself.
struct self_destroy {
  intptr_t svr;
  std::atomic<int> result{-1};
};

void self_destroy_handler(struct evhttp_request *req, void *arg) {
  auto *s = static_cast<self_destroy *>(arg);
  s->result = http_server_svr_destroy(s->svr);
  http_server_send_reply(req, "", 0, 200, "ok");
}

TEST_F(HttpServerTest, DestroyFromOwnWorkerIsRefused) {
  intptr_t svr = make_server();
  self_destroy s{svr};
  ASSERT_EQ(http_server_set_cb(svr, "/self", self_destroy_handler, &s), 1);
  EXPECT_EQ(http_call(port_of(svr), "GET", "/self").status, 200);
  EXPECT_EQ(s.result, 0);
}

// A port held elsewhere fails that one server; the process and its other
// servers go on, and the port is taken once it is free.
TEST_F(HttpServerTest, PortHeldByAnotherSocketFailsOnlyThatServer) {
  // Held from the test ports' range, never from the kernel's: once let go,
  // a port of the latter soon serves some other connection on a busy machine.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int port = zovtest::start_on_listen_port([fd](int p) {
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p));
    return bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0 && listen(fd, 4) == 0;
  });
  ASSERT_NE(port, 0);
  intptr_t other = make_server();
  ASSERT_EQ(http_server_set_cb(other, "/a", text_handler, const_cast<char *>(kA)), 1);

  EXPECT_EQ(http_server_svr_create(port, 5, 3), -1);
  EXPECT_EQ(http_server_svr_get(port), -1);
  EXPECT_EQ(http_call(port_of(other), "GET", "/a").body, "a");
  close(fd);
  intptr_t svr = http_server_svr_create(port, 5, 3);
  ASSERT_NE(svr, -1);
  EXPECT_EQ(http_server_svr_destroy(svr), 1);
}

}  // namespace
