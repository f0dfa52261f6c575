#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zovos.h"

namespace {

// Collects what one side of a link sees.
struct Peer {
  std::mutex m;
  std::condition_variable cv;
  std::string data;
  int connects = 0;
  int disconnects = 0;
  std::atomic<int> in_callback{0};
  std::atomic<bool> overlap{false};
  os_tcp_client_t *client = nullptr;
  bool close_after_first_read = false;

  void enter() {
    if (in_callback.fetch_add(1) != 0) overlap = true;
  }
  void leave() { in_callback.fetch_sub(1); }

  template <class Pred>
  bool wait(Pred p, int ms = 5000) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), p);
  }
};

void on_connect(os_tcp_client_t *, void *u) {
  auto *p = static_cast<Peer *>(u);
  p->enter();
  {
    std::lock_guard<std::mutex> g(p->m);
    p->connects++;
  }
  p->cv.notify_all();
  p->leave();
}

void on_disconnect(os_tcp_client_t *, void *u) {
  auto *p = static_cast<Peer *>(u);
  p->enter();
  {
    std::lock_guard<std::mutex> g(p->m);
    p->disconnects++;
  }
  p->cv.notify_all();
  p->leave();
}

void on_read(os_tcp_client_t *c, void *u) {
  auto *p = static_cast<Peer *>(u);
  p->enter();
  char buf[1000];
  int n;
  while ((n = os_tcp_client_read(c, buf, sizeof buf)) > 0) {
    std::lock_guard<std::mutex> g(p->m);
    p->data.append(buf, n);
  }
  p->cv.notify_all();
  p->leave();
}

void bind_all(os_tcp_client_t *c, Peer *p) {
  os_tcp_client_bind_connect(c, on_connect, p);
  os_tcp_client_bind_disconnect(c, on_disconnect, p);
  os_tcp_client_bind_read(c, on_read, p);
}

// A server that keeps every accepted connection in `accepted`.
struct Server {
  os_tcp_server_t *srv = nullptr;
  std::mutex m;
  std::vector<std::pair<os_tcp_client_t *, Peer *>> accepted;
  std::condition_variable cv;
  int port = 0;

  static void on_accept(os_tcp_server_t *, os_tcp_client_t *c, void *u) {
    auto *s = static_cast<Server *>(u);
    auto *p = new Peer;
    p->client = c;
    bind_all(c, p);
    os_tcp_client_open(c, -1);
    std::lock_guard<std::mutex> g(s->m);
    s->accepted.push_back({c, p});
    s->cv.notify_all();
  }
  Server() {
    srv = os_tcp_server_create();
    os_tcp_server_set_local(srv, "127.0.0.1", 0);
    os_tcp_server_bind_accept(srv, on_accept, this);
    EXPECT_TRUE(os_tcp_server_open(srv));
    port = os_tcp_server_get_port(srv);
  }
  Peer *wait_peer(size_t i) {
    std::unique_lock<std::mutex> lk(m);
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return accepted.size() > i; });
    return accepted.size() > i ? accepted[i].second : nullptr;
  }
  ~Server() {
    os_tcp_server_destroy(srv);
    for (auto &[c, p] : accepted) {
      os_tcp_client_destroy(c);
      delete p;
    }
  }
};

}  // namespace

