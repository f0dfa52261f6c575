// Workers seen from clients: requests go to whichever worker is free, peers
// that hang hold only their share of the workers, and requests nobody waits
// for any more are not acted on.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "bussiness_common.h"
#include "http_test_util.h"
#include "support/http_load.h"
#include "zovos.h"

namespace {

using namespace std::chrono_literals;

char kA[] = "a";
const std::string kGet = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

bool send_all(int fd, const std::string &bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string body_of(const std::string &raw) {
  size_t at = raw.find("\r\n\r\n");
  return at == std::string::npos ? "" : raw.substr(at + 4);
}

TEST_F(HttpServerTest, ConnectionsAcceptedEarlyAreServedByFreeWorkers) {
  // Connections opened before any request land on the loops as they come;
  // a request held in a handler must delay none of the others.
  intptr_t svr = make_server(5, 3);
  int port = port_of(svr);
  gate &g = make_gate();
  ASSERT_EQ(http_server_set_cb(svr, "/gate", gate_handler, &g), 1);
  ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, kA), 1);
  std::vector<int> fds;
  for (int i = 0; i < 8; i++) fds.push_back(raw_connect(port));
  for (int fd : fds) ASSERT_GE(fd, 0);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(send_all(fds[i], "GET /gate HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(g.wait_inside(2, 5000));
  for (size_t i = 2; i < fds.size(); i++) {
    ASSERT_TRUE(send_all(fds[i], kGet));
    bool closed = false;
    EXPECT_EQ(body_of(raw_read_all(fds[i], 5000, &closed)), "a") << "connection " << i;
  }
  g.release();
  for (int fd : fds) close(fd);
}

TEST_F(HttpServerTest, BurstOnOpenConnectionsRunsOnAllWorkers) {
  intptr_t svr = make_server(5, 6);
  int port = port_of(svr);
  gate &g = make_gate();
  ASSERT_EQ(http_server_set_cb(svr, "/gate", gate_handler, &g), 1);
  std::vector<int> fds;
  for (int i = 0; i < 6; i++) fds.push_back(raw_connect(port));
  for (int fd : fds) ASSERT_TRUE(send_all(fd, "GET /gate HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(g.wait_inside(6, 5000)) << g.count() << " of 6 requests run at once";
  g.release();
  for (int fd : fds) {
    bool closed = false;
    EXPECT_EQ(body_of(raw_read_all(fd, 5000, &closed)), "done");
    close(fd);
  }
}

TEST_F(HttpServerTest, QuickRoutesAnswerWhileEveryWorkerIsHeld) {
  intptr_t svr = make_server(5, 3);
  int port = port_of(svr);
  gate &g = make_gate();
  ASSERT_EQ(http_server_set_cb(svr, "/gate", gate_handler, &g), 1);
  ASSERT_EQ(http_server_set_quick_cb(svr, "/q", text_handler, kA), 1);
  EXPECT_EQ(http_server_set_quick_cb(svr, "/q", nullptr, nullptr), 0);
  EXPECT_EQ(http_server_set_quick_cb(svr, nullptr, text_handler, kA), 0);
  std::vector<std::thread> clients;
  // Three hold the workers, two more wait for them in the queue.
  for (int i = 0; i < 5; i++) clients.emplace_back([port] { http_call(port, "GET", "/gate"); });
  ASSERT_TRUE(g.wait_inside(3, 5000));
  for (int i = 0; i < 10; i++) EXPECT_EQ(http_call(port, "GET", "/q").body, "a");
  g.release();
  for (auto &t : clients) t.join();
}

// Waits on a peer: takes the peer's share or answers "-1" at once.
struct peer_hang {
  const char *peer;
  gate *g;
  std::atomic<int> refused{0};
};

void peer_hang_handler(struct evhttp_request *req, void *arg) {
  auto *p = static_cast<peer_hang *>(arg);
  int entered = http_server_peer_enter(req, p->peer);
  if (entered == HTTP_SERVER_PEER_PARKED) return;
  if (!entered) {
    p->refused++;
    http_server_send_reply(req, "-1", 2, 200, "ok");
    return;
  }
  gate_handler(req, p->g);
}

TEST_F(HttpServerTest, HangingPeersHoldOnlyTheirShareOfWorkers) {
  // 20 workers: a quarter (5) per peer, 15 for all peers together.
  intptr_t svr = make_server(30, 20);
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, kA), 1);
  const char *names[] = {"platform", "controller", "database", "doorserver"};
  std::list<peer_hang> peers;
  for (const char *name : names) {
    peer_hang &p = peers.emplace_back();
    p.peer = name;
    p.g = &make_gate();
    ASSERT_EQ(http_server_set_cb(svr, (std::string("/") + name).c_str(), peer_hang_handler, &p), 1);
  }

  // 25 requests to the first peer: 5 wait on it, 20 are refused at once.
  peer_hang &first = peers.front();
  std::vector<std::thread> clients;
  std::atomic<int> minus_one{0};
  for (int i = 0; i < 25; i++)
    clients.emplace_back([&] {
      if (http_call(port, "GET", "/platform").body == "-1") minus_one++;
    });
  ASSERT_TRUE(first.g->wait_inside(5, 10000));
  for (int i = 0; i < 200 && minus_one < 20; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(minus_one, 20);
  EXPECT_EQ(first.g->count(), 5);

  // Two more peers fill the share of all peers; the fourth gets none.
  auto it = std::next(peers.begin());
  for (int k = 0; k < 2; k++, ++it) {
    for (int i = 0; i < 6; i++)
      clients.emplace_back([&, name = it->peer] { http_call(port, "GET", std::string("/") + name); });
    EXPECT_TRUE(it->g->wait_inside(5, 10000)) << it->peer;
  }
  EXPECT_EQ(http_call(port, "GET", "/doorserver").body, "-1");

  // With 15 workers hanging, a route that waits on nothing is still served
  // at once, again and again.
  for (int i = 0; i < 20; i++) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_call(port, "GET", "/a").body, "a");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }

  // Shares come back when the handlers end.
  for (peer_hang &p : peers) p.g->release();
  for (auto &t : clients) t.join();
  EXPECT_EQ(http_call(port, "GET", "/doorserver").body, "done");
}

TEST_F(HttpServerTest, PeerCallsOutsideTheirRequestAreRefused) {
  intptr_t svr = make_server(5, 3);
  struct calls {
    std::atomic<int> null_peer{-1}, twice{-1}, leave{-1}, leave_again{-1};
  } c;
  auto handler = [](struct evhttp_request *req, void *arg) {
    auto *c = static_cast<calls *>(arg);
    c->null_peer = http_server_peer_enter(req, nullptr) + http_server_peer_enter(req, "");
    http_server_peer_enter(req, "x");
    c->twice = http_server_peer_enter(req, "y");
    c->leave = http_server_peer_leave(req);
    c->leave_again = http_server_peer_leave(req);
    http_server_send_reply(req, "", 0, 200, "ok");
  };
  ASSERT_EQ(http_server_set_cb(svr, "/p", handler, &c), 1);
  EXPECT_EQ(http_call(port_of(svr), "GET", "/p").status, 200);
  EXPECT_EQ(c.null_peer, 0);
  EXPECT_EQ(c.twice, 0);
  EXPECT_EQ(c.leave, 1);
  EXPECT_EQ(c.leave_again, 0);
  // Not on a worker at all.
  EXPECT_EQ(http_server_peer_enter(nullptr, "x"), 0);
  EXPECT_EQ(http_server_peer_leave(nullptr), 0);
  EXPECT_EQ(http_server_request_stale(nullptr), 0);
}

// Counts the requests that reached the "device".
void device_handler(struct evhttp_request *req, void *arg) {
  ++*static_cast<std::atomic<int> *>(arg);
  http_server_send_reply(req, "sent", 4, 200, "ok");
}

TEST_F(HttpServerTest, QueuedCommandNobodyWaitsForNeverRuns) {
  struct {
    const char *name;
    int timeout_s;
    int hold_ms;        // how long the workers stay busy
    bool client_goes;   // the client closes before a worker is free
    const char *reply;  // status line start the client sees; "" when it left
  } cases[] = {
      {"client closed", 30, 200, true, ""},
      {"waited past the time-out", 1, 1600, false, "HTTP/1.1 503"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    intptr_t svr = make_server(c.timeout_s, 3);
    int port = port_of(svr);
    gate &g = make_gate();
    std::atomic<int> sent{0};
    ASSERT_EQ(http_server_set_cb(svr, "/gate", gate_handler, &g), 1);
    ASSERT_EQ(http_server_set_cb(svr, "/open", device_handler, &sent), 1);
    std::vector<std::thread> holders;
    for (int i = 0; i < 3; i++) holders.emplace_back([port] { http_call(port, "GET", "/gate"); });
    ASSERT_TRUE(g.wait_inside(3, 5000));

    int fd = raw_connect(port);
    ASSERT_TRUE(send_all(fd, "POST /open HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.hold_ms));
    if (c.client_goes) close(fd);
    g.release();
    for (auto &t : holders) t.join();
    if (!c.client_goes) {
      bool closed = false;
      EXPECT_EQ(raw_read_all(fd, 5000, &closed).rfind(c.reply, 0), 0u);
      close(fd);
    }
    // The route itself works: a fresh command gets through.
    EXPECT_EQ(http_call(port, "POST", "/open", "{}").body, "sent");
    EXPECT_EQ(sent, 1) << "a command nobody waited for reached the device";
  }
}

// Clients that send and close at once, queued behind busy workers: each is
// dropped before its handler, and the log says so once a second with a
// count, not once per request (thousands a second).
TEST_F(HttpServerTest, RequestsOfClientsThatLeftAreLoggedOnceASecond) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/zov-http-log.XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  ASSERT_EQ(log_set_path(dir.c_str()), 1);
  log_start("drops", 1);
  auto start = std::chrono::steady_clock::now();
  {
    intptr_t svr = make_server(10, 3);
    int port = port_of(svr);
    gate &g = make_gate();
    ASSERT_EQ(http_server_set_cb(svr, "/gate", gate_handler, &g), 1);
    ASSERT_EQ(http_server_set_cb(svr, "/a", text_handler, kA), 1);
    std::vector<std::thread> holders;
    for (int i = 0; i < 3; i++) holders.emplace_back([port] { http_call(port, "GET", "/gate"); });
    ASSERT_TRUE(g.wait_inside(3, 5000));
    const std::string request = zovtest::closing_request("GET", "/a");
    // Below the connections one address may hold, with the holders.
    for (int round = 0; round < 2; round++) EXPECT_EQ(zovtest::leaving_clients(port, request, 100, 0ms), 100);
    // The workers take requests in order: this one comes after all of them.
    std::thread last([port] { EXPECT_EQ(http_call(port, "GET", "/a").body, "a"); });
    std::this_thread::sleep_for(200ms);
    g.release();
    for (auto &t : holders) t.join();
    last.join();
    // Nothing logs into the folder any more once it is read and removed.
    EXPECT_EQ(http_server_svr_destroy(svr), 1);
    forget(svr);
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  std::ifstream f(dir / "drops.log");
  std::string line;
  int lines = 0, counted = 0;
  while (std::getline(f, line)) {
    size_t at = line.find(" requests dropped before their handler: their client has gone");
    if (line.find("dropped before") == std::string::npos) continue;
    lines++;
    if (at != std::string::npos) counted += std::stoi(line.substr(line.rfind(' ', at - 1) + 1));
  }
  EXPECT_GE(lines, 1);
  // At most one line in each second the run touched.
  EXPECT_LE(lines, seconds + 2) << "one line per dropped request";
  EXPECT_LE(counted, 200);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Waits for the device lock (a gate), then checks the request before it
// sends, as a command route does.
struct locked_device {
  gate lock;
  std::atomic<int> sent{0}, stale{0};
};

void locked_device_handler(struct evhttp_request *req, void *arg) {
  auto *d = static_cast<locked_device *>(arg);
  {
    std::unique_lock lk(d->lock.lock);
    d->lock.inside++;
    d->lock.cv.notify_all();
    d->lock.cv.wait(lk, [&] { return d->lock.open; });
  }
  if (http_server_request_stale(req)) {
    d->stale++;
    http_server_send_reply(req, "-1", 2, 200, "ok");
    return;
  }
  d->sent++;
  http_server_send_reply(req, "sent", 4, 200, "ok");
}

TEST_F(HttpServerTest, CommandWhoseClientLeftWhileWaitingIsNotSent) {
  intptr_t svr = make_server(30, 3);
  int port = port_of(svr);
  locked_device d;
  ASSERT_EQ(http_server_set_cb(svr, "/open", locked_device_handler, &d), 1);
  int fd = raw_connect(port);
  ASSERT_TRUE(send_all(fd, "POST /open HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"));
  ASSERT_TRUE(d.lock.wait_inside(1, 5000));
  close(fd);
  d.lock.release();
  for (int i = 0; i < 100 && d.stale + d.sent == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(d.stale, 1);
  EXPECT_EQ(d.sent, 0);
  EXPECT_EQ(http_call(port, "POST", "/open", "{}").body, "sent");
}

void unanswering_handler(struct evhttp_request *, void *) {}

TEST_F(HttpServerTest, UnansweredOrTwiceAnsweredRequestsDoNotHangOrBreak) {
  intptr_t svr = make_server(5, 3);
  int port = port_of(svr);
  ASSERT_EQ(http_server_set_cb(svr, "/none", unanswering_handler, nullptr), 1);
  auto twice = [](struct evhttp_request *req, void *arg) {
    http_server_send_reply(req, "1", 1, 200, "ok");
    *static_cast<std::atomic<int> *>(arg) = http_server_send_reply(req, "2", 1, 200, "ok");
  };
  std::atomic<int> second{-1};
  ASSERT_EQ(http_server_set_cb(svr, "/twice", twice, &second), 1);
  EXPECT_EQ(http_call(port, "GET", "/none").status, 500);
  http_reply r = http_call(port, "GET", "/twice");
  EXPECT_EQ(r.body, "1");
  // The client may have the reply before the handler has returned.
  for (int i = 0; i < 250 && second == -1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(second, 0);
}

// The business modules' routes: a peer route answers the command reply -1
// beyond its share, and its handler never sees that request.
struct module_dir {
  std::string path;
  explicit module_dir(int port) {
    char tmpl[] = "/tmp/zov-http-peer.XXXXXX";
    path = std::string(mkdtemp(tmpl)) + "/";
    std::ofstream(path + "http_svr_config.json") << "{\"port\": " << port << "}";
  }
  ~module_dir() {
    unlink((path + "http_svr_config.json").c_str());
    rmdir(path.c_str());
  }
};

gate *s_module_gate = nullptr;
std::atomic<int> s_module_calls{0};

void module_status(struct evhttp_request *req, void *) {
  http_server_send_reply(req, "t", 1, 200, "ok");
}

void module_command(struct evhttp_request *req, void *) {
  s_module_calls++;
  gate_handler(req, s_module_gate);
}

TEST_F(HttpServerTest, ModulePeerRoutesAnswerMinusOneBeyondTheirShare) {
  intptr_t svr = make_server(30, 4);  // one worker per peer
  int port = port_of(svr);
  module_dir dir(port);
  s_module_gate = &make_gate();
  s_module_calls = 0;
  static const bussiness_route routes[] = {
      {"/m/open", module_command, "door"},
      {"/m/text", module_status},
  };
  ASSERT_EQ(bussiness_register_routes(dir.path, routes, std::size(routes)), 1);
  std::thread holder([port] { http_call(port, "POST", "/m/open", "{}"); });
  ASSERT_TRUE(s_module_gate->wait_inside(1, 5000));
  EXPECT_EQ(http_call(port, "POST", "/m/open", "{}").body, "{\"ret\":-1, \"content\":{}}");
  EXPECT_EQ(s_module_calls, 1);
  EXPECT_EQ(http_call(port, "GET", "/m/text").status, 200);
  s_module_gate->release();
  holder.join();
}

}  // namespace