TEST(Tcp, ConnectSendReceiveBothWays) {
  Server s;
  ASSERT_GT(s.port, 0);
  Peer cp;
  os_tcp_client_t *c = os_tcp_client_create();
  bind_all(c, &cp);
  ASSERT_TRUE(os_tcp_client_set_remote(c, "127.0.0.1", s.port));
  ASSERT_TRUE(os_tcp_client_open(c, -1));
  ASSERT_TRUE(cp.wait([&] { return cp.connects == 1; }));
  EXPECT_TRUE(os_tcp_client_is_connected(c));
  Peer *sp = s.wait_peer(0);
  ASSERT_NE(sp, nullptr);

  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(os_tcp_client_send(c, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
  ASSERT_TRUE(sp->wait([&] { return sp->data.size() == big.size(); }));
  EXPECT_EQ(sp->data, big);

  EXPECT_EQ(os_tcp_client_send(sp->client, "pong", 4), 4);
  ASSERT_TRUE(cp.wait([&] { return cp.data == "pong"; }));
  char ip[16];
  int port = 0;
  os_tcp_client_get_peer(sp->client, ip, &port);
  EXPECT_STREQ(ip, "127.0.0.1");

  os_tcp_client_destroy(c);  // the server side sees the link end
  EXPECT_TRUE(sp->wait([&] { return sp->disconnects == 1; }));
  EXPECT_FALSE(cp.overlap.load());
  EXPECT_FALSE(sp->overlap.load());
  EXPECT_EQ(cp.disconnects, 0);  // closing our own side calls nothing
}

TEST(Tcp, FailedConnectIsReportedAsDisconnect) {
  // A port that was just free: nothing listens there.
  os_tcp_server_t *tmp = os_tcp_server_create();
  os_tcp_server_set_local(tmp, "127.0.0.1", 0);
  ASSERT_TRUE(os_tcp_server_open(tmp));
  int port = os_tcp_server_get_port(tmp);
  os_tcp_server_destroy(tmp);

  Peer cp;
  os_tcp_client_t *c = os_tcp_client_create();
  bind_all(c, &cp);
  os_tcp_client_set_remote(c, "127.0.0.1", port);
  ASSERT_TRUE(os_tcp_client_open(c, 1000));
  ASSERT_TRUE(cp.wait([&] { return cp.disconnects == 1; }));
  EXPECT_EQ(cp.connects, 0);
  EXPECT_LT(os_tcp_client_send(c, "x", 1), 1);
  os_tcp_client_destroy(c);
}

TEST(Tcp, PeerVanishingMidStreamEndsTheLinkOnce) {
  Server s;
  Peer cp;
  os_tcp_client_t *c = os_tcp_client_create();
  bind_all(c, &cp);
  os_tcp_client_set_remote(c, "127.0.0.1", s.port);
  os_tcp_client_open(c, -1);
  Peer *sp = s.wait_peer(0);
  ASSERT_NE(sp, nullptr);
  ASSERT_TRUE(cp.wait([&] { return cp.connects == 1; }));
  std::atomic<bool> done{false};
  std::thread sender([&] {
    std::string chunk(4096, 'z');
    while (!done && os_tcp_client_send(sp->client, chunk.data(), 4096) == 4096) {
    }
  });
  os_sleep(20);
  os_tcp_client_close(sp->client);  // the server drops the link under the client's feet
  ASSERT_TRUE(cp.wait([&] { return cp.disconnects == 1; }));
  done = true;
  sender.join();
  os_sleep(20);
  EXPECT_EQ(cp.disconnects, 1);
  EXPECT_FALSE(os_tcp_client_is_connected(c));
  EXPECT_LT(os_tcp_client_send(c, "x", 1), 1);

  // The same client object connects again.
  ASSERT_TRUE(os_tcp_client_open(c, -1));
  ASSERT_TRUE(cp.wait([&] { return cp.connects == 2; }));
  os_tcp_client_destroy(c);
  EXPECT_FALSE(cp.overlap.load());
}

TEST(Tcp, SendsFromManyThreadsDoNotInterleave) {
  Server s;
  Peer cp;
  os_tcp_client_t *c = os_tcp_client_create();
  bind_all(c, &cp);
  os_tcp_client_set_remote(c, "127.0.0.1", s.port);
  os_tcp_client_open(c, -1);
  ASSERT_TRUE(cp.wait([&] { return cp.connects == 1; }));
  Peer *sp = s.wait_peer(0);
  ASSERT_NE(sp, nullptr);
  const int threads = 6, blocks = 50, size = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      std::string block(size, static_cast<char>('A' + t));
      for (int i = 0; i < blocks; i++) EXPECT_EQ(os_tcp_client_send(c, block.data(), size), size);
    });
  for (auto &t : ts) t.join();
  ASSERT_TRUE(sp->wait([&] { return sp->data.size() == size_t(threads) * blocks * size; }, 10000));
  int per_thread[threads] = {};
  for (size_t off = 0; off < sp->data.size(); off += size) {
    char first = sp->data[off];
    ASSERT_EQ(sp->data.compare(off, size, std::string(size, first)), 0) << "block at " << off << " is mixed";
    per_thread[first - 'A']++;
  }
  for (int t = 0; t < threads; t++) EXPECT_EQ(per_thread[t], blocks);
  os_tcp_client_destroy(c);
}

TEST(Tcp, ReconnectFromInsideDisconnectCallback) {
  struct Re {
    std::atomic<int> connects{0}, disconnects{0};
  } re;
  Server s;
  os_tcp_client_t *c = os_tcp_client_create();
  os_tcp_client_bind_connect(
      c, [](os_tcp_client_t *, void *u) { static_cast<Re *>(u)->connects++; }, &re);
  os_tcp_client_bind_disconnect(
      c,
      [](os_tcp_client_t *cl, void *u) {
        if (++static_cast<Re *>(u)->disconnects < 3) os_tcp_client_open(cl, -1);
      },
      &re);
  os_tcp_client_set_remote(c, "127.0.0.1", s.port);
  os_tcp_client_open(c, -1);
  for (int round = 0; round < 3; round++) {
    Peer *sp = s.wait_peer(round);
    ASSERT_NE(sp, nullptr);
    for (int i = 0; i < 500 && re.connects <= round; i++) os_sleep(5);
    os_tcp_client_close(sp->client);
    for (int i = 0; i < 500 && re.disconnects <= round; i++) os_sleep(5);
  }
  EXPECT_EQ(re.connects.load(), 3);
  EXPECT_EQ(re.disconnects.load(), 3);
  os_tcp_client_destroy(c);
}

TEST(Tcp, ServerHoldsItsPort) {
  Server s;
  os_tcp_server_t *other = os_tcp_server_create();
  os_tcp_server_set_local(other, "127.0.0.1", s.port);
  EXPECT_FALSE(os_tcp_server_open(other));
  os_tcp_server_destroy(other);
  os_tcp_client_t *c = os_tcp_client_create();
  EXPECT_FALSE(os_tcp_client_set_remote(c, "not-an-ip", 80));
  EXPECT_FALSE(os_tcp_client_open(c, -1));  // no remote set
  os_tcp_client_destroy(c);
}
